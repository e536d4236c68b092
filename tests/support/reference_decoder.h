// A plain reference model of the image calls, written word by word from the
// frame word layouts, to check the library's optimised decoder against (fuzz
// targets, fault sweeps, tests).
//
// It shares the library's constants (tags, masks, sizes) but nothing of its
// code: the column correction is worked out here from its rule, so a wrong
// entry in the library's table shows up as a difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "usb_dll/link/sensor_contract.h"

namespace qref {

// Results of the image calls.
constexpr int kOk = 0;
constexpr int kTimeout = 1;
constexpr int kNoDevice = 2;
constexpr int kBadWord = 3;

enum class ImageCall {
    H,  // GetImageH: H frame into the H image
    K,  // GetImageK: K/N frame into the K image, N words only tag-tested
    KN, // GetImageKN: K/N frame into the K and N images
};

constexpr size_t FrameWords(ImageCall call)
{
    return call == ImageCall::H ? kHFrameWords : kKNFrameWords;
}

// Column correction of K word i: 10 for column 0, else 9 - floor(column / 8).
inline int32_t ReferenceColumnOffset(size_t column)
{
    if (column == 0)
        return 10;
    return 9 - static_cast<int32_t>(column / 8);
}

struct DecodeOutcome {
    int result = kOk;    // kOk or kBadWord
    size_t decoded = 0;  // words decoded; the index of the failing word on kBadWord
};

// Decodes a frame that was read, one word at a time, into images that the
// caller has zeroed. h is used by ImageCall::H, k and n by the others (n only by
// ImageCall::KN).
inline DecodeOutcome ReferenceDecode(ImageCall call, const uint16_t *frame, uint16_t *h, uint16_t *k, uint16_t *n)
{
    DecodeOutcome out;
    if (call == ImageCall::H) {
        for (size_t i = 0; i < kHFrameWords; ++i) {
            const uint16_t word = frame[i];
            if ((word & kHTag) == 0) {
                out.result = kBadWord;
                out.decoded = i;
                return out;
            }
            h[i] = static_cast<uint16_t>(word & kHValueMask);
        }
        out.decoded = kHFrameWords;
        return out;
    }

    size_t kIndex = 0;
    size_t nIndex = 0;
    for (size_t i = 0; i < kKNFrameWords; ++i) {
        const uint16_t word = frame[i];
        const bool isKWord = i < kKImageSamples;
        if (isKWord && (word & kKTag) != 0) {
            int32_t v = kKMax - static_cast<int32_t>(word & kKValueMask) - ReferenceColumnOffset(i % kKImageWidth);
            if (v < 0)
                v = 0;
            if (v > kKMax)
                v = kKMax;
            k[kIndex++] = static_cast<uint16_t>(v);
        } else if ((word & kNTag) == 0 || isKWord) {
            out.result = kBadWord;
            out.decoded = i;
            return out;
        } else {
            int32_t v = static_cast<int32_t>(word & kNValueMask) * 2;
            if (v > kNMax)
                v = kNMax;
            if (call == ImageCall::KN)
                n[nIndex] = static_cast<uint16_t>(v);
            ++nIndex;
        }
    }
    out.decoded = kKNFrameWords;
    return out;
}

// The whole image call as its caller sees it: with no device the buffers stay
// as they were (result 2); otherwise they are cleared, and then either no frame
// came (frame null, result 1) or the frame is decoded (result 0 or 3). The
// frame holds the words as the library's zeroed frame buffer holds them after
// the read, so words a short read left out are zero.
inline int ReferenceImageCall(ImageCall call, bool deviceOpen, const uint16_t *frame, uint16_t *h, uint16_t *k,
                              uint16_t *n)
{
    if (!deviceOpen)
        return kNoDevice;
    if (call == ImageCall::H) {
        std::memset(h, 0, kHImageSamples * sizeof(uint16_t));
    } else {
        std::memset(k, 0, kKImageSamples * sizeof(uint16_t));
        if (call == ImageCall::KN)
            std::memset(n, 0, kKImageSamples * sizeof(uint16_t));
    }
    if (frame == nullptr)
        return kTimeout;
    return ReferenceDecode(call, frame, h, k, n).result;
}

} // namespace qref
