// One DDS domain and participant per domain id in this process, shared by
// every publisher and subscription on it and closed with the last of them.
#pragma once

#include <dds/dds.h>

#include <string>

#include "net/qnet.h"

namespace qnet {

// The participant of the options' domain, made on first use; the options of
// its first user decide where it talks, and a later user asking for another
// network on the same domain is refused (one process, one view of a domain).
// Returns a participant handle (> 0) or a negative QNET_ result with the
// reason in LastError().
dds_entity_t AcquireParticipant(const qnet_options *options);
void ReleaseParticipant(dds_entity_t participant);

// The domain id the options name: ROS_DOMAIN_ID when they say -1; -1 when
// neither is a valid id (0..232).
int DomainId(const qnet_options *options);

// Cyclone's configuration for the options: loopback alone (unicast
// discovery among the processes of this machine) unless they ask for the
// network or one interface of it.
std::string DomainConfig(const qnet_options *options);

void SetLastError(const std::string &text);
int Fail(int result, const std::string &text); // sets the error, returns result
int FailDds(dds_return_t rc, const char *what);

// ROS names and DDS topic names of a sensor's topics.
std::string SensorNamespace(const std::string &serial);             // "/quorvan/A1B2C3"
std::string TopicName(const std::string &serial, const char *leaf); // "rt/quorvan/A1B2C3/leaf"

// Frames a reliable writer or reader holds at most before the writer waits.
constexpr int kReliableFrames = 64;

// QoS of the frames: best effort and keep last (ROS 2's sensor-data
// profile), or reliable and keep all; and of the state: reliable, transient
// local, keep last 1.
dds_qos_t *FramesQos(bool reliable, int depth);
dds_qos_t *StateQos();

} // namespace qnet
