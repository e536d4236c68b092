// The image calls clear the caller's images only when a frame does not fill
// them (a timeout, a damaged or short frame). What they hand back must still
// be what clearing both images before the wait and then decoding gives, even
// where the caller's K and N images overlap: DecodeImageKN, which clears
// first, is the yardstick.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Quorvandll.h"
#include "sim/sim.h"
#include "usb_dll/link/device_state.h"
#include "usb_dll/link/sensor_contract.h"

namespace {

constexpr uint16_t kSentinel = 0xA5A5;
constexpr size_t kNone = SIZE_MAX;

qsim::Machine &sim()
{
    return qsim::machine();
}

// A K/N frame with every word tagged and values over the raw ranges, the
// word `untagged` without its tag.
std::vector<uint16_t> Frame(size_t untagged)
{
    std::vector<uint16_t> frame(kKNFrameWords);
    for (size_t i = 0; i < frame.size(); ++i) {
        const uint16_t tag = i < kKImageSamples ? kKTag : kNTag;
        const uint16_t mask = i < kKImageSamples ? kKValueMask : kNValueMask;
        frame[i] = static_cast<uint16_t>(tag | ((i * 2654435761u >> 7) & mask));
    }
    if (untagged != kNone)
        frame[untagged] = static_cast<uint16_t>(frame[untagged] & ~(untagged < kKImageSamples ? kKTag : kNTag));
    return frame;
}

struct OverlapCase {
    const char *what;
    size_t nOffset;  // N image this many samples after the K image
    size_t untagged; // this word of the frame lacks its tag
    size_t shortWords;
    bool ready; // false: the wait times out
};

const OverlapCase kCases[] = {
    {"same image, whole frame", 0, kNone, kNone, true},
    {"same image, K damaged", 0, 5003, kNone, true},
    {"same image, N damaged", 0, 30001, kNone, true},
    {"same image, timeout", 0, kNone, kNone, false},
    {"N inside K, whole frame", 7001, kNone, kNone, true},
    {"N inside K, K damaged", 7001, 12000, kNone, true},
    {"N inside K, K damaged before N starts", 7001, 100, kNone, true},
    {"N inside K, N damaged", 7001, 19500, kNone, true},
    {"N inside K, short frame", 7001, kNone, 25000, true},
    {"N just after K, K damaged", kKImageSamples, 3, kNone, true},
};

TEST(ImageCallTest, OverlappingImagesHoldWhatClearingFirstGives)
{
    for (const OverlapCase &c : kCases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint16_t> frame = Frame(c.untagged);
        sim().reset(qsim::ClockMode::Virtual);
        sim().setFrameSource([&](qsim::FrameKind, uint64_t, uint16_t *words, size_t count) {
            for (size_t i = 0; i < count && i < frame.size(); ++i) words[i] = frame[i];
        });
        qsim::FaultPlan plan;
        plan.shortFrameWords = c.shortWords;
        sim().setFaults(plan);
        // The stream stopped, so a frame is ready only when the case says so.
        ASSERT_EQ(InitImageDriver(), 0);
        ASSERT_EQ(IsoStreamStop(), 1);
        if (c.ready) sim().makeFrameReady();

        const size_t span = c.nOffset + kKImageSamples;
        std::vector<uint16_t> got(span + kKImageSamples, kSentinel);
        const int result = GetImageKN(got.data(), got.data() + c.nOffset);

        // What the driver handed over: the frame, cut short where it was.
        std::vector<uint16_t> delivered(kKNFrameWords, 0);
        for (size_t i = 0; i < delivered.size() && i < c.shortWords; ++i) delivered[i] = frame[i];
        std::vector<uint16_t> want(got.size(), kSentinel);
        int wantResult = QV_IMAGE_TIMEOUT;
        if (c.ready) {
            wantResult = DecodeImageKN(delivered.data(), want.data(), want.data() + c.nOffset);
        } else {
            std::fill_n(want.begin(), span, uint16_t{0});
        }
        EXPECT_EQ(result, wantResult);
        EXPECT_EQ(result, c.ready && c.untagged == kNone && c.shortWords == kNone ? QV_IMAGE_OK
                          : c.ready                                               ? QV_IMAGE_BAD_WORD
                                                                                  : QV_IMAGE_TIMEOUT);
        EXPECT_TRUE(got == want);
        FreeImageDriver();
        sim().clearFaults();
        sim().setFrameSource(nullptr);
    }
}

} // namespace
