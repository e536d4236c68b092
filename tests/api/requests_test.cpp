// The driver requests: exact bytes, pauses and results.
#include <cstdint>
#include <vector>

#include "sensor_fixture.h"

namespace {

using RequestsTest = SensorTest;

// Open is not called here, so there is no device. The five requests must return 0 without touching
// the caller's byte, sending anything or pausing.
TEST_F(RequestsTest, WithoutDeviceNothingIsSent)
{
    uint8_t value = 0x5A;
    uint8_t frame[8] = {};
    uint32_t count = 0;
    EXPECT_EQ(RegisterRead(0x51, 0x7022, &value), 0);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(RegisterWrite(0x50, 0x7022, 1), 0);
    EXPECT_EQ(IsoStreamStart(), 0);
    EXPECT_EQ(IsoStreamStop(), 0);
    EXPECT_EQ(ReadIsoPic(2, 2, frame, &count), 0);
    EXPECT_EQ(sim().requestCount(), 0u);
    EXPECT_EQ(SleptMs(), 0u);

    EXPECT_EQ(WaitSleep(), 0);
    EXPECT_EQ(SleptMs(), 1u) << "WaitSleep pauses without a device too";
}

TEST_F(RequestsTest, RegisterReadSendsTransferThenResult)
{
    Open();
    sim().poke(0x51, 0xFFFD, 0x55);
    // A start value that differs from the register's 0x55 makes it possible to follow the caller's
    // byte into the request and to see it replaced by the result.
    uint8_t value = 0x3C;
    const uint64_t start = sim().nowMs();
    EXPECT_EQ(RegisterRead(0x51, 0xFFFD, &value), 1);
    EXPECT_EQ(value, 0x55);

    const std::vector<qsim::Request> log = sim().log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, 0x22202Cu);
    EXPECT_EQ(log[0].inSize, 4u);
    EXPECT_EQ(log[0].outSize, 0u);
    // Byte 0 is the target shifted left by one, 0x51 to 0xA2, with the low bit clear for a read.
    // The register follows with its low byte first, so 0xFFFD becomes FD FF.
    EXPECT_EQ(std::vector<uint8_t>(log[0].in, log[0].in + 4), (std::vector<uint8_t>{0xA2, 0xFD, 0xFF, 0x3C}))
        << "byte 3 carries the caller's byte";
    EXPECT_EQ(log[1].code, 0x222030u);
    EXPECT_EQ(log[1].inSize, 0u);
    EXPECT_EQ(log[1].outSize, 4u);
    EXPECT_EQ(log[1].timeMs - log[0].timeMs, 1u) << "one pause between the two requests";
    // One millisecond passes between the requests, so the other four follow the result.
    EXPECT_EQ(sim().nowMs() - start, 5u);
}

TEST_F(RequestsTest, RegisterWriteSendsOneRequestAndPausesFiveTimes)
{
    Open();
    const uint64_t start = sim().nowMs();
    EXPECT_EQ(RegisterWrite(0x51, 0xFFFD, 0xAA), 1);
    const std::vector<qsim::Request> log = sim().log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 0x22202Cu);
    // A write sets the low bit of byte 0, so target 0x51 gives 0xA3 here and 0xA2 in a read.
    EXPECT_EQ(std::vector<uint8_t>(log[0].in, log[0].in + 4), (std::vector<uint8_t>{0xA3, 0xFD, 0xFF, 0xAA}));
    EXPECT_EQ(sim().nowMs() - start, 5u);

    EXPECT_EQ(RegisterWrite(0x50, 0x1234, 0x77), 1);
    EXPECT_EQ(sim().peek(0x51, 0x1234), 0x77) << "a write through 0x50 reads back through 0x51";
}

struct FailedTransferCase {
    const char *what;
    // A read makes two requests: 0 is the transfer and 1 is the result.
    uint64_t failIndex; // which request of the operation fails
    int result;
    uint64_t pausesMs;
    // When true, the caller's byte must still be 0x99 and byteAfter is not used.
    bool byteUnchanged;
    int driverWrote; // byte 3 of a failed result as the driver left it; -1: untouched
    uint8_t byteAfter;
};

TEST_F(RequestsTest, FailedRegisterRequests)
{
    // A failed transfer ends the read at once, without a pause, and a byte left by the driver does
    // not reach the caller. A failed result still takes all five pauses, and there the driver's
    // byte 0x3C does replace the caller's 0x99, although the read returns 0.
    const FailedTransferCase cases[] = {
        {"read transfer", 0, 0, 0, true, -1, 0},
        {"read result", 1, 0, 5, true, -1, 0},
        // What the driver left in the result buffer reaches the caller.
        {"read result, driver wrote byte 3", 1, 0, 5, false, 0x3C, 0x3C},
        {"read transfer, driver wrote byte 3", 0, 0, 0, true, 0x3C, 0},
    };
    for (const FailedTransferCase &c : cases) {
        SCOPED_TRACE(c.what);
        Open();
        sim().poke(0x51, 0x7022, 2);
        qsim::FaultPlan plan;
        plan.failRequests.insert(c.failIndex);
        plan.failedResultByte = c.driverWrote;
        // The faults are set after Open, so the chosen index counts from the read under test and
        // not from requests made while opening.
        sim().setFaults(plan);
        uint8_t value = 0x99;
        const uint64_t start = sim().nowMs();
        EXPECT_EQ(RegisterRead(0x51, 0x7022, &value), c.result);
        EXPECT_EQ(sim().nowMs() - start, c.pausesMs);
        if (c.byteUnchanged) {
            EXPECT_EQ(value, 0x99);
        } else {
            EXPECT_EQ(value, c.byteAfter);
        }
        sim().clearFaults();
        FreeImageDriver();
    }
}

TEST_F(RequestsTest, FailedWriteStillPauses)
{
    Open();
    qsim::FaultPlan plan;
    plan.failRequests.insert(0);
    sim().setFaults(plan);
    const uint64_t start = sim().nowMs();
    EXPECT_EQ(RegisterWrite(0x50, 0x7022, 1), 0);
    // A failed write costs the same 5 ms as a good one, unlike a failed read transfer, which costs
    // nothing.
    EXPECT_EQ(sim().nowMs() - start, 5u);
}

TEST_F(RequestsTest, SuccessIsExactlyOne)
{
    Open();
    uint8_t a = 0, b = 0;
    // The bitwise operator runs all five calls and keeps bit 0 only if each result has it, so a
    // success value of 2 would turn the total into 0. A logical AND would accept it. The order of
    // the calls is not fixed, so nothing here may depend on it.
    const int all = RegisterRead(0x50, 0x2001, &a) & RegisterRead(0x50, 0x2002, &b) &
                    RegisterWrite(0x50, 0x0000, 0x60) & IsoStreamStop() & IsoStreamStart();
    EXPECT_EQ(all, 1);
}

struct FrameSizeCase {
    int32_t width;
    int32_t height;
    uint32_t bytes; // 0: refused before anything is sent
};

TEST_F(RequestsTest, ReadIsoPicByteCountLimits)
{
    // The byte count is width x height x 2, taken modulo 2^32, and must lie between 1 and 3840000.
    // 1 x 1920001 gives 3840002 and is refused. -320 x 240 wraps to 4294813696, which is too
    // large, and 65536 x 32768 wraps to exactly 0.
    const FrameSizeCase cases[] = {
        {320, 240, 153600},
        {160, 240, 76800},
        {1200, 1600, 3840000},
        {1, 1920001, 0},
        {0, 240, 0},
        {320, 0, 0},
        {-320, 240, 0},
        {65536, 32768, 0},
        // The product wraps modulo 2^32 into range: 65536 x 32769 x 2 = 2^32 + 131072.
        {65536, 32769, 131072},
    };
    Open();
    // This is the largest count accepted, so the buffer is big enough for each case that gets
    // through.
    std::vector<uint8_t> buffer(3840000);
    for (const FrameSizeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        sim().clearLog();
        uint32_t count = 0;
        ReadIsoPic(c.width, c.height, buffer.data(), &count);
        const std::vector<qsim::Request> log = sim().log();
        if (c.bytes == 0) {
            EXPECT_TRUE(log.empty());
        } else {
            // The assertion stops the test when the log is empty, before log[0] is used.
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].code, 0x222028u);
            EXPECT_EQ(log[0].outSize, c.bytes);
            EXPECT_EQ(log[0].inSize, 0u);
        }
    }
}

TEST_F(RequestsTest, ReadIsoPicReportsTheDriversByteCount)
{
    Open();
    sim().makeFrameReady();
    // 160 x 240 two-byte pixels are exactly the 76800 bytes expected in count.
    std::vector<uint16_t> frame(160 * 240);
    uint32_t count = 0;
    EXPECT_EQ(ReadIsoPic(160, 240, frame.data(), &count), 1);
    EXPECT_EQ(count, 76800u);
    EXPECT_EQ(ReadIsoPic(160, 240, frame.data(), &count), 0) << "that frame was taken";
}

TEST_F(RequestsTest, StreamRequestsCarryFourBytes)
{
    Open();
    // Stopping first means that the later check for streaming shows the effect of IsoStreamStart
    // and not a state left by Open.
    EXPECT_EQ(IsoStreamStop(), 1);
    EXPECT_FALSE(sim().streaming());
    EXPECT_EQ(IsoStreamStart(), 1);
    EXPECT_TRUE(sim().streaming());
    const std::vector<qsim::Request> log = sim().log();
    ASSERT_EQ(log.size(), 2u);
    for (const qsim::Request &r : log) {
        EXPECT_EQ(r.inSize, 4u);
        EXPECT_EQ(r.outSize, 0u);
    }
    EXPECT_EQ(SleptMs(), 200u) << "only InitImageDriver waits after a start";
}

} // namespace
