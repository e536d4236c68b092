// The frame decoders, in every build: sample values at the edges of their
// ranges, where decoding stops, and agreement with the plain reference decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "tests/support/reference_decoder.h"
#include "usb_dll/image/decode.h"

namespace {

constexpr uint16_t kSentinel = 0xA5A5;

std::vector<uint16_t> Image(size_t samples)
{
    return std::vector<uint16_t>(samples, kSentinel);
}

// A K/N frame whose every word carries its tag: K raw 100, N raw 50.
constexpr uint16_t kPlainK = kKTag | 100;
constexpr uint16_t kPlainN = kNTag | 50;

std::vector<uint16_t> TaggedKNFrame()
{
    std::vector<uint16_t> frame(kKNFrameWords, kPlainK);
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(kKImageSamples), frame.end(), kPlainN);
    return frame;
}

uint16_t PlainKSample(size_t i)
{
    return static_cast<uint16_t>(1400 - qref::ReferenceColumnOffset(i % kKImageWidth));
}

struct DecoderBuild {
    const char *name;
    size_t (*decodeH)(const uint16_t *, uint16_t *);
    size_t (*decodeKN)(const uint16_t *, uint16_t *, uint16_t *);
    bool (*runsHere)(); // null: every CPU runs it
};

// The build the CPU picks, each vector build by name where the CPU and system
// run it (on a CPU with AVX-512 the AVX2 build is no longer the one picked,
// but other CPUs run it), the baseline build that CPUs without AVX2 run, and
// the word-by-word build of CPUs without vectors.
const DecoderBuild kBuilds[] = {
    {"selected", DecodeH, DecodeKN, nullptr},
    {"avx512", DecodeHAvx512, DecodeKNAvx512, Avx512DecoderRuns},
    {"avx2", DecodeHAvx2, DecodeKNAvx2, Avx2DecoderRuns},
    {"portable", DecodeHPortable, DecodeKNPortable, nullptr},
    {"wordwise", DecodeHWordwise, DecodeKNWordwise, nullptr},
};

void PrintTo(const DecoderBuild &build, std::ostream *os)
{
    *os << build.name;
}

class DecoderBuildTest : public ::testing::TestWithParam<DecoderBuild> {
protected:
    void SetUp() override
    {
        if (GetParam().runsHere != nullptr && !GetParam().runsHere())
            GTEST_SKIP() << "this CPU or system does not run the " << GetParam().name << " build";
    }
};

struct KCase {
    size_t column;
    uint16_t raw;
    uint16_t sample;
};

// The column correction is 10 in column 0, 0 in column 72, -1 in column 80
// and -10 in column 159; results outside 0..1500 are clamped.
constexpr KCase kKCases[] = {
    {0, 0, 1490},    {72, 0, 1500},   {80, 0, 1500}, {159, 0, 1500}, {0, 1490, 0},    {72, 1490, 10}, {80, 1490, 11},
    {159, 1490, 20}, {0, 1491, 0},    {72, 1491, 9}, {80, 1491, 10}, {159, 1491, 19}, {0, 1500, 0},   {72, 1500, 0},
    {80, 1500, 1},   {159, 1500, 10}, {0, 2047, 0},  {72, 2047, 0},  {80, 2047, 0},   {159, 2047, 0}, {1, 0, 1491},
    {7, 0, 1491},    {8, 0, 1492},    {79, 1500, 0}, {152, 1510, 0}, {152, 1509, 1},  {151, 0, 1500},
};

TEST_P(DecoderBuildTest, KSamplesAreCorrectedByColumnAndClamped)
{
    // One case per row, so each row's decoding runs on its own.
    std::vector<uint16_t> frame = TaggedKNFrame();
    size_t row = 0;
    for (const KCase &c : kKCases) {
        frame[row * kKImageWidth + c.column] = static_cast<uint16_t>(kKTag | c.raw);
        ++row;
    }
    std::vector<uint16_t> k = Image(kKImageSamples);
    std::vector<uint16_t> n = Image(kKImageSamples);
    ASSERT_EQ(GetParam().decodeKN(frame.data(), k.data(), n.data()), kKNFrameWords);
    row = 0;
    for (const KCase &c : kKCases) {
        EXPECT_EQ(k[row * kKImageWidth + c.column], c.sample) << "column " << c.column << " raw " << c.raw;
        ++row;
    }
    for (uint16_t v : k) EXPECT_LE(v, 1500);
}

TEST_P(DecoderBuildTest, KRawValueTakesElevenBitsOnly)
{
    // Bits 11 to 14 play no part, nor does bit 13 in a K word.
    std::vector<uint16_t> frame = TaggedKNFrame();
    frame[0] = 0xF800;       // raw 0 with every unused bit set
    frame[1] = 0xA000 | 100; // bits 15 and 13: still a K word
    frame[2] = 0xFFFF;       // raw 2047
    std::vector<uint16_t> k = Image(kKImageSamples);
    ASSERT_EQ(GetParam().decodeKN(frame.data(), k.data(), nullptr), kKNFrameWords);
    EXPECT_EQ(k[0], 1490);
    EXPECT_EQ(k[1], 1500 - 100 - 9);
    EXPECT_EQ(k[2], 0);
}

struct NCase {
    uint16_t word;
    uint16_t sample;
};

constexpr NCase kNCases[] = {
    {kNTag | 0, 0},     {kNTag | 1, 2}, {kNTag | 127, 254}, {kNTag | 128, 255}, {kNTag | 129, 255},
    {kNTag | 255, 255}, {0x3F01, 2},    {0x3F80, 255},      {0xA000 | 5, 10}, // bits 13 and 15: still an N word
    {0xFFFF, 255},
};

TEST_P(DecoderBuildTest, NSamplesAreTwiceTheByteCappedAt255)
{
    std::vector<uint16_t> frame = TaggedKNFrame();
    size_t i = 0;
    for (const NCase &c : kNCases) frame[kKImageSamples + 1000 * i++] = c.word;
    std::vector<uint16_t> k = Image(kKImageSamples);
    std::vector<uint16_t> n = Image(kKImageSamples);
    ASSERT_EQ(GetParam().decodeKN(frame.data(), k.data(), n.data()), kKNFrameWords);
    i = 0;
    for (const NCase &c : kNCases) EXPECT_EQ(n[1000 * i++], c.sample) << std::hex << "word 0x" << c.word;
}

TEST_P(DecoderBuildTest, HSamplesAreTheLowTenBits)
{
    std::vector<uint16_t> frame(kHFrameWords, kHTag);
    frame[0] = 0x43FF;
    frame[1] = 0xFFFF; // bits 10 to 13 and 15 play no part
    frame[2] = 0x7C00;
    frame[3] = 0x4001;
    frame[kHFrameWords - 1] = 0x4000 | 777;
    std::vector<uint16_t> h = Image(kHImageSamples);
    ASSERT_EQ(GetParam().decodeH(frame.data(), h.data()), kHFrameWords);
    EXPECT_EQ(h[0], 1023);
    EXPECT_EQ(h[1], 1023);
    EXPECT_EQ(h[2], 0);
    EXPECT_EQ(h[3], 1);
    EXPECT_EQ(h[kHFrameWords - 1], 777);
}

// --- where decoding stops

struct StopCase {
    const char *what;
    size_t index;  // the word that lacks its tag
    uint16_t word; // what stands there
};

// A K word without bit 15 stops whatever its bit 13; an N word without bit 13
// stops whatever its bit 15.
const StopCase kKNStops[] = {
    {"first K word, zero", 0, 0x0000},
    {"first K word, N tag only", 0, 0x2000},
    {"last word of the first K row", 159, 0x7FFF},
    {"first word of the second K row", 160, 0x0001},
    {"mid row", 5000, 0x5FFF},
    {"last K word", kKImageSamples - 1, 0x2000 | 0x7FF},
    {"first N word, K tag only", kKImageSamples, 0x8000},
    {"first N word, zero", kKImageSamples, 0x0000},
    {"mid N row", kKImageSamples + 7777, 0xDFFF},
    {"first word of the last N row", kKNFrameWords - 160, 0x00FF},
    {"very last word", kKNFrameWords - 1, 0x9FFF},
};

TEST_P(DecoderBuildTest, KNStopsAtTheFirstUntaggedWord)
{
    for (const StopCase &c : kKNStops) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> frame = TaggedKNFrame();
        frame[c.index] = c.word;
        // A later untagged word in the same row must not move the stop.
        if (c.index + 1 < kKNFrameWords) frame[c.index + 1] = 0;
        for (bool withN : {false, true}) {
            std::vector<uint16_t> k = Image(kKImageSamples);
            std::vector<uint16_t> nImage = Image(kKImageSamples);
            uint16_t *nOut = withN ? nImage.data() : nullptr;
            ASSERT_EQ(GetParam().decodeKN(frame.data(), k.data(), nOut), c.index);
            const size_t kDone = std::min(c.index, kKImageSamples);
            const size_t nDone = c.index > kKImageSamples ? c.index - kKImageSamples : 0;
            for (size_t i = 0; i < kKImageSamples; ++i) {
                ASSERT_EQ(k[i], i < kDone ? PlainKSample(i) : kSentinel) << "k " << i;
                const uint16_t nWant = withN && i < nDone ? 100 : kSentinel;
                ASSERT_EQ(nImage[i], nWant) << "n " << i;
            }
        }
    }
}

TEST_P(DecoderBuildTest, HStopsAtTheFirstWordWithoutBit14)
{
    const StopCase stops[] = {
        {"first word", 0, 0xBFFF},
        {"last word of the first row", 319, 0x0000},
        {"first word of the second row", 320, 0x83FF},
        {"mid frame", 40000, 0x3FFF},
        {"very last word", kHFrameWords - 1, 0xBFFF},
    };
    for (const StopCase &c : stops) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> frame(kHFrameWords, kHTag | 0x155);
        frame[c.index] = c.word;
        std::vector<uint16_t> h = Image(kHImageSamples);
        ASSERT_EQ(GetParam().decodeH(frame.data(), h.data()), c.index);
        for (size_t i = 0; i < kHImageSamples; ++i) ASSERT_EQ(h[i], i < c.index ? 0x155 : kSentinel) << i;
    }
}

// --- agreement with the reference decoder

// Frames that stress the row-wise decoder: random values under the tags, the
// tags dropped at random places (often one per frame, sometimes several in a
// row, sometimes none), words with every bit but the tag, both tags, and
// runs of zero words.
class FrameMaker {
public:
    explicit FrameMaker(uint32_t seed) : rng_(seed) {}

    std::vector<uint16_t> Make(qref::ImageCall call)
    {
        const size_t words = qref::FrameWords(call);
        std::vector<uint16_t> frame(words);
        const int style = Pick(6);
        for (size_t i = 0; i < words; ++i) {
            const uint16_t tag = TagOf(call, i);
            uint16_t w = static_cast<uint16_t>(rng_());
            if (style == 1) w = static_cast<uint16_t>(w & (Pick(2) ? 0x07FF : 0x00FF)); // value bits only
            frame[i] = static_cast<uint16_t>(w | tag);
        }
        const int drops = style == 0 ? 0 : style == 5 ? Pick(40) : 1;
        for (int d = 0; d < drops; ++d) {
            const size_t at = PickIndex(words);
            const uint16_t tag = TagOf(call, at);
            switch (Pick(4)) {
            case 0: frame[at] = 0; break;
            case 1: frame[at] = static_cast<uint16_t>(~tag); break;
            default: frame[at] = static_cast<uint16_t>(frame[at] & ~tag); break;
            }
        }
        if (style == 4) {
            // A short frame: zero from some word on.
            const size_t from = PickIndex(words);
            std::fill(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end(), uint16_t{0});
        }
        return frame;
    }

private:
    static uint16_t TagOf(qref::ImageCall call, size_t i)
    {
        if (call == qref::ImageCall::H) return kHTag;
        return i < kKImageSamples ? kKTag : kNTag;
    }

    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // Row edges, the K/N seam and the ends come up far more often than by chance.
    size_t PickIndex(size_t words)
    {
        const size_t row = words == kHFrameWords ? 320 : 160;
        const size_t r = std::uniform_int_distribution<size_t>(0, words / row - 1)(rng_);
        switch (Pick(5)) {
        case 0: return r * row;
        case 1: return r * row + row - 1;
        case 2: return words - 1 - static_cast<size_t>(Pick(3));
        case 3: return words == kKNFrameWords ? kKImageSamples - 1 + static_cast<size_t>(Pick(3)) : 0;
        default: return std::uniform_int_distribution<size_t>(0, words - 1)(rng_);
        }
    }

    std::mt19937 rng_;
};

TEST_P(DecoderBuildTest, AgreesWithTheReferenceDecoderOnRandomAndAdversarialFrames)
{
    const DecoderBuild &build = GetParam();
    FrameMaker maker(20261222);
    const qref::ImageCall calls[] = {qref::ImageCall::H, qref::ImageCall::K, qref::ImageCall::KN};
    size_t complete = 0;
    size_t stopped = 0;
    for (int round = 0; round < 300; ++round) {
        for (qref::ImageCall call : calls) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " call " << static_cast<int>(call));
            const std::vector<uint16_t> frame = maker.Make(call);
            std::vector<uint16_t> h = Image(kHImageSamples), k = Image(kKImageSamples), n = Image(kKImageSamples);
            std::vector<uint16_t> rh = h, rk = k, rn = n;
            const qref::DecodeOutcome want = qref::ReferenceDecode(call, frame.data(), rh.data(), rk.data(), rn.data());
            size_t got = 0;
            if (call == qref::ImageCall::H) got = build.decodeH(frame.data(), h.data());
            else got = build.decodeKN(frame.data(), k.data(), call == qref::ImageCall::KN ? n.data() : nullptr);
            ASSERT_EQ(got, want.decoded);
            ASSERT_EQ(got == qref::FrameWords(call), want.result == qref::kOk);
            (want.result == qref::kOk ? complete : stopped)++;
            ASSERT_EQ(h, rh);
            ASSERT_EQ(k, rk);
            ASSERT_EQ(n, rn);
        }
    }
    // The frames must exercise both outcomes, or the comparison proves little.
    EXPECT_GT(complete, 100u);
    EXPECT_GT(stopped, 500u);
}

INSTANTIATE_TEST_SUITE_P(Builds, DecoderBuildTest, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<DecoderBuild> &param) { return param.param.name; });

} // namespace
