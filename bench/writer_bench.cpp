// writer_bench: how many frames a second the capture's writers encode and
// write, for each kind of frame and each output, against the 30 frames a
// second of the sensor's fastest speed mode. A figure of 1.0 or more means
// the writers keep up; below it the queue grows and a long enough capture
// drops frames (and says so).
//
// Each figure comes from the capture's own writer (PictureSink) taking
// frames of the ramp scene on as many threads as the capture would start
// (one per CPU the process may use, at most 8), into a folder on the build's
// disk. Two figures a run: frames a second on the clock, and frames per
// second of the process's CPU time, which a busy, shared machine disturbs far
// less (on one core the two agree when the machine is idle). Run it pinned
// (scripts/bench-writers.sh runs one core and four):
//   taskset -c 0 writer_bench [--benchmark_filter=...]   one core
//   taskset -c 0-3 writer_bench                          four
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <time.h>

#include "Quorvandll.h"
#include "tools/quorvan/capture/capture.h"

namespace fs = std::filesystem;
using namespace quorvan;

namespace {

constexpr double kSensorFps = 30;     // the fastest speed mode
constexpr uint64_t kNamesPerRun = 64; // files are renamed over each other beyond this

// A frame of the ramp scene as the library decodes it.
Frame RampFrame(Kind kind)
{
    Frame f;
    f.kind = kind;
    f.first.resize(FirstSamples(kind));
    f.second.resize(SecondSamples(kind));
    if (kind == Kind::H) {
        for (int r = 0; r < QV_H_HEIGHT; ++r)
            for (int c = 0; c < QV_H_WIDTH; ++c) f.first[size_t(r * QV_H_WIDTH + c)] = uint16_t((3 * c + r) % 1024);
    } else {
        for (int r = 0; r < QV_KN_HEIGHT; ++r)
            for (int c = 0; c < QV_KN_WIDTH; ++c) {
                f.first[size_t(r * QV_KN_WIDTH + c)] = uint16_t(100 + 8 * c + r);
                if (kind == Kind::KN) f.second[size_t(r * QV_KN_WIDTH + c)] = uint16_t(2 * ((c + 2 * r) % 128));
            }
    }
    return f;
}

fs::path Scratch()
{
    static const fs::path dir = [] {
        fs::path d = fs::current_path() / "writer_bench.out";
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::mutex g_mutex;
std::map<std::string, double> g_fps;    // "kind / outputs" -> frames per second
std::map<std::string, double> g_cpuFps; // "kind / outputs" -> frames per second of CPU time

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// What the writers write, by the names of --write.
const char *const kOutputs[] = {"pictures", "samples", "all", "ply"};

// One iteration is one frame taken by the writer; the threads of the run
// share one sink, as the capture's writer threads do.
void BM_Writers(benchmark::State &state)
{
    const auto kind = Kind(state.range(0));
    const Outputs outputs = *OutputsFromName(kOutputs[state.range(1)]);
    static OutputFolder *folder = nullptr;
    static PictureSink *sink = nullptr;
    static std::atomic<uint64_t> next{0};
    static Frame frame;
    if (state.thread_index() == 0) {
        folder = new OutputFolder(Scratch() / (std::string(KindName(kind)) + "-" + OutputsName(outputs)));
        sink = new PictureSink(*folder, "", state.threads(), outputs);
        sink->setRange(DepthRange{100, 1500});
        frame = RampFrame(kind);
        next = 0;
    }
    Frame mine;
    // Every thread passes the start barrier before the first iteration and
    // the end barrier after the last, so thread 0's figures span them all.
    double cpuStart = 0;
    bool first = true;
    for (auto _ : state) {
        if (first && state.thread_index() == 0) cpuStart = ProcessCpuSeconds();
        first = false;
        if (mine.first.empty()) mine = frame; // after the start barrier: thread 0 has set it up
        mine.record.index = 1 + next++ % kNamesPerRun;
        sink->take(mine);
    }
    state.SetItemsProcessed(state.iterations());
    // Summed over the threads: only thread 0 counts, for all of them.
    const double cpu = state.thread_index() == 0 ? ProcessCpuSeconds() - cpuStart : 0;
    state.counters["frames_per_cpu_s"] = cpu > 0 ? double(state.iterations()) * double(state.threads()) / cpu : 0.0;
    if (state.thread_index() == 0) {
        delete sink;
        delete folder;
    }
}

int Threads()
{
    return WriterThreads(0);
}

void Register()
{
    const Kind kinds[] = {Kind::H, Kind::K, Kind::KN};
    for (Kind k : kinds)
        for (int64_t o = 0; o < int64_t(std::size(kOutputs)); ++o) {
            // Points are of K frames alone.
            if (k == Kind::H && OutputsFromName(kOutputs[o])->ply) continue;
            const std::string name = std::string("writers/") + KindLabel(k) + "/" + kOutputs[o];
            benchmark::RegisterBenchmark(name.c_str(), BM_Writers)
                ->Args({int64_t(k), o})
                ->Threads(Threads())
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
}

// Collects frames a second of each run for the ratios printed at the end.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration && r.aggregate_name != "median") continue;
            const auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            std::string name = r.run_name.function_name;
            std::lock_guard<std::mutex> lock(g_mutex);
            g_fps[name] = it->second.value;
            const auto cpu = r.counters.find("frames_per_cpu_s");
            if (cpu != r.counters.end()) g_cpuFps[name] = cpu->second.value;
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Register();
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    std::printf("\nwriters' frames per second against the sensor's %.0f (%d writer threads, %d CPUs usable)\n",
                kSensorFps, Threads(), cores);
    std::printf("  %-28s %12s %8s  %14s\n", "", "clock", "", "per CPU-second");
    for (const auto &[name, fps] : g_fps) {
        const double cpuFps = g_cpuFps.count(name) != 0 ? g_cpuFps[name] : 0;
        std::printf("  %-28s %8.1f fps  %6.2fx  %8.1f fps  %s\n", name.c_str(), fps, fps / kSensorFps, cpuFps,
                    fps >= kSensorFps ? "keeps up" : "FALLS BEHIND");
    }
    std::error_code ec;
    fs::remove_all(Scratch(), ec);
    return 0;
}
