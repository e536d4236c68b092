// The driver's five requests and the sensor's register files behind them:
// buffer checks, the pairing of a read's two requests, the two targets, the
// sensor's own parameters and the handshake register.
#include "sim_fixture.h"

namespace simtest {
namespace {

using RequestsTest = OpenSimTest;

TEST_F(RequestsTest, BuffersOfTheWrongSizeAreRefused)
{
    // The first four bytes form a well-made read of the sleep register: 0x51 shifted left by one
    // gives 0xA2, then 0x7022 follows low byte first. A refused transfer therefore fails for its
    // buffers and not for its content.
    uint8_t in[8] = {0xA2, 0x22, 0x70, 0};
    // Two bytes more than an H frame takes.
    std::vector<uint8_t> out(qsim::frameWords(qsim::FrameKind::H) * 2 + 2);
    struct Case {
        const char *what;
        uint32_t code;
        bool withIn;
        uint32_t inSize;
        bool withOut;
        uint32_t outSize;
    };
    // The pointer flag and the size are set apart, so a row can pass a null pointer with a size
    // that would otherwise fit, as the null input of 4 bytes does.
    const Case cases[] = {
        {"start without input", IOCTL_ISO_STREAM_START, false, 0, false, 0},
        {"start with 3 bytes", IOCTL_ISO_STREAM_START, true, 3, false, 0},
        {"start with output", IOCTL_ISO_STREAM_START, true, 4, true, 4},
        {"stop with 5 bytes", IOCTL_ISO_STREAM_STOP, true, 5, false, 0},
        {"transfer of 3 bytes", IOCTL_REGISTER_REQUEST, true, 3, false, 0},
        {"transfer of 5 bytes", IOCTL_REGISTER_REQUEST, true, 5, false, 0},
        {"transfer with output", IOCTL_REGISTER_REQUEST, true, 4, true, 4},
        {"transfer with null input", IOCTL_REGISTER_REQUEST, false, 4, false, 0},
        {"frame with input", IOCTL_READ_ISO_PIC, true, 4, true, 76800},
        {"frame without buffer", IOCTL_READ_ISO_PIC, false, 0, false, 76800},
        {"frame of 0 bytes", IOCTL_READ_ISO_PIC, false, 0, true, 0},
        {"frame above the limit", IOCTL_READ_ISO_PIC, false, 0, true, 3840002},
        {"unknown code", 0x222040, true, 4, true, 4},
        {"unknown function 0x809", 0x222024, true, 4, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at a value no request would report, so the 0 below shows that a failed request
        // does write the byte count.
        uint32_t returned = 77;
        EXPECT_FALSE(sim().ioctl(h_, c.code, c.withIn ? in : nullptr, c.inSize, c.withOut ? out.data() : nullptr,
                                 c.outSize, &returned));
        EXPECT_EQ(returned, 0u);
    }
    EXPECT_FALSE(sim().streaming());
    // The handle was opened before the loop and adds nothing to the count, so it equals the 14
    // rows. A row that is refused early must still reach the log.
    EXPECT_EQ(sim().requestCount(), sizeof(cases) / sizeof(cases[0])) << "every request is logged";
}

TEST_F(RequestsTest, ResultNeedsThePendingTransferJustBeforeIt)
{
    uint8_t byte = 0x77;
    EXPECT_FALSE(result(h_, &byte)) << "no transfer yet";
    EXPECT_EQ(byte, 0x77) << "a failed result leaves the buffer alone";

    // The flag after the target chooses the direction, false for a read. A read transfer names the
    // register and leaves a pending read; the byte itself comes with the result request.
    ASSERT_TRUE(transfer(h_, kTargetRead, false, reg::kSleep, 0));
    EXPECT_TRUE(result(h_, &byte));
    EXPECT_EQ(byte, kSleepOff);
    EXPECT_FALSE(result(h_, &byte)) << "one result per transfer";

    // Whatever comes between the two requests ends the pending read.
    ASSERT_TRUE(transfer(h_, kTargetRead, false, reg::kSleep, 0));
    // A write transfer is complete by itself, yet it replaces the pending read, so the result
    // after it has nothing to answer.
    ASSERT_TRUE(transfer(h_, kTargetWrite, true, 0x1234, 9));
    EXPECT_FALSE(result(h_, &byte));
    ASSERT_TRUE(transfer(h_, kTargetRead, false, reg::kSleep, 0));
    uint32_t returned = 0;
    sim().ioctl(h_, 0x222040, nullptr, 0, nullptr, 0, &returned); // fails, still ends it
    EXPECT_FALSE(result(h_, &byte));

    // The later of two read transfers is the one answered.
    ASSERT_TRUE(transfer(h_, kTargetRead, false, reg::kSleep, 0));
    // The write target answers reads too. 0x3C is the low byte of the power-on serial number
    // 0x1A2B3C, so this byte cannot come from the sleep register asked for just before.
    ASSERT_TRUE(transfer(h_, kTargetWrite, false, reg::kSerialLow, 0));
    EXPECT_TRUE(result(h_, &byte));
    EXPECT_EQ(byte, 0x3C);

    // Bytes 0 to 2 echo the transfer.
    ASSERT_TRUE(transfer(h_, kTargetRead, false, 0x145A, 0));
    uint8_t packet[4] = {};
    ASSERT_TRUE(sim().ioctl(h_, IOCTL_REGISTER_RESULT, nullptr, 0, packet, 4, &returned));
    EXPECT_EQ(returned, 4u);
    // The target 0x51 shifted left by one, with the lowest bit clear, is 0xA2. The register 0x145A
    // follows low byte first, and the value read takes the last place.
    EXPECT_EQ(packet[0], 0xA2);
    EXPECT_EQ(packet[1], 0x5A);
    EXPECT_EQ(packet[2], 0x14);
    EXPECT_EQ(packet[3], 0x87);

    // A transfer and its result share one entry, with the value after the equals sign. A read that
    // got no result shows no value, as in R51:7022, and an exclamation mark ends a request that
    // failed.
    EXPECT_EQ(trace(), "RES! R51:7022=02 RES! R51:7022 W50:1234=09 RES! R51:7022 X222040! RES! R51:7022 "
                       "R50:2003=3C R51:145A=87");
}

// The size check does not protect the pending read: after a result with 8 bytes is refused, one of
// the right shape fails as well. A caller has to send the transfer again before it asks a second
// time.
TEST_F(RequestsTest, ResultOfWrongShapeFailsAndStillEndsThePendingRead)
{
    ASSERT_TRUE(transfer(h_, kTargetRead, false, reg::kSleep, 0));
    uint8_t packet[8] = {};
    uint32_t returned = 0;
    EXPECT_FALSE(sim().ioctl(h_, IOCTL_REGISTER_RESULT, nullptr, 0, packet, 8, &returned));
    uint8_t byte = 0;
    EXPECT_FALSE(result(h_, &byte));
}

TEST_F(RequestsTest, OtherTargetsDoNotAnswer)
{
    // 0x4F and 0x52 lie just outside the two targets 0x50 and 0x51; 0x00 and 0x7F are the ends of
    // what fits in seven bits.
    for (uint8_t target : {uint8_t{0x00}, uint8_t{0x4F}, uint8_t{0x52}, uint8_t{0x7F}}) {
        SCOPED_TRACE(static_cast<int>(target));
        EXPECT_FALSE(transfer(h_, target, false, reg::kSleep, 0));
        EXPECT_FALSE(transfer(h_, target, true, reg::kSleep, 1));
    }
    // The refused writes carried 1, which is the value of kSleepOn, so a write that slipped
    // through would show here.
    EXPECT_EQ(sim().peek(kTargetRead, reg::kSleep), kSleepOff);
}

TEST_F(RequestsTest, ClosedOrNullHandleAnswersNothing)
{
    // h_ keeps its old value after the close, so the requests below arrive with a handle the
    // simulator once gave out.
    ASSERT_TRUE(sim().close(h_));
    EXPECT_FALSE(stream(h_, true));
    EXPECT_FALSE(transfer(h_, kTargetWrite, true, reg::kSleep, kSleepOn));
    EXPECT_FALSE(transfer(nullptr, kTargetRead, false, reg::kSleep, 0));
    std::vector<uint16_t> words;
    EXPECT_EQ(readFrame(h_, qsim::FrameKind::KN, words), -1);
    EXPECT_FALSE(sim().streaming());
    EXPECT_FALSE(sim().asleep()) << "the write never reached the sensor";

    void *h = openDevice();
    uint8_t in[4] = {};
    EXPECT_FALSE(sim().ioctl(h, IOCTL_ISO_STREAM_START, in, 4, nullptr, 0, nullptr)) << "no byte count to fill";
    // Requests are logged even when their handle is closed or null, each with its failure mark.
    // The last START! is the call without a place for the byte count, made through a handle that
    // was open.
    EXPECT_EQ(trace(), "START! W50:7022=01! R51:7022! F! START!");
}

TEST_F(RequestsTest, SettingWrittenThroughTheWriteTargetReadsBackThroughTheReadTarget)
{
    // The rows run in order on one sensor. The first puts it to sleep and no later row touches
    // that register, which is what the last check of the test relies on.
    struct Case {
        uint16_t reg;
        uint8_t value;
    };
    const Case cases[] = {{reg::kSleep, kSleepOn}, {0x148C, 0x0B}, {0x058E, 0xFF}, {0x1234, 0x5A}, {0x0000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reg);
        ASSERT_TRUE(writeRegister(h_, kTargetWrite, c.reg, c.value));
        EXPECT_EQ(readRegister(h_, kTargetRead, c.reg), c.value);
        EXPECT_EQ(readRegister(h_, kTargetWrite, c.reg), c.value) << "the write target keeps what it was given";
    }
    EXPECT_TRUE(sim().asleep());
}

TEST_F(RequestsTest, PowerOnStateIsTheDefaultParameterSet)
{
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kSleep), kSleepOff);
    for (size_t i = 0; i < kSpeedRegisterCount; ++i)
        EXPECT_EQ(readRegister(h_, kTargetRead, kSpeedRegisters[i]), FindSpeedRow(kDefaultSpeedMode)->bytes[i]);
    // Registers and row bytes are parallel arrays: byte i of a row belongs in register i of the
    // list.
    const FrequencyRow &f = *FindFrequencyRow(kDefaultFrequencyMode);
    for (size_t i = 0; i < kFrequencyRegisterCount; ++i) {
        // One slot does not come from the table row. It holds the sensor's own frequency base,
        // 0x40 at power-on, the value the parameter registers also report.
        const int expected = i == kFrequencyBaseSlot ? 0x40 : f.bytes[i];
        EXPECT_EQ(readRegister(h_, kTargetRead, kFrequencyRegisters[i]), expected) << kFrequencyRegisters[i];
    }
    EXPECT_EQ(sim().frameRate(), kDefaultSpeedMode);
    EXPECT_FALSE(sim().asleep());
    EXPECT_FALSE(sim().streaming());
}

TEST_F(RequestsTest, ParameterRegistersAreReadThroughTheWriteTargetAndCannotBeWritten)
{
    struct Case {
        uint16_t reg;
        uint8_t powerOn;
        uint8_t set;
    };
    // The parameters are changed on the simulator itself, since a register write cannot change
    // them. The serial number is read back as three bytes: 0xABCDEF gives 0xAB, 0xCD and 0xEF.
    sim().setFrequencyBase(0x7C);
    sim().setSleepDefault(kSleepOn);
    sim().setSerial(0xABCDEF);
    const Case cases[] = {
        {reg::kFrequencyBase, 0x40, 0x7C}, {reg::kSleepDefault, kSleepOff, kSleepOn},
        {reg::kSerialHigh, 0x1A, 0xAB},    {reg::kSerialMiddle, 0x2B, 0xCD},
        {reg::kSerialLow, 0x3C, 0xEF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reg);
        EXPECT_EQ(readRegister(h_, kTargetWrite, c.reg), c.set);
        // Success here means that the transfer was accepted, not that the value was stored. Code
        // that needs to know must read the register back.
        EXPECT_TRUE(writeRegister(h_, kTargetWrite, c.reg, 0x99)) << "the bus takes the write";
        EXPECT_EQ(readRegister(h_, kTargetWrite, c.reg), c.set) << "the sensor ignores it";
        EXPECT_EQ(readRegister(h_, kTargetRead, c.reg), 0) << "not a setting of the read target";
    }
    EXPECT_FALSE(sim().asleep()) << "the sleep default does not touch the sleep register";

    // The reset drops the three changed parameters, so the same registers must now give their
    // power-on column. A new handle is opened for these reads.
    sim().reset(qsim::ClockMode::Virtual);
    h_ = openDevice();
    for (const Case &c : cases) EXPECT_EQ(readRegister(h_, kTargetWrite, c.reg), c.powerOn) << c.reg;
}

TEST_F(RequestsTest, HandshakeTakesTheRequestAfterItsLatency)
{
    sim().setHandshakeLatency(10);
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeReady) << "ready at power-on";
    // Register requests take no virtual time, so only the two steps of 9 and 1 ms count towards
    // the latency of 10. At 9 the register is still busy, at 10 it is ready.
    const uint64_t t0 = sim().nowMs();
    ASSERT_TRUE(writeRegister(h_, kTargetRead, reg::kHandshake, kHandshakeRequest));
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeRequest) << "busy at once";
    sim().advance(9);
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeRequest);
    sim().sleep(1);
    EXPECT_EQ(sim().nowMs() - t0, 10u);
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeReady);

    // Only 0xAA through the read target is a request.
    ASSERT_TRUE(writeRegister(h_, kTargetRead, reg::kHandshake, 0x55));
    ASSERT_TRUE(writeRegister(h_, kTargetRead, reg::kHandshake, 0x00));
    ASSERT_TRUE(writeRegister(h_, kTargetWrite, reg::kHandshake, kHandshakeRequest));
    // No time has passed since the three writes, so with a latency of 10 an accepted request would
    // still read as busy here.
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeReady);

    // A second request while busy restarts the wait.
    ASSERT_TRUE(writeRegister(h_, kTargetRead, reg::kHandshake, kHandshakeRequest));
    sim().advance(8);
    ASSERT_TRUE(writeRegister(h_, kTargetRead, reg::kHandshake, kHandshakeRequest));
    sim().advance(8);
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeRequest);
    sim().advance(2);
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeReady);

    // Without latency the request is taken at once.
    sim().setHandshakeLatency(0);
    ASSERT_TRUE(writeRegister(h_, kTargetRead, reg::kHandshake, kHandshakeRequest));
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeReady);
}

TEST_F(RequestsTest, HandshakeIsReadWhenTheResultIsAsked)
{
    // The byte is taken at the result request, not at the transfer.
    sim().setHandshakeLatency(5);
    ASSERT_TRUE(writeRegister(h_, kTargetRead, reg::kHandshake, kHandshakeRequest));
    ASSERT_TRUE(transfer(h_, kTargetRead, false, reg::kHandshake, 0));
    // The latency runs out between the transfer and the result. A byte taken at the transfer would
    // still be kHandshakeRequest.
    sim().sleep(5);
    uint8_t byte = 0;
    ASSERT_TRUE(result(h_, &byte));
    EXPECT_EQ(byte, kHandshakeReady);
}

} // namespace
} // namespace simtest
