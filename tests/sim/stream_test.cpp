// The image stream: when frames are ready on the virtual clock, what they
// hold, and the frame faults.
#include <algorithm>
#include <cmath>
#include <string>

#include "sim_fixture.h"

namespace simtest {
namespace {

// The device is open but the stream is not started. Time moves only through advance(), so the
// tests can state frame times to the millisecond without waiting.
class StreamTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        h_ = openDevice();
        ASSERT_NE(h_, nullptr);
    }

    // The registers are written one by one through the driver, so between the first and the last
    // write the set may match no row of the table. An ASSERT in here ends only this helper, not
    // the test that called it.
    void setSpeed(int mode)
    {
        const SpeedRow *row = FindSpeedRow(mode);
        ASSERT_NE(row, nullptr);
        for (size_t i = 0; i < kSpeedRegisterCount; ++i)
            ASSERT_TRUE(writeRegister(h_, kTargetWrite, kSpeedRegisters[i], row->bytes[i]));
    }

    // Asking takes the frame: a true answer has read it, and a second call needs a new one. A
    // failed read and a frame of no bytes both count as not ready.
    bool frameReady()
    {
        std::vector<uint16_t> words;
        return readFrame(h_, qsim::FrameKind::KN, words) > 0;
    }

    // Ms from now until the next frame can be read, polling every ms; -1 if none within limit.
    int msToNextFrame(int limit = 1000)
    {
        // The check comes before the step, so a frame already waiting gives 0. The frame that ends
        // the wait has been read.
        for (int ms = 0; ms <= limit; ++ms) {
            if (frameReady()) return ms;
            sim().advance(1);
        }
        return -1;
    }

    void *h_ = nullptr;
};

TEST_F(StreamTest, FramesComeAtTheRateOfTheSpeedMode)
{
    struct Case {
        int mode;
        int shortest, longest; // ms between frames
    };
    // 1000 / 15 is 66.7 and 1000 / 30 is 33.3, so on a clock of whole milliseconds those gaps
    // alternate between two lengths, while 50 and 40 come out exact.
    const Case cases[] = {{15, 66, 67}, {20, 50, 50}, {25, 40, 40}, {30, 33, 34}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        setSpeed(c.mode);
        EXPECT_EQ(sim().frameRate(), c.mode);
        ASSERT_TRUE(stream(h_, true));
        const uint64_t before = sim().framesProduced();
        msToNextFrame(); // align with the stream
        for (int k = 0; k < 6; ++k) {
            sim().advance(1);
            // One millisecond has passed since the last frame was read, and it has to be added
            // back: at 20 frames a second the poll returns 49 and the gap is 50.
            const int gap = msToNextFrame() + 1;
            EXPECT_GE(gap, c.shortest);
            EXPECT_LE(gap, c.longest);
        }
        sim().advance(1000);
        // One frame aligned the loop with the stream, six were measured, and the second just
        // passed adds as many as the mode's rate: 27 for mode 20.
        EXPECT_EQ(sim().framesProduced() - before, static_cast<uint64_t>(7 + c.mode))
            << "a second of frames, whether read or not";
        ASSERT_TRUE(stream(h_, false));
    }
}

// Every frame produced is read, replaced unread, or still held: the count a
// capture proves its losses with.
TEST_F(StreamTest, ProducedFramesAreReadOrCountedAsReplaced)
{
    setSpeed(20);
    ASSERT_TRUE(stream(h_, true));
    // The test works with differences from these counts, so it does not depend on what they were
    // before.
    const uint64_t produced0 = sim().framesProduced(), read0 = sim().framesRead(), replaced0 = sim().framesReplaced();
    sim().advance(50);
    EXPECT_TRUE(frameReady()); // read in time
    // Frames two to five arrive in these 200 ms. Only one is held at a time, so two, three and
    // four are lost and the fifth is read.
    sim().advance(50 * 4);     // four more come; three are replaced by the next
    EXPECT_TRUE(frameReady());
    EXPECT_FALSE(frameReady()); // nothing held after a read
    sim().advance(50);          // one more, held at the end
    // The six are accounted for as two read, three replaced and one still held.
    EXPECT_EQ(sim().framesProduced() - produced0, 6u);
    EXPECT_EQ(sim().framesRead() - read0, 2u);
    // Frames are numbered from zero, so the fifth has the number of the first plus 4.
    EXPECT_EQ(sim().lastFrameRead(), produced0 + 4) << "the second read took the fifth frame";
    // This is the running total as it stood at the last read, not the number lost since the read
    // before it.
    EXPECT_EQ(sim().replacedByLastRead() - replaced0, 3u);
    EXPECT_EQ(sim().framesReplaced() - replaced0, 3u);
    // The stop drops the held frame: gone, but not replaced by a newer one.
    ASSERT_TRUE(stream(h_, false));
    EXPECT_EQ(sim().framesReplaced() - replaced0, 3u);
    // The first call fills the empty place and the second replaces that frame, so the count rises
    // by one, not two.
    sim().makeFrameReady();
    sim().makeFrameReady();
    EXPECT_EQ(sim().framesReplaced() - replaced0, 4u);
}

TEST_F(StreamTest, FirstFrameComesOnePeriodAfterTheStart)
{
    EXPECT_FALSE(frameReady()) << "nothing before the start";
    sim().advance(500);
    EXPECT_FALSE(frameReady());
    ASSERT_TRUE(stream(h_, true));
    // No speed was set, so the power-on mode of 20 frames a second applies, with a period of 50
    // ms.
    sim().advance(49);
    EXPECT_FALSE(frameReady());
    sim().advance(1);
    EXPECT_TRUE(frameReady());
    EXPECT_FALSE(frameReady()) << "a frame is read once";
}

TEST_F(StreamTest, NoFramesWhileStoppedOrAsleep)
{
    ASSERT_TRUE(stream(h_, true));
    // 60 ms is past the first frame at 50 ms, so one is waiting when the stop arrives.
    sim().advance(60);
    ASSERT_TRUE(stream(h_, false));
    EXPECT_FALSE(frameReady()) << "stopping drops the buffered frame";
    sim().advance(500);
    EXPECT_FALSE(frameReady());
    EXPECT_FALSE(sim().streaming());

    ASSERT_TRUE(stream(h_, true));
    sim().advance(60);
    ASSERT_TRUE(writeRegister(h_, kTargetWrite, reg::kSleep, kSleepOn));
    EXPECT_TRUE(sim().asleep());
    EXPECT_FALSE(frameReady()) << "falling asleep drops the buffered frame";
    // The count shows that a sleeping sensor makes no frames at all, not merely that reads of them
    // fail.
    const uint64_t produced = sim().framesProduced();
    sim().advance(500);
    EXPECT_FALSE(frameReady());
    EXPECT_EQ(sim().framesProduced(), produced);

    ASSERT_TRUE(writeRegister(h_, kTargetWrite, reg::kSleep, kSleepOff));
    // The stream goes on without a new start request. By the advances made here 560 ms have passed
    // since the start, so a clock that had kept its old beat would give a frame at 600, after 40
    // ms and not 50.
    EXPECT_EQ(msToNextFrame(), 50) << "waking restarts the frame clock";
}

TEST_F(StreamTest, SpeedRegistersOutsideTheTableStopTheFrames)
{
    ASSERT_TRUE(stream(h_, true));
    // One bit away from the 0x60 of the current mode, which is enough to match no row.
    ASSERT_TRUE(writeRegister(h_, kTargetWrite, 0x0000, 0x61));
    EXPECT_EQ(sim().frameRate(), 0);
    sim().advance(500);
    EXPECT_FALSE(frameReady());
    ASSERT_TRUE(writeRegister(h_, kTargetWrite, 0x0000, 0x60));
    EXPECT_EQ(sim().frameRate(), 20);
    EXPECT_EQ(msToNextFrame(), 50);

    // Rows 15 and 20 share register 0x145B: a half-written row is no mode.
    const SpeedRow &r30 = *FindSpeedRow(30);
    // This register now holds its mode 30 value while the others still hold those of mode 20.
    ASSERT_TRUE(writeRegister(h_, kTargetWrite, 0x148C, r30.bytes[1]));
    EXPECT_EQ(sim().frameRate(), 0);
}

TEST_F(StreamTest, FrameReadsOnlyTheTwoFrameShapes)
{
    ASSERT_TRUE(stream(h_, true));
    // The two accepted sizes are 76800 and 153600 bytes. The list has a single word, one word to
    // either side of the smaller size, one word less than the larger, and a large multiple of
    // both.
    for (uint32_t bytes : {2u, 76798u, 76802u, 153598u, 3840000u}) {
        SCOPED_TRACE(bytes);
        // With a frame waiting in each round, a refusal can only be due to the size.
        sim().makeFrameReady();
        std::vector<uint8_t> buffer(bytes, 0xEE);
        // Starting from 5 shows that a refused read sets the count to zero and does not just leave
        // it alone.
        uint32_t returned = 5;
        EXPECT_FALSE(sim().ioctl(h_, IOCTL_READ_ISO_PIC, nullptr, 0, buffer.data(), bytes, &returned));
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(buffer[0], 0xEE);
    }
    std::vector<uint16_t> words;
    // A refused read does not use the frame up. The shape is settled by the size of the read, not
    // when the frame was made ready.
    EXPECT_EQ(readFrame(h_, qsim::FrameKind::H, words), 153600) << "the frame made ready is still there";
}

TEST_F(StreamTest, MakeFrameReadyWorksWithoutAStream)
{
    sim().makeFrameReady();
    std::vector<uint16_t> words;
    EXPECT_EQ(readFrame(h_, qsim::FrameKind::KN, words), 76800);
    EXPECT_EQ(sim().framesProduced(), 1u);
}

// Decodes like the library: true when every word carries its tag.
bool decodeKN(const std::vector<uint16_t> &words, std::vector<int> &k, std::vector<int> &n)
{
    k.assign(kKImageSamples, 0);
    n.assign(kKImageSamples, 0);
    for (size_t i = 0; i < kKImageSamples; ++i) {
        // A frame holds all 19200 K words first and then the 19200 N words, so the two words of
        // one pixel lie kKImageSamples apart.
        const uint16_t kw = words[i], nw = words[kKImageSamples + i];
        if (!(kw & kKTag) || !(nw & kNTag)) return false;
        // The stored value falls as K rises: in column 0, whose offset is 10, a raw 990 gives 1500
        // - 990 - 10 = 500.
        const int v = 1500 - (kw & kKValueMask) - qsim::columnOffset(static_cast<int>(i % kKImageWidth));
        k[i] = std::clamp(v, 0, 1500);
        // N is stored at half scale, so a raw 100 gives 200, and from 128 upwards the result is
        // held at 255.
        n[i] = std::min((nw & kNValueMask) * 2, 255);
    }
    return true;
}

TEST(ColumnOffsetTest, SensorBiasPerColumn)
{
    // Column 0 is one above its group; then one less every eight columns.
    const std::pair<int, int> cases[] = {{0, 10}, {1, 9},  {7, 9},   {8, 8},     {15, 8},
                                         {72, 0}, {79, 0}, {80, -1}, {152, -10}, {159, -10}};
    // The pairs follow 9 - col / 8 in whole numbers, plus one for column 0: column 159 gives 9 -
    // 19 = -10.
    for (const auto &[col, offset] : cases) EXPECT_EQ(qsim::columnOffset(col), offset) << col;
}

TEST_F(StreamTest, RampSceneDecodesToItsFormulas)
{
    sim().setScene(qsim::Scene::Ramp);
    ASSERT_TRUE(stream(h_, true));
    sim().advance(50);
    std::vector<uint16_t> words;
    ASSERT_EQ(readFrame(h_, qsim::FrameKind::KN, words), 76800);
    std::vector<int> k, n;
    ASSERT_TRUE(decodeKN(words, k, n));
    for (int row = 0; row < 120; ++row)
        for (int col = 0; col < 160; ++col) {
            const size_t i = static_cast<size_t>(row) * 160 + col;
            ASSERT_EQ(k[i], qsim::rampK(row, col)) << row << "," << col;
            ASSERT_EQ(n[i], qsim::rampN(row, col)) << row << "," << col;
        }
    // The first read used up its frame, so the H picture needs another period.
    sim().advance(50);
    ASSERT_EQ(readFrame(h_, qsim::FrameKind::H, words), 153600);
    for (int row = 0; row < 240; ++row)
        for (int col = 0; col < 320; ++col) {
            const uint16_t w = words[static_cast<size_t>(row) * 320 + col];
            ASSERT_EQ(w & ~kHValueMask, kHTag) << "tag set and every other bit zero";
            ASSERT_EQ(w & kHValueMask, qsim::rampH(row, col)) << row << "," << col;
        }
}

TEST_F(StreamTest, EveryWordOfEveryScenesCarriesOnlyItsTag)
{
    const qsim::Scene scenes[] = {qsim::Scene::Room, qsim::Scene::Ramp, qsim::Scene::Bars, qsim::Scene::Plane,
                                  qsim::Scene::Checkerboard};
    for (qsim::Scene scene : scenes) {
        for (uint64_t index : {0u, 1u, 37u, 119u, 120u}) {
            SCOPED_TRACE(std::string(qsim::sceneName(scene)) + " frame " + std::to_string(index));
            std::vector<uint16_t> kn(qsim::frameWords(qsim::FrameKind::KN));
            qsim::renderFrame(scene, qsim::FrameKind::KN, index, kn.data());
            for (size_t i = 0; i < kn.size(); ++i) {
                const uint16_t tag = i < kKImageSamples ? kKTag : kNTag;
                const uint16_t mask = i < kKImageSamples ? kKValueMask : kNValueMask;
                ASSERT_EQ(kn[i] & ~mask, tag) << "word " << i;
            }
            std::vector<uint16_t> h(qsim::frameWords(qsim::FrameKind::H));
            qsim::renderFrame(scene, qsim::FrameKind::H, index, h.data());
            for (size_t i = 0; i < h.size(); ++i) ASSERT_EQ(h[i] & ~kHValueMask, kHTag) << "word " << i;
        }
    }
}

TEST_F(StreamTest, RoomSceneIsARoomWithAMovingBall)
{
    std::vector<uint16_t> a(qsim::frameWords(qsim::FrameKind::KN)), b(a.size());
    qsim::renderFrame(qsim::Scene::Room, qsim::FrameKind::KN, 0, a.data());
    // Frame 30 is a quarter of a lap later, so the ball is well away from where it began.
    qsim::renderFrame(qsim::Scene::Room, qsim::FrameKind::KN, 30, b.data());
    std::vector<int> k, n, k30, n30;
    ASSERT_TRUE(decodeKN(a, k, n));
    ASSERT_TRUE(decodeKN(b, k30, n30));

    // Distances of a room a few metres deep, nothing clamped.
    const auto [kMin, kMax] = std::minmax_element(k.begin(), k.end());
    // decodeKN() clamps to 0 and 1500, so values strictly inside 100 and 1000 show that it never
    // had to.
    EXPECT_GT(*kMin, 100);
    EXPECT_LT(*kMax, 1000);
    EXPECT_GT(*kMax - *kMin, 200) << "depth varies across the picture";
    // The back wall is farthest in the middle of the upper half, the floor
    // nearer towards the bottom row.
    auto at = [](const std::vector<int> &img, int row, int col) { return img[static_cast<size_t>(row) * 160 + col]; };
    EXPECT_GT(at(k, 40, 40), at(k, 119, 40));
    // Neighbours mostly agree: a smooth picture, not noise.
    int jumps = 0;
    for (int row = 0; row < 120; ++row)
        for (int col = 1; col < 160; ++col) jumps += std::abs(at(k, row, col) - at(k, row, col - 1)) > 20;
    // The limit is 960 pairs, five in a hundred of the pixels, which leaves room for the edges of
    // objects.
    EXPECT_LT(jumps, 19200 / 20);

    // The ball moves: some pixels change between frames, most do not.
    int changed = 0;
    for (size_t i = 0; i < k.size(); ++i) changed += k[i] != k30[i] || n[i] != n30[i];
    EXPECT_GT(changed, 50);
    // Between 51 and 4799 pixels may differ: enough to be a ball, too few to be the whole picture.
    EXPECT_LT(changed, 19200 / 4);
    // A lap takes 120 frames.
    std::vector<uint16_t> c(a.size());
    qsim::renderFrame(qsim::Scene::Room, qsim::FrameKind::KN, 120, c.data());
    EXPECT_EQ(a, c);
}

// The plane's K is the ray length through the documented pinhole (sim/README.md:
// fx = 160 / (2 tan 36 deg), cx = 79.5, ...), rounded to the centimetre.
TEST_F(StreamTest, PlaneSceneIsTheRayLengthToTheSetPlane)
{
    struct Case {
        float distanceCm, tiltDeg;
    };
    const Case cases[] = {{200, 0}, {150, 30}, {420, -20}};
    const double fx = 160 / (2 * std::tan(36 * M_PI / 180)), fy = 120 / (2 * std::tan(28 * M_PI / 180));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.distanceCm) + " cm, " + std::to_string(c.tiltDeg) + " deg");
        ASSERT_TRUE(qsim::setPlane({c.distanceCm, c.tiltDeg}));
        std::vector<uint16_t> kn(qsim::frameWords(qsim::FrameKind::KN));
        qsim::renderFrame(qsim::Scene::Plane, qsim::FrameKind::KN, 0, kn.data());
        std::vector<int> k, n;
        ASSERT_TRUE(decodeKN(kn, k, n));
        const double tilt = c.tiltDeg * M_PI / 180;
        for (int row = 0; row < 120; row += 7)
            for (int col = 0; col < 160; col += 9) {
                const double x = (col - 79.5) / fx, y = (row - 59.5) / fy;
                // z = D + x z tan(tilt) on the plane through (0, 0, D).
                const double z = c.distanceCm / (1 - x * std::tan(tilt));
                const double ray = z * std::sqrt(x * x + y * y + 1);
                ASSERT_NEAR(k[static_cast<size_t>(row) * 160 + col], ray, 0.6) << "row " << row << " col " << col;
            }
    }
    EXPECT_FALSE(qsim::setPlane({5, 0}));
    EXPECT_FALSE(qsim::setPlane({200, 85}));
    sim().reset(qsim::ClockMode::Virtual);
    EXPECT_EQ(qsim::planeSetting().distanceCm, 200.0f) << "a reset puts the target back";
}

// Where the documented pinhole (sim/README.md) puts an inner corner of the
// checkerboard in a documented pose: (col, row) in an image width x height.
struct Projected {
    double col, row, rayCm;
};
Projected projectBoardCorner(const qsim::CheckerboardPose &pose, int i, int j, int width, int height)
{
    const double a = pose.tiltXDeg * M_PI / 180, b = pose.tiltYDeg * M_PI / 180;
    const double u = (i - 3) * 7.0, v = (j - 2) * 7.0; // cm from the board's centre
    // Turned about x (top away), then about y (right away); y down.
    const double y1 = v * std::cos(a), z1 = -v * std::sin(a);
    const double x = pose.shiftXCm + u * std::cos(b) - z1 * std::sin(b);
    const double y = pose.shiftYCm + y1;
    const double z = pose.distanceCm + u * std::sin(b) + z1 * std::cos(b);
    const double fx = width / (2 * std::tan(36 * M_PI / 180)), fy = height / (2 * std::tan(28 * M_PI / 180));
    return {fx * x / z + (width - 1) / 2.0, fy * y / z + (height - 1) / 2.0, std::sqrt(x * x + y * y + z * z)};
}

// Where the one edge on a line through (col, row) in direction (dc, dr) lies,
// within 3 samples: a sample covers a unit of the line, so the bright side's
// length is the samples' sum scaled from darkest (0) to brightest (1).
double edgeCrossing(const std::vector<double> &img, int width, int col, int row, int dc, int dr)
{
    std::vector<double> line;
    for (int s = -3; s <= 3; ++s) line.push_back(img[static_cast<size_t>(row + s * dr) * width + col + s * dc]);
    const auto [lo, hi] = std::minmax_element(line.begin(), line.end());
    double bright = 0;
    for (double v : line) bright += (v - *lo) / (*hi - *lo);
    return line.front() < line.back() ? 3.5 - bright : bright - 3.5;
}

// The board's corners lie where the pinhole puts them, to a small fraction of
// a sample in N and H alike: the edges are anti-aliased, and the corner found
// from the edges on either side of it (two samples off, which cancels their
// slant) is the projected one. K is the ray length to the board.
TEST_F(StreamTest, CheckerboardCornersLieWhereThePinholePutsThem)
{
    struct Case {
        uint64_t frame;
        qsim::CheckerboardPose pose; // as sim/README.md lists it
        qsim::FrameKind kind;
        int i, j; // inner corner, from the top left
    };
    const qsim::CheckerboardPose front = {60, 0, 0, 0, 0}, turned = {80, 0, 35, -4, 0}, far = {150, -10, -10, 30, -15};
    const Case cases[] = {
        {0, front, qsim::FrameKind::KN, 0, 0},  {0, front, qsim::FrameKind::KN, 6, 4},
        {12, front, qsim::FrameKind::H, 2, 1},  {3, turned, qsim::FrameKind::KN, 0, 4},
        {3, turned, qsim::FrameKind::KN, 5, 1}, {3, turned, qsim::FrameKind::H, 6, 0},
        {11, far, qsim::FrameKind::H, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("frame " + std::to_string(c.frame) + " corner " + std::to_string(c.i) + "," + std::to_string(c.j) +
                     (c.kind == qsim::FrameKind::H ? " H" : " N"));
        std::vector<uint16_t> words(qsim::frameWords(c.kind));
        qsim::renderFrame(qsim::Scene::Checkerboard, c.kind, c.frame, words.data());
        const int width = c.kind == qsim::FrameKind::H ? 320 : 160, height = width * 3 / 4;
        std::vector<double> img(static_cast<size_t>(width) * height);
        std::vector<int> k, n;
        if (c.kind == qsim::FrameKind::KN) {
            ASSERT_TRUE(decodeKN(words, k, n));
            std::copy(n.begin(), n.end(), img.begin());
        } else {
            for (size_t w = 0; w < img.size(); ++w) img[w] = words[w] & kHValueMask;
        }
        const Projected p = projectBoardCorner(c.pose, c.i, c.j, width, height);
        const int col = static_cast<int>(std::lround(p.col)), row = static_cast<int>(std::lround(p.row));
        ASSERT_GE(std::min(col, row), 6);
        ASSERT_LT(col, width - 6);
        ASSERT_LT(row, height - 6);
        const double x =
            col + (edgeCrossing(img, width, col, row - 2, 1, 0) + edgeCrossing(img, width, col, row + 2, 1, 0)) / 2;
        const double y =
            row + (edgeCrossing(img, width, col - 2, row, 0, 1) + edgeCrossing(img, width, col + 2, row, 0, 1)) / 2;
        EXPECT_NEAR(x, p.col, 0.1);
        EXPECT_NEAR(y, p.row, 0.1);
        // Black and white squares meet there: dark and bright diagonally.
        const double d1 =
            img[static_cast<size_t>(row - 2) * width + col - 2] + img[static_cast<size_t>(row + 2) * width + col + 2];
        const double d2 =
            img[static_cast<size_t>(row - 2) * width + col + 2] + img[static_cast<size_t>(row + 2) * width + col - 2];
        EXPECT_GT(std::abs(d1 - d2), (c.kind == qsim::FrameKind::H ? 1023 : 255) * 0.6);
        if (c.kind == qsim::FrameKind::KN) {
            EXPECT_NEAR(k[static_cast<size_t>(row) * width + col], p.rayCm, 1.5);
        }
    }
}

// A calibration wants the whole board in every view, and views that differ.
TEST_F(StreamTest, CheckerboardPosesKeepTheBoardInViewAndRepeat)
{
    ASSERT_EQ(qsim::checkerboardPoseCount(), 12u);
    std::vector<uint16_t> first(qsim::frameWords(qsim::FrameKind::KN)), again(first.size()), next(first.size());
    for (uint64_t f = 0; f < 12; ++f) {
        SCOPED_TRACE("pose " + std::to_string(f));
        const qsim::CheckerboardPose pose = qsim::checkerboardPose(f);
        // The sheet's corners, 4.75 x 3.75 squares from the centre.
        for (const auto &[i, j] : {std::pair{-1.75, -1.75}, {7.75, -1.75}, {-1.75, 5.75}, {7.75, 5.75}}) {
            const double a = pose.tiltXDeg * M_PI / 180, b = pose.tiltYDeg * M_PI / 180;
            const double u = (i - 3) * 7.0, v = (j - 2) * 7.0;
            const double y1 = v * std::cos(a), z1 = -v * std::sin(a);
            const double x = pose.shiftXCm + u * std::cos(b) - z1 * std::sin(b);
            const double z = pose.distanceCm + u * std::sin(b) + z1 * std::cos(b);
            const double col = 160 / (2 * std::tan(36 * M_PI / 180)) * x / z + 79.5;
            const double row = 120 / (2 * std::tan(28 * M_PI / 180)) * (pose.shiftYCm + y1) / z + 59.5;
            EXPECT_TRUE(col > 2 && col < 157 && row > 2 && row < 117) << col << "," << row;
        }
        qsim::renderFrame(qsim::Scene::Checkerboard, qsim::FrameKind::KN, f, first.data());
        qsim::renderFrame(qsim::Scene::Checkerboard, qsim::FrameKind::KN, f + 12, again.data());
        qsim::renderFrame(qsim::Scene::Checkerboard, qsim::FrameKind::KN, f + 1, next.data());
        EXPECT_EQ(first, again);
        EXPECT_NE(first, next);
    }
}

TEST_F(StreamTest, BarsSceneScrollsTwoPixelsPerFrame)
{
    std::vector<uint16_t> a(qsim::frameWords(qsim::FrameKind::KN)), b(a.size());
    qsim::renderFrame(qsim::Scene::Bars, qsim::FrameKind::KN, 0, a.data());
    qsim::renderFrame(qsim::Scene::Bars, qsim::FrameKind::KN, 1, b.data());
    std::vector<int> ka, na, kb, nb;
    ASSERT_TRUE(decodeKN(a, ka, na));
    ASSERT_TRUE(decodeKN(b, kb, nb));
    // The bars move left: column 2 of frame 0 is column 0 of frame 1. The index stays below 160,
    // so only the top row is compared.
    for (size_t col = 0; col + 2 < 160; ++col) {
        ASSERT_EQ(ka[col + 2], kb[col]) << col;
        ASSERT_EQ(na[col + 2], nb[col]) << col;
    }
    // A picture of a single value would pass the loop above, so the frames must also differ.
    EXPECT_NE(ka, kb);
}

TEST_F(StreamTest, FrameSourceReplacesTheScene)
{
    // No frame of this test has the number 99, so the value would show that the source was not
    // called.
    uint64_t seenIndex = 99;
    // The source holds a reference to seenIndex, so it must not be called after this test returns;
    // it is taken out again further down.
    sim().setFrameSource([&](qsim::FrameKind kind, uint64_t index, uint16_t *words, size_t count) {
        EXPECT_EQ(kind, qsim::FrameKind::KN);
        EXPECT_EQ(count, qsim::frameWords(kind));
        EXPECT_EQ(words[count - 1], 0) << "the source starts from zeros";
        seenIndex = index;
        words[0] = 0x1234;
    });
    ASSERT_TRUE(stream(h_, true));
    // At 20 frames a second they come at 50 and 100 ms, numbered 0 and 1, and the second replaces
    // the first.
    sim().advance(120); // two frames produced; the later one is delivered
    std::vector<uint16_t> words;
    ASSERT_EQ(readFrame(h_, qsim::FrameKind::KN, words), 76800);
    EXPECT_EQ(seenIndex, 1u);
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], 0);

    sim().setFrameSource(nullptr);
    sim().setScene(qsim::Scene::Ramp);
    sim().makeFrameReady();
    ASSERT_EQ(readFrame(h_, qsim::FrameKind::KN, words), 76800);
    // The reverse of the decoding in decodeKN(), for the first pixel, whose column offset is 10.
    EXPECT_EQ(words[0], static_cast<uint16_t>(kKTag | (1500 - qsim::rampK(0, 0) - qsim::columnOffset(0))));
}

TEST_F(StreamTest, ShortAndUntaggedFrames)
{
    sim().setScene(qsim::Scene::Ramp);
    struct Case {
        const char *what;
        size_t shortWords;
        std::set<size_t> untagged;
        qsim::FrameKind kind;
        long bytes;
        std::vector<std::pair<size_t, uint16_t>> lostTags; // word, tag bit it lacks
    };
    // A frame cut to no words is still a successful read, of 0 bytes, and a cut beyond the end
    // changes nothing. SIZE_MAX leaves the length whole. The untagged words include the first and
    // last of the K half and the last of the N half; index 200000 lies outside the 76800 words of
    // an H frame and has no effect.
    const Case cases[] = {
        {"short K/N frame", 100, {}, qsim::FrameKind::KN, 200, {}},
        {"empty frame", 0, {}, qsim::FrameKind::H, 0, {}},
        {"short beyond the frame", 100000, {}, qsim::FrameKind::KN, 76800, {}},
        {"untagged K, N and H words",
         SIZE_MAX,
         {0, 19199, 19201, 38399},
         qsim::FrameKind::KN,
         76800,
         {{0, kKTag}, {19199, kKTag}, {19201, kNTag}, {38399, kNTag}}},
        {"untagged H words", SIZE_MAX, {1, 76799, 200000}, qsim::FrameKind::H, 153600, {{1, kHTag}, {76799, kHTag}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new plan for each case, so no setting of the case before carries over.
        qsim::FaultPlan plan;
        plan.shortFrameWords = c.shortWords;
        plan.untaggedWords = c.untagged;
        sim().setFaults(plan);
        sim().makeFrameReady();
        std::vector<uint16_t> words;
        ASSERT_EQ(readFrame(h_, c.kind, words), c.bytes);
        const size_t written = static_cast<size_t>(c.bytes) / 2;
        // readFrame() fills the buffer with zeros first, so zeros after the cut mean that the
        // driver wrote nothing there. For a full frame the loop has no rounds.
        for (size_t i = written; i < words.size(); ++i) ASSERT_EQ(words[i], 0) << "word " << i << " not written";
        for (const auto &[word, tag] : c.lostTags) {
            EXPECT_EQ(words[word] & tag, 0) << word;
            EXPECT_NE(words[word], 0) << "the value bits stay";
        }
        // The empty frame has no second word to look at; in the others it must hold data, even
        // where its tag was taken away.
        if (written > 1) {
            EXPECT_NE(words[1], 0);
        }
    }
}

} // namespace
} // namespace simtest
