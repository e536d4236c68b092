// The decodes of a frame the caller read: a frame read with quorvan_read_raw
// and decoded gives the images and the result the grab gives for the same
// frame, whole or damaged; bad arguments are refused and touch nothing.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "handle_fixture.h"

namespace {

constexpr size_t kKN = QUORVAN_KN_SAMPLES, kH = QUORVAN_H_SAMPLES;
// Two bytes make a word, and a K/N frame carries the K samples followed by the N samples, hence
// the second factor of 2. Read as 160 by 240 words that is 76800 bytes; an H frame of 320 by 240
// words is 153600.
constexpr uint32_t kKNBytes = kKN * 2 * 2, kHBytes = kH * 2;
// Stands both for "no damaged word" and for "no mismatch". As the stop index of Ramp it lies
// beyond any sample, so the whole image is expected.
constexpr size_t kWhole = SIZE_MAX;

// K still reads and checks the full K/N frame; the caller just passes no buffer for the N image.
enum class Images { KN, K, H };

struct Decoded {
    int result = 0;
    uint64_t frame = 0; // the sensor's number of the frame read
};

// Large enough for the worker stacks of Wine's test runner only as globals.
alignas(8) uint8_t g_raw[kHBytes + 2];
// Index 0 takes the K or H image and index 1 the N image, so both are sized for H, the largest.
// They keep their contents between cases, so compare just the samples the current case asked for.
uint16_t g_grabbed[2][kH], g_decoded[2][kH];

// A fresh sensor showing `scene` with `faults`, opened; then `read` once.
template <typename Read>
Decoded OnFreshSensor(qsim::Scene scene, const char *faults, Read read)
{
    // Resetting before each run starts the grab and the raw read from the same simulated state,
    // which is what lets both meet the same frame.
    qsim::machine().reset(qsim::ClockMode::Virtual);
    qsim::machine().setScene(scene);
    std::string error;
    EXPECT_TRUE(qsim::machine().addFaults(faults, &error)) << error;
    quorvan_sensor *s = nullptr;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
    // open, read still runs, with a null sensor.
    EXPECT_EQ(quorvan_open_index(0, &s), QUORVAN_OK);
    Decoded d;
    d.result = read(s);
    d.frame = qsim::machine().lastFrameRead();
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
    return d;
}

int Grab(quorvan_sensor *s, Images images)
{
    if (images == Images::H) return quorvan_grab_h(s, g_grabbed[0], kH, nullptr);
    return quorvan_grab_kn(s, g_grabbed[0], images == Images::KN ? g_grabbed[1] : nullptr, kKN, nullptr);
}

// The frame read as a recorder reads it: into a zeroed buffer, polled every
// millisecond as the grab polls, then decoded.
int ReadAndDecode(quorvan_sensor *s, Images images)
{
    const bool h = images == Images::H;
    // The decode is given the full frame size and never the count, so a short frame shows just as
    // the zero words left here. Without the clearing, words of an earlier case would fill the gap.
    std::memset(g_raw, 0, sizeof(g_raw));
    uint32_t count = 0;
    // Starts as a failure so that the loop makes its first poll.
    int r = QUORVAN_ERROR_REQUEST;
    for (int polls = 0; r != QUORVAN_OK && polls < QUORVAN_FRAME_WAIT_MS; ++polls) {
        r = quorvan_read_raw(s, h ? 320 : 160, 240, g_raw, h ? kHBytes : kKNBytes, &count);
        // Time passes on the virtual clock here, without real waiting, until a frame is due.
        if (r != QUORVAN_OK) qsim::machine().advance(1);
    }
    EXPECT_EQ(r, QUORVAN_OK) << "no frame to decode";
    if (h) return quorvan_decode_h(g_raw, kHBytes, g_decoded[0], kH);
    return quorvan_decode_kn(g_raw, kKNBytes, g_decoded[0], images == Images::KN ? g_decoded[1] : nullptr, kKN);
}

// The ramp scene's samples (sim/README.md, Scenes), zero from sample `stop` on.
uint16_t Ramp(char image, size_t i, size_t stop)
{
    if (i >= stop) return 0;
    const int width = image == 'h' ? 320 : 160;
    // Sample 325 is row 2, column 5 of a 160-wide image, so K gives 100 + 40 + 2 = 142 and N gives
    // 2 * (9 % 128) = 18. In H it is row 1, column 5, giving 16.
    const int row = int(i) / width, col = int(i) % width;
    switch (image) {
    case 'k': return uint16_t(100 + 8 * col + row);
    case 'n': return uint16_t(2 * ((col + 2 * row) % 128));
    default: return uint16_t((3 * col + row) % 1024);
    }
}

size_t MismatchAt(const uint16_t *a, const uint16_t *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return kWhole;
}

} // namespace

TEST_F(HandleTest, ADecodedRawReadIsWhatTheGrabGivesForTheSameFrame)
{
    struct Case {
        const char *name;
        qsim::Scene scene;
        const char *faults;
        Images images;
        int result;
        // Counted over both halves, K first. It stays kWhole for damaged frames of other scenes,
        // whose samples are compared with the grab alone.
        size_t damagedWord = kWhole; // of the frame, for the ramp's expected samples
    };
    const Case cases[] = {
        {"room K+N", qsim::Scene::Room, "", Images::KN, QUORVAN_OK},
        {"ramp K+N", qsim::Scene::Ramp, "", Images::KN, QUORVAN_OK},
        {"bars K+N", qsim::Scene::Bars, "", Images::KN, QUORVAN_OK},
        {"ramp K alone", qsim::Scene::Ramp, "", Images::K, QUORVAN_OK},
        {"room H", qsim::Scene::Room, "", Images::H, QUORVAN_OK},
        {"ramp H", qsim::Scene::Ramp, "", Images::H, QUORVAN_OK},
        {"bars H", qsim::Scene::Bars, "", Images::H, QUORVAN_OK},
        {"ramp K+N, a K word untagged", qsim::Scene::Ramp, "untag=100", Images::KN, QUORVAN_ERROR_BAD_FRAME, 100},
        {"ramp K+N, an N word untagged", qsim::Scene::Ramp, "untag=19300", Images::KN, QUORVAN_ERROR_BAD_FRAME, 19300},
        {"ramp K alone, an N word untagged", qsim::Scene::Ramp, "untag=19300", Images::K, QUORVAN_ERROR_BAD_FRAME,
         19300},
        {"ramp K+N, the last word untagged", qsim::Scene::Ramp, "untag=38399", Images::KN, QUORVAN_ERROR_BAD_FRAME,
         38399},
        {"ramp K+N without its N half", qsim::Scene::Ramp, "short=19200", Images::KN, QUORVAN_ERROR_BAD_FRAME, 19200},
        {"bars K+N, short", qsim::Scene::Bars, "short=7", Images::KN, QUORVAN_ERROR_BAD_FRAME},
        {"ramp H, a word untagged", qsim::Scene::Ramp, "untag=5000", Images::H, QUORVAN_ERROR_BAD_FRAME, 5000},
        {"ramp H, short", qsim::Scene::Ramp, "short=76000", Images::H, QUORVAN_ERROR_BAD_FRAME, 76000},
        {"room H, untagged at once", qsim::Scene::Room, "untag=0", Images::H, QUORVAN_ERROR_BAD_FRAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t first = c.images == Images::H ? kH : kKN;
        // Zero when no N image was requested, which skips both N checks below and so the stale
        // contents of index 1.
        const size_t second = c.images == Images::KN ? kKN : 0;
        const Decoded grabbed = OnFreshSensor(c.scene, c.faults, [&](quorvan_sensor *s) { return Grab(s, c.images); });
        const Decoded decoded =
            OnFreshSensor(c.scene, c.faults, [&](quorvan_sensor *s) { return ReadAndDecode(s, c.images); });
        // The frame number is compared first because two different frames could differ in their
        // samples although both paths decode correctly.
        ASSERT_EQ(decoded.frame, grabbed.frame) << "the two runs read different frames: nothing to compare";
        EXPECT_EQ(grabbed.result, c.result);
        EXPECT_EQ(decoded.result, grabbed.result);
        EXPECT_EQ(MismatchAt(g_decoded[0], g_grabbed[0], first), kWhole) << "first image";
        EXPECT_EQ(MismatchAt(g_decoded[1], g_grabbed[1], second), kWhole) << "N image";

        // The ramp has a formula, so here the decode is also held to known values; agreement with
        // the grab alone would miss an error common to both.
        if (c.scene != qsim::Scene::Ramp) continue;
        // Samples before the damaged word survive and the rest are zero. Word 100 leaves K samples
        // 0 to 99 and no N; word 19300 leaves K whole and N samples 0 to 99.
        const size_t w = c.damagedWord;
        for (size_t i = 0; i < first; ++i)
            ASSERT_EQ(g_decoded[0][i], Ramp(c.images == Images::H ? 'h' : 'k', i, w)) << "sample " << i;
        // The test against kKN must precede the subtraction: for word 100 the unsigned difference
        // would wrap to a huge stop and expect a whole N image.
        for (size_t i = 0; i < second; ++i)
            ASSERT_EQ(g_decoded[1][i], Ramp('n', i, w == kWhole ? kWhole : w < kKN ? 0 : w - kKN)) << "N sample " << i;
    }
}

TEST_F(HandleTest, DecodesRefuseBadArgumentsAndTouchNothing)
{
    // A whole K/N frame of the ramp, and the same words one byte on.
    ASSERT_EQ(
        OnFreshSensor(qsim::Scene::Ramp, "", [](quorvan_sensor *s) { return ReadAndDecode(s, Images::KN); }).result,
        QUORVAN_OK);
    // Static, to keep this large buffer off the stack.
    static uint8_t shifted[kKNBytes + 1];
    std::memcpy(shifted + 1, g_raw, kKNBytes);
    uint16_t *k = g_decoded[0], *n = g_decoded[1];
    // Drops the requests made while reading the frame, so the empty trace expected at the end
    // speaks for the decodes alone.
    qsim::machine().clearLog();

    const struct {
        const char *name;
        int expected;
        bool touches; // the images are written
        std::function<int()> call;
    } cases[] = {
        {"K+N: no frame", QUORVAN_ERROR_ARGUMENT, false,
         [&] { return quorvan_decode_kn(nullptr, kKNBytes, k, n, kKN); }},
        {"K+N: no K image", QUORVAN_ERROR_ARGUMENT, false,
         [&] { return quorvan_decode_kn(g_raw, kKNBytes, nullptr, n, kKN); }},
        {"K+N: a byte short", QUORVAN_ERROR_ARGUMENT, false,
         [&] { return quorvan_decode_kn(g_raw, kKNBytes - 1, k, n, kKN); }},
        {"K+N: no bytes", QUORVAN_ERROR_ARGUMENT, false, [&] { return quorvan_decode_kn(g_raw, 0, k, n, kKN); }},
        {"K+N: images a sample short", QUORVAN_ERROR_ARGUMENT, false,
         [&] { return quorvan_decode_kn(g_raw, kKNBytes, k, n, kKN - 1); }},
        {"K+N: words at an odd address", QUORVAN_ERROR_ARGUMENT, false,
         [&] { return quorvan_decode_kn(shifted + 1, kKNBytes, k, n, kKN); }},
        {"K+N: a larger buffer", QUORVAN_OK, true, [&] { return quorvan_decode_kn(g_raw, sizeof(g_raw), k, n, kKN); }},
        {"H: no frame", QUORVAN_ERROR_ARGUMENT, false, [&] { return quorvan_decode_h(nullptr, kHBytes, k, kH); }},
        {"H: no image", QUORVAN_ERROR_ARGUMENT, false, [&] { return quorvan_decode_h(g_raw, kHBytes, nullptr, kH); }},
        {"H: a K/N frame's bytes", QUORVAN_ERROR_ARGUMENT, false,
         [&] { return quorvan_decode_h(g_raw, kKNBytes, k, kH); }},
        {"H: image a sample short", QUORVAN_ERROR_ARGUMENT, false,
         [&] { return quorvan_decode_h(g_raw, kHBytes, k, kH - 1); }},
        {"H: the words of a K/N frame", QUORVAN_ERROR_BAD_FRAME, true,
         [&] { return quorvan_decode_h(g_raw, kHBytes, k, kH); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Refilled before each call, as an earlier success would otherwise look like a write. The
        // marker cannot be mistaken for the ramp: its first K sample is 100 and its last N sample
        // 26.
        for (size_t i = 0; i < kH; ++i) k[i] = n[i] = 0xBEEF;
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(k[0] != 0xBEEF, c.touches);
        // The call that reports a bad frame yet writes is an H decode, which gets no N buffer, so
        // the N marker must survive it.
        EXPECT_EQ(n[kKN - 1] != 0xBEEF, c.touches && c.expected == QUORVAN_OK);
    }
    EXPECT_EQ(Trace(), "") << "a decode sent a request";
}
