// Checks on the samples a subscription takes, before anything of them is
// used: a sample from the network may say anything. A sample that fails is
// counted and dropped, and never read past what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/qnet.h"
#include "quorvan_msgs.h"

namespace qnet {

// The largest frame a sensor delivers: the H frame, 320 x 240 words.
constexpr uint32_t kMaxFrameBytes = 320u * 240u * 2u;

// A raw frame's record, when the sample is one the sensor could have sent:
// a known kind with its shape, a byte count within the shape, the data
// exactly the delivered bytes. Empty reason when it passes.
std::string CheckRawFrame(const quorvan_msgs_msg_dds__RawFrame_ &sample, qnet_frame *frame);

// A sensor's state, copied into fixed fields: the serial one to six hex
// digits, the strings within their fields, no more registers than fit.
std::string CheckState(const quorvan_msgs_msg_dds__SensorState_ &sample, qnet_state *state);

// Serial numbers compare as numbers, as the handle library's do: "2B3C" is
// "002B3C". False for anything but one to six hex digits.
bool ParseSerial(const char *text, uint32_t *value);

} // namespace qnet
