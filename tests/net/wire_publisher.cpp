// The two ends of the wire check (wire_check.py), each a process of its own
// so that the samples cross loopback rather than the DDS library's local
// delivery:
//   quorvan_net_wire_publisher publish <domain> <serial>
//     one KN sensor with a camera, frames of a known pattern for 2 s once a
//     reader is matched;
//   quorvan_net_wire_publisher read <domain> <serial>
//     a subscriber of the raw frames and readers of the image topics, for the
//     publisher's frames to have somewhere to go (a best-effort writer sends
//     nothing that no reader wants).
// The patterns are stated again, on their own, in wire_check.py.
#include <dds/dds.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/qnet.h"
#include "sensor_msgs.h"

namespace {

constexpr uint32_t kWidth = 160, kHeight = 120;
constexpr int64_t kBaseUnixNs = 1700000000LL * 1000000000LL + 7; // the stamps: base + sequence x 100 ms
constexpr int64_t kPeriodNs = 100000000;

int fail(const char *what)
{
    std::fprintf(stderr, "wire publisher: %s: %s\n", what, qnet_last_error());
    return 1;
}

qnet_options options(int domain)
{
    qnet_options o{};
    o.domain = domain; // loopback alone: the library's default
    return o;
}

int publish(int domain, const char *serial)
{
    qnet_options o = options(domain);
    qnet_publisher *publisher = nullptr;
    if (qnet_publisher_open(&o, &publisher) != QNET_OK) return fail("open");
    qnet_state state{};
    std::snprintf(state.serial, sizeof state.serial, "%s", serial);
    std::snprintf(state.host, sizeof state.host, "wire-host");
    std::snprintf(state.library_version, sizeof state.library_version, "1.0.14");
    state.kind = QNET_KIND_KN;
    state.start_unix_ns = kBaseUnixNs;
    qnet_camera camera{};
    camera.fx = camera.fy = 120.0;
    camera.cx = 79.5;
    camera.cy = 59.5;
    camera.depth_scale = 0.01;
    camera.points = 1;
    qnet_sensor_topics *topics = nullptr;
    if (qnet_publisher_add(publisher, &state, &camera, &topics) != QNET_OK) {
        qnet_publisher_close(publisher);
        return fail("add");
    }

    std::vector<uint16_t> k(kWidth * kHeight), n(kWidth * kHeight), raw(kWidth * 2 * kHeight);
    std::vector<float> points(size_t(kWidth) * kHeight * 3);
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
        k[i] = uint16_t(i % 1501);
        n[i] = uint16_t(i % 256);
        // Whole numbers and quarters: exact in float32 on both sides.
        points[3 * i] = float(i % kWidth);
        points[3 * i + 1] = float(i / kWidth);
        points[3 * i + 2] = float(i % 1501) * 0.25f;
    }
    for (uint32_t i = 0; i < raw.size(); ++i) raw[i] = uint16_t((i * 7) & 0xffff);
    const qnet_images images{k.data(), n.data(), nullptr, points.data()};

    // The reader's raw subscription first; its image readers come just after it.
    for (int i = 0; i < 1000 && qnet_publisher_matched(topics) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (qnet_publisher_matched(topics) == 0) {
        qnet_publisher_close(publisher);
        std::fprintf(stderr, "wire publisher: no reader in 10 s\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int result = 0;
    for (uint64_t seq = 0; seq < 20 && result == 0; ++seq) {
        qnet_frame f{};
        f.sequence = seq;
        f.arrival_ns = int64_t(seq) * kPeriodNs;
        f.wait_ns = 1000;
        f.stamp_unix_ns = kBaseUnixNs + f.arrival_ns;
        f.kind = QNET_KIND_KN;
        f.width = kWidth;
        f.height = kHeight * 2;
        if (qnet_publish(topics, &f, raw.data(), uint32_t(raw.size() * 2), &images) != QNET_OK)
            result = fail("publish");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    qnet_publisher_close(publisher);
    return result;
}

int read(int domain, const char *serial)
{
    qnet_options o = options(domain);
    qnet_subscription *sub = nullptr;
    qnet_state state{};
    if (qnet_subscribe(&o, serial, 10000, &sub, &state) != QNET_OK) return fail("subscribe");
    // A participant of the domain the subscription made, with the library's
    // loopback configuration: the DDS library gives a process one domain per id.
    const dds_entity_t participant = dds_create_participant(dds_domainid_t(domain), nullptr, nullptr);
    if (participant < 0) {
        qnet_unsubscribe(sub);
        std::fprintf(stderr, "wire publisher: participant: %s\n", dds_strretcode(participant));
        return 1;
    }
    const std::string prefix = std::string("rt/quorvan/") + state.serial + "/";
    struct Topic {
        const dds_topic_descriptor_t *desc;
        const char *leaf;
    };
    const Topic wanted[] = {{&sensor_msgs_msg_dds__Image__desc, "depth/image_raw"},
                            {&sensor_msgs_msg_dds__Image__desc, "intensity/image_raw"},
                            {&sensor_msgs_msg_dds__CameraInfo__desc, "depth/camera_info"},
                            {&sensor_msgs_msg_dds__PointCloud2__desc, "depth/points"}};
    dds_qos_t *qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
    int result = 0;
    for (const Topic &t : wanted) {
        const dds_entity_t topic = dds_create_topic(participant, t.desc, (prefix + t.leaf).c_str(), nullptr, nullptr);
        if (topic < 0 || dds_create_reader(participant, topic, qos, nullptr) < 0) {
            std::fprintf(stderr, "wire publisher: reader of %s\n", t.leaf);
            result = 1;
        }
    }
    dds_delete_qos(qos);

    // Frames until the publisher has been quiet for a while.
    std::vector<uint16_t> words(kWidth * kHeight * 2);
    int frames = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (result == 0 && std::chrono::steady_clock::now() < end) {
        qnet_frame f{};
        const int r = qnet_take(sub, frames == 0 ? 5000 : 1500, &f, words.data(), uint32_t(words.size() * 2));
        if (r == QNET_ERROR_TIMEOUT) break;
        if (r != QNET_OK) result = fail("take");
        ++frames;
    }
    std::printf("wire reader: %d frames\n", frames);
    dds_delete(participant);
    qnet_unsubscribe(sub);
    return frames > 0 ? result : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "publish") != 0 && std::strcmp(argv[1], "read") != 0)) {
        std::fprintf(stderr, "usage: %s publish|read <domain> <serial>\n", argv[0]);
        return 2;
    }
    char *end = nullptr;
    const long domain = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || domain < 0 || domain > 232) {
        std::fprintf(stderr, "wire publisher: not a domain id from 0 to 232: %s\n", argv[2]);
        return 2;
    }
    return std::strcmp(argv[1], "publish") == 0 ? publish(int(domain), argv[3]) : read(int(domain), argv[3]);
}
