// The decoders work a row at a time: one pass over the row proves that every
// word carries its tag, then a branch-free pass of fixed length decodes it.
// Both passes vectorise. Only a row that holds an untagged word goes word by
// word, to find where decoding stops.
//
// The whole decoder is compiled twice on x86, for the baseline instruction set
// and for AVX2, and the first call picks the one the CPU runs: with 16-byte
// vectors the two passes cost about three copies of the frame, with 32-byte
// vectors little more than one.
#include "usb_dll/image/decode.h"

#if defined(__GNUC__)
#define QV_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QV_ALWAYS_INLINE inline
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QV_DECODE_AVX2 1
#endif

namespace {

constexpr size_t kHRowWords = static_cast<size_t>(kHFrameWidth);
constexpr size_t kKNRowWords = static_cast<size_t>(kKNFrameWidth);

// 1500 minus the column offset, as 16-bit values: every K sample before its
// clamp lies in -557..1510, so 16-bit arithmetic gives exactly the 32-bit
// result and lets the clamp use the CPU's 16-bit min and max.
struct KBaseRow {
    int16_t entry[kKImageWidth];
};

constexpr KBaseRow MakeKBaseRow()
{
    KBaseRow row{};
    for (size_t c = 0; c < kKImageWidth; ++c)
        row.entry[c] = static_cast<int16_t>(kKMax - kColumnOffset.entry[c]);
    return row;
}

constexpr KBaseRow kKBase = MakeKBaseRow();

QV_ALWAYS_INLINE uint16_t HSample(uint16_t word)
{
    return static_cast<uint16_t>(word & kHValueMask);
}

QV_ALWAYS_INLINE uint16_t KSample(size_t column, uint16_t word)
{
    int16_t v = static_cast<int16_t>(kKBase.entry[column] - static_cast<int16_t>(word & kKValueMask));
    v = v < 0 ? int16_t{0} : v;
    v = v > kKMax ? static_cast<int16_t>(kKMax) : v;
    return static_cast<uint16_t>(v);
}

QV_ALWAYS_INLINE uint16_t NSample(uint16_t word)
{
    int16_t v = static_cast<int16_t>((word & kNValueMask) * 2);
    v = v > kNMax ? static_cast<int16_t>(kNMax) : v;
    return static_cast<uint16_t>(v);
}

template <size_t kCount>
QV_ALWAYS_INLINE bool RowTagged(const uint16_t *__restrict row, uint16_t tag)
{
    uint16_t all = 0xFFFF;
    for (size_t i = 0; i < kCount; ++i)
        all = static_cast<uint16_t>(all & row[i]);
    return (all & tag) != 0;
}

// The number of leading words of a row that carry tag; the row holds one
// that does not.
QV_ALWAYS_INLINE size_t TaggedPrefix(const uint16_t *row, uint16_t tag)
{
    size_t i = 0;
    while (row[i] & tag)
        ++i;
    return i;
}

QV_ALWAYS_INLINE size_t DecodeHFrame(const uint16_t *frame, uint16_t *h)
{
    for (size_t row = 0; row < kHFrameWords; row += kHRowWords) {
        const uint16_t *__restrict words = frame + row;
        uint16_t *__restrict out = h + row;
        if (RowTagged<kHRowWords>(words, kHTag)) {
            for (size_t i = 0; i < kHRowWords; ++i)
                out[i] = HSample(words[i]);
            continue;
        }
        const size_t good = TaggedPrefix(words, kHTag);
        for (size_t i = 0; i < good; ++i)
            out[i] = HSample(words[i]);
        return row + good;
    }
    return kHFrameWords;
}

QV_ALWAYS_INLINE size_t DecodeKNFrame(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
    for (size_t row = 0; row < kKImageSamples; row += kKNRowWords) {
        const uint16_t *__restrict words = frame + row;
        uint16_t *__restrict out = k + row;
        if (RowTagged<kKNRowWords>(words, kKTag)) {
            for (size_t c = 0; c < kKNRowWords; ++c)
                out[c] = KSample(c, words[c]);
            continue;
        }
        const size_t good = TaggedPrefix(words, kKTag);
        for (size_t c = 0; c < good; ++c)
            out[c] = KSample(c, words[c]);
        return row + good;
    }
    for (size_t row = 0; row < kKImageSamples; row += kKNRowWords) {
        const uint16_t *__restrict words = frame + kKImageSamples + row;
        if (RowTagged<kKNRowWords>(words, kNTag)) {
            if (n != nullptr) {
                uint16_t *__restrict out = n + row;
                for (size_t i = 0; i < kKNRowWords; ++i)
                    out[i] = NSample(words[i]);
            }
            continue;
        }
        const size_t good = TaggedPrefix(words, kNTag);
        if (n != nullptr) {
            for (size_t i = 0; i < good; ++i)
                n[row + i] = NSample(words[i]);
        }
        return kKImageSamples + row + good;
    }
    return kKNFrameWords;
}

#if defined(QV_DECODE_AVX2)
__attribute__((target("avx2"))) size_t DecodeHAvx2(const uint16_t *frame, uint16_t *h)
{
    return DecodeHFrame(frame, h);
}

__attribute__((target("avx2"))) size_t DecodeKNAvx2(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
    return DecodeKNFrame(frame, k, n);
}

bool HasAvx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2;
}
#endif

} // namespace

size_t DecodeHPortable(const uint16_t *frame, uint16_t *h)
{
    return DecodeHFrame(frame, h);
}

size_t DecodeKNPortable(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
    return DecodeKNFrame(frame, k, n);
}

size_t DecodeH(const uint16_t *frame, uint16_t *h)
{
#if defined(QV_DECODE_AVX2)
    if (HasAvx2())
        return DecodeHAvx2(frame, h);
#endif
    return DecodeHFrame(frame, h);
}

size_t DecodeKN(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
#if defined(QV_DECODE_AVX2)
    if (HasAvx2())
        return DecodeKNAvx2(frame, k, n);
#endif
    return DecodeKNFrame(frame, k, n);
}
