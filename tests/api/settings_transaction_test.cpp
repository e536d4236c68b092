// The verified setting update and the sleep mode: probe, handshake bracket,
// attempts and results, seen as the requests the sensor receives.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sensor_fixture.h"

namespace {

std::string Repeat(const std::string &tokens, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += (out.empty() ? "" : " ") + tokens;
    return out;
}

std::string Join(const std::string &a, const std::string &b)
{
    return a.empty() ? b : b.empty() ? a : a + " " + b;
}

// The tokens of a register trace, and the first request of each.
std::vector<std::string> Tokens(const std::string &trace)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < trace.size()) {
        const size_t space = trace.find(' ', start);
        const size_t end = space == std::string::npos ? trace.size() : space;
        out.push_back(trace.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string JoinTokens(const std::vector<std::string> &tokens, size_t from = 0, size_t to = SIZE_MAX)
{
    std::string out;
    for (size_t i = from; i < tokens.size() && i < to; ++i) out = Join(out, tokens[i]);
    return out;
}

// Index of the request that starts each token of the register trace: a read
// whose transfer succeeded is two requests, everything else one.
std::vector<uint64_t> TokenRequests(const std::vector<qsim::Request> &log)
{
    std::vector<uint64_t> first;
    for (size_t i = 0; i < log.size(); ++i) {
        first.push_back(log[i].index);
        const bool readTransfer = log[i].code == 0x22202C && (log[i].in[0] & 1) == 0;
        if (readTransfer && log[i].ok && i + 1 < log.size() && log[i + 1].code == 0x222030) ++i;
    }
    return first;
}

// Byte 3 of every read transfer of the handshake register, in order.
std::vector<uint8_t> HandshakePollBytes(const std::vector<qsim::Request> &log)
{
    std::vector<uint8_t> bytes;
    for (const qsim::Request &rq : log)
        if (rq.code == 0x22202C && rq.in[0] == 0xA2 && rq.in[1] == 0xFD && rq.in[2] == 0xFF) bytes.push_back(rq.in[3]);
    return bytes;
}

class TransactionTest : public SensorTest {
protected:
    // The sleep register as both targets see it: 1 asleep, 2 awake.
    static void SetSleepRegister(uint8_t value)
    {
        sim().poke(0x50, 0x7022, value);
        sim().poke(0x51, 0x7022, value);
    }

    // Asleep, with a handshake register that answers ready at once.
    static void SleepWithPromptHandshake()
    {
        SetSleepRegister(1);
        sim().setHandshakeLatency(0);
    }

    static void SetFaults(const std::function<void(qsim::FaultPlan &)> &edit)
    {
        qsim::FaultPlan plan;
        if (edit) edit(plan);
        sim().setFaults(plan);
    }
};

// Every handshake of one attempt, each answering at its first poll.
const std::string kOpening = "R51:FFFD=55 W51:FFFD=AA R51:FFFD=55";
const std::string kClosing = "W51:FFFD=AA R51:FFFD=55";

TEST_F(TransactionTest, WithoutDeviceEverySettingCallFailsSilently)
{
    struct Case {
        const char *call;
        std::function<int()> run;
        int result;
    };
    const Case cases[] = {
        {"Sleepmode", [] { return Sleepmode(); }, 4},
        {"ChangeSleep(0)", [] { return ChangeSleep(0); }, 1},
        {"ChangeSleep(1)", [] { return ChangeSleep(1); }, 1},
        {"ChangeSleep(7)", [] { return ChangeSleep(7); }, 1},
        {"Speedmode", [] { return Speedmode(); }, 99},
        {"ChangeSpeed(20)", [] { return ChangeSpeed(20); }, 1},
        {"ChangeSpeed(16)", [] { return ChangeSpeed(16); }, 1},
        {"Freqmode", [] { return Freqmode(); }, 4},
        {"ChangeFreq(0)", [] { return ChangeFreq(0); }, 1},
        {"ChangeFreq(3)", [] { return ChangeFreq(3); }, 1},
        {"InitPara", [] { return InitPara(); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        sim().clearLog();
        const uint64_t slept = SleptMs();
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(sim().requestCount(), 0u);
        EXPECT_EQ(SleptMs(), slept);
    }
    EXPECT_STREQ(Serialnum(), "------");
    EXPECT_STREQ(GetDLLversion(), "01.00.0E");
    EXPECT_EQ(sim().requestCount(), 0u);
}

TEST_F(TransactionTest, RejectedArgumentSendsNothing)
{
    struct Case {
        const char *call;
        std::function<int()> run;
    };
    const Case cases[] = {
        {"ChangeSleep(2)", [] { return ChangeSleep(2); }},
        {"ChangeSleep(-1)", [] { return ChangeSleep(-1); }},
        {"ChangeSleep(INT_MIN)", [] { return ChangeSleep(INT_MIN); }},
        {"ChangeSpeed(16)", [] { return ChangeSpeed(16); }},
        {"ChangeSpeed(0)", [] { return ChangeSpeed(0); }},
        {"ChangeSpeed(35)", [] { return ChangeSpeed(35); }},
        {"ChangeSpeed(-20)", [] { return ChangeSpeed(-20); }},
        {"ChangeSpeed(1)", [] { return ChangeSpeed(1); }},
        {"ChangeFreq(3)", [] { return ChangeFreq(3); }},
        {"ChangeFreq(-1)", [] { return ChangeFreq(-1); }},
        {"ChangeFreq(15)", [] { return ChangeFreq(15); }},
        {"ChangeFreq(INT_MAX)", [] { return ChangeFreq(INT_MAX); }},
    };
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        sim().clearLog();
        const uint64_t slept = SleptMs();
        EXPECT_EQ(c.run(), 1);
        EXPECT_EQ(sim().requestCount(), 0u) << "not even the sleep probe";
        EXPECT_EQ(SleptMs(), slept);
    }
}

TEST_F(TransactionTest, SleepmodeReadsTheSleepRegister)
{
    struct Case {
        const char *what;
        uint8_t reg;
        std::function<void(qsim::FaultPlan &)> faults;
        int result;
        const char *trace;
    };
    const Case cases[] = {
        {"awake", 2, {}, 0, "R51:7022=02"},
        {"asleep", 1, {}, 1, "R51:7022=01"},
        {"zero is no mode", 0, {}, 4, "R51:7022=00"},
        {"three is no mode", 3, {}, 4, "R51:7022=03"},
        {"first transfer fails", 1, [](qsim::FaultPlan &p) { p.failRequests = {0}; }, 1, "R51:7022! R51:7022=01"},
        {"first result fails", 1, [](qsim::FaultPlan &p) { p.failRequests = {1}; }, 1, "R51:7022=! R51:7022=01"},
        {"every read fails", 1, [](qsim::FaultPlan &p) { p.failTargets[0x51] = qsim::kAlways; }, 4,
         "R51:7022! R51:7022! R51:7022!"},
        {"every result fails", 2,
         [](qsim::FaultPlan &p) {
             p.failRequests = {1, 3, 5};
         },
         4, "R51:7022=! R51:7022=! R51:7022=!"},
    };
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetSleepRegister(c.reg);
        SetFaults(c.faults);
        sim().clearLog();
        EXPECT_EQ(Sleepmode(), c.result);
        EXPECT_EQ(RegisterTrace(), c.trace);
        for (const qsim::Request &rq : sim().log()) {
            if (rq.code == 0x22202C) {
                EXPECT_EQ(rq.in[3], 0) << "the byte that receives the register starts at 0";
            }
        }
        sim().clearFaults();
    }
}

TEST_F(TransactionTest, ChangeSleepBracketFollowsTheStateAtEntry)
{
    struct Case {
        const char *what;
        uint8_t atEntry;
        int mode;
        const char *trace;
        int after;
    };
    const Case cases[] = {
        {"asleep, wake up", 1, 0,
         "R51:7022=01 R51:FFFD=55 W51:FFFD=AA R51:FFFD=55 W50:7022=02 W51:FFFD=AA R51:FFFD=55 R51:7022=02", 0},
        {"asleep, stay asleep", 1, 1,
         "R51:7022=01 R51:FFFD=55 W51:FFFD=AA R51:FFFD=55 W50:7022=01 W51:FFFD=AA R51:FFFD=55 R51:7022=01", 1},
        {"awake, go to sleep", 2, 1, "R51:7022=02 W50:7022=01 R51:7022=01", 1},
        {"awake, stay awake", 2, 0, "R51:7022=02 W50:7022=02 R51:7022=02", 0},
        {"no mode, go to sleep", 0, 1, "R51:7022=00 W50:7022=01 R51:7022=01", 1},
        {"no mode, wake up", 3, 0, "R51:7022=03 W50:7022=02 R51:7022=02", 0},
    };
    Open();
    sim().setHandshakeLatency(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetSleepRegister(c.atEntry);
        sim().clearLog();
        EXPECT_EQ(ChangeSleep(c.mode), 0);
        EXPECT_EQ(RegisterTrace(), c.trace);
        EXPECT_EQ(sim().asleep(), c.mode == 1);
        EXPECT_EQ(Sleepmode(), c.after);
    }
}

TEST_F(TransactionTest, SleepingAttemptBracketsPrepareWriteAndReadBack)
{
    Open();
    SleepWithPromptHandshake();
    sim().clearLog();
    EXPECT_EQ(ChangeFreq(2), 0);
    // The base is read after the opening handshake, the read-back after the
    // closing one.
    EXPECT_EQ(RegisterTrace(), "R51:7022=01 R51:FFFD=55 W51:FFFD=AA R51:FFFD=55 R50:2100=40 "
                               "W50:057C=02 W50:058E=3E W50:6008=00 W50:6009=00 W50:600C=DC W50:600D=00 "
                               "W51:FFFD=AA R51:FFFD=55 "
                               "R51:057C=02 R51:058E=3E R51:6008=00 R51:6009=00 R51:600C=DC R51:600D=00");
}

TEST_F(TransactionTest, BusyHandshakeIsPolledAndThePollByteTravelsInTheRequests)
{
    Open();
    SetSleepRegister(1); // the simulated sensor stays busy for 10 ms after a request
    SetFaults([](qsim::FaultPlan &p) { p.fixedReadback[0x1464] = 0x00; });
    sim().clearLog();
    EXPECT_EQ(ChangeSpeed(20), 1);

    const std::string attempt = "R51:FFFD=55 W51:FFFD=AA R51:FFFD=AA R51:FFFD=55 "
                                "W50:0000=60 W50:148C=13 W50:145A=87 W50:145B=3A W50:1464=0B "
                                "W51:FFFD=AA R51:FFFD=AA R51:FFFD=55 "
                                "R51:0000=60 R51:148C=13 R51:145A=87 R51:145B=3A R51:1464=00";
    EXPECT_EQ(RegisterTrace(), Join("R51:7022=01", Repeat(attempt, 3)));

    // The opening wait of a later attempt starts from the byte the previous
    // attempt left (0x55); a handshake request clears it first.
    const std::vector<uint8_t> first = {0x00, 0x00, 0xAA, 0x00, 0xAA};
    const std::vector<uint8_t> later = {0x55, 0x00, 0xAA, 0x00, 0xAA};
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), later.begin(), later.end());
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_EQ(HandshakePollBytes(sim().log()), expected);
}

// A poll whose read fails must not pass for ready, even though the poll byte
// still holds 0x55 from the attempt before.
TEST_F(TransactionTest, FailedPollInLaterAttemptKeepsTheWaitGoing)
{
    Open();
    SleepWithPromptHandshake();
    sim().clearLog();
    ASSERT_EQ(ChangeSleep(1), 0);
    const std::string clean = RegisterTrace();
    ASSERT_EQ(clean, Join("R51:7022=01", kOpening + " W50:7022=01 " + kClosing + " R51:7022=01"));
    const uint64_t readBackResult = sim().requestCount() - 1; // last request of the clean run

    struct Case {
        const char *what;
        uint64_t pollRequest; // first request of attempt 2 that fails
        const char *failedPoll;
    };
    const Case cases[] = {
        {"poll transfer fails", readBackResult + 1, "R51:FFFD!"},
        {"poll result fails", readBackResult + 2, "R51:FFFD=!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetSleepRegister(1);
        SetFaults([&](qsim::FaultPlan &p) { p.failRequests = {readBackResult, c.pollRequest}; });
        sim().clearLog();
        EXPECT_EQ(ChangeSleep(1), 0);
        const std::string attempt1 = kOpening + " W50:7022=01 " + kClosing + " R51:7022=!";
        const std::string attempt2 =
            std::string(c.failedPoll) + " " + kOpening + " W50:7022=01 " + kClosing + " R51:7022=01";
        EXPECT_EQ(RegisterTrace(), Join("R51:7022=01", attempt1 + " " + attempt2));
        const std::vector<uint8_t> polls = HandshakePollBytes(sim().log());
        ASSERT_EQ(polls.size(), 7u);
        EXPECT_EQ(polls[3], 0x55) << "the failed poll started from the ready byte of attempt 1";
        EXPECT_EQ(polls[4], 0x55) << "and left it in place";
        sim().clearFaults();
    }
}

TEST_F(TransactionTest, HandshakeThatNeverAnswersWritesNothing)
{
    struct Case {
        const char *call;
        std::function<int()> run;
    };
    const Case cases[] = {
        {"ChangeSleep(0)", [] { return ChangeSleep(0); }},
        {"ChangeSleep(1)", [] { return ChangeSleep(1); }},
        {"ChangeSpeed(15)", [] { return ChangeSpeed(15); }},
        {"ChangeFreq(1)", [] { return ChangeFreq(1); }},
        {"InitPara", [] { return InitPara(); }},
    };
    // Each wait polls every 6 ms (a 5 ms read and a 1 ms pause) and gives up
    // at the first test past 60 ms: 11 polls, 65 ms.
    const std::string failedWait = Repeat("R51:FFFD=AA", 11);
    Open();
    SetSleepRegister(1);
    SetFaults([](qsim::FaultPlan &p) { p.handshakeNeverReady = true; });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        sim().clearLog();
        const uint64_t start = sim().nowMs();
        EXPECT_EQ(c.run(), 1);
        EXPECT_EQ(RegisterTrace(), Join("R51:7022=01", Repeat(failedWait, 3)));
        EXPECT_EQ(sim().nowMs() - start, 5u + 3u * 65u) << "the probe and three 60 ms waits";
        EXPECT_EQ(sim().peek(0x51, 0x7022), 1);
    }
}

TEST_F(TransactionTest, ReadyWaitTakesAPollThatStartsWithinTheLimit)
{
    // After the write of 0xAA the wait starts 5 ms later and its polls read
    // the register 1 ms into each 6 ms cycle; the eleventh poll starts at
    // 60 ms, the last moment the limit allows, and reads 66 ms after the
    // request.
    struct Case {
        uint32_t latencyMs;
        int result;
        std::string trace;
    };
    const Case cases[] = {
        {66, 0,
         "R51:7022=01 R51:FFFD=55 W51:FFFD=AA " + Repeat("R51:FFFD=AA", 10) + " R51:FFFD=55 W50:7022=01 W51:FFFD=AA " +
             Repeat("R51:FFFD=AA", 10) + " R51:FFFD=55 R51:7022=01"},
        {67, 1, "R51:7022=01 " + Repeat("R51:FFFD=55 W51:FFFD=AA " + Repeat("R51:FFFD=AA", 11), 3)},
    };
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.latencyMs);
        SetSleepRegister(1);
        sim().setHandshakeLatency(c.latencyMs);
        sim().advance(100); // let the previous case's request finish
        sim().clearLog();
        EXPECT_EQ(ChangeSleep(1), c.result);
        EXPECT_EQ(RegisterTrace(), c.trace);
    }
}

TEST_F(TransactionTest, AttemptFailingAfterItsOpeningGetsNoClosingHandshake)
{
    Open();
    SleepWithPromptHandshake();
    sim().setFrequencyBase(125);
    sim().clearLog();
    EXPECT_EQ(ChangeFreq(1), 1);
    EXPECT_EQ(RegisterTrace(), Join("R51:7022=01", Repeat(kOpening + " R50:2100=7D", 3)));
}

TEST_F(TransactionTest, WakingUpLosesTheHandshake)
{
    Open();
    SleepWithPromptHandshake();
    SetFaults([](qsim::FaultPlan &p) { p.handshakeStopsWhenAwake = true; });
    sim().clearLog();
    EXPECT_EQ(ChangeSleep(0), 1);
    const std::string failedWait = Repeat("R51:FFFD=AA", 11);
    // The first attempt wakes the sensor and fails at its closing handshake;
    // the bracket chosen at entry stays, so the later attempts fail at their
    // opening wait.
    EXPECT_EQ(RegisterTrace(), Join("R51:7022=01", kOpening + " W50:7022=02 W51:FFFD=AA " + failedWait + " " +
                                                       failedWait + " " + failedWait));
    EXPECT_EQ(sim().peek(0x51, 0x7022), 2) << "the write that got through is not undone";
}

TEST_F(TransactionTest, ReadBackMismatchRewritesEveryRegisterInEachAttempt)
{
    struct Case {
        const char *what;
        uint8_t sleepAtEntry;
        std::function<void(qsim::FaultPlan &)> faults;
        std::function<int()> run;
        const char *probe;
        std::string attempt;
    };
    const Case cases[] = {
        {"ChangeSleep(1), register ignores writes", 2, [](qsim::FaultPlan &p) { p.ignoreWrites = {0x7022}; },
         [] { return ChangeSleep(1); }, "R51:7022=02", "W50:7022=01 R51:7022=02"},
        {"ChangeSleep(0) asleep, register reads back 1", 1, [](qsim::FaultPlan &p) { p.fixedReadback[0x7022] = 1; },
         [] { return ChangeSleep(0); }, "R51:7022=01", kOpening + " W50:7022=02 " + kClosing + " R51:7022=01"},
        {"ChangeSpeed(30), 0x1464 reads back 6", 2, [](qsim::FaultPlan &p) { p.fixedReadback[0x1464] = 0x06; },
         [] { return ChangeSpeed(30); }, "R51:7022=02",
         "W50:0000=60 W50:148C=0B W50:145A=32 W50:145B=3D W50:1464=05 "
         "R51:0000=60 R51:148C=0B R51:145A=32 R51:145B=3D R51:1464=06"},
        {"ChangeFreq(1), 0x600C ignores writes", 2, [](qsim::FaultPlan &p) { p.ignoreWrites = {0x600C}; },
         [] { return ChangeFreq(1); }, "R51:7022=02",
         "R50:2100=40 W50:057C=01 W50:058E=43 W50:6008=3F W50:6009=00 W50:600C=64 W50:600D=00 "
         "R51:057C=01 R51:058E=43 R51:6008=3F R51:6009=00 R51:600C=52 R51:600D=00"},
        {"InitPara, 0x145A reads back 0", 2, [](qsim::FaultPlan &p) { p.fixedReadback[0x145A] = 0x00; },
         [] { return InitPara(); }, "R51:7022=02",
         "R50:2100=40 W50:058E=40 W50:057C=00 W50:6008=00 W50:6009=00 W50:600C=52 W50:600D=00 "
         "W50:0000=60 W50:148C=13 W50:145A=87 W50:145B=3A W50:1464=0B R50:2101=02 W50:7022=02 "
         "R51:057C=00 R51:058E=40 R51:6008=00 R51:6009=00 R51:600C=52 R51:600D=00 R51:7022=02 "
         "R51:0000=60 R51:148C=13 R51:145A=00 R51:145B=3A R51:1464=0B"},
    };
    Open();
    sim().setHandshakeLatency(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetSleepRegister(c.sleepAtEntry);
        SetFaults(c.faults);
        sim().clearLog();
        EXPECT_EQ(c.run(), 1);
        EXPECT_EQ(RegisterTrace(), Join(c.probe, Repeat(c.attempt, 3)));
        sim().clearFaults();
    }
}

// The setting calls that run the transaction, as the tables below drive them.
struct SettingCall {
    const char *name;
    int (*run)();
};

const SettingCall kSettingCalls[] = {
    {"ChangeSleep(1)", [] { return ChangeSleep(1); }},
    {"ChangeSpeed(30)", [] { return ChangeSpeed(30); }},
    {"ChangeFreq(2)", [] { return ChangeFreq(2); }},
    {"InitPara", [] { return InitPara(); }},
};

// Runs call from a sleeping sensor (so with the handshake bracket) or an
// awake one, and returns its register trace.
class TransactionRowsTest : public TransactionTest {
protected:
    std::string RunFrom(const SettingCall &call, bool asleep, int expected)
    {
        SetSleepRegister(asleep ? 1 : 2);
        sim().setHandshakeLatency(0);
        sim().clearLog();
        EXPECT_EQ(call.run(), expected) << call.name;
        return RegisterTrace();
    }
};

// The result of the write of 0xAA that asks for a handshake is not judged:
// the attempt goes on to its ready wait whether the write failed or not.
TEST_F(TransactionRowsTest, HandshakeRequestWriteResultIsIgnored)
{
    Open();
    for (const SettingCall &call : kSettingCalls) {
        for (const bool closing : {false, true}) {
            SCOPED_TRACE(::testing::Message() << call.name << (closing ? ", closing" : ", opening") << " request");
            const std::string clean = RunFrom(call, true, 0);
            const std::vector<std::string> tokens = Tokens(clean);
            const std::vector<uint64_t> requests = TokenRequests(sim().log());
            ASSERT_EQ(tokens.size(), requests.size());
            std::vector<size_t> writes;
            for (size_t i = 0; i < tokens.size(); ++i)
                if (tokens[i] == "W51:FFFD=AA") writes.push_back(i);
            ASSERT_EQ(writes.size(), 2u) << clean;
            const size_t at = closing ? writes[1] : writes[0];
            SetFaults([&](qsim::FaultPlan &p) { p.failRequests = {requests[at]}; });
            std::vector<std::string> expected = tokens;
            expected[at] += "!";
            EXPECT_EQ(RunFrom(call, true, 0), JoinTokens(expected));
            sim().clearFaults();
        }
    }
}

// One read of the read-back failing, or one differing, costs that attempt
// only: every register of the group is still read, and the next attempt,
// written in full again, succeeds.
TEST_F(TransactionRowsTest, ReadBackFailingOrDifferingOnceSucceedsInTheNextAttempt)
{
    struct Case {
        const SettingCall &call;
        uint16_t reg; // read back through 0x51; none of them is the sleep probe's
        bool differs; // the read differs instead of failing
    };
    const Case cases[] = {
        {kSettingCalls[1], 0x148C, false}, {kSettingCalls[1], 0x148C, true},  {kSettingCalls[2], 0x6008, false},
        {kSettingCalls[2], 0x600C, true},  {kSettingCalls[3], 0x058E, false}, {kSettingCalls[3], 0x145A, true},
    };
    Open();
    for (const Case &c : cases) {
        for (const bool asleep : {false, true}) {
            char regText[8];
            std::snprintf(regText, sizeof(regText), "%04X", c.reg);
            SCOPED_TRACE(::testing::Message() << c.call.name << ", 0x" << regText << (c.differs ? " differs" : " fails")
                                              << (asleep ? ", asleep" : ", awake"));
            const std::string clean = RunFrom(c.call, asleep, 0);
            const std::vector<std::string> tokens = Tokens(clean);
            const std::vector<uint64_t> requests = TokenRequests(sim().log());
            ASSERT_EQ(tokens.size(), requests.size());
            const std::string prefix = std::string("R51:") + regText + "=";
            size_t at = tokens.size();
            for (size_t i = 0; i < tokens.size(); ++i)
                if (tokens[i].compare(0, prefix.size(), prefix) == 0) at = i;
            ASSERT_LT(at, tokens.size()) << clean;
            std::vector<std::string> failed = tokens;
            if (c.differs) {
                const unsigned byte = static_cast<unsigned>(std::stoul(tokens[at].substr(prefix.size()), nullptr, 16));
                char token[16];
                std::snprintf(token, sizeof(token), "%s%02X", prefix.c_str(), ~byte & 0xFFu);
                failed[at] = token;
                SetFaults([&](qsim::FaultPlan &p) { p.differReadback[c.reg] = 1; });
            } else {
                failed[at] = std::string("R51:") + regText + "!";
                SetFaults([&](qsim::FaultPlan &p) { p.failRequests = {requests[at]}; });
            }
            // The probe, the attempt with the bad read, then the clean attempt again.
            const std::string expected = Join(Join(tokens[0], JoinTokens(failed, 1)), JoinTokens(tokens, 1));
            EXPECT_EQ(RunFrom(c.call, asleep, 0), expected);
            sim().clearFaults();
        }
    }
}

// A sensor that stops answering after a whole write set went through: the
// closing wait fails, the next attempts fail at their opening wait, and
// nothing is read back.
TEST_F(TransactionRowsTest, ClosingHandshakeFailingAfterAGoodWriteSet)
{
    const std::string failedWait = Repeat("R51:FFFD=AA", 11);
    Open();
    for (const SettingCall &call : kSettingCalls) {
        SCOPED_TRACE(call.name);
        const std::string clean = RunFrom(call, true, 0);
        const std::vector<std::string> tokens = Tokens(clean);
        const std::vector<uint64_t> requests = TokenRequests(sim().log());
        ASSERT_EQ(tokens.size(), requests.size());
        size_t closing = 0;
        for (size_t i = 0; i < tokens.size(); ++i)
            if (tokens[i] == "W51:FFFD=AA") closing = i;
        ASSERT_GT(closing, 0u) << clean;
        SetFaults([&](qsim::FaultPlan &p) { p.hangFromRequest = requests[closing]; });
        const std::string expected = Join(JoinTokens(tokens, 0, closing + 1), Repeat(failedWait, 3));
        EXPECT_EQ(RunFrom(call, true, 1), expected);
        sim().clearFaults();
    }
}

TEST_F(TransactionTest, ReadBackFailingTwiceStillSucceedsInTheThirdAttempt)
{
    Open();
    // Probe (requests 0, 1), then per attempt one write and a two-request read.
    SetFaults([](qsim::FaultPlan &p) { p.failRequests = {4, 7}; });
    EXPECT_EQ(ChangeSleep(1), 0);
    EXPECT_EQ(RegisterTrace(), "R51:7022=02 W50:7022=01 R51:7022=! W50:7022=01 R51:7022=! W50:7022=01 R51:7022=01");
}

TEST_F(TransactionTest, FailedWriteEndsTheAttemptBeforeTheReadBack)
{
    Open();
    // Probe (requests 0, 1), then the write of each attempt, one request each.
    SetFaults([](qsim::FaultPlan &p) { p.failRequests = {2, 3, 4}; });
    EXPECT_EQ(ChangeSleep(1), 1);
    EXPECT_EQ(RegisterTrace(), "R51:7022=02 W50:7022=01! W50:7022=01! W50:7022=01!");
}

} // namespace
