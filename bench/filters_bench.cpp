// The depth filters of quorvan.h, each against a memcpy of one K frame timed
// in turns within each iteration, so that the ratio holds on any machine. The
// input is a noisy plane at two depths with mixed samples and holes: every
// filter has work on it. After the table the program prints the ratios (from
// the medians when the run has repetitions).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quorvan.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSamples = QUORVAN_KN_SAMPLES;

// Builds the same frame on every run, because the noise starts from a fixed seed. The unsigned
// multiply and add wrap modulo 2^32, which is well defined.
std::vector<uint16_t> BusyFrame()
{
    std::vector<uint16_t> k(kSamples);
    uint32_t noise = 1;
    for (int r = 0; r < QUORVAN_KN_HEIGHT; ++r)
        for (int c = 0; c < QUORVAN_KN_WIDTH; ++c) {
            noise = noise * 1664525u + 1013904223u;
            // The upper 16 bits are used because the low bits of such a generator repeat quickly.
            // The remainder 0 to 12 less 6 gives noise of -6 to +6, so the left plane holds 194 to
            // 206, the right one 394 to 406, and column 80 alone sits between them as the mixed
            // edge.
            int v = (c < 80 ? 200 : c == 80 ? 300 : 400) + static_cast<int>((noise >> 16) % 13) - 6;
            // Makes one hole in every 23 columns, shifted from row to row: row 0 has them at
            // columns 0, 23, 46 and row 1 at 9, 32, 55.
            if ((r * 31 + c * 17) % 23 == 0) v = 0;
            k[static_cast<size_t>(r) * QUORVAN_KN_WIDTH + c] = static_cast<uint16_t>(v);
        }
    return k;
}

template <typename F>
double Seconds(F &&f)
{
    const Clock::time_point start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One filter call (in, out) against a memcpy of the same frame into the same
// output buffer; 320 bytes of skew keep the two buffers off one page offset.
template <typename Filter>
void FilterBench(benchmark::State &state, Filter filter)
{
    const std::vector<uint16_t> in = BusyFrame();
    std::vector<uint16_t> store(kSamples + 160);
    uint16_t *out = store.data() + 160;
    // An untimed call first: a refused call would otherwise be timed as a very fast filter. It
    // also touches the output pages before the clock runs.
    if (filter(in.data(), out) != QUORVAN_OK) {
        state.SkipWithError("the filter refused its arguments");
        return;
    }
    double subject = 0;
    double limit = 0;
    for (auto _ : state) {
        subject += Seconds([&] {
            benchmark::DoNotOptimize(filter(in.data(), out));
            benchmark::ClobberMemory();
        });
        limit += Seconds([&] {
            benchmark::DoNotOptimize(in.data());
            std::memcpy(out, in.data(), kSamples * sizeof(uint16_t));
            benchmark::ClobberMemory();
        });
    }
    // The sums cover the whole loop and kAvgIterations divides them by the iteration count: 0.5 s
    // over 1000 iterations shows as 500 us.
    state.counters["filter_us"] = benchmark::Counter(subject * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["memcpy_us"] = benchmark::Counter(limit * 1e6, benchmark::Counter::kAvgIterations);
    // A quotient of the two sums, so one slow iteration weighs by its time and not as a ratio of
    // its own.
    state.counters["ratio"] = limit > 0 ? subject / limit : 0.0;
}

quorvan_filter_params Defaults()
{
    quorvan_filter_params p{};
    quorvan_filter_defaults(&p);
    return p;
}

// Namespace scope lets the lambdas below use it without a capture.
const quorvan_filter_params kParams = Defaults();
// One state per sample. Nothing here resets it, so what the filter keeps there carries over
// between iterations and repetitions, while the input frame stays the same.
std::vector<quorvan_temporal_state> g_state(kSamples);

void Clip(benchmark::State &s)
{
    FilterBench(
        s, [](const uint16_t *in, uint16_t *out) { return quorvan_filter_clip(in, out, kSamples, &kParams.clip); });
}
void Flying(benchmark::State &s)
{
    FilterBench(s, [](const uint16_t *in, uint16_t *out) {
        return quorvan_filter_flying_pixels(in, out, kSamples, &kParams.flying);
    });
}
void Spatial(benchmark::State &s)
{
    FilterBench(s, [](const uint16_t *in, uint16_t *out) {
        return quorvan_filter_spatial(in, out, kSamples, &kParams.spatial);
    });
}
void Temporal(benchmark::State &s)
{
    FilterBench(s, [](const uint16_t *in, uint16_t *out) {
        return quorvan_filter_temporal(in, out, kSamples, &kParams.temporal, g_state.data());
    });
}
void FillHoles(benchmark::State &s)
{
    FilterBench(s, [](const uint16_t *in, uint16_t *out) {
        return quorvan_filter_fill_holes(in, out, kSamples, &kParams.hole_fill);
    });
}

BENCHMARK(Clip)->Name("filter/clip_vs_memcpy");
BENCHMARK(Flying)->Name("filter/flying_pixels_vs_memcpy");
BENCHMARK(Spatial)->Name("filter/spatial_vs_memcpy");
BENCHMARK(Temporal)->Name("filter/temporal_vs_memcpy");
BENCHMARK(FillHoles)->Name("filter/fill_holes_vs_memcpy");

// Collects one figure per benchmark as results arrive and prints them together at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // A skipped benchmark left FilterBench before its counters were set, so the at() calls
            // below would throw.
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            Figure &f = figures_[run.run_name.function_name];
            // Single runs overwrite one another until a median arrives; after that only another
            // median may replace it.
            if (f.fromMedian && !median) continue;
            f.fromMedian = median;
            // In a median run each counter has its own median, so the ratio need not equal
            // filter_us divided by memcpy_us.
            f.ratio = run.counters.at("ratio").value;
            f.filterUs = run.counters.at("filter_us").value;
            f.memcpyUs = run.counters.at("memcpy_us").value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nfilter / memcpy of a K frame (%u bytes), measured in the same run\n",
                    static_cast<unsigned>(kSamples * sizeof(uint16_t)));
        // The map orders the lines by benchmark name, not by registration.
        for (const auto &[name, f] : figures_)
            std::printf("  %-34s %7.2fx  %8.2f us vs %6.2f us\n", name.c_str(), f.ratio, f.filterUs, f.memcpyUs);
        std::fflush(stdout);
    }

private:
    struct Figure {
        bool fromMedian = false;
        double ratio = 0;
        double filterUs = 0;
        double memcpyUs = 0;
    };
    std::map<std::string, Figure> figures_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
