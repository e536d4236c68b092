// What `quorvan record` takes from the sensor, through the library's own
// exports only: the state at the start, each frame's words exactly as the
// driver delivered them, and the setting changes made on the way.
//
// The image calls return decoded images only, but ReadIsoPic is the
// library's plain frame read: it hands the caller's buffer to the driver and
// returns what the driver put there, with the driver's byte count. Read into
// a buffer zeroed first, exactly as the image calls do, the words are the
// ones an image call would have decoded, on the real sensor as on the
// simulated one; replaying them through the image calls gives their results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recording/recording.h"
#include "tools/quorvan/common/device.h"

namespace quorvan {

// A clock for arrival times, in µs: the simulated sensor's own where the
// tool has it built in (so that recordings on its virtual clock are exact),
// the system's monotonic clock otherwise.
uint64_t MonotonicUs();

// The state registers (qrec::kStateRegisters), each read with RegisterRead
// in up to three attempts; those that never answer are left out.
std::vector<qrec::Register> ReadStateRegisters(Device &device = Device::current());

// The sensor's state with the open device: the mode queries, Serialnum,
// GetDLLversion and the state registers.
qrec::State ReadSensorState(const std::string &recorder, Device &device = Device::current());

// One frame read as the image calls read one: the buffer zeroed, then
// ReadIsoPic every 1 ms (WaitSleep) until the driver delivers or the frame
// wait (QV_FRAME_WAIT_MS) is over. Returns QV_IMAGE_OK with the words and the
// driver's byte count, or QV_IMAGE_TIMEOUT (a closed or unplugged device
// delivers nothing either).
int ReadRawFrame(qrec::FrameKind kind, uint16_t *words, uint32_t *returned, Device &device = Device::current());

// A setting change made during a recording, before frame `atFrame`
// (0-based: after that many frames). Text: "FRAME:sleep=0|1",
// "FRAME:speed=15|20|25|30", "FRAME:freq=0|1|2", "FRAME:defaults".
struct ScheduledChange {
    uint32_t atFrame = 0;
    qrec::SettingCall call = qrec::SettingCall::ChangeSpeed;
    int32_t value = 0;
};
std::optional<ScheduledChange> ParseChange(const std::string &text);

// Makes the change through the library and records what came of it: the
// call's result and the state registers read back after it.
qrec::SettingChange MakeChange(const ScheduledChange &change, uint64_t timeUs, uint32_t framesBefore,
                               Device &device = Device::current());

} // namespace quorvan
