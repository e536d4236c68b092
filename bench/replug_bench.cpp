// Unplug and replug through the handle API, on the real clock: a simulated
// sensor is unplugged for half a second several times over while a thread
// grabs from a handle that follows it. Reports, for each replug, the time from
// the removal to the first "unplugged" answer (goal: at most one frame
// period, 50 ms at the default speed) and from the sensor's return to the
// first frame on the handle (goal: at most the sensor's 200 ms settle pause
// plus one frame period), and the median and worst of each.
//
//   quorvan_replug_bench [replugs, default 5]
//
// The sensor's clock starts at its first open, so the removals and returns
// are known to within that open's first request.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorvan.h"
#include "sim/sim.h"

namespace {

constexpr double kFirstMs = 1000;  // the first removal, on the sensor's clock
constexpr double kAwayMs = 500;    // how long each removal lasts
constexpr double kPeriodMs = 1500; // from one removal to the next

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Worst(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char **argv)
{
    const int replugs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (replugs < 1 || replugs > 100) {
        std::fprintf(stderr, "usage: quorvan_replug_bench [replugs, 1 to 100]\n");
        return 2;
    }
    qsim::Machine &sim = qsim::machine();
    sim.reset(qsim::ClockMode::Real);
    std::string faults;
    for (int i = 0; i < replugs; ++i) {
        char item[64];
        const double from = (kFirstMs + i * kPeriodMs) / 1000;
        std::snprintf(item, sizeof(item), "%sabsent@%.3f-%.3f", i == 0 ? "" : ",", from, from + kAwayMs / 1000);
        faults += item;
    }
    std::string error;
    if (!sim.addFaults(faults, &error)) {
        std::fprintf(stderr, "quorvan_replug_bench: %s\n", error.c_str());
        return 2;
    }

    const int64_t origin = quorvan_clock_ns();
    quorvan_sensor *s = nullptr;
    int r = quorvan_open_index(0, &s);
    if (r != QUORVAN_OK) {
        std::fprintf(stderr, "quorvan_replug_bench: %s\n", quorvan_result_text(r));
        return 1;
    }
    static uint16_t k[QUORVAN_KN_SAMPLES], n[QUORVAN_KN_SAMPLES];
    std::vector<double> toUnplugged, toFrame;
    bool away = false;
    int seen = 0;
    const int64_t end = origin + int64_t((kFirstMs + replugs * kPeriodMs) * 1e6);
    while (quorvan_clock_ns() < end && seen < replugs) {
        quorvan_frame f{};
        r = quorvan_grab_kn(s, k, n, QUORVAN_KN_SAMPLES, &f);
        const double atMs = double(f.arrival_ns - origin) / 1e6;
        const double removedMs = kFirstMs + seen * kPeriodMs;
        if (r == QUORVAN_ERROR_UNPLUGGED && !away) {
            away = true;
            toUnplugged.push_back(atMs - removedMs);
        } else if (r == QUORVAN_OK && away) {
            away = false;
            toFrame.push_back(atMs - (removedMs + kAwayMs));
            std::printf("replug %d: unplugged told %.1f ms after the removal, first frame %.1f ms after the return\n",
                        seen + 1, toUnplugged.back(), toFrame.back());
            ++seen;
        }
    }
    uint32_t followed = 0;
    uint64_t missed = 0;
    quorvan_unplug_state(s, nullptr, &followed, &missed);
    quorvan_close(s);
    std::printf("removal to the first unplugged answer: median %.1f ms, worst %.1f ms (goal: at most 50 ms)\n",
                Median(toUnplugged), Worst(toUnplugged));
    std::printf("return to the first frame: median %.1f ms, worst %.1f ms (goal: at most 200 + 50 ms)\n",
                Median(toFrame), Worst(toFrame));
    // Counted from each last frame to the restart after the settle pause, at 20 frames a second.
    std::printf("replugs followed %u of %d, frames missed while unplugged %llu\n", followed, replugs,
                static_cast<unsigned long long>(missed));
    return seen == replugs ? 0 : 1;
}
