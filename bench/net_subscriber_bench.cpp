// quorvan_net_subscriber_bench SECONDS SERIAL...: subscribes to the raw frames
// of the sensors `quorvan publish` publishes (on loopback, or where
// --interface says), a thread per sensor, for SECONDS after each one's first
// frame, and prints one JSON line per sensor: frames taken, the network
// library's counts (lost: sequence gaps) and the latency from each frame's
// header stamp (the publisher's wall clock at the frame's arrival) to its
// receipt here, on the same machine's wall clock. bench/net_bench.py runs it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/qnet.h"

namespace {

int64_t wallNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

struct Result {
    std::string serial;
    std::string error;
    uint64_t frames = 0;
    uint64_t firstSequence = 0, lastSequence = 0;
    qnet_counts counts{};
    std::vector<int64_t> latencyNs;
};

void follow(const qnet_options &options, double seconds, Result &out)
{
    qnet_subscription *sub = nullptr;
    qnet_state state{};
    if (qnet_subscribe(&options, out.serial.c_str(), 10000, &sub, &state) != QNET_OK) {
        out.error = std::string("subscribe: ") + qnet_last_error();
        return;
    }
    std::vector<uint16_t> buffer(320 * 240);
    std::chrono::steady_clock::time_point end{};
    for (;;) {
        qnet_frame f{};
        const int r = qnet_take(sub, 2000, &f, buffer.data(), uint32_t(buffer.size() * 2));
        const int64_t now = wallNs();
        if (r == QNET_ERROR_TIMEOUT) {
            if (out.frames > 0) break; // the publisher stopped
            continue;
        }
        if (r != QNET_OK) {
            out.error = std::string("take: ") + qnet_last_error();
            break;
        }
        if (out.frames == 0) {
            end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(seconds));
            out.firstSequence = f.sequence;
        }
        out.lastSequence = f.sequence;
        ++out.frames;
        out.latencyNs.push_back(now - f.stamp_unix_ns);
        if (std::chrono::steady_clock::now() >= end) break;
    }
    qnet_subscription_counts(sub, &out.counts);
    qnet_unsubscribe(sub);
}

int64_t quantile(std::vector<int64_t> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: quorvan_net_subscriber_bench SECONDS SERIAL... (QNET_INTERFACE=NAME for a network "
                             "interface, else loopback)\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    qnet_options options{};
    options.domain = -1;
    const char *interface = std::getenv("QNET_INTERFACE");
    if (interface != nullptr && *interface != '\0') {
        options.network = 1;
        options.interface_name = std::strcmp(interface, "*") == 0 ? nullptr : interface;
    }
    std::vector<Result> results(size_t(argc - 2));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        results[i].serial = argv[i + 2];
        threads.emplace_back([&, i] { follow(options, seconds, results[i]); });
    }
    for (std::thread &t : threads) t.join();
    int status = 0;
    for (const Result &r : results) {
        if (!r.error.empty()) status = 1;
        std::printf("{\"serial\": \"%s\", \"error\": \"%s\", \"frames\": %llu, \"first_sequence\": %llu, "
                    "\"last_sequence\": %llu, \"received\": %llu, \"malformed\": %llu, \"lost\": %llu, "
                    "\"latency_p50_us\": %.1f, \"latency_p99_us\": %.1f, \"latency_max_us\": %.1f}\n",
                    r.serial.c_str(), r.error.c_str(), (unsigned long long)r.frames,
                    (unsigned long long)r.firstSequence, (unsigned long long)r.lastSequence,
                    (unsigned long long)r.counts.received, (unsigned long long)r.counts.malformed,
                    (unsigned long long)r.counts.lost, double(quantile(r.latencyNs, 0.5)) / 1e3,
                    double(quantile(r.latencyNs, 0.99)) / 1e3, double(quantile(r.latencyNs, 1.0)) / 1e3);
    }
    return status;
}
