// quorvan_decode_bench: the frame decoders against a memcpy of the same bytes,
// timed in one process, in the build users get. It needs nothing but the C++
// runtime, so it is built by every preset, Windows ones included, and runs
// under Wine there; it compiles the decoder from the library's own source with
// the library's compiler and flags.
//
//   quorvan_decode_bench [--rounds N]   the ratios, medians over N rounds
//   quorvan_decode_bench --check        no timing: every decoder build agrees
//                                       with the word-by-word one, and the
//                                       build picked at run time is the widest
//                                       this CPU and system support
//
// Each round times a batch of decodes and a batch of copies in turn (the order
// alternates), so both see the same caches, clock and neighbours; a round's
// figure is the ratio of the two times. The program prints the ratios and
// judges them against the goal, but exits 0 whatever they are: timing is
// never a test.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "usb_dll/image/decode.h"

namespace {

constexpr double kGoal = 1.2;
constexpr int kCallsPerBatch = 100;

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping or merging work whose result it cannot see.
void Touch(const void *p)
{
    asm volatile("" : : "g"(p) : "memory");
}

// Words at a 64-byte boundary, or `skew` bytes past one: outputs are skewed
// off the frame's page offset, so that 4 KiB aliasing between the two does not
// decide the figure.
class Buffer {
public:
    Buffer(size_t words, size_t skew) : store_(words + (64 + skew) / sizeof(uint16_t))
    {
        const uintptr_t base = reinterpret_cast<uintptr_t>(store_.data());
        const uintptr_t aligned = (base + 63) & ~uintptr_t{63};
        data_ = store_.data() + (aligned - base + skew) / sizeof(uint16_t);
    }
    uint16_t *data() { return data_; }

private:
    std::vector<uint16_t> store_;
    uint16_t *data_;
};

constexpr size_t kOutputSkew = 320;

// A valid frame: every word tagged, values spread over the whole raw range so
// that the K clamp takes both sides.
void FillFrame(uint16_t *frame, size_t words, bool kn, uint32_t seed)
{
    uint32_t x = seed;
    for (size_t i = 0; i < words; ++i) {
        x = x * 1664525u + 1013904223u;
        const uint16_t r = static_cast<uint16_t>(x >> 16);
        if (!kn) frame[i] = static_cast<uint16_t>(kHTag | (r & kHValueMask));
        else if (i < kKImageSamples) frame[i] = static_cast<uint16_t>(kKTag | (r & kKValueMask));
        else frame[i] = static_cast<uint16_t>(kNTag | (r & kNValueMask));
    }
}

// The widest build this CPU and system support ("avx512", "avx2" or "sse2"),
// asked of the CPU directly rather than through the check the decoder uses:
// AVX2 wants the system to save the 16- and 32-byte registers (XCR0 bits 1
// and 2), AVX-512F and BW also the masks and 64-byte registers (bits 5 to 7).
const char *WidestX86Build()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return "sse2";
    const bool osxsave = (c & (1u << 27)) != 0;
    const bool avx = (c & (1u << 28)) != 0;
    if (!osxsave || !avx) return "sse2";
    unsigned lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6u) != 0x6u) // XMM and YMM state
        return "sse2";
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return "sse2";
    if ((b & (1u << 5)) == 0) return "sse2";
    const bool avx512 = (b & (1u << 16)) != 0 && (b & (1u << 30)) != 0;
    return avx512 && (lo & 0xE0u) == 0xE0u ? "avx512" : "avx2";
#else
    return "wordwise";
#endif
}

const char *ExpectedBuild()
{
    return WidestX86Build();
}

std::string Platform()
{
#if defined(_WIN32)
    const char *os = "Windows";
#else
    const char *os = "Linux";
#endif
#if defined(__x86_64__)
    const char *arch = "x86-64";
#elif defined(__i386__)
    const char *arch = "i686";
#else
    const char *arch = "other";
#endif
#if defined(__clang__)
    const char *compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
    const char *compiler = "g++ " __VERSION__;
#else
    const char *compiler = "unknown compiler";
#endif
    return std::to_string(sizeof(void *) * 8) + "-bit " + os + " (" + arch + "), " + compiler;
}

// ------------------------------------------------------------------ timing

struct Figure {
    double ratio;     // median of the rounds' ratios
    double subjectUs; // fastest call of the subject
    double limitUs;   // fastest copy
};

template <typename F>
double BatchSeconds(F &&f)
{
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kCallsPerBatch; ++i) f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Subject, typename Limit>
Figure Measure(int rounds, Subject &&subject, Limit &&limit)
{
    // One round to warm caches and branch predictors, not counted.
    BatchSeconds(subject);
    BatchSeconds(limit);
    std::vector<double> ratios;
    double best[2] = {1e30, 1e30};
    for (int r = 0; r < rounds; ++r) {
        double s = 0;
        double l = 0;
        if (r % 2 == 0) {
            s = BatchSeconds(subject);
            l = BatchSeconds(limit);
        } else {
            l = BatchSeconds(limit);
            s = BatchSeconds(subject);
        }
        if (s <= 0 || l <= 0) continue;
        ratios.push_back(s / l);
        best[0] = std::min(best[0], s);
        best[1] = std::min(best[1], l);
    }
    if (ratios.empty()) return {0, 0, 0};
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    const double perCallUs = 1e6 / kCallsPerBatch;
    return {ratios[ratios.size() / 2], best[0] * perCallUs, best[1] * perCallUs};
}

// judged: against the goal; otherwise shown for reference only.
void Report(const char *what, const Figure &f, bool judged)
{
    char verdict[32] = "(reference)";
    if (judged) std::snprintf(verdict, sizeof(verdict), "goal %.1fx %s", kGoal, f.ratio <= kGoal ? "ok" : "MISSED");
    std::printf("  %-44s %6.2fx  %-16s  %8.2f us vs %8.2f us\n", what, f.ratio, verdict, f.subjectUs, f.limitUs);
}

using DecodeHFn = size_t (*)(const uint16_t *, uint16_t *);
using DecodeKNFn = size_t (*)(const uint16_t *, uint16_t *, uint16_t *);

// volatile, so that every copy is a call of the runtime's memcpy as an
// application makes it, not one the compiler expands for a known size.
volatile size_t g_kBytes = kKImageSamples * sizeof(uint16_t);
volatile size_t g_hBytes = kHImageSamples * sizeof(uint16_t);
volatile size_t g_sink = 0;

Figure MeasureKN(int rounds, DecodeKNFn decode)
{
    Buffer frame(kKNFrameWords, 0);
    Buffer k(kKImageSamples, kOutputSkew);
    Buffer n(kKImageSamples, kOutputSkew);
    FillFrame(frame.data(), kKNFrameWords, true, 1);
    return Measure(
        rounds,
        [&] {
            Touch(frame.data());
            g_sink = g_sink + decode(frame.data(), k.data(), n.data());
            Touch(k.data());
            Touch(n.data());
        },
        [&] {
            Touch(frame.data());
            std::memcpy(k.data(), frame.data(), g_kBytes);
            std::memcpy(n.data(), frame.data() + kKImageSamples, g_kBytes);
            Touch(k.data());
            Touch(n.data());
        });
}

Figure MeasureH(int rounds, DecodeHFn decode)
{
    Buffer frame(kHFrameWords, 0);
    Buffer h(kHImageSamples, kOutputSkew);
    FillFrame(frame.data(), kHFrameWords, false, 2);
    return Measure(
        rounds,
        [&] {
            Touch(frame.data());
            g_sink = g_sink + decode(frame.data(), h.data());
            Touch(h.data());
        },
        [&] {
            Touch(frame.data());
            std::memcpy(h.data(), frame.data(), g_hBytes);
            Touch(h.data());
        });
}

// A copy as a loop of the widest vectors the CPU runs, no decoding: what any
// decoder of loads and stores starts from. Where the C runtime's memcpy
// copies with string moves rather than vector stores, this loop is already
// slower than memcpy, and the decoders' figures are read against it.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("avx512f"), noinline)) void CopyLoop64(const uint16_t *src, uint16_t *dst, size_t words)
{
    for (size_t i = 0; i < words; i += 32) _mm512_storeu_si512(dst + i, _mm512_loadu_si512(src + i));
}

__attribute__((target("avx2"), noinline)) void CopyLoop32(const uint16_t *src, uint16_t *dst, size_t words)
{
    for (size_t i = 0; i < words; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i)));
}

// The widest vector copy this CPU runs, null where it runs neither.
void (*VectorCopyLoop(const char **name))(const uint16_t *, uint16_t *, size_t)
{
    if (std::strcmp(ExpectedBuild(), "avx512") == 0) {
        *name = "64-byte";
        return CopyLoop64;
    }
    if (std::strcmp(ExpectedBuild(), "avx2") == 0) {
        *name = "32-byte";
        return CopyLoop32;
    }
    return nullptr;
}
#else
void (*VectorCopyLoop(const char **))(const uint16_t *, uint16_t *, size_t)
{
    return nullptr;
}
#endif

void (*g_copyLoop)(const uint16_t *, uint16_t *, size_t) = nullptr;

// The copy loop in the decoders' shape, over as many words as the frame has.
size_t CopyLoopH(const uint16_t *frame, uint16_t *h)
{
    g_copyLoop(frame, h, kHFrameWords);
    return kHFrameWords;
}

size_t CopyLoopKN(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
    g_copyLoop(frame, k, kKImageSamples);
    g_copyLoop(frame + kKImageSamples, n, kKImageSamples);
    return kKNFrameWords;
}

int Bench(int rounds)
{
    std::printf("decoders against memcpy: %s\n", Platform().c_str());
    std::printf("decoder build picked at run time: %s (widest the CPU and system support: %s)\n", DecoderBuildName(),
                ExpectedBuild());
    std::printf("%d rounds of %d calls each; medians of the rounds' ratios, fastest call of each\n", rounds,
                kCallsPerBatch);
    Report("DecodeKN / memcpy of the KN frame", MeasureKN(rounds, DecodeKN), true);
    Report("DecodeH / memcpy of the H frame", MeasureH(rounds, DecodeH), true);
    // What CPUs without the widest build run, here against this CPU's memcpy,
    // which does use the wider registers.
    if (std::strcmp(DecoderBuildName(), "avx512") == 0) {
        Report("DecodeKN, avx2 build / memcpy", MeasureKN(rounds, DecodeKNAvx2), false);
        Report("DecodeH, avx2 build / memcpy", MeasureH(rounds, DecodeHAvx2), false);
    }
    const char *width = nullptr;
    g_copyLoop = VectorCopyLoop(&width);
    if (g_copyLoop != nullptr) {
        const std::string kn = std::string("copy loop of ") + width + " vectors, KN / memcpy";
        const std::string h = std::string("copy loop of ") + width + " vectors, H / memcpy";
        Report(kn.c_str(), MeasureKN(rounds, CopyLoopKN), false);
        Report(h.c_str(), MeasureH(rounds, CopyLoopH), false);
    }
    if (std::strcmp(DecoderBuildName(), PortableDecoderBuildName()) != 0) {
        const std::string kn = std::string("DecodeKN, ") + PortableDecoderBuildName() + " build / memcpy";
        const std::string h = std::string("DecodeH, ") + PortableDecoderBuildName() + " build / memcpy";
        Report(kn.c_str(), MeasureKN(rounds, DecodeKNPortable), false);
        Report(h.c_str(), MeasureH(rounds, DecodeHPortable), false);
    }
    std::fflush(stdout);
    return 0;
}

// ------------------------------------------------------------------ check

struct Build {
    const char *name;
    DecodeHFn h;
    DecodeKNFn kn;
};

// Frames with the first untagged word at `stop` (none past the end): the
// decoders must agree on where they stop and on every element written,
// and write nothing from there on.
bool Agree(const Build &build, const Build &reference, bool kn, size_t stop, bool withN)
{
    const size_t words = kn ? kKNFrameWords : kHFrameWords;
    std::vector<uint16_t> frame(words);
    FillFrame(frame.data(), words, kn, static_cast<uint32_t>(stop + 7));
    if (stop < words)
        frame[stop] = static_cast<uint16_t>(frame[stop] & ~(kn ? (stop < kKImageSamples ? kKTag : kNTag) : kHTag));
    const size_t samples = kn ? kKImageSamples : kHImageSamples;
    std::vector<uint16_t> a(samples, 0xA5A5), b(samples, 0xA5A5), an(samples, 0xA5A5), bn(samples, 0xA5A5);
    size_t got = 0;
    size_t want = 0;
    if (kn) {
        got = build.kn(frame.data(), a.data(), withN ? an.data() : nullptr);
        want = reference.kn(frame.data(), b.data(), withN ? bn.data() : nullptr);
    } else {
        got = build.h(frame.data(), a.data());
        want = reference.h(frame.data(), b.data());
    }
    const bool ok = got == want && got == std::min(stop, words) && a == b && an == bn;
    if (!ok)
        std::printf("  %s build disagrees: %s frame, untagged word %zu%s (stopped at %zu, expected %zu)\n", build.name,
                    kn ? "KN" : "H", stop, kn && !withN ? ", no N image" : "", got, want);
    return ok;
}

int Check()
{
    std::printf("decoder check: %s\n", Platform().c_str());
    int failures = 0;
    const char *expected = ExpectedBuild();
    std::printf("  decoder build picked at run time: %s, expected on this CPU and system: %s\n", DecoderBuildName(),
                expected);
    if (std::strcmp(DecoderBuildName(), expected) != 0) ++failures;
    const Build wordwise = {"wordwise", DecodeHWordwise, DecodeKNWordwise};
    // Each vector build the CPU runs, by name and as picked.
    std::vector<Build> builds = {{"selected", DecodeH, DecodeKN}, {"portable", DecodeHPortable, DecodeKNPortable}};
    if (Avx2DecoderRuns()) builds.push_back({"avx2", DecodeHAvx2, DecodeKNAvx2});
    if (Avx512DecoderRuns()) builds.push_back({"avx512", DecodeHAvx512, DecodeKNAvx512});
    for (const Build &build : builds) std::printf("  checking the %s build\n", build.name);
    // The ends of vectors, steps and rows, the K/N seam, the frame's ends.
    const size_t stops[] = {0,   1,   7,    8,     15,    16,    17,    31,    32,    63,    159,  160,
                            319, 320, 5000, 19199, 19200, 19201, 30001, 38399, 38400, 76799, 76800};
    for (const Build &build : builds) {
        for (size_t stop : stops) {
            if (!Agree(build, wordwise, false, stop, false)) ++failures;
            if (stop <= kKNFrameWords) {
                if (!Agree(build, wordwise, true, stop, true)) ++failures;
                if (!Agree(build, wordwise, true, stop, false)) ++failures;
            }
        }
    }
    std::printf("  %s\n", failures == 0 ? "all builds agree" : "FAILED");
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 101;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--check") {
            check = true;
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] | --check\n", argv[0]);
            return 2;
        }
    }
    if (rounds < 1) {
        std::fprintf(stderr, "--rounds wants a positive number\n");
        return 2;
    }
    return check ? Check() : Bench(rounds);
}
