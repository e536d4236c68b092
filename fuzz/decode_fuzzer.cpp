// libFuzzer target: the library's frame decoders against the word-by-word
// reference model, on frames built from the input.
//
// Input layout (missing bytes read as zero):
//   byte 0     bit 0: 0 = H frame, 1 = K/N frame
//              bit 1: give every word the tag its place in the frame asks for
//              bit 2: repeat the input words over the whole frame (else the
//                     frame ends with zero words, like a short read)
//              bit 3: put the break word at the break position
//   bytes 1-3  break position, little-endian, modulo the frame's word count
//   bytes 4-5  break word, little-endian, stored as it is
//   bytes 6-   frame words, little-endian
// Forced tags plus a break word let the fuzzer stop the decoder at any word
// with any bit pattern, deep in the frame, from a small input.
//
// Every call, of the decoder the CPU picks and of the portable one, must agree
// with the model: where it stops, and every element of every image. The images start filled with a value no decoder can produce, so
// a write past the stopping word shows as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/reference_decoder.h"
#include "usb_dll/image/decode.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frame words are copied from the input as they are");

namespace {

// Every element of the images starts as 0xA5A5, above every H, K and N sample.
constexpr int kUnwrittenByte = 0xA5;

struct Buffers {
    // Exact sizes, each its own heap block, so AddressSanitizer sees any
    // access past an end.
    std::unique_ptr<uint16_t[]> hFrame{new uint16_t[kHFrameWords]};
    std::unique_ptr<uint16_t[]> knFrame{new uint16_t[kKNFrameWords]};
    std::unique_ptr<uint16_t[]> h{new uint16_t[kHImageSamples]};
    std::unique_ptr<uint16_t[]> k{new uint16_t[kKImageSamples]};
    std::unique_ptr<uint16_t[]> n{new uint16_t[kKImageSamples]};
    std::unique_ptr<uint16_t[]> hRef{new uint16_t[kHImageSamples]};
    std::unique_ptr<uint16_t[]> kRef{new uint16_t[kKImageSamples]};
    std::unique_ptr<uint16_t[]> nRef{new uint16_t[kKImageSamples]};
};

Buffers &buffers()
{
    static Buffers b;
    return b;
}

uint8_t ByteAt(const uint8_t *data, size_t size, size_t i)
{
    return i < size ? data[i] : 0;
}

void OrTag(uint16_t *words, size_t count, uint16_t tag)
{
    for (size_t i = 0; i < count; ++i) words[i] = static_cast<uint16_t>(words[i] | tag);
}

void BuildFrame(const uint8_t *data, size_t size, bool hFrame, uint16_t *frame)
{
    const size_t words = hFrame ? kHFrameWords : kKNFrameWords;
    const uint8_t flags = ByteAt(data, size, 0);
    const bool forceTags = (flags & 0x2) != 0;
    const bool repeat = (flags & 0x4) != 0;
    const bool breakWord = (flags & 0x8) != 0;
    const size_t breakAt =
        (size_t{ByteAt(data, size, 1)} | size_t{ByteAt(data, size, 2)} << 8 | size_t{ByteAt(data, size, 3)} << 16) %
        words;
    const auto breakValue = static_cast<uint16_t>(ByteAt(data, size, 4) | ByteAt(data, size, 5) << 8);

    // Bulk copies rather than a loop per word: the fuzzer spends its time in
    // the decoders, not here.
    std::memset(frame, 0, words * sizeof(uint16_t));
    size_t filled = size > 6 ? (size - 6) / 2 : 0;
    filled = filled < words ? filled : words;
    if (filled != 0) std::memcpy(frame, data + 6, filled * sizeof(uint16_t)); // little-endian host
    while (repeat && filled != 0 && filled < words) {
        const size_t more = filled < words - filled ? filled : words - filled;
        std::memcpy(frame + filled, frame, more * sizeof(uint16_t));
        filled += more;
    }
    if (forceTags) {
        if (hFrame) {
            OrTag(frame, kHFrameWords, kHTag);
        } else {
            OrTag(frame, kKImageSamples, kKTag);
            OrTag(frame + kKImageSamples, kKImageSamples, kNTag);
        }
    }
    if (breakWord) frame[breakAt] = breakValue;
}

void Fill(uint16_t *p, size_t count)
{
    std::memset(p, kUnwrittenByte, count * sizeof(uint16_t));
}

[[noreturn]] void Fail(const char *call, const char *what, size_t index, unsigned got, unsigned want)
{
    std::fprintf(stderr, "decode mismatch in %s: %s at %zu: library %u, reference %u\n", call, what, index, got, want);
    std::abort();
}

void CompareImage(const char *call, const char *image, const uint16_t *got, const uint16_t *want, size_t count)
{
    if (std::memcmp(got, want, count * sizeof(uint16_t)) == 0) return;
    for (size_t i = 0; i < count; ++i)
        if (got[i] != want[i]) Fail(call, image, i, got[i], want[i]);
}

void CompareStop(const char *call, size_t decoded, const qref::DecodeOutcome &ref, size_t frameWords)
{
    const int result = decoded == frameWords ? qref::kOk : qref::kBadWord;
    if (result != ref.result)
        Fail(call, "result", decoded, static_cast<unsigned>(result), static_cast<unsigned>(ref.result));
    if (decoded != ref.decoded)
        Fail(call, "words decoded", 0, static_cast<unsigned>(decoded), static_cast<unsigned>(ref.decoded));
}

using HDecoder = size_t (*)(const uint16_t *, uint16_t *);
using KNDecoder = size_t (*)(const uint16_t *, uint16_t *, uint16_t *);

// Both builds of each decoder: the one the CPU picks (AVX2 on most machines)
// and the portable one, which would otherwise never run where AVX2 is there.
struct Build {
    const char *name;
    HDecoder h;
    KNDecoder kn;
};
constexpr Build kBuilds[] = {{"", DecodeH, DecodeKN}, {" (portable)", DecodeHPortable, DecodeKNPortable}};

std::string CallName(const char *call, const Build &build)
{
    return std::string(call) + build.name;
}

void CheckH(Buffers &b)
{
    Fill(b.hRef.get(), kHImageSamples);
    const qref::DecodeOutcome ref =
        qref::ReferenceDecode(qref::ImageCall::H, b.hFrame.get(), b.hRef.get(), nullptr, nullptr);
    for (const Build &build : kBuilds) {
        const std::string call = CallName("DecodeH", build);
        Fill(b.h.get(), kHImageSamples);
        const size_t decoded = build.h(b.hFrame.get(), b.h.get());
        CompareStop(call.c_str(), decoded, ref, kHFrameWords);
        CompareImage(call.c_str(), "H image", b.h.get(), b.hRef.get(), kHImageSamples);
    }
}

void CheckKN(Buffers &b)
{
    // As GetImageKN, then as GetImageK (no N image at all).
    Fill(b.kRef.get(), kKImageSamples);
    Fill(b.nRef.get(), kKImageSamples);
    const qref::DecodeOutcome refKN =
        qref::ReferenceDecode(qref::ImageCall::KN, b.knFrame.get(), nullptr, b.kRef.get(), b.nRef.get());
    for (const Build &build : kBuilds) {
        const std::string call = CallName("DecodeKN", build);
        Fill(b.k.get(), kKImageSamples);
        Fill(b.n.get(), kKImageSamples);
        const size_t decoded = build.kn(b.knFrame.get(), b.k.get(), b.n.get());
        CompareStop(call.c_str(), decoded, refKN, kKNFrameWords);
        CompareImage(call.c_str(), "K image", b.k.get(), b.kRef.get(), kKImageSamples);
        CompareImage(call.c_str(), "N image", b.n.get(), b.nRef.get(), kKImageSamples);
    }

    Fill(b.kRef.get(), kKImageSamples);
    const qref::DecodeOutcome refK =
        qref::ReferenceDecode(qref::ImageCall::K, b.knFrame.get(), nullptr, b.kRef.get(), nullptr);
    for (const Build &build : kBuilds) {
        const std::string call = CallName("DecodeKN without N", build);
        Fill(b.k.get(), kKImageSamples);
        const size_t decoded = build.kn(b.knFrame.get(), b.k.get(), nullptr);
        CompareStop(call.c_str(), decoded, refK, kKNFrameWords);
        CompareImage(call.c_str(), "K image", b.k.get(), b.kRef.get(), kKImageSamples);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Buffers &b = buffers();
    const bool hFrame = (ByteAt(data, size, 0) & 0x1) == 0;
    if (hFrame) {
        BuildFrame(data, size, true, b.hFrame.get());
        CheckH(b);
    } else {
        BuildFrame(data, size, false, b.knFrame.get());
        CheckKN(b);
    }
    return 0;
}
