// Default parameters and identity: InitPara's twelve registers in their write
// and read-back orders, where a failing step cuts an attempt short, and the
// serial number text.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "sensor_fixture.h"

namespace {

using Faults = std::function<void(qsim::FaultPlan &)>;

// Two upper-case digits with a leading zero, as the trace prints bytes: 0x0A gives "0A". The
// callers pass byte values, so the result never grows beyond two digits.
std::string Hex2(unsigned value)
{
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%02X", value);
    return buf;
}

// Joins the copies with single spaces and none at the ends, because traces are compared as whole
// strings. Zero times gives an empty string.
std::string Repeat(const std::string &tokens, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += (out.empty() ? "" : " ") + tokens;
    return out;
}

// The ten constant bytes between 0x058E and the sleep register.
const std::string kDefaultBatch = "W50:057C=00 W50:6008=00 W50:6009=00 W50:600C=52 W50:600D=00 "
                                  "W50:0000=60 W50:148C=13 W50:145A=87 W50:145B=3A W50:1464=0B";

// The write half of one successful attempt. Each of the two bytes taken from the sensor is read
// just before it is written: 0x2100 goes to 0x058E first, and 0x2101 goes to 0x7022 last, after
// the constant batch.
std::string DefaultWrites(uint8_t base, uint8_t sleepDefault)
{
    return "R50:2100=" + Hex2(base) + " W50:058E=" + Hex2(base) + " " + kDefaultBatch +
           " R50:2101=" + Hex2(sleepDefault) + " W50:7022=" + Hex2(sleepDefault);
}

// The read-back uses target 51 and an order of its own: 0x057C comes before 0x058E, and 0x7022
// sits in the middle instead of at the end.
std::string DefaultReadBack(uint8_t base, uint8_t sleepDefault)
{
    return "R51:057C=00 R51:058E=" + Hex2(base) +
           " R51:6008=00 R51:6009=00 R51:600C=52 R51:600D=00 R51:7022=" + Hex2(sleepDefault) +
           " R51:0000=60 R51:148C=13 R51:145A=87 R51:145B=3A R51:1464=0B";
}

// The twelve registers InitPara writes. The order is free here, since the list only indexes a
// snapshot and the later comparison with it.
constexpr uint16_t kDefaultRegs[12] = {0x058E, 0x057C, 0x6008, 0x6009, 0x600C, 0x600D,
                                       0x0000, 0x148C, 0x145A, 0x145B, 0x1464, 0x7022};

class DefaultsTest : public SensorTest {
protected:
    // Sets the register on both targets, because the library writes settings through 0x50 and
    // reads them back through 0x51.
    static void SetSetting(uint16_t reg, uint8_t value)
    {
        sim().poke(0x50, reg, value);
        sim().poke(0x51, reg, value);
    }

    // Speed mode 30 and frequency mode 2, away from every default.
    static void LeaveTheDefaults()
    {
        const uint16_t regs[11] = {0x0000, 0x148C, 0x145A, 0x145B, 0x1464, 0x057C,
                                   0x058E, 0x6008, 0x6009, 0x600C, 0x600D};
        // Paired with regs by index, so both arrays must be edited together: 0x148C gets 0x0B
        // where the default is 0x13, and 0x058E gets 0x3E instead of 0x40. The sleep register
        // 0x7022 is left alone.
        const uint8_t bytes[11] = {0x60, 0x0B, 0x32, 0x3D, 0x05, 0x02, 0x3E, 0x00, 0x00, 0xDC, 0x00};
        for (size_t i = 0; i < 11; ++i) SetSetting(regs[i], bytes[i]);
    }

    static void SetFaults(const Faults &edit)
    {
        qsim::FaultPlan plan;
        // Calling an empty std::function would throw, so an empty edit installs the default plan.
        if (edit) edit(plan);
        sim().setFaults(plan);
    }
};

using IdentityTest = DefaultsTest;

// ---------------------------------------------------------------- InitPara

TEST_F(DefaultsTest, InitParaWritesTwelveRegistersAndReadsThemBack)
{
    Open();
    LeaveTheDefaults();
    sim().setSleepDefault(1);
    // Clearing comes after the setup, so the trace begins with InitPara's own first request.
    sim().clearLog();
    EXPECT_EQ(InitPara(), 0);
    EXPECT_EQ(RegisterTrace(), "R51:7022=02 " + DefaultWrites(0x40, 1) + " " + DefaultReadBack(0x40, 1))
        << "awake at entry: no handshake, although the sensor is asleep at the read-back";
    EXPECT_EQ(Sleepmode(), 1);
    EXPECT_EQ(Freqmode(), 0);
    EXPECT_EQ(Speedmode(), 20);
    EXPECT_EQ(sim().frameRate(), 20);

    // The defaults are the rows of speed mode 20 and frequency mode 0.
    uint8_t before[12];
    // Snapshot of what InitPara left. The mode calls below write their own table rows, and any
    // byte that then differs means the defaults and the tables have drifted apart.
    for (size_t i = 0; i < 12; ++i) before[i] = sim().peek(0x51, kDefaultRegs[i]);
    sim().clearLog();
    EXPECT_EQ(ChangeSpeed(20), 0);
    EXPECT_EQ(ChangeFreq(0), 0);
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(sim().peek(0x51, kDefaultRegs[i]), before[i]) << std::hex << kDefaultRegs[i];
}

TEST_F(DefaultsTest, InitParaKeepsTheBracketAfterWakingTheSensor)
{
    Open();
    SetSetting(0x7022, 1);
    // With no latency one status read after each AA write is enough, which makes the expected
    // trace exact. The handshake appears twice, before the writes and again before the read-back.
    sim().setHandshakeLatency(0);
    sim().setSleepDefault(2);
    sim().clearLog();
    EXPECT_EQ(InitPara(), 0);
    EXPECT_EQ(RegisterTrace(), "R51:7022=01 R51:FFFD=55 W51:FFFD=AA R51:FFFD=55 " + DefaultWrites(0x40, 2) +
                                   " W51:FFFD=AA R51:FFFD=55 " + DefaultReadBack(0x40, 2));
    EXPECT_EQ(Sleepmode(), 0);
}

TEST_F(DefaultsTest, InitParaCopiesTheSensorBytesUntranslated)
{
    struct Case {
        uint8_t base;
        uint8_t sleepDefault;
        int sleepmodeAfter;
    };
    // The sleep byte reaches 0x7022 as it is, even when it names no known mode. Sleepmode reports
    // 1 for byte 1, 0 for byte 2 and 4 for the others tried here: 0, 7 and 0xFF.
    const Case cases[] = {{0xFF, 1, 1}, {0x40, 2, 0}, {0x40, 0, 4}, {0x00, 7, 4}, {0x7D, 0xFF, 4}};
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE("base " + std::to_string(c.base) + ", sleep default " + std::to_string(c.sleepDefault));
        // The previous round left its own sleep default in 0x7022. Setting 2 again makes each
        // round start awake, so the probe reads 02 and no handshake enters the trace.
        SetSetting(0x7022, 2);
        sim().setFrequencyBase(c.base);
        sim().setSleepDefault(c.sleepDefault);
        sim().clearLog();
        EXPECT_EQ(InitPara(), 0);
        EXPECT_EQ(RegisterTrace(), "R51:7022=02 " + DefaultWrites(c.base, c.sleepDefault) + " " +
                                       DefaultReadBack(c.base, c.sleepDefault));
        EXPECT_EQ(Sleepmode(), c.sleepmodeAfter);
    }
}

TEST_F(DefaultsTest, InitParaStopsAnAttemptAtItsFirstFailingStep)
{
    // The probe of the sleep register is expected once, ahead of the attempts; the attempt string
    // is what each of the three tries must send.
    struct Case {
        const char *what;
        Faults faults;
        const char *probe;
        std::string attempt;
    };
    // Failing at 0x2100 or 0x058E ends the attempt at once. Inside the ten-byte batch a refused
    // write does not: with 0x057C failing, the other nine still go out and the attempt ends before
    // 0x2101 is read. An unreachable 0x7022 uses up three probe reads, yet the attempts are still
    // made.
    const Case cases[] = {
        {"frequency base unreadable", [](qsim::FaultPlan &p) { p.failRegisters[0x2100] = qsim::kAlways; },
         "R51:7022=02", "R50:2100!"},
        {"0x058E refuses writes", [](qsim::FaultPlan &p) { p.failRegisters[0x058E] = qsim::kAlways; }, "R51:7022=02",
         "R50:2100=40 W50:058E=40!"},
        {"0x057C refuses writes", [](qsim::FaultPlan &p) { p.failRegisters[0x057C] = qsim::kAlways; }, "R51:7022=02",
         "R50:2100=40 W50:058E=40 W50:057C=00! W50:6008=00 W50:6009=00 W50:600C=52 W50:600D=00 "
         "W50:0000=60 W50:148C=13 W50:145A=87 W50:145B=3A W50:1464=0B"},
        {"0x600C refuses writes", [](qsim::FaultPlan &p) { p.failRegisters[0x600C] = qsim::kAlways; }, "R51:7022=02",
         "R50:2100=40 W50:058E=40 W50:057C=00 W50:6008=00 W50:6009=00 W50:600C=52! W50:600D=00 "
         "W50:0000=60 W50:148C=13 W50:145A=87 W50:145B=3A W50:1464=0B"},
        {"sleep default unreadable", [](qsim::FaultPlan &p) { p.failRegisters[0x2101] = qsim::kAlways; }, "R51:7022=02",
         "R50:2100=40 W50:058E=40 " + kDefaultBatch + " R50:2101!"},
        {"sleep register unreachable", [](qsim::FaultPlan &p) { p.failRegisters[0x7022] = qsim::kAlways; },
         "R51:7022! R51:7022! R51:7022!", "R50:2100=40 W50:058E=40 " + kDefaultBatch + " R50:2101=02 W50:7022=02!"},
    };
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetFaults(c.faults);
        sim().clearLog();
        EXPECT_EQ(InitPara(), 1);
        // No read-back appears in any expected trace, since each attempt ends before its writes
        // are complete.
        EXPECT_EQ(RegisterTrace(), std::string(c.probe) + " " + Repeat(c.attempt, 3));
        sim().clearFaults();
    }
}

// ---------------------------------------------------------------- identity

TEST_F(IdentityTest, SerialnumFormatsSixUpperCaseDigits)
{
    struct Case {
        uint32_t serial;
        const char *text;
        const char *trace;
    };
    // The most significant byte comes from 0x2001 and the least from 0x2003. 0x00000A is read as
    // 00, 00, 0A and must keep its leading zeros in the text.
    const Case cases[] = {
        {0x123456, "123456", "R50:2001=12 R50:2002=34 R50:2003=56"},
        {0x00000A, "00000A", "R50:2001=00 R50:2002=00 R50:2003=0A"},
        {0xABCDEF, "ABCDEF", "R50:2001=AB R50:2002=CD R50:2003=EF"},
        {0x000000, "000000", "R50:2001=00 R50:2002=00 R50:2003=00"},
        {0xFFFFFF, "FFFFFF", "R50:2001=FF R50:2002=FF R50:2003=FF"},
        {0x0A0B0C, "0A0B0C", "R50:2001=0A R50:2002=0B R50:2003=0C"},
    };
    Open();
    SetSetting(0x7022, 1); // no probe and no handshake, whatever the sleep mode
    const char *first = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sim().setSerial(c.serial);
        sim().clearLog();
        const char *text = Serialnum();
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(RegisterTrace(), c.trace);
        // Compares addresses, not text: the first pointer is kept and each later success must
        // return the same one.
        if (first == nullptr) first = text;
        EXPECT_EQ(text, first) << "every success returns the one buffer";
    }
}

TEST_F(IdentityTest, SerialnumRetriesTheWholeTriple)
{
    struct Case {
        const char *what;
        Faults faults;
        const char *text;
        const char *trace;
    };
    // A failed read does not cut the triple short; the remaining registers are still read, then
    // all three are read again, at most three times. One register read takes two requests, so
    // request 3, counted from zero, is the result half of the second read and shows as "=!"
    // instead of "!". Three failures of 0x2001 spoil every attempt although the other two bytes
    // arrive.
    const Case cases[] = {
        {"second transfer fails once", [](qsim::FaultPlan &p) { p.failRegisters[0x2002] = 1; }, "123456",
         "R50:2001=12 R50:2002! R50:2003=56 R50:2001=12 R50:2002=34 R50:2003=56"},
        {"second result fails once", [](qsim::FaultPlan &p) { p.failRequests = {3}; }, "123456",
         "R50:2001=12 R50:2002=! R50:2003=56 R50:2001=12 R50:2002=34 R50:2003=56"},
        {"last read fails twice", [](qsim::FaultPlan &p) { p.failRegisters[0x2003] = 2; }, "123456",
         "R50:2001=12 R50:2002=34 R50:2003! R50:2001=12 R50:2002=34 R50:2003! R50:2001=12 R50:2002=34 R50:2003=56"},
        {"every read fails", [](qsim::FaultPlan &p) { p.failTargets[0x50] = qsim::kAlways; }, "------",
         "R50:2001! R50:2002! R50:2003! R50:2001! R50:2002! R50:2003! R50:2001! R50:2002! R50:2003!"},
        {"first read fails in every attempt", [](qsim::FaultPlan &p) { p.failRegisters[0x2001] = 3; }, "------",
         "R50:2001! R50:2002=34 R50:2003=56 R50:2001! R50:2002=34 R50:2003=56 R50:2001! R50:2002=34 R50:2003=56"},
    };
    Open();
    sim().setSerial(0x123456);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetFaults(c.faults);
        sim().clearLog();
        EXPECT_STREQ(Serialnum(), c.text);
        EXPECT_EQ(RegisterTrace(), c.trace);
        sim().clearFaults();
    }
}

TEST_F(IdentityTest, FailedSerialnumLeavesTheLastTextInPlace)
{
    Open();
    sim().setSerial(0x00BEEF);
    const char *good = Serialnum();
    ASSERT_STREQ(good, "00BEEF");

    sim().setSerial(0x654321);
    SetFaults([](qsim::FaultPlan &p) { p.failTargets[0x50] = qsim::kAlways; });
    const char *failed = Serialnum();
    EXPECT_STREQ(failed, "------");
    // The failure text lives at another address, so a caller still holding the earlier pointer
    // keeps a valid serial number.
    EXPECT_NE(failed, good);
    EXPECT_STREQ(good, "00BEEF") << "the failure text is never written into the serial buffer";

    sim().clearFaults();
    // The next success writes into the same buffer, so the text behind the old pointer changes
    // from 00BEEF to 654321. A caller that needs the old number must copy it.
    EXPECT_EQ(Serialnum(), good);
    EXPECT_STREQ(good, "654321");
}

TEST_F(IdentityTest, VersionTextNeedsNoDevice)
{
    EXPECT_STREQ(GetDLLversion(), "01.00.0E");
    Open();
    EXPECT_STREQ(GetDLLversion(), "01.00.0E");
    // Read after both calls, so zero covers the one made with the device open as well.
    EXPECT_EQ(sim().requestCount(), 0u);
}

} // namespace
