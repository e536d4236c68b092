// The image calls: wait for one frame, then decode it into the caller's images.
#include <cstring>

#include "Quorvandll.h"
#include "usb_dll/image/decode.h"
#include "usb_dll/link/device.h"
#include "usb_dll/link/proctime.h"

namespace {

constexpr int64_t kFrameWaitMs = QV_FRAME_WAIT_MS;

// The header's image sizes and ranges are the sensor's.
static_assert(QV_H_WIDTH == kHFrameWidth && QV_H_HEIGHT == kHFrameHeight, "H image size");
// Compared as int, the header's type: the sample counts are small.
static_assert(QV_H_SAMPLES == static_cast<int>(kHImageSamples) && QV_H_MAX == kHValueMask, "H samples");
static_assert(QV_KN_WIDTH == kKImageWidth && QV_KN_HEIGHT * 2 == kKNFrameHeight, "K and N image size");
static_assert(QV_KN_SAMPLES == static_cast<int>(kKImageSamples), "K and N samples");
static_assert(QV_K_MAX == kKMax && QV_N_MAX == kNMax, "K and N ranges");

// Reads frames until one arrives or the frame wait runs out. The frame buffer
// was cleared before, so words a short frame leaves unwritten lack every tag.
bool WaitForFrame(int32_t width, int32_t height, uint16_t *frame)
{
    uint32_t count = 0;
    return BoundedWait(kFrameWaitMs, [&] { return ReadIsoPic(width, height, frame, &count) == QV_REQUEST_OK; });
}

int GetImageKOrKN(uint16_t *k, uint16_t *n)
{
    if (g_hDevice == nullptr)
        return QV_IMAGE_NO_DEVICE;
    uint16_t frame[kKNFrameWords];
    std::memset(k, 0, kKImageSamples * sizeof(uint16_t));
    if (n != nullptr)
        std::memset(n, 0, kKImageSamples * sizeof(uint16_t));
    std::memset(frame, 0, sizeof(frame));
    if (!WaitForFrame(kKNFrameWidth, kKNFrameHeight, frame))
        return QV_IMAGE_TIMEOUT;
    return DecodeKN(frame, k, n) == kKNFrameWords ? QV_IMAGE_OK : QV_IMAGE_BAD_WORD;
}

} // namespace

extern "C" int QV_CALL GetImageH(uint16_t *h)
{
    if (g_hDevice == nullptr)
        return QV_IMAGE_NO_DEVICE;
    uint16_t frame[kHFrameWords];
    std::memset(h, 0, kHImageSamples * sizeof(uint16_t));
    std::memset(frame, 0, sizeof(frame));
    if (!WaitForFrame(kHFrameWidth, kHFrameHeight, frame))
        return QV_IMAGE_TIMEOUT;
    return DecodeH(frame, h) == kHFrameWords ? QV_IMAGE_OK : QV_IMAGE_BAD_WORD;
}

extern "C" int QV_CALL GetImageK(uint16_t *k)
{
    return GetImageKOrKN(k, nullptr);
}

extern "C" int QV_CALL GetImageKN(uint16_t *k, uint16_t *n)
{
    return GetImageKOrKN(k, n);
}
