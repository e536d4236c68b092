/*
 * Validates one DDS sample at a time and copies it into a plain C struct. CheckRawFrame finds the
 * kind in a constant shape table and bounds the byte counts by that shape before it fills the
 * record; CheckState parses the serial first, then copies texts and registers within their limits.
 * Both return an empty string for success and a reason otherwise, so a caller has to test the
 * string before using the output struct.
 */
#include "net/checks.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace qnet {
namespace {

struct Shape {
    int32_t kind;
    uint32_t width, height;
};
// The two reads a publisher makes, in words.
constexpr Shape kShapes[] = {{QNET_KIND_KN, 160, 240}, {QNET_KIND_H, 320, 240}};

// Copies the whole text with its terminator or refuses; it does not truncate. With a size of 8,
// seven characters fit and eight fail. Null becomes an empty text, and out is untouched on
// failure.
bool CopyText(const char *text, char *out, size_t size)
{
    if (text == nullptr) {
        out[0] = '\0';
        return true;
    }
    const size_t length = strnlen(text, size);
    if (length >= size) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

} // namespace

bool ParseSerial(const char *text, uint32_t *value)
{
    if (text == nullptr) return false;
    // Seven characters are enough to tell six digits from too many, so a long text is not walked
    // to its end.
    const size_t length = strnlen(text, 7);
    if (length == 0 || length > 6) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        // Six digits reach 0xFFFFFF at most, so v cannot overflow. Both "2B3C" and "002B3C" come
        // to 11068.
        v = v * 16 + uint32_t(digit);
    }
    *value = v;
    return true;
}

std::string CheckRawFrame(const quorvan_msgs_msg_dds__RawFrame_ &sample, qnet_frame *frame)
{
    const Shape *shape =
        std::find_if(std::begin(kShapes), std::end(kShapes), [&](const Shape &s) { return s.kind == sample.kind; });
    if (shape == std::end(kShapes)) return "unknown frame kind " + std::to_string(sample.kind);
    if (sample.width != shape->width || sample.height != shape->height)
        return "frame of " + std::to_string(sample.width) + " x " + std::to_string(sample.height) +
               " words, not the kind's shape";
    // Two bytes a word: 76800 bytes for 160 x 240 and 153600 for 320 x 240. Fewer delivered bytes
    // still pass.
    const uint32_t capacity = shape->width * shape->height * 2u;
    if (sample.delivered_bytes > capacity)
        return "byte count " + std::to_string(sample.delivered_bytes) + " beyond the frame";
    if (sample.data._length != sample.delivered_bytes || (sample.data._length > 0 && sample.data._buffer == nullptr))
        return "data of " + std::to_string(sample.data._length) + " bytes for a byte count of " +
               std::to_string(sample.delivered_bytes);
    if (sample.arrival_ns < 0 || sample.wait_ns < 0) return "negative time in the frame record";
    frame->sequence = sample.frame_sequence;
    frame->arrival_ns = sample.arrival_ns;
    frame->wait_ns = sample.wait_ns;
    // Widening sec to 64 bits first keeps the product in range: its largest value gives about
    // 2.1e18 ns.
    frame->stamp_unix_ns = int64_t(sample.header.stamp.sec) * 1000000000 + int64_t(sample.header.stamp.nanosec);
    frame->result = sample.result;
    frame->kind = sample.kind;
    frame->width = sample.width;
    frame->height = sample.height;
    frame->delivered_bytes = sample.delivered_bytes;
    frame->reserved = 0;
    return {};
}

std::string CheckState(const quorvan_msgs_msg_dds__SensorState_ &sample, qnet_state *state)
{
    *state = qnet_state{};
    uint32_t serial = 0;
    if (!ParseSerial(sample.serial, &serial)) return "serial number not one to six hex digits";
    if (!CopyText(sample.serial, state->serial, sizeof state->serial) ||
        !CopyText(sample.host, state->host, sizeof state->host) ||
        !CopyText(sample.library_version, state->library_version, sizeof state->library_version))
        return "a text longer than its field";
    if (sample.kind != QNET_KIND_KN && sample.kind != QNET_KIND_H)
        return "unknown frame kind " + std::to_string(sample.kind);
    if (sample.registers._length > QNET_MAX_REGISTERS ||
        (sample.registers._length > 0 && sample.registers._buffer == nullptr))
        return "more registers than a sensor has";
    state->kind = sample.kind;
    state->reliable = sample.reliable ? 1 : 0;
    state->calibrated = sample.calibrated ? 1 : 0;
    state->unplugged = sample.unplugged ? 1 : 0;
    state->sleep_mode = sample.sleep_mode;
    state->speed_mode = sample.speed_mode;
    state->frequency_mode = sample.frequency_mode;
    state->start_unix_ns = sample.start_unix_ns;
    // NaN fails both comparisons, so it becomes 0 (unknown) just as zero, negative and values from
    // 1000 up do.
    state->depth_scale = sample.depth_scale > 0 && sample.depth_scale < 1e3 ? sample.depth_scale : 0;
    state->register_count = int32_t(sample.registers._length);
    for (uint32_t i = 0; i < sample.registers._length; ++i) {
        const auto &r = sample.registers._buffer[i];
        state->registers[i].target = r.target;
        state->registers[i].address = r.address;
        state->registers[i].value = r.value;
        state->registers[i].result = r.result;
    }
    return {};
}

} // namespace qnet
