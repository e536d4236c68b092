// A plain reference model of the image calls, written word by word from the
// frame word layouts, to check the library's optimised decoder against (fuzz
// targets, fault sweeps, tests).
//
// It shares nothing with the library: the frame layout comes from the test
// models' own statement of the sensor (sensor_facts.h), and the column
// correction is worked out here from its rule, so a wrong tag, mask or table
// entry in the library shows up as a difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/support/sensor_facts.h"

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
    return call == ImageCall::H ? sensor::kHWords : sensor::kKNWords;
}

// Column correction of K word i: 10 for column 0, else 9 - floor(column / 8).
inline int32_t ReferenceColumnOffset(size_t column)
{
    if (column == 0) return 10;
    return 9 - static_cast<int32_t>(column / 8);
}

struct DecodeOutcome {
    int result = kOk;   // kOk or kBadWord
    size_t decoded = 0; // words decoded; the index of the failing word on kBadWord
};

// Decodes a frame that was read, one word at a time, into images that the
// caller has zeroed. h is used by ImageCall::H, k and n by the others (n only by
// ImageCall::KN).
inline DecodeOutcome ReferenceDecode(ImageCall call, const uint16_t *frame, uint16_t *h, uint16_t *k, uint16_t *n)
{
    DecodeOutcome out;
    if (call == ImageCall::H) {
        for (size_t i = 0; i < sensor::kHWords; ++i) {
            const uint16_t word = frame[i];
            if ((word & sensor::kHTag) == 0) {
                out.result = kBadWord;
                out.decoded = i;
                return out;
            }
            h[i] = static_cast<uint16_t>(word & sensor::kHValue);
        }
        out.decoded = sensor::kHWords;
        return out;
    }

    size_t kIndex = 0;
    size_t nIndex = 0;
    for (size_t i = 0; i < sensor::kKNWords; ++i) {
        const uint16_t word = frame[i];
        const bool isKWord = i < sensor::kKSamples;
        if (isKWord && (word & sensor::kKTag) != 0) {
            int32_t v = sensor::kKMax - static_cast<int32_t>(word & sensor::kKValue) -
                        ReferenceColumnOffset(i % sensor::kKWidth);
            if (v < 0) v = 0;
            if (v > sensor::kKMax) v = sensor::kKMax;
            k[kIndex++] = static_cast<uint16_t>(v);
        } else if ((word & sensor::kNTag) == 0 || isKWord) {
            out.result = kBadWord;
            out.decoded = i;
            return out;
        } else {
            int32_t v = static_cast<int32_t>(word & sensor::kNValue) * 2;
            if (v > sensor::kNMax) v = sensor::kNMax;
            if (call == ImageCall::KN) n[nIndex] = static_cast<uint16_t>(v);
            ++nIndex;
        }
    }
    out.decoded = sensor::kKNWords;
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
    if (!deviceOpen) return kNoDevice;
    if (call == ImageCall::H) {
        std::memset(h, 0, sensor::kHWords * sizeof(uint16_t));
    } else {
        std::memset(k, 0, sensor::kKSamples * sizeof(uint16_t));
        if (call == ImageCall::KN) std::memset(n, 0, sensor::kKSamples * sizeof(uint16_t));
    }
    if (frame == nullptr) return kTimeout;
    return ReferenceDecode(call, frame, h, k, n).result;
}

} // namespace qref
