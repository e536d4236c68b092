// The depth noise and flying pixels the simulator can add to its K images
// (QUORVAN_SIM_DEPTH): off unless asked for, noise of the asked deviation
// that is the same for the same frame and differs between frames, mixed
// samples between the two surfaces at a depth edge.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace simtest {
namespace {

// Renders a frame twice, once with the effects off and once with them on, decodes the K half of
// both and compares them sample by sample. The effects are one setting shared by the whole
// process: setDepthEffects or the environment writes it and renderFrame reads it, so render()
// gives different words before and after a change. Each test therefore takes its clean reference
// first and then switches the effects on. Both renders use the same frame number, so that any
// difference comes from the effects and not from a moving scene.
constexpr int kW = 160, kH = 120;

std::vector<uint16_t> render(qsim::Scene scene, uint64_t index)
{
    std::vector<uint16_t> words(qsim::frameWords(qsim::FrameKind::KN));
    qsim::renderFrame(scene, qsim::FrameKind::KN, index, words.data());
    return words;
}

// The decoded K image (the scene's distance in cm; 0 for no return).
std::vector<int> kImage(const std::vector<uint16_t> &words)
{
    std::vector<int> k(kKImageSamples);
    for (size_t i = 0; i < kKImageSamples; ++i) {
        EXPECT_EQ(words[i] & ~kKValueMask, kKTag) << "tag set and every other bit zero, sample " << i;
        // Undoes the simulator's encoding, which stores 1500 minus the distance and shifts it by
        // column. With a column offset of 10, a stored 700 decodes to 1500 - 700 - 10 = 790. The
        // clamp keeps a stored 1500 at 0 when the offset would push it below.
        k[i] = std::clamp(1500 - (words[i] & kKValueMask) - qsim::columnOffset(static_cast<int>(i % kW)), 0, 1500);
    }
    return k;
}

// The effects outlive a test, so they are cleared here even when an assertion ends the test early.
class DepthEffectsTest : public SimTest {
protected:
    void TearDown() override
    {
        qsim::setDepthEffects({});
        unsetenv("QUORVAN_SIM_DEPTH");
        SimTest::TearDown();
    }
};

TEST_F(DepthEffectsTest, OffUnlessAskedAndLeaveNoTrace)
{
    EXPECT_EQ(qsim::depthEffects().noiseSigmaK, 0.0f);
    EXPECT_FALSE(qsim::depthEffects().flying);
    const qsim::Scene scenes[] = {qsim::Scene::Room, qsim::Scene::Ramp, qsim::Scene::Bars, qsim::Scene::Plane,
                                  qsim::Scene::Checkerboard};
    for (qsim::Scene scene : scenes) {
        SCOPED_TRACE(qsim::sceneName(scene));
        // Must be rendered while the effects are off; the reset that ends each round ensures this
        // for the next scene.
        const std::vector<uint16_t> before = render(scene, 7);
        ASSERT_TRUE(qsim::setDepthEffects({4.0f, true}));
        const std::vector<uint16_t> noisy = render(scene, 7);
        EXPECT_NE(noisy, before);
        EXPECT_TRUE(std::equal(noisy.begin() + kKImageSamples, noisy.end(), before.begin() + kKImageSamples))
            << "only K changes, N is the scene's";
        // Noise depends on the frame number, not on a generator that runs on from call to call, so
        // a frame can be rendered again at any time.
        EXPECT_EQ(render(scene, 7), noisy) << "the same frame number gives the same frame";
        EXPECT_NE(render(scene, 8), noisy) << "another frame, another draw";
        sim().reset(qsim::ClockMode::Virtual);
        EXPECT_EQ(render(scene, 7), before) << "a reset turns the effects off";
    }
}

TEST_F(DepthEffectsTest, NoiseHasTheAskedDeviationAndChangesPerFrame)
{
    const std::vector<int> clean = kImage(render(qsim::Scene::Plane, 3));
    for (float sigma : {1.0f, 3.0f, 8.0f}) {
        SCOPED_TRACE("sigma " + std::to_string(sigma));
        ASSERT_TRUE(qsim::setDepthEffects({sigma, false}));
        const std::vector<int> a = kImage(render(qsim::Scene::Plane, 3)), b = kImage(render(qsim::Scene::Plane, 4));
        double sum = 0, sumSq = 0;
        int count = 0, same = 0;
        // Leaves out a border of 10 samples: 100 rows by 140 columns give 14000 errors, enough for
        // tight bounds.
        for (int r = 10; r < kH - 10; ++r)
            for (int c = 10; c < kW - 10; ++c) {
                const size_t i = static_cast<size_t>(r) * kW + c;
                const double e = a[i] - clean[i];
                sum += e;
                sumSq += e * e;
                ++count;
                same += a[i] == b[i];
            }
        // Variance as the mean square minus the squared mean: errors of -3 and 3 give sum 0, sumSq
        // 18, count 2 and a deviation of 3.
        const double mean = sum / count, deviation = std::sqrt(sumSq / count - mean * mean);
        // The bound scales with sigma, 2.4 to 3.6 for 3, and leaves room for the rounding to whole
        // K units, which weighs most at sigma 1.
        EXPECT_NEAR(deviation, sigma, 0.2 * sigma);
        EXPECT_NEAR(mean, 0.0, 0.1 * sigma) << "noise, not a bias";
        // Half, not nearly none: at sigma 1 two independent draws rounded to whole units still
        // agree in roughly 28% of the samples.
        EXPECT_LT(same, count / 2) << "the next frame draws anew";
    }
}

// Frame 30 of the room: the ball (K about 385 to 430) alone in front of the
// back wall (K about 505 and more) in the window of rows 50..85, columns
// 45..85; the box and the other walls are outside it.
struct BallWindow {
    // The extremes start at the far ends of the 0 to 1500 range, so the first sample of each
    // surface replaces them.
    int ballMax = 0, wallMin = 1500, between = 0, ball = 0;
};

// "Between": above the ball's farthest sample and below the wall's nearest,
// each by a margin of 5 K units, so that neither surface's own samples (nor
// their rounding) count.
constexpr int kBetweenMargin = 5;
constexpr int kBallWallSplit = 470;

// Sorts samples into ball and wall by the clean image alone, so mixed samples in k cannot shift
// the bounds they are measured against. Passing the clean image twice gives the baseline.
BallWindow ballWindow(const std::vector<int> &clean, const std::vector<int> &k)
{
    BallWindow w;
    for (int r = 50; r <= 85; ++r)
        for (int c = 45; c <= 85; ++c) {
            const int v = clean[static_cast<size_t>(r) * kW + c];
            if (v < kBallWallSplit) {
                w.ballMax = std::max(w.ballMax, v);
                ++w.ball;
            } else {
                w.wallMin = std::min(w.wallMin, v);
            }
        }
    // A second pass, because the bounds are final only once the whole window has been seen.
    for (int r = 50; r <= 85; ++r)
        for (int c = 45; c <= 85; ++c) {
            const int v = k[static_cast<size_t>(r) * kW + c];
            // With a ballMax of 430 and a wallMin of 505, values from 436 to 499 count.
            w.between += v > w.ballMax + kBetweenMargin && v < w.wallMin - kBetweenMargin;
        }
    return w;
}

TEST_F(DepthEffectsTest, FlyingPixelsLieBetweenTheBallAndTheWall)
{
    const std::vector<int> clean = kImage(render(qsim::Scene::Room, 30));
    const BallWindow off = ballWindow(clean, clean);
    // These three guard the scene's geometry: if the ball moved or the gap closed, the count of
    // mixed samples would mean nothing.
    ASSERT_GT(off.ball, 100) << "the ball is in the window";
    ASSERT_LT(off.ballMax, 440);
    ASSERT_GT(off.wallMin, 495);
    EXPECT_EQ(off.between, 0);

    // No noise, so every sample that differs from the clean image was mixed.
    ASSERT_TRUE(qsim::setDepthEffects({0.0f, true}));
    const std::vector<int> flying = kImage(render(qsim::Scene::Room, 30));
    const BallWindow on = ballWindow(clean, flying);
    // The ball's outline in the window is some 60 samples long.
    EXPECT_GT(on.between, 30);
    // Covers the whole image, not just the window; a smaller K is nearer.
    for (size_t i = 0; i < kKImageSamples; ++i) {
        if (flying[i] == clean[i]) continue;
        ASSERT_GT(clean[i], flying[i]) << "a mixed sample moves towards the nearer surface, sample " << i;
    }
    const std::vector<int> plane = kImage(render(qsim::Scene::Plane, 30));
    // Turned off only now: the plane above had to be rendered with flying pixels on, and the one
    // below without.
    qsim::setDepthEffects({});
    EXPECT_EQ(plane, kImage(render(qsim::Scene::Plane, 30))) << "no edge, no mixed sample";
}

TEST_F(DepthEffectsTest, Parsing)
{
    // sigma and flying are compared only when ok is true.
    struct Case {
        const char *text;
        bool ok;
        float sigma;
        bool flying;
    };
    // Items may come in either order with a space after the comma, and one left out means 0 or
    // off. NaN has its own row because it compares false with every bound, so a plain range test
    // would let it through.
    const Case cases[] = {
        {"noise=3", true, 3.0f, false},
        {"flying=1", true, 0.0f, true},
        {"noise=2.5,flying=1", true, 2.5f, true},
        {"flying=1, noise=0", true, 0.0f, true},
        {"off", true, 0.0f, false},
        {"noise=0,flying=0", true, 0.0f, false},
        {"", false, 0.0f, false},
        {"noise", false, 0.0f, false},
        {"noise=", false, 0.0f, false},
        {"noise=-1", false, 0.0f, false},
        {"noise=101", false, 0.0f, false},
        {"noise=3k", false, 0.0f, false},
        {"flying=yes", false, 0.0f, false},
        {"noise=3,", false, 0.0f, false},
        {"blur=2", false, 0.0f, false},
        {"noise=nan", false, 0.0f, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // No accepted text can yield -7, so it shows whether the parser wrote. It also proves that
        // "flying=1" alone sets the noise to 0 instead of keeping the old value.
        qsim::DepthEffects e{-7.0f, false};
        EXPECT_EQ(qsim::parseDepthEffects(c.text, &e), c.ok);
        if (!c.ok) {
            EXPECT_EQ(e.noiseSigmaK, -7.0f) << "nothing written";
            continue;
        }
        EXPECT_EQ(e.noiseSigmaK, c.sigma);
        EXPECT_EQ(e.flying, c.flying);
    }
    // The setter checks the range itself, apart from the parser. The second call also asks for
    // flying pixels, which must not be applied when the noise is refused.
    EXPECT_FALSE(qsim::setDepthEffects({-1.0f, false}));
    EXPECT_FALSE(qsim::setDepthEffects({200.0f, true}));
    EXPECT_FALSE(qsim::depthEffects().flying) << "nothing changed";
}

TEST_F(DepthEffectsTest, FromTheEnvironment)
{
    setenv("QUORVAN_SIM_DEPTH", "noise=2,flying=1", 1);
    std::string error;
    EXPECT_TRUE(sim().configureFromEnvironment(&error)) << error;
    EXPECT_EQ(qsim::depthEffects().noiseSigmaK, 2.0f);
    EXPECT_TRUE(qsim::depthEffects().flying);
    // The variable is still set here, so this also shows that a reset does not read the
    // environment again.
    sim().reset(qsim::ClockMode::Virtual);
    EXPECT_FALSE(qsim::depthEffects().flying) << "a reset turns them off";
}

} // namespace
} // namespace simtest
