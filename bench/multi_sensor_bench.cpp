// Several sensors through the handle API: one, two and four simulated
// sensors at 30 frames a second each, a thread per sensor grabbing K and N
// images on the real clock. Reports the process's CPU time per frame beside
// that of one sensor (goal: at most 1.1x with four) and the frames each
// sensor produced that no grab took (goal: 0).
//
//   quorvan_multi_sensor_bench [seconds per run, default 5]
//
// The CPU time includes the simulator, which renders every frame in the same
// process; that cost grows with the frames, not with the sensors, so the
// ratio shows what the library adds for each further sensor.
#include <ctime>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quorvan.h"
#include "sim/sim.h"

namespace {

qsim::Machine &sim()
{
    return qsim::machine();
}

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Figures {
    int sensors = 0;
    long frames = 0;
    long failures = 0;
    uint64_t lost = 0;
    double cpuPerFrameUs = 0;
    double fpsPerSensor = 0;
};

struct Stream {
    quorvan_sensor *sensor = nullptr;
    long frames = 0;
    long failures = 0;
    uint64_t lostBefore = 0;
};

bool Run(int count, double seconds, Figures *out)
{
    sim().reset(qsim::ClockMode::Real);
    if (!sim().setSensors(qsim::defaultSensors(count))) {
        std::fprintf(stderr, "the simulator cannot present %d sensors\n", count);
        return false;
    }
    std::vector<Stream> streams(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Stream &s = streams[size_t(i)];
        int r = quorvan_open_index(i, &s.sensor);
        if (r == QUORVAN_OK) r = quorvan_set_speed_mode(s.sensor, QUORVAN_SPEED_30);
        if (r != QUORVAN_OK) {
            std::fprintf(stderr, "sensor %d: %s\n", i, quorvan_result_text(r));
            return false;
        }
    }
    // A first grab each, so that every stream runs at 30 frames a second
    // before the clock starts.
    static thread_local uint16_t k[QUORVAN_KN_SAMPLES], n[QUORVAN_KN_SAMPLES];
    for (Stream &s : streams) quorvan_grab_kn(s.sensor, k, n, QUORVAN_KN_SAMPLES, nullptr);
    for (int i = 0; i < count; ++i) streams[size_t(i)].lostBefore = sim().sensor(i).framesReplaced();

    std::atomic<bool> go{false};
    const int64_t durationNs = int64_t(seconds * 1e9);
    std::vector<std::thread> threads;
    for (Stream &s : streams)
        threads.emplace_back([&s, &go, durationNs] {
            static thread_local uint16_t kk[QUORVAN_KN_SAMPLES], nn[QUORVAN_KN_SAMPLES];
            while (!go.load()) std::this_thread::yield();
            const int64_t until = quorvan_clock_ns() + durationNs;
            while (quorvan_clock_ns() < until) {
                if (quorvan_grab_kn(s.sensor, kk, nn, QUORVAN_KN_SAMPLES, nullptr) == QUORVAN_OK) ++s.frames;
                else ++s.failures;
            }
        });
    const double cpuStart = ProcessCpuSeconds();
    go = true;
    for (std::thread &t : threads) t.join();
    const double cpu = ProcessCpuSeconds() - cpuStart;

    Figures f;
    f.sensors = count;
    for (int i = 0; i < count; ++i) {
        Stream &s = streams[size_t(i)];
        f.frames += s.frames;
        f.failures += s.failures;
        f.lost += sim().sensor(i).framesReplaced() - s.lostBefore;
        quorvan_close(s.sensor);
    }
    f.cpuPerFrameUs = f.frames > 0 ? cpu * 1e6 / double(f.frames) : 0;
    f.fpsPerSensor = double(f.frames) / seconds / count;
    *out = f;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    setenv("QUORVAN_SIM_STATE", "off", 1);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (!(seconds >= 1 && seconds <= 600)) {
        std::fprintf(stderr, "usage: %s [seconds per run, 1 to 600]\n", argv[0]);
        return 2;
    }
    std::vector<Figures> runs;
    for (const int count : {1, 2, 4}) {
        Figures f;
        if (!Run(count, seconds, &f)) return 1;
        runs.push_back(f);
    }
    std::printf("%-8s %10s %14s %14s %8s %8s %10s\n", "sensors", "frames", "fps/sensor", "CPU us/frame", "ratio",
                "lost", "failed");
    const double base = runs[0].cpuPerFrameUs;
    bool ok = true;
    for (const Figures &f : runs) {
        const double ratio = base > 0 ? f.cpuPerFrameUs / base : 0;
        std::printf("%-8d %10ld %14.1f %14.1f %7.2fx %8llu %10ld\n", f.sensors, f.frames, f.fpsPerSensor,
                    f.cpuPerFrameUs, ratio, static_cast<unsigned long long>(f.lost), f.failures);
        if ((f.sensors == 4 && ratio > 1.1) || f.lost != 0) ok = false;
    }
    std::printf("goal: CPU per frame with four sensors at most 1.1x one sensor's, no frame lost: %s\n",
                ok ? "met" : "NOT met");
    return 0;
}
