// Samples from the network may say anything: only one that a sensor could
// have sent gets through, and it is never read past what it holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/checks.h"

namespace {

// Table-driven tests of the two functions that turn a received sample into the library's own
// struct, qnet::CheckRawFrame and qnet::CheckState. Each row is built by hand into a DDS sample,
// with no network involved, and handed to the check, which answers with an empty string when it
// accepts and with a reason when it refuses. The row's name and that reason go into the failure
// message, so a failing row can be told from its neighbours.
struct RawCase {
    const char *name;
    int32_t kind;
    uint32_t width, height, delivered, length;
    int64_t arrival;
    bool passes;
};

TEST(NetChecks, RawFramesOfTheSensorsShapesOnly)
{
    // A whole frame of kind 1 is 160 x 240 words of 2 bytes, 76800 bytes, so a count of 76802 is
    // one word too many. Fewer bytes, even none, still pass as long as the count and the data's
    // length agree.
    const RawCase cases[] = {
        {"kn whole", 1, 160, 240, 76800, 76800, 0, true},
        {"h whole", 2, 320, 240, 153600, 153600, 5, true},
        {"kn short delivery", 1, 160, 240, 1000, 1000, 0, true},
        {"empty delivery", 1, 160, 240, 0, 0, 0, true},
        {"unknown kind", 3, 160, 240, 76800, 76800, 0, false},
        {"kn in h shape", 1, 320, 240, 76800, 76800, 0, false},
        {"count beyond the frame", 1, 160, 240, 76802, 76802, 0, false},
        {"data shorter than the count", 2, 320, 240, 153600, 100, 0, false},
        {"data longer than the count", 2, 320, 240, 100, 200, 0, false},
        {"negative arrival", 1, 160, 240, 10, 10, -1, false},
    };
    for (const RawCase &c : cases) {
        std::vector<uint8_t> data(c.length, 0x5a);
        quorvan_msgs_msg_dds__RawFrame_ s{};
        s.kind = c.kind;
        s.width = c.width;
        s.height = c.height;
        s.delivered_bytes = c.delivered;
        s.arrival_ns = c.arrival;
        s.frame_sequence = 7;
        // An empty delivery is a null buffer of length 0, which the check has to accept.
        s.data._buffer = data.empty() ? nullptr : data.data();
        s.data._length = s.data._maximum = c.length;
        qnet_frame f{};
        const std::string why = qnet::CheckRawFrame(s, &f);
        EXPECT_EQ(why.empty(), c.passes) << c.name << ": " << why;
        if (c.passes) {
            EXPECT_EQ(f.sequence, 7u) << c.name;
            EXPECT_EQ(f.delivered_bytes, c.delivered) << c.name;
        }
    }
}

TEST(NetChecks, StateTextsAndRegistersWithinTheirFields)
{
    std::string longHost(200, 'h');
    // Forty real entries stand behind the sequence, so the row with 40 registers is refused for
    // its count while its buffer is as long as it claims.
    quorvan_msgs_msg_dds__Register_ regs[40]{};
    struct Case {
        const char *name;
        const char *serial;
        const char *host;
        int32_t kind;
        uint32_t registers;
        bool passes;
    } cases[] = {
        {"good", "A1B2C3", "rig-1", 1, 3, true},
        {"short serial", "2b3c", "rig-1", 2, 0, true},
        {"serial of seven digits", "1234567", "rig-1", 1, 0, false},
        {"serial not hex", "A1B2CZ", "rig-1", 1, 0, false},
        {"no serial", nullptr, "rig-1", 1, 0, false},
        {"host too long", "A1", longHost.c_str(), 1, 0, false},
        {"unknown kind", "A1", "rig-1", 0, 0, false},
        {"too many registers", "A1", "rig-1", 1, 40, false},
    };
    for (const Case &c : cases) {
        quorvan_msgs_msg_dds__SensorState_ s{};
        s.serial = const_cast<char *>(c.serial);
        s.host = const_cast<char *>(c.host);
        s.library_version = const_cast<char *>("1.0.14");
        s.kind = c.kind;
        s.registers._buffer = regs;
        s.registers._length = s.registers._maximum = c.registers;
        qnet_state st{};
        const std::string why = qnet::CheckState(s, &st);
        EXPECT_EQ(why.empty(), c.passes) << c.name << ": " << why;
    }
}

} // namespace
