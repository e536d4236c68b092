// The decoders go over the frame once, a step of 64 bytes at a time:
// they test the step's tags and decode it in the same pass
// (decode_kernel.inc). Only a step that holds an untagged word goes word by
// word, to find where decoding stops without writing past it.
//
// The kernel is built four times: word by word for any CPU, with SSE2 (the
// baseline of both x86 builds), with AVX2 and with AVX-512, and DecodeH and
// DecodeKN run the widest one the CPU and the system support. With AVX2,
// testing and decoding in one pass costs about what copying the frame's bytes
// costs; two passes (a tag test, then a decode) cost a fifth to a half more.
// Where the runtime's memcpy copies with string moves instead (glibc does on
// some CPUs, at these sizes), no loop of vector stores keeps up with it, a
// plain copy loop included: every build then costs about a third more than
// memcpy, and the AVX-512 build decodes K and N a little faster than the AVX2
// one.
#include "usb_dll/image/decode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define QV_DECODE_SSE2 1
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#include <immintrin.h>
#define QV_DECODE_AVX2 1
#define QV_AVX2_TARGET __attribute__((target("avx2")))
#define QV_DECODE_AVX512 1
#define QV_AVX512_TARGET __attribute__((target("avx512f,avx512bw")))
#endif

#if defined(__GNUC__)
#define QV_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QV_ALWAYS_INLINE inline
#endif

namespace {

constexpr size_t kHRowWords = static_cast<size_t>(kHFrameWidth);
constexpr size_t kKNRowWords = static_cast<size_t>(kKNFrameWidth);
static_assert(kHFrameWords % kHRowWords == 0 && kKImageSamples % kKNRowWords == 0, "whole rows");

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

constexpr bool BasesArePositive()
{
    int16_t least = kKBase.entry[0];
    for (size_t c = 1; c < kKImageWidth; ++c)
        least = kKBase.entry[c] < least ? kKBase.entry[c] : least;
    return least > 0;
}

// What the vector builds' saturating clamps rely on (see below).
static_assert(BasesArePositive(), "K bases are positive, so unsigned saturation clamps at 0");
static_assert(kNValueMask == 0x00FF && kNMax == 255, "N samples saturate as unsigned bytes");

QV_ALWAYS_INLINE uint16_t HSample(uint16_t word)
{
    return static_cast<uint16_t>(word & kHValueMask);
}

QV_ALWAYS_INLINE uint16_t KSample(int16_t base, uint16_t word)
{
    int16_t v = static_cast<int16_t>(base - static_cast<int16_t>(word & kKValueMask));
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

// The word-by-word ends of a step that holds an untagged word: each decodes
// the leading tagged words of at most `count` and returns how many it did.
// A step of K words starts in column `column`.
size_t TaggedWords(const uint16_t *words, uint16_t tag, size_t count)
{
    size_t i = 0;
    while (i < count && (words[i] & tag) != 0)
        ++i;
    return i;
}

size_t DecodeHWords(const uint16_t *words, uint16_t *h, size_t count)
{
    const size_t good = TaggedWords(words, kHTag, count);
    for (size_t i = 0; i < good; ++i)
        h[i] = HSample(words[i]);
    return good;
}

size_t DecodeKWords(const uint16_t *words, uint16_t *k, size_t column, size_t count)
{
    const size_t good = TaggedWords(words, kKTag, count);
    for (size_t i = 0; i < good; ++i)
        k[i] = KSample(kKBase.entry[column + i], words[i]);
    return good;
}

size_t DecodeNWords(const uint16_t *words, uint16_t *n, size_t count)
{
    const size_t good = TaggedWords(words, kNTag, count);
    for (size_t i = 0; i < good; ++i)
        n[i] = NSample(words[i]);
    return good;
}

// --- the vector operations of each build
//
// Tagged(all, tag): every word of a vector has the tag bit; a step tests the
// AND of its vectors.
// H, K, N: the samples of a vector of words; K takes the vector of its
// columns' bases from kKBase.
//
// The vector builds clamp with saturating arithmetic: a base (1490..1510)
// less a raw value (0..2047) saturates at 0 in unsigned 16 bits, so only the
// clamp at 1500 is left; an N value (0..255) doubled saturates at 255 in
// unsigned 8 bits, the word's high byte being zero.

struct WordOps {
    using V = uint16_t;
    static constexpr size_t kWords = 1;

    static V Load(const uint16_t *p) { return *p; }
    static V LoadBase(const int16_t *p) { return static_cast<V>(*p); }
    static void Store(uint16_t *p, V v) { *p = v; }
    static V And(V a, V b) { return static_cast<V>(a & b); }
    static bool Tagged(V all, uint16_t tag) { return (all & tag) != 0; }
    static V H(V w) { return HSample(w); }
    static V K(V base, V w) { return KSample(static_cast<int16_t>(base), w); }
    static V N(V w) { return NSample(w); }
};

#if defined(QV_DECODE_SSE2)
struct Sse2Ops {
    using V = __m128i;
    static constexpr size_t kWords = sizeof(V) / sizeof(uint16_t);

    static QV_ALWAYS_INLINE V Splat(int32_t x) { return _mm_set1_epi16(static_cast<int16_t>(x)); }
    static QV_ALWAYS_INLINE V Load(const uint16_t *p) { return _mm_loadu_si128(reinterpret_cast<const V *>(p)); }
    static QV_ALWAYS_INLINE V LoadBase(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const V *>(p)); }
    static QV_ALWAYS_INLINE void Store(uint16_t *p, V v) { _mm_storeu_si128(reinterpret_cast<V *>(p), v); }

    static QV_ALWAYS_INLINE V And(V a, V b) { return _mm_and_si128(a, b); }

    static QV_ALWAYS_INLINE bool Tagged(V all, uint16_t tag)
    {
        const V missing = _mm_cmpeq_epi16(_mm_and_si128(all, Splat(tag)), _mm_setzero_si128());
        return _mm_movemask_epi8(missing) == 0;
    }

    static QV_ALWAYS_INLINE V H(V w) { return _mm_and_si128(w, Splat(kHValueMask)); }

    static QV_ALWAYS_INLINE V K(V base, V w)
    {
        return _mm_min_epi16(_mm_subs_epu16(base, _mm_and_si128(w, Splat(kKValueMask))), Splat(kKMax));
    }

    static QV_ALWAYS_INLINE V N(V w)
    {
        const V v = _mm_and_si128(w, Splat(kNValueMask));
        return _mm_adds_epu8(v, v);
    }
};
#endif

#if defined(QV_DECODE_AVX2)
struct Avx2Ops {
    using V = __m256i;
    static constexpr size_t kWords = sizeof(V) / sizeof(uint16_t);

    QV_AVX2_TARGET static QV_ALWAYS_INLINE V Splat(int32_t x) { return _mm256_set1_epi16(static_cast<int16_t>(x)); }
    QV_AVX2_TARGET static QV_ALWAYS_INLINE V Load(const uint16_t *p)
    {
        return _mm256_loadu_si256(reinterpret_cast<const V *>(p));
    }
    QV_AVX2_TARGET static QV_ALWAYS_INLINE V LoadBase(const int16_t *p)
    {
        return _mm256_loadu_si256(reinterpret_cast<const V *>(p));
    }
    QV_AVX2_TARGET static QV_ALWAYS_INLINE void Store(uint16_t *p, V v)
    {
        _mm256_storeu_si256(reinterpret_cast<V *>(p), v);
    }

    QV_AVX2_TARGET static QV_ALWAYS_INLINE V And(V a, V b) { return _mm256_and_si256(a, b); }

    // The carry of VPTEST: no tag bit is clear.
    QV_AVX2_TARGET static QV_ALWAYS_INLINE bool Tagged(V all, uint16_t tag)
    {
        return _mm256_testc_si256(all, Splat(tag)) != 0;
    }

    QV_AVX2_TARGET static QV_ALWAYS_INLINE V H(V w) { return _mm256_and_si256(w, Splat(kHValueMask)); }

    QV_AVX2_TARGET static QV_ALWAYS_INLINE V K(V base, V w)
    {
        return _mm256_min_epi16(_mm256_subs_epu16(base, _mm256_and_si256(w, Splat(kKValueMask))), Splat(kKMax));
    }

    QV_AVX2_TARGET static QV_ALWAYS_INLINE V N(V w)
    {
        const V v = _mm256_and_si256(w, Splat(kNValueMask));
        return _mm256_adds_epu8(v, v);
    }
};
#endif

#if defined(QV_DECODE_AVX512)
// The 16-bit lanes need AVX-512BW; a vector is a whole step.
struct Avx512Ops {
    using V = __m512i;
    static constexpr size_t kWords = sizeof(V) / sizeof(uint16_t);

    QV_AVX512_TARGET static QV_ALWAYS_INLINE V Splat(int32_t x) { return _mm512_set1_epi16(static_cast<int16_t>(x)); }
    QV_AVX512_TARGET static QV_ALWAYS_INLINE V Load(const uint16_t *p) { return _mm512_loadu_si512(p); }
    QV_AVX512_TARGET static QV_ALWAYS_INLINE V LoadBase(const int16_t *p) { return _mm512_loadu_si512(p); }
    QV_AVX512_TARGET static QV_ALWAYS_INLINE void Store(uint16_t *p, V v) { _mm512_storeu_si512(p, v); }

    QV_AVX512_TARGET static QV_ALWAYS_INLINE V And(V a, V b) { return _mm512_and_si512(a, b); }

    // VPTESTNMW: a mask bit for each word whose tag bit is clear.
    QV_AVX512_TARGET static QV_ALWAYS_INLINE bool Tagged(V all, uint16_t tag)
    {
        return _mm512_testn_epi16_mask(all, Splat(tag)) == 0;
    }

    QV_AVX512_TARGET static QV_ALWAYS_INLINE V H(V w) { return _mm512_and_si512(w, Splat(kHValueMask)); }

    QV_AVX512_TARGET static QV_ALWAYS_INLINE V K(V base, V w)
    {
        return _mm512_min_epi16(_mm512_subs_epu16(base, _mm512_and_si512(w, Splat(kKValueMask))), Splat(kKMax));
    }

    QV_AVX512_TARGET static QV_ALWAYS_INLINE V N(V w)
    {
        const V v = _mm512_and_si512(w, Splat(kNValueMask));
        return _mm512_adds_epu8(v, v);
    }
};
#endif

// --- the builds

namespace wordwise {
using Ops = WordOps;
#define QV_KERNEL
#include "usb_dll/image/decode_kernel.inc"
#undef QV_KERNEL
} // namespace wordwise

#if defined(QV_DECODE_SSE2)
namespace sse2 {
using Ops = Sse2Ops;
#define QV_KERNEL
#include "usb_dll/image/decode_kernel.inc"
#undef QV_KERNEL
} // namespace sse2
namespace baseline = sse2;
constexpr const char *kBaselineName = "sse2";
#else
namespace baseline = wordwise;
constexpr const char *kBaselineName = "wordwise";
#endif

#if defined(QV_DECODE_AVX2)
namespace avx2 {
using Ops = Avx2Ops;
#define QV_KERNEL QV_AVX2_TARGET
#include "usb_dll/image/decode_kernel.inc"
#undef QV_KERNEL
} // namespace avx2
#endif

#if defined(QV_DECODE_AVX512)
namespace avx512 {
using Ops = Avx512Ops;
#define QV_KERNEL QV_AVX512_TARGET
#include "usb_dll/image/decode_kernel.inc"
#undef QV_KERNEL
} // namespace avx512
#endif

enum class Isa { Baseline, Avx2, Avx512 };

#if defined(QV_DECODE_AVX2)
// Asked of the CPU itself, so that the answer is right even before the
// runtime's constructors ran. A CPU's wide registers are usable only where the
// system saves them on a task switch, which XCR0 tells: bits 1 and 2 for the
// 16- and 32-byte registers, 5 to 7 for AVX-512's masks and 64-byte registers.
// Where the system leaves them out, the CPU gets a narrower build.
Isa DetectIsa()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return Isa::Baseline;
    constexpr unsigned kOsxsave = 1u << 27;
    constexpr unsigned kAvx = 1u << 28;
    if ((c & kOsxsave) == 0 || (c & kAvx) == 0)
        return Isa::Baseline;
    unsigned xcr0 = 0;
    unsigned xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    constexpr unsigned kVectorState = 0x06u;
    constexpr unsigned kAvx512State = 0xE0u;
    if ((xcr0 & kVectorState) != kVectorState || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return Isa::Baseline;
    constexpr unsigned kAvx2 = 1u << 5;
    constexpr unsigned kAvx512F = 1u << 16;
    constexpr unsigned kAvx512BW = 1u << 30;
    if ((b & kAvx2) == 0)
        return Isa::Baseline;
    if ((xcr0 & kAvx512State) == kAvx512State && (b & kAvx512F) != 0 && (b & kAvx512BW) != 0)
        return Isa::Avx512;
    return Isa::Avx2;
}
#else
Isa DetectIsa()
{
    return Isa::Baseline;
}
#endif

Isa HostIsa()
{
    static const Isa isa = DetectIsa();
    return isa;
}

} // namespace

size_t DecodeHWordwise(const uint16_t *frame, uint16_t *h)
{
    return wordwise::DecodeHFrame(frame, h);
}

size_t DecodeKNWordwise(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
    return wordwise::DecodeKNFrame(frame, k, n);
}

size_t DecodeHPortable(const uint16_t *frame, uint16_t *h)
{
    return baseline::DecodeHFrame(frame, h);
}

size_t DecodeKNPortable(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
    return baseline::DecodeKNFrame(frame, k, n);
}

bool Avx2DecoderRuns()
{
    return HostIsa() >= Isa::Avx2;
}

bool Avx512DecoderRuns()
{
    return HostIsa() >= Isa::Avx512;
}

size_t DecodeHAvx2(const uint16_t *frame, uint16_t *h)
{
#if defined(QV_DECODE_AVX2)
    if (Avx2DecoderRuns())
        return avx2::DecodeHFrame(frame, h);
#endif
    return baseline::DecodeHFrame(frame, h);
}

size_t DecodeKNAvx2(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
#if defined(QV_DECODE_AVX2)
    if (Avx2DecoderRuns())
        return avx2::DecodeKNFrame(frame, k, n);
#endif
    return baseline::DecodeKNFrame(frame, k, n);
}

size_t DecodeHAvx512(const uint16_t *frame, uint16_t *h)
{
#if defined(QV_DECODE_AVX512)
    if (Avx512DecoderRuns())
        return avx512::DecodeHFrame(frame, h);
#endif
    return baseline::DecodeHFrame(frame, h);
}

size_t DecodeKNAvx512(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
#if defined(QV_DECODE_AVX512)
    if (Avx512DecoderRuns())
        return avx512::DecodeKNFrame(frame, k, n);
#endif
    return baseline::DecodeKNFrame(frame, k, n);
}

size_t DecodeH(const uint16_t *frame, uint16_t *h)
{
    switch (HostIsa()) {
#if defined(QV_DECODE_AVX512)
    case Isa::Avx512:
        return avx512::DecodeHFrame(frame, h);
#endif
#if defined(QV_DECODE_AVX2)
    case Isa::Avx2:
        return avx2::DecodeHFrame(frame, h);
#endif
    default:
        return baseline::DecodeHFrame(frame, h);
    }
}

size_t DecodeKN(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
    switch (HostIsa()) {
#if defined(QV_DECODE_AVX512)
    case Isa::Avx512:
        return avx512::DecodeKNFrame(frame, k, n);
#endif
#if defined(QV_DECODE_AVX2)
    case Isa::Avx2:
        return avx2::DecodeKNFrame(frame, k, n);
#endif
    default:
        return baseline::DecodeKNFrame(frame, k, n);
    }
}

const char *DecoderBuildName()
{
    switch (HostIsa()) {
    case Isa::Avx512:
        return "avx512";
    case Isa::Avx2:
        return "avx2";
    default:
        return kBaselineName;
    }
}

const char *PortableDecoderBuildName()
{
    return kBaselineName;
}
