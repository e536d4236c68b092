// `quorvan publish`: each sensor's frames as ROS 2 topics over DDS
// (docs/network.md), through the network library, for any number of
// subscribers on this machine or the network. Nothing received from the
// network reaches a sensor: the publisher only writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/frame.h"

namespace quorvan {

struct PublishOptions {
    Kind kind = Kind::KN;
    uint64_t frames = 0; // per sensor; 0: until stopped
    double seconds = 0;  // 0: no limit
    bool reliable = false;
    // Where DDS talks: "" loopback alone, "*" every interface, or one
    // interface's name or address.
    std::string netInterface;
    std::string calibration; // a camera-info file for every sensor; "" each its own, or the defaults
    bool points = false;     // point clouds also without a calibration file (through the defaults)
    bool progress = false;
    const std::atomic<int> *stop = nullptr;
    // Told one line per sensor once its topics are up (from its own thread).
    std::function<void(const std::string &)> announce;
};

// The DDS domain the publisher and the subscribers use: ROS_DOMAIN_ID's, "0" when unset.
std::string DdsDomainText();

struct PublishSummary {
    std::string serial;
    uint64_t published = 0;
    uint64_t timeouts = 0; // frame waits without a frame
    uint64_t failed = 0;   // frames DDS refused
    bool points = false;
    std::string calibration; // where camera_info came from
    std::string warning;     // of its calibration file, or ""
    std::string error;       // why this sensor stopped early, or ""
    bool streamLost = false;
};

// Publishes the sensors of `devices` (each opened and closed here) until the
// frames, the time or a stop say so; a sensor that fails stops alone.
std::vector<PublishSummary> Publish(const PublishOptions &options, const std::vector<Device *> &devices,
                                    std::ostream &progress);

} // namespace quorvan
