// The image calls: wait for one frame, then decode it into the caller's images;
// and the same decode of a frame the caller read.
#include <algorithm>
#include <cstring>

#include "Quorvandll.h"
#include "usb_dll/image/decode.h"
#include "usb_dll/link/device_state.h"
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
// A device being closed by the handle API ends the wait at its next failed
// poll.
bool WaitForFrame(CDevice &dev, int32_t width, int32_t height)
{
    uint32_t count = 0;
    return BoundedWait(dev.m_procTime, &dev.m_bClosing, kFrameWaitMs,
                       [&] { return ReadIsoPic(dev, width, height, dev.m_frame, &count) == QV_REQUEST_OK; });
}

void ClearKN(uint16_t *k, uint16_t *n)
{
    std::memset(k, 0, kKImageSamples * sizeof(uint16_t));
    if (n != nullptr)
        std::memset(n, 0, kKImageSamples * sizeof(uint16_t));
}

// The images were cleared before the wait, so a timeout leaves them zero;
// the decode writes them only up to a damaged word.
int DecodeClearedKN(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
    return DecodeKN(frame, k, n) == kKNFrameWords ? QV_IMAGE_OK : QV_IMAGE_BAD_WORD;
}

int DecodeClearedH(const uint16_t *frame, uint16_t *h)
{
    return DecodeH(frame, h) == kHFrameWords ? QV_IMAGE_OK : QV_IMAGE_BAD_WORD;
}

// The image calls give the caller's images as if cleared before the wait and
// then decoded: zero after a timeout, and zero from a damaged word on. A whole
// frame writes every sample, so the clearing is left to the timeout and to a
// damaged frame, which clears and decodes again from the unchanged frame
// buffer: the images come out the same, byte for byte, even where k and n
// overlap. The frame buffer itself is still cleared before the wait: what a
// driver leaves unwritten there must lack every tag, whatever a failed read
// wrote before.
int DecodeKNOrClear(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
    if (DecodeKN(frame, k, n) == kKNFrameWords)
        return QV_IMAGE_OK;
    ClearKN(k, n);
    return DecodeClearedKN(frame, k, n);
}

int DecodeHOrClear(const uint16_t *frame, uint16_t *h)
{
    if (DecodeH(frame, h) == kHFrameWords)
        return QV_IMAGE_OK;
    std::memset(h, 0, kHImageSamples * sizeof(uint16_t));
    return DecodeClearedH(frame, h);
}

int GetImageKOrKN(CDevice &dev, uint16_t *k, uint16_t *n)
{
    if (dev.m_hDevice == nullptr)
        return QV_IMAGE_NO_DEVICE;
    std::fill_n(dev.m_frame, kKNFrameWords, uint16_t{0});
    if (!WaitForFrame(dev, kKNFrameWidth, kKNFrameHeight)) {
        ClearKN(k, n);
        return QV_IMAGE_TIMEOUT;
    }
    return DecodeKNOrClear(dev.m_frame, k, n);
}

} // namespace

int DecodeImageH(const uint16_t *frame, uint16_t *h)
{
    std::memset(h, 0, kHImageSamples * sizeof(uint16_t));
    return DecodeClearedH(frame, h);
}

int DecodeImageKN(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
    ClearKN(k, n);
    return DecodeClearedKN(frame, k, n);
}

int GetImageH(CDevice &dev, uint16_t *h)
{
    if (dev.m_hDevice == nullptr)
        return QV_IMAGE_NO_DEVICE;
    std::fill_n(dev.m_frame, kHFrameWords, uint16_t{0});
    if (!WaitForFrame(dev, kHFrameWidth, kHFrameHeight)) {
        std::memset(h, 0, kHImageSamples * sizeof(uint16_t));
        return QV_IMAGE_TIMEOUT;
    }
    return DecodeHOrClear(dev.m_frame, h);
}

int GetImageK(CDevice &dev, uint16_t *k)
{
    return GetImageKOrKN(dev, k, nullptr);
}

int GetImageKN(CDevice &dev, uint16_t *k, uint16_t *n)
{
    return GetImageKOrKN(dev, k, n);
}

extern "C" int QV_CALL GetImageH(uint16_t *h)
{
    return GetImageH(g_device, h);
}

extern "C" int QV_CALL GetImageK(uint16_t *k)
{
    return GetImageK(g_device, k);
}

extern "C" int QV_CALL GetImageKN(uint16_t *k, uint16_t *n)
{
    return GetImageKN(g_device, k, n);
}
