// Speed and frequency modes: what the queries recognise, how many reads they
// spend, and what the changes write for each frequency base.
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include "sensor_fixture.h"

namespace {

using Faults = std::function<void(qsim::FaultPlan &)>;

// The width is a minimum: the value is zero-padded up to that many digits, and a value that needs
// more prints in full. Upper case matters, because the result is compared with the trace as text.
std::string Hex(unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%0*X", digits, value);
    return buf;
}

// Builds one trace entry for a successful access, for example Token('R', 0x50, 0x2100, 0xC8) gives
// R50:2100=C8. Failed accesses end in an exclamation mark, and the tests spell those out as
// literals.
std::string Token(char kind, unsigned target, unsigned reg, unsigned value)
{
    return std::string(1, kind) + Hex(target, 2) + ":" + Hex(reg, 4) + "=" + Hex(value, 2);
}

// Puts one space between copies and none at either end, so a result can be appended to a literal
// that ends in a space. Zero times gives an empty string.
std::string Repeat(const std::string &tokens, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += (out.empty() ? "" : " ") + tokens;
    return out;
}

// Counts the space-separated entries that start with R. A failed read such as R50:2100! counts
// too, so the number shows attempts made, not bytes received.
size_t CountReads(const std::string &trace)
{
    std::istringstream tokens(trace);
    size_t n = 0;
    for (std::string token; tokens >> token;) n += token[0] == 'R';
    return n;
}

// The order is part of what is tested: reads and writes must follow it, and each SpeedBytes value
// is indexed in parallel with it.
constexpr uint16_t kSpeedRegs[5] = {0x0000, 0x148C, 0x145A, 0x145B, 0x1464};
// The second register, 0x058E, is the one whose byte depends on the frequency base; the other five
// have a fixed byte per mode.
constexpr uint16_t kFrequencyRegs[6] = {0x057C, 0x058E, 0x6008, 0x6009, 0x600C, 0x600D};

using SpeedBytes = std::array<uint8_t, 5>;
using FrequencyBytes = std::array<uint8_t, 6>;

// Rows 15 and 20 share the bytes for 0x0000 and 0x145B, so those two registers alone cannot tell
// them apart. Only a match of all five bytes identifies a row.
const SpeedBytes kSpeed15 = {0x60, 0x17, 0x80, 0x3A, 0x19};
const SpeedBytes kSpeed20 = {0x60, 0x13, 0x87, 0x3A, 0x0B};
const SpeedBytes kSpeed25 = {0x60, 0x0F, 0xEE, 0x39, 0x06};
const SpeedBytes kSpeed30 = {0x60, 0x0B, 0x32, 0x3D, 0x05};

class ModesTest : public SensorTest {
protected:
    // A setting register as both targets see it.
    static void SetSetting(uint16_t reg, uint8_t value)
    {
        sim().poke(0x50, reg, value);
        sim().poke(0x51, reg, value);
    }

    static void SetSpeedRegisters(const SpeedBytes &bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i) SetSetting(kSpeedRegs[i], bytes[i]);
    }

    // The base is set separately and 0x058E is not calculated from it, so a case can pair a base
    // with a byte that does not fit it.
    static void SetFrequencyRegisters(const FrequencyBytes &bytes, uint8_t base)
    {
        for (size_t i = 0; i < bytes.size(); ++i) SetSetting(kFrequencyRegs[i], bytes[i]);
        sim().setFrequencyBase(base);
    }

    static FrequencyBytes FrequencyRegisters()
    {
        FrequencyBytes bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = sim().peek(0x51, kFrequencyRegs[i]);
        return bytes;
    }

    // An empty function leaves the plan at its defaults. The check is needed because calling an
    // empty std::function throws.
    static void SetFaults(const Faults &edit)
    {
        qsim::FaultPlan plan;
        if (edit) edit(plan);
        sim().setFaults(plan);
    }
};

// ---------------------------------------------------------------- speed

TEST_F(ModesTest, SpeedmodeRecognisesOnlyWholeRows)
{
    struct Case {
        const char *what;
        SpeedBytes regs;
        Faults faults;
        int result;
        // Five reads make one attempt, so 5, 10 and 15 mean one, two and three attempts.
        size_t reads;
    };
    // Only a failed read causes another attempt. Five good reads that match no row give 99 at
    // once, after 5 reads. An attempt also runs to its end after a failure: when 0x145A, the third
    // register, fails once, the count is 10 and not 8. A fault count of 3 on 0x1464 spoils one
    // read in each of the three attempts, so 99 follows after 15.
    const Case cases[] = {
        {"row 15", kSpeed15, {}, 15, 5},
        {"row 20", kSpeed20, {}, 20, 5},
        {"row 25", kSpeed25, {}, 25, 5},
        {"row 30", kSpeed30, {}, 30, 5},
        {"row 20 with 0x0000 = 0x61", {0x61, 0x13, 0x87, 0x3A, 0x0B}, {}, 99, 5},
        {"row 15 with 0x1464 of row 20", {0x60, 0x17, 0x80, 0x3A, 0x0B}, {}, 99, 5},
        {"row 20 with 0x145B of row 25", {0x60, 0x13, 0x87, 0x39, 0x0B}, {}, 99, 5},
        {"first attempt's 0x145A transfer fails", kSpeed25, [](qsim::FaultPlan &p) { p.failRegisters[0x145A] = 1; }, 25,
         10},
        {"first attempt's first result fails", kSpeed25, [](qsim::FaultPlan &p) { p.failRequests = {1}; }, 25, 10},
        {"one read fails in every attempt", kSpeed25, [](qsim::FaultPlan &p) { p.failRegisters[0x1464] = 3; }, 99, 15},
        {"every read fails", kSpeed25, [](qsim::FaultPlan &p) { p.failTargets[0x51] = qsim::kAlways; }, 99, 15},
    };
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetSpeedRegisters(c.regs);
        SetFaults(c.faults);
        sim().clearLog();
        EXPECT_EQ(Speedmode(), c.result);
        EXPECT_EQ(CountReads(RegisterTrace()), c.reads) << RegisterTrace();
        sim().clearFaults();
    }
}

TEST_F(ModesTest, SpeedmodeReadsTheFiveRegistersInOrderWhateverTheSleepMode)
{
    Open();
    SetSetting(0x7022, 1);
    SetSpeedRegisters(kSpeed15);
    EXPECT_EQ(Speedmode(), 15);
    // There is no entry for 0x7022, although ChangeSpeed begins by reading that register.
    EXPECT_EQ(RegisterTrace(), "R51:0000=60 R51:148C=17 R51:145A=80 R51:145B=3A R51:1464=19");
}

TEST_F(ModesTest, ChangeSpeedWritesTheRowAndSpeedmodeReadsItBack)
{
    struct Case {
        int mode;
        SpeedBytes row;
    };
    // The sensor opens with row 20's byte in 0x145A, so 20 comes last and no mode follows itself.
    // Otherwise the checks on Speedmode and the frame rate could pass on bytes that were already
    // there.
    const Case cases[] = {{25, kSpeed25}, {15, kSpeed15}, {30, kSpeed30}, {20, kSpeed20}};
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        sim().clearLog();
        EXPECT_EQ(ChangeSpeed(c.mode), 0);
        std::string writes, reads;
        for (size_t i = 0; i < 5; ++i) {
            // Each piece brings its own leading space, so the parts can be joined directly after
            // the first read. All writes go to 0x50 and come before the first read-back from 0x51.
            writes += " " + Token('W', 0x50, kSpeedRegs[i], c.row[i]);
            reads += " " + Token('R', 0x51, kSpeedRegs[i], c.row[i]);
        }
        EXPECT_EQ(RegisterTrace(), "R51:7022=02" + writes + reads);
        // This must follow the trace comparison, since Speedmode adds five reads to the log.
        EXPECT_EQ(Speedmode(), c.mode);
        EXPECT_EQ(sim().frameRate(), c.mode);
    }
}

TEST_F(ModesTest, ChangeSpeedWithAFailingWriteLeavesWhatGotThrough)
{
    Open();
    SetFaults([](qsim::FaultPlan &p) { p.failRegisters[0x145A] = qsim::kAlways; });
    EXPECT_EQ(ChangeSpeed(25), 1);
    // The whole batch is sent in every attempt; nothing is read back.
    EXPECT_EQ(RegisterTrace(),
              "R51:7022=02 " + Repeat("W50:0000=60 W50:148C=0F W50:145A=EE! W50:145B=39 W50:1464=06", 3));
    EXPECT_EQ(sim().peek(0x51, 0x148C), 0x0F);
    EXPECT_EQ(sim().peek(0x51, 0x145A), 0x87) << "still the byte of row 20";
    EXPECT_EQ(sim().peek(0x51, 0x1464), 0x06);
    // The fault would also hit reads of 0x145A and give 99 for that reason. With it removed, all
    // five reads succeed and 99 comes from the mixed row: four bytes of row 25 and 0x87 from row
    // 20.
    sim().clearFaults();
    EXPECT_EQ(Speedmode(), 99);
    EXPECT_EQ(sim().frameRate(), 0);
}

// ---------------------------------------------------------------- frequency

TEST_F(ModesTest, FreqmodeComparesTheDerivedByteAsAPlainNumber)
{
    struct Case {
        const char *what;
        FrequencyBytes regs;
        uint8_t base;
        Faults faults;
        int result;
        // An attempt is seven reads, six registers and the base, so the possible counts are 7, 14
        // and 21.
        size_t reads;
    };
    // The byte in 0x058E must equal the base in mode 0, base + 3 in mode 1 and base - 2 in mode 2,
    // without wrapping. Base 252 gives 255 and matches, but base 254 gives 257, which the stored
    // byte 1 does not equal. Unlike in Speedmode, a mismatch here uses up all three attempts
    // before the result is 4. A mode register above 2 ends after one good attempt, while a failed
    // read is retried first, hence 14 reads for that pair.
    const Case cases[] = {
        {"mode 0", {0, 0x40, 0, 0, 0x52, 0}, 0x40, {}, 0, 7},
        {"mode 0, base 255", {0, 0xFF, 0, 0, 0x52, 0}, 0xFF, {}, 0, 7},
        {"mode 1, base 200", {1, 203, 0x3F, 0, 0x64, 0}, 200, {}, 1, 7},
        {"mode 1, base 252", {1, 255, 0x3F, 0, 0x64, 0}, 252, {}, 1, 7},
        {"mode 1, base 254, 257 cut to a byte", {1, 1, 0x3F, 0, 0x64, 0}, 254, {}, 4, 21},
        {"mode 1, base 253, 256 cut to a byte", {1, 0, 0x3F, 0, 0x64, 0}, 253, {}, 4, 21},
        {"mode 2, base 2", {2, 0, 0, 0, 0xDC, 0}, 2, {}, 2, 7},
        {"mode 2, base 255", {2, 253, 0, 0, 0xDC, 0}, 255, {}, 2, 7},
        {"mode 2, base 1, -1 cut to a byte", {2, 0xFF, 0, 0, 0xDC, 0}, 1, {}, 4, 21},
        {"mode 2, base 0, -2 cut to a byte", {2, 0xFE, 0, 0, 0xDC, 0}, 0, {}, 4, 21},
        {"mode register 3", {3, 0x40, 0, 0, 0x52, 0}, 0x40, {}, 4, 7},
        {"mode register 0xFF", {0xFF, 0x40, 0, 0, 0x52, 0}, 0x40, {}, 4, 7},
        {"mode 0 with 0x600C = 0x53", {0, 0x40, 0, 0, 0x53, 0}, 0x40, {}, 4, 21},
        {"mode 0 with 0x6009 = 1", {0, 0x40, 0, 1, 0x52, 0}, 0x40, {}, 4, 21},
        {"mode 1 with 0x6008 of mode 0", {1, 0x43, 0, 0, 0x64, 0}, 0x40, {}, 4, 21},
        {"first base read fails",
         {2, 0x3E, 0, 0, 0xDC, 0},
         0x40,
         [](qsim::FaultPlan &p) { p.failRegisters[0x2100] = 1; },
         2,
         14},
        {"failed read outranks mode register 3",
         {3, 0x40, 0, 0, 0x52, 0},
         0x40,
         [](qsim::FaultPlan &p) { p.failRegisters[0x2100] = 1; },
         4,
         14},
        {"base read always fails",
         {0, 0x40, 0, 0, 0x52, 0},
         0x40,
         [](qsim::FaultPlan &p) { p.failRegisters[0x2100] = qsim::kAlways; },
         4,
         21},
        {"every read of 0x51 fails",
         {0, 0x40, 0, 0, 0x52, 0},
         0x40,
         [](qsim::FaultPlan &p) { p.failTargets[0x51] = qsim::kAlways; },
         4,
         21},
    };
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetFrequencyRegisters(c.regs, c.base);
        SetFaults(c.faults);
        sim().clearLog();
        EXPECT_EQ(Freqmode(), c.result);
        EXPECT_EQ(CountReads(RegisterTrace()), c.reads) << RegisterTrace();
        sim().clearFaults();
    }
}

TEST_F(ModesTest, FreqmodeReadsSixRegistersThenTheBase)
{
    Open();
    SetSetting(0x7022, 1);
    EXPECT_EQ(Freqmode(), 0);
    // The settings are read through 0x51 and the base through 0x50. The base is 0x40, which equals
    // 0x058E, so mode 0 is recognised.
    EXPECT_EQ(RegisterTrace(), "R51:057C=00 R51:058E=40 R51:6008=00 R51:6009=00 R51:600C=52 R51:600D=00 R50:2100=40");
}

TEST_F(ModesTest, ChangeFreqHonoursTheLimitsOfTheBase)
{
    struct Row {
        uint8_t r057C, r6008, r6009, r600C, r600D;
    };
    // Indexed by mode. The byte for 0x058E is left out because it comes from the base of each
    // case.
    const Row rows[3] = {{0, 0, 0, 0x52, 0}, {1, 0x3F, 0, 0x64, 0}, {2, 0, 0, 0xDC, 0}};
    struct Case {
        int mode;
        uint8_t base;
        int derived; // byte for 0x058E, or -1 when the base is out of range
    };
    // The cases sit on the limits. Mode 0 takes the base as it is, from 0 to 255. Mode 1 accepts
    // up to 124, where 124 + 3 = 0x7F, and refuses 125. Mode 2 needs at least 2, where 2 - 2 = 0,
    // and has no upper limit: 255 gives 0xFD.
    const Case cases[] = {
        {0, 0, 0x00}, {0, 1, 0x01}, {0, 255, 0xFF}, {1, 0, 0x03}, {1, 2, 0x05},   {1, 124, 0x7F}, {1, 125, -1},
        {1, 255, -1}, {2, 0, -1},   {2, 1, -1},     {2, 2, 0x00}, {2, 124, 0x7A}, {2, 125, 0x7B}, {2, 255, 0xFD},
    };
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", base " + std::to_string(c.base));
        sim().setFrequencyBase(c.base);
        const FrequencyBytes before = FrequencyRegisters();
        sim().clearLog();
        const std::string baseRead = Token('R', 0x50, 0x2100, c.base);
        if (c.derived < 0) {
            EXPECT_EQ(ChangeFreq(c.mode), 1);
            // A base outside the limits is handled like a failed attempt: it is read three times,
            // although every read succeeds, before the call returns 1.
            EXPECT_EQ(RegisterTrace(), "R51:7022=02 " + Repeat(baseRead, 3)) << "nothing is written";
            EXPECT_EQ(FrequencyRegisters(), before);
            continue;
        }
        EXPECT_EQ(ChangeFreq(c.mode), 0);
        const Row &row = rows[c.mode];
        const uint8_t bytes[6] = {row.r057C, static_cast<uint8_t>(c.derived), row.r6008, row.r6009, row.r600C,
                                  row.r600D};
        std::string writes, reads;
        for (size_t i = 0; i < 6; ++i) {
            writes += " " + Token('W', 0x50, kFrequencyRegs[i], bytes[i]);
            reads += " " + Token('R', 0x51, kFrequencyRegs[i], bytes[i]);
        }
        EXPECT_EQ(RegisterTrace(), "R51:7022=02 " + baseRead + writes + reads);
        EXPECT_EQ(Freqmode(), c.mode);
    }
}

TEST_F(ModesTest, ChangeFreqFailsWhereFreqmodeStillRecognises)
{
    Open();
    // 200 + 3 = 203 still fits in a byte, so Freqmode accepts it, while ChangeFreq applies its
    // stricter limit of 124.
    SetFrequencyRegisters({1, 203, 0x3F, 0, 0x64, 0}, 200);
    EXPECT_EQ(Freqmode(), 1);
    sim().clearLog();
    EXPECT_EQ(ChangeFreq(1), 1) << "a base above 124 cannot be written in mode 1";
    EXPECT_EQ(RegisterTrace(), "R51:7022=02 R50:2100=C8 R50:2100=C8 R50:2100=C8");
    EXPECT_EQ(Freqmode(), 1);
}

TEST_F(ModesTest, ChangeFreqWithoutItsBaseWritesNothing)
{
    Open();
    SetFaults([](qsim::FaultPlan &p) { p.failRegisters[0x2100] = qsim::kAlways; });
    EXPECT_EQ(ChangeFreq(0), 1);
    // These entries have no value because the reads failed. The base is needed to work out 0x058E,
    // so no register is written, not even those with fixed bytes.
    EXPECT_EQ(RegisterTrace(), "R51:7022=02 R50:2100! R50:2100! R50:2100!");
}

} // namespace
