// Benchmarks of the library's hot paths, each against its limit:
//   decode/*     DecodeKN and DecodeH over a valid frame, against a memcpy of
//                the same bytes (goal: within 1.2x);
//   image/*      GetImageKN with a frame ready on the simulated driver,
//                against the copy floor of its memory traffic (goal: 1.3x);
//   settings/*   the CPU time of a setting call beside the pauses it must
//                make on the virtual clock (goal: under 1 %).
//
// A decode or image benchmark times the subject and its limit in turns within
// each iteration, so both see the same machine (caches, clock, neighbours),
// and reports both times and their ratio as counters. After the table the
// program prints every figure against its goal, from the medians when the run
// has repetitions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Quorvandll.h"
#include "sim/sim.h"
#include "usb_dll/image/decode.h"
#include "usb_dll/link/sensor_contract.h"

namespace {

using Clock = std::chrono::steady_clock;

qsim::Machine &sim()
{
    return qsim::machine();
}

// A valid frame of the ramp scene, as the sensor sends it.
std::vector<uint16_t> RampFrame(qsim::FrameKind kind)
{
    std::vector<uint16_t> words(qsim::frameWords(kind));
    qsim::renderFrame(qsim::Scene::Ramp, kind, 7, words.data());
    return words;
}

// The ramp frame where the library keeps its frame: at a 64-byte boundary.
class AlignedFrame {
public:
    explicit AlignedFrame(qsim::FrameKind kind) : store_(qsim::frameWords(kind) + 32)
    {
        const std::vector<uint16_t> words = RampFrame(kind);
        const uintptr_t base = reinterpret_cast<uintptr_t>(store_.data());
        data_ = store_.data() + (((base + 63) & ~uintptr_t{63}) - base) / sizeof(uint16_t);
        std::memcpy(data_, words.data(), words.size() * sizeof(uint16_t));
    }
    const uint16_t *data() const { return data_; }

private:
    std::vector<uint16_t> store_;
    uint16_t *data_;
};

// An output buffer that does not start at the same offset within a page as
// the frame: two large heap blocks both start just past a page boundary, and
// loads and stores 4 KiB apart then stall each other, which would time the
// allocator rather than the code.
class Output {
public:
    explicit Output(size_t words) : store_(words + kSkew) {}
    uint16_t *data() { return store_.data() + kSkew; }

private:
    static constexpr size_t kSkew = 160; // 320 bytes
    std::vector<uint16_t> store_;
};

template <typename F>
double Seconds(F &&f)
{
    const Clock::time_point start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs subject and limit in turns; the benchmark's own time is their sum.
template <typename Subject, typename Limit>
void Paired(benchmark::State &state, Subject &&subject, Limit &&limit)
{
    double subjectSeconds = 0;
    double limitSeconds = 0;
    for (auto _ : state) {
        subjectSeconds += Seconds(subject);
        limitSeconds += Seconds(limit);
    }
    state.counters["subject_us"] = benchmark::Counter(subjectSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["limit_us"] = benchmark::Counter(limitSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = limitSeconds > 0 ? subjectSeconds / limitSeconds : 0.0;
}

// ---------------------------------------------------------------- decode

// The same bytes read and written once, from the frame into the images the
// decoder writes: the floor of any decoder.
void Copy(const uint16_t *src, uint16_t *dst, size_t words)
{
    benchmark::DoNotOptimize(src);
    std::memcpy(dst, src, words * sizeof(uint16_t));
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
}

template <size_t (*kDecode)(const uint16_t *, uint16_t *, uint16_t *)>
void DecodeKNBench(benchmark::State &state)
{
    const AlignedFrame frame(qsim::FrameKind::KN);
    Output k(kKImageSamples);
    Output n(kKImageSamples);
    if (kDecode(frame.data(), k.data(), n.data()) != kKNFrameWords) {
        state.SkipWithError("ramp frame did not decode");
        return;
    }
    Paired(
        state,
        [&] {
            benchmark::DoNotOptimize(kDecode(frame.data(), k.data(), n.data()));
            benchmark::ClobberMemory();
        },
        [&] {
            Copy(frame.data(), k.data(), kKImageSamples);
            Copy(frame.data() + kKImageSamples, n.data(), kKImageSamples);
        });
}

template <size_t (*kDecode)(const uint16_t *, uint16_t *)>
void DecodeHBench(benchmark::State &state)
{
    const AlignedFrame frame(qsim::FrameKind::H);
    Output h(kHImageSamples);
    if (kDecode(frame.data(), h.data()) != kHFrameWords) {
        state.SkipWithError("ramp frame did not decode");
        return;
    }
    Paired(
        state,
        [&] {
            benchmark::DoNotOptimize(kDecode(frame.data(), h.data()));
            benchmark::ClobberMemory();
        },
        [&] { Copy(frame.data(), h.data(), kHFrameWords); });
}

BENCHMARK(DecodeKNBench<DecodeKN>)->Name("decode/DecodeKN_vs_memcpy");
BENCHMARK(DecodeHBench<DecodeH>)->Name("decode/DecodeH_vs_memcpy");

// ---------------------------------------------------------------- image call

// The simulated driver hands out this frame whenever one is ready.
const std::vector<uint16_t> &KNFrame()
{
    static const std::vector<uint16_t> frame = RampFrame(qsim::FrameKind::KN);
    return frame;
}

void CopyKNFrame(qsim::FrameKind kind, uint64_t, uint16_t *words, size_t count)
{
    if (kind == qsim::FrameKind::KN && count == KNFrame().size())
        std::memcpy(words, KNFrame().data(), count * sizeof(uint16_t));
}

bool OpenSimulatedSensor()
{
    FreeImageDriver();
    sim().reset(qsim::ClockMode::Virtual);
    sim().setLogCapacity(64);
    sim().setFrameSource(CopyKNFrame);
    return InitImageDriver() == 0;
}

// The memory traffic of an image call, as plain memset and memcpy: clearing
// the K and N images and its frame buffer, the driver's copy of the frame into
// that buffer, and the decoded writes (the frame's bytes once more, read and
// written). GetImageKN clears the images only after a timeout or a damaged
// frame, so with a whole frame it is judged against this floor with the
// images' clearing (the goal's floor) and, stricter, without it. The frame
// buffer's clearing stays in both: what the driver leaves unwritten must lack
// every tag.
struct CopyFloor {
    static constexpr size_t kFrameBytes = kKNFrameWords * sizeof(uint16_t);
    static constexpr size_t kImageBytes = kKImageSamples * sizeof(uint16_t);
    std::vector<uint16_t> driver = KNFrame();
    Output frame{kKNFrameWords};
    Output k{kKImageSamples};
    Output n{kKImageSamples};

    bool clearImages = true;

    void operator()()
    {
        benchmark::DoNotOptimize(driver.data());
        if (clearImages) {
            std::memset(k.data(), 0, kImageBytes);
            std::memset(n.data(), 0, kImageBytes);
        }
        std::memset(frame.data(), 0, kFrameBytes);
        benchmark::ClobberMemory();
        std::memcpy(frame.data(), driver.data(), kFrameBytes);
        benchmark::ClobberMemory();
        std::memcpy(k.data(), frame.data(), kImageBytes);
        std::memcpy(n.data(), frame.data() + kKImageSamples, kImageBytes);
        benchmark::ClobberMemory();
    }
};

// The simulated driver's own work per frame besides its copy out: it clears
// its frame store and has the frame source fill it.
struct SimulatedDriverWork {
    std::vector<uint16_t> store = std::vector<uint16_t>(kHFrameWords);

    void operator()()
    {
        std::memset(store.data(), 0, kKNFrameWords * sizeof(uint16_t));
        benchmark::ClobberMemory();
        CopyKNFrame(qsim::FrameKind::KN, 0, store.data(), kKNFrameWords);
        benchmark::ClobberMemory();
    }
};

// with_driver: the limit also holds the simulated driver's own work, which no
// real driver does in the caller's time.
// clearImages: the floor holds the clearing of the K and N images.
void GetImageKNBench(benchmark::State &state, bool withDriver, bool clearImages)
{
    if (!OpenSimulatedSensor()) {
        state.SkipWithError("InitImageDriver failed");
        return;
    }
    Output k(kKImageSamples);
    Output n(kKImageSamples);
    CopyFloor floor;
    floor.clearImages = clearImages;
    SimulatedDriverWork driver;
    int bad = 0;
    Paired(
        state,
        [&] {
            sim().makeFrameReady();
            bad |= GetImageKN(k.data(), n.data());
            benchmark::ClobberMemory();
        },
        [&] {
            floor();
            if (withDriver) driver();
        });
    if (bad != QV_IMAGE_OK) state.SkipWithError("GetImageKN did not return a complete image");
    FreeImageDriver();
}

BENCHMARK_CAPTURE(GetImageKNBench, floor, false, true)->Name("image/GetImageKN_vs_copy_floor");
BENCHMARK_CAPTURE(GetImageKNBench, floor_without_image_clears, false, false)
    ->Name("image/GetImageKN_vs_copy_floor_without_image_clears");
BENCHMARK_CAPTURE(GetImageKNBench, floor_and_driver, true, true)
    ->Name("image/GetImageKN_vs_floor_and_simulated_driver");

// ---------------------------------------------------------------- settings

// Runs a setting call over and over on the virtual clock and reports the
// pauses it made per call (the counter "pause_ms").
template <typename Call>
void SettingBench(benchmark::State &state, bool asleep, Call call)
{
    if (!OpenSimulatedSensor()) {
        state.SkipWithError("InitImageDriver failed");
        return;
    }
    if (asleep && ChangeSleep(1) != 0) {
        state.SkipWithError("ChangeSleep(1) failed");
        return;
    }
    const uint64_t sleptBefore = sim().accounting().sleptMs;
    int failed = 0;
    int64_t i = 0;
    for (auto _ : state) failed |= call(i++);
    const uint64_t slept = sim().accounting().sleptMs - sleptBefore;
    if (failed != 0) state.SkipWithError("the setting call failed");
    state.counters["pause_ms"] = benchmark::Counter(static_cast<double>(slept), benchmark::Counter::kAvgIterations);
    FreeImageDriver();
}

int AlternateSpeed(int64_t i)
{
    return ChangeSpeed(i % 2 == 0 ? 30 : 20);
}

int AlternateFreq(int64_t i)
{
    return ChangeFreq(i % 2 == 0 ? 1 : 0);
}

int LoadDefaults(int64_t)
{
    return InitPara();
}

BENCHMARK_CAPTURE(SettingBench, awake, false, AlternateSpeed)->Name("settings/ChangeSpeed_awake");
BENCHMARK_CAPTURE(SettingBench, asleep, true, AlternateSpeed)->Name("settings/ChangeSpeed_asleep");
BENCHMARK_CAPTURE(SettingBench, awake, false, AlternateFreq)->Name("settings/ChangeFreq_awake");
BENCHMARK_CAPTURE(SettingBench, awake, false, LoadDefaults)->Name("settings/InitPara_awake");

// ---------------------------------------------------------------- ratios

// The console table as usual, then every figure against its goal.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            Figure &f = figures_[run.run_name.function_name];
            if (f.fromMedian && !median) continue;
            f.cpuSeconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            f.counters.clear();
            for (const auto &c : run.counters) f.counters[c.first] = c.second.value;
            f.fromMedian = median;
            f.present = true;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nfigures against their goals (limits measured in the same run)\n");
        Ratio("DecodeKN / memcpy of the KN frame", "decode/DecodeKN_vs_memcpy", 1.2);
        Ratio("DecodeH / memcpy of the H frame", "decode/DecodeH_vs_memcpy", 1.2);
        Ratio("GetImageKN / its copy floor", "image/GetImageKN_vs_copy_floor", 1.3);
        Ratio("GetImageKN / floor without the images' clearing", "image/GetImageKN_vs_copy_floor_without_image_clears",
              1.3);
        Ratio("GetImageKN / floor + simulated driver's work", "image/GetImageKN_vs_floor_and_simulated_driver", 1.3);
        Pause("ChangeSpeed, sensor awake", "settings/ChangeSpeed_awake");
        Pause("ChangeSpeed, sensor asleep", "settings/ChangeSpeed_asleep");
        Pause("ChangeFreq, sensor awake", "settings/ChangeFreq_awake");
        Pause("InitPara, sensor awake", "settings/InitPara_awake");
        std::fflush(stdout);
    }

private:
    struct Figure {
        bool present = false;
        bool fromMedian = false;
        double cpuSeconds = 0;
        std::map<std::string, double> counters;

        double counter(const char *name) const
        {
            const auto it = counters.find(name);
            return it != counters.end() ? it->second : 0.0;
        }
    };

    const Figure *Find(const std::string &name) const
    {
        const auto it = figures_.find(name);
        return it != figures_.end() && it->second.present ? &it->second : nullptr;
    }

    static const char *Verdict(bool ok) { return ok ? "ok" : "MISSED"; }

    static void Line(const char *what, double ratio, double goal, double subjectUs, double limitUs)
    {
        std::printf("  %-50s %6.2fx  goal %.1fx %-6s  %8.1f us vs %8.1f us\n", what, ratio, goal,
                    Verdict(ratio <= goal), subjectUs, limitUs);
    }

    void Ratio(const char *what, const std::string &name, double goal) const
    {
        const Figure *f = Find(name);
        if (f == nullptr) return;
        Line(what, f->counter("ratio"), goal, f->counter("subject_us"), f->counter("limit_us"));
    }

    void Pause(const char *what, const std::string &name) const
    {
        const Figure *f = Find(name);
        if (f == nullptr || f->counter("pause_ms") <= 0) return;
        const double percent = 100.0 * (f->cpuSeconds * 1e3) / f->counter("pause_ms");
        std::printf("  %-50s %6.3f %% goal < 1 %% %-6s  %8.1f us cpu, %.0f ms of pauses\n", what, percent,
                    Verdict(percent < 1.0), f->cpuSeconds * 1e6, f->counter("pause_ms"));
    }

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
