// The clock: virtual Sleep, the performance counter, and the local time a
// test can set and step.
#include "sim_fixture.h"

namespace simtest {
namespace {

// Checks one simulated time line through its different readings: milliseconds, microseconds, the
// performance counter and the local time. Both sleep and advance move that line in virtual mode,
// but only sleep enters the accounting. Setting or stepping the local time shifts the calendar and
// leaves the counter where it was.
class ClockTest : public SimTest {};

// The weekday counts from Sunday as 0, so Wednesday 2024-06-12 prints as dow3.
std::string show(const qsim::LocalTime &t)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u.%03u dow%u", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.milliseconds, t.dayOfWeek);
    return buf;
}

TEST_F(ClockTest, VirtualSleepAdvancesTimeExactlyAndIsCounted)
{
    EXPECT_EQ(sim().nowUs(), 0u);
    EXPECT_EQ(sim().counter(), 0);
    // At this frequency one tick is one microsecond, so 251 ms of sleep reads as 251000 ticks.
    EXPECT_EQ(sim().frequency(), 1000000);
    sim().sleep(1);
    // A zero sleep moves no time but still counts as a call: 1 + 0 + 250 gives 251 ms in 3 calls.
    sim().sleep(0);
    sim().sleep(250);
    EXPECT_EQ(sim().nowMs(), 251u);
    EXPECT_EQ(sim().counter(), 251000);
    sim().advance(9);
    EXPECT_EQ(sim().nowMs(), 260u);
    const qsim::Accounting a = sim().accounting();
    EXPECT_EQ(a.sleepCalls, 3u);
    EXPECT_EQ(a.sleptMs, 251u) << "advance is not a Sleep";
}

TEST_F(ClockTest, SleepHookSeesTheClockAfterEachSleep)
{
    std::vector<std::pair<uint64_t, uint32_t>> seen;
    sim().setSleepHook([&](uint64_t now, uint32_t ms) { seen.emplace_back(now, ms); });
    sim().sleep(5);
    sim().sleep(1);
    // Each pair holds the time after the sleep and the length asked for: 5 ms ends at 5, then 1 ms
    // ends at 6.
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint32_t>>{{5, 5}, {6, 1}}));
    sim().reset(qsim::ClockMode::Virtual);
    sim().sleep(1);
    EXPECT_EQ(seen.size(), 2u) << "reset drops the hook";
}

TEST_F(ClockTest, LocalTimeFollowsTheClockAcrossCalendarBoundaries)
{
    struct Case {
        qsim::LocalTime start;
        uint64_t advanceMs;
        const char *expected;
    };
    // The February rows differ in the year: 2024 has a 29th, 2023 goes straight to March. The last
    // row carries only into the minute, 59.990 s plus 20 ms giving 00.010.
    const Case cases[] = {
        {qsim::makeLocalTime(2024, 1, 31, 23, 59, 59, 999), 1, "2024-02-01 00:00:00.000 dow4"},
        {qsim::makeLocalTime(2024, 2, 28, 23, 59, 59, 500), 500, "2024-02-29 00:00:00.000 dow4"},
        {qsim::makeLocalTime(2023, 2, 28, 23, 59, 59, 500), 500, "2023-03-01 00:00:00.000 dow3"},
        {qsim::makeLocalTime(2024, 4, 30, 23, 59, 59, 999), 2, "2024-05-01 00:00:00.001 dow3"},
        {qsim::makeLocalTime(2024, 12, 31, 23, 59, 59, 999), 1, "2025-01-01 00:00:00.000 dow3"},
        {qsim::makeLocalTime(2024, 6, 12, 10, 0, 59, 990), 20, "2024-06-12 10:01:00.010 dow3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(show(c.start));
        sim().setLocalTime(c.start);
        sim().advance(c.advanceMs);
        EXPECT_EQ(show(sim().localTime()), c.expected);
    }
}

TEST_F(ClockTest, PowerOnLocalTimeAndSteps)
{
    EXPECT_EQ(show(sim().localTime()), "2024-06-12 10:00:00.000 dow3");
    sim().stepLocalTime(-3600000); // clocks go back an hour
    EXPECT_EQ(show(sim().localTime()), "2024-06-12 09:00:00.000 dow3");
    EXPECT_EQ(sim().nowMs(), 0u) << "the counter does not move with the local time";
    sim().sleep(10);
    EXPECT_EQ(show(sim().localTime()), "2024-06-12 09:00:00.010 dow3");
    sim().setLocalTime(qsim::makeLocalTime(2024, 3, 1, 0, 30, 0, 0));
    // An hour back from 00:30 on 1 March crosses into the leap day; the next step adds one whole
    // day.
    sim().stepLocalTime(-3600000);
    EXPECT_EQ(show(sim().localTime()), "2024-02-29 23:30:00.000 dow4");
    sim().stepLocalTime(86400000);
    EXPECT_EQ(show(sim().localTime()), "2024-03-01 23:30:00.000 dow5");
}

TEST_F(ClockTest, SwitchingClockModesKeepsTimeContinuous)
{
    sim().sleep(100);
    sim().setClockMode(qsim::ClockMode::Real);
    EXPECT_EQ(sim().clockMode(), qsim::ClockMode::Real);
    const uint64_t realNow = sim().nowMs();
    // Real time goes on from the virtual reading of 100 ms; the wide upper bound leaves room for a
    // slow machine.
    EXPECT_GE(realNow, 100u);
    EXPECT_LT(realNow, 100u + 60000u);
    sim().setClockMode(qsim::ClockMode::Virtual);
    const uint64_t back = sim().nowMs();
    EXPECT_GE(back, realNow);
    sim().advance(5);
    EXPECT_EQ(sim().nowMs(), back + 5);
    const qsim::LocalTime t = sim().localTime();
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.hour, 10);
}

TEST_F(ClockTest, RealModeAdvanceDoesNothing)
{
    sim().reset(qsim::ClockMode::Real);
    const uint64_t before = sim().nowMs();
    sim().advance(100000);
    // Holds as long as less than 100 s of real time pass between the two readings.
    EXPECT_LT(sim().nowMs(), before + 100000);
}

} // namespace
} // namespace simtest
