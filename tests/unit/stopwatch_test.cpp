// The stopwatch and the bounded wait, on the simulator's virtual clock.
#include <gtest/gtest.h>

#include <cstdint>

#include "Quorvandll.h"
#include "sim/sim.h"
#include "usb_dll/link/proctime.h"

namespace {

class StopwatchTest : public ::testing::Test {
protected:
    void SetUp() override { sim().reset(qsim::ClockMode::Virtual); }
    void TearDown() override
    {
        sim().clearFaults();
        FreeImageDriver();
        sim().reset(qsim::ClockMode::Virtual);
    }
    static qsim::Machine &sim() { return qsim::machine(); }
};

TEST_F(StopwatchTest, FreshStopwatchReadsZero)
{
    const CProcTime fresh;
    EXPECT_EQ(fresh.GetProcTime(), 0);
}

TEST_F(StopwatchTest, MeasuresWholeMillisecondsAndDoesNotChangeOnReading)
{
    // 2^32 ms and beyond: nothing may be done in 32 bits.
    const uint64_t spans[] = {0, 1, 200, 201, 86400000, 4294967296ull + 5, 30ull * 86400000 * 400};
    for (uint64_t span : spans) {
        CProcTime watch;
        watch.SetStart();
        sim().advance(span);
        watch.SetEnd();
        EXPECT_EQ(watch.GetProcTime(), static_cast<int64_t>(span));
        EXPECT_EQ(watch.GetProcTime(), static_cast<int64_t>(span)) << "reading twice";
        sim().advance(17);
        EXPECT_EQ(watch.GetProcTime(), static_cast<int64_t>(span)) << "only SetEnd moves the end";
    }
}

TEST_F(StopwatchTest, IgnoresTheLocalClock)
{
    qsim::LocalTime newYear;
    newYear.year = 2026;
    newYear.month = 12;
    newYear.day = 31;
    newYear.hour = 23;
    newYear.minute = 59;
    newYear.second = 59;
    newYear.milliseconds = 990;
    sim().setLocalTime(newYear);
    CProcTime watch;
    watch.SetStart();
    sim().advance(20);
    sim().stepLocalTime(-3600000);
    watch.SetEnd();
    EXPECT_EQ(watch.GetProcTime(), 20);
}

struct PollCase {
    const char *what;
    int64_t limit;
    int succeedAt; // poll number that succeeds, 0 = none
    bool result;
    int polls;
    uint64_t sleptMs;
};

TEST_F(StopwatchTest, BoundedWaitPollsEveryMillisecondUntilPastItsLimit)
{
    const PollCase cases[] = {
        {"first poll", 200, 1, true, 1, 0},
        {"fourth poll", 200, 4, true, 4, 3},
        {"poll at 200 ms", 200, 201, true, 201, 200},
        {"poll at 201 ms, past the limit, is still taken", 200, 202, true, 202, 201},
        {"never: the failed poll at 201 ms ends it", 200, 0, false, 202, 201},
        {"ready wait never", 60, 0, false, 62, 61},
        {"limit 0", 0, 0, false, 2, 1},
    };
    for (const PollCase &c : cases) {
        SCOPED_TRACE(c.what);
        sim().reset(qsim::ClockMode::Virtual);
        int polls = 0;
        const bool ok = BoundedWait(c.limit, [&] { return ++polls == c.succeedAt; });
        EXPECT_EQ(ok, c.result);
        EXPECT_EQ(polls, c.polls);
        EXPECT_EQ(sim().accounting().sleptMs, c.sleptMs);
        EXPECT_EQ(sim().accounting().sleepCalls, c.sleptMs) << "pauses of 1 ms";
    }
}

TEST_F(StopwatchTest, NegativeElapsedTimeEndsTheWaitAtOnce)
{
    // The counter going back (here: the simulator powered on again) gives a
    // negative elapsed time, which ends the wait like an overrun.
    sim().advance(1000);
    int polls = 0;
    const bool ok = BoundedWait(200, [&] {
        if (++polls == 1) sim().reset(qsim::ClockMode::Virtual);
        return false;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(sim().accounting().sleepCalls, 0u);
    EXPECT_LT(g_procTime.GetProcTime(), 0);
}

TEST_F(StopwatchTest, UnreadableCounterEndsTheWaitAsFailed)
{
    // A wait whose length cannot be measured must not read as "no time has
    // passed", or it would poll for ever.
    struct Case {
        const char *what;
        int qsim::FaultPlan::*field;
        int failFromPoll; // 0: before the start stamp
        int polls;
    };
    const Case cases[] = {
        {"counter fails at the start stamp", &qsim::FaultPlan::failCounter, 0, 1},
        {"counter fails at an end stamp", &qsim::FaultPlan::failCounter, 3, 3},
        {"frequency cannot be read", &qsim::FaultPlan::failFrequency, 0, 1},
        {"frequency lost during the wait", &qsim::FaultPlan::failFrequency, 5, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim().reset(qsim::ClockMode::Virtual);
        qsim::FaultPlan plan;
        plan.*c.field = qsim::kAlways;
        if (c.failFromPoll == 0) sim().setFaults(plan);
        int polls = 0;
        const bool ok = BoundedWait(200, [&] {
            if (++polls == c.failFromPoll) sim().setFaults(plan);
            return polls > 1000; // a wait that never ends stops here instead of hanging the test
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(polls, c.polls);
        EXPECT_EQ(sim().accounting().sleepCalls, static_cast<uint64_t>(c.polls - 1));
        EXPECT_EQ(g_procTime.GetProcTime(), kProcTimeUnknown);
        sim().clearFaults();
    }
}

TEST_F(StopwatchTest, FrameReadAtOnceTakesNoEndStamp)
{
    // A wait that ends at its first poll makes no time test: the end stamp of
    // the wait before stays, so the stopwatch then reads end before start.
    ASSERT_EQ(InitImageDriver(), 0);
    ASSERT_EQ(IsoStreamStop(), 1);
    std::vector<uint16_t> k(QV_KN_SAMPLES);
    ASSERT_EQ(GetImageK(k.data()), QV_IMAGE_TIMEOUT);
    EXPECT_EQ(g_procTime.GetProcTime(), 201);
    sim().advance(1000);
    sim().makeFrameReady();
    const uint64_t slept = sim().accounting().sleptMs;
    ASSERT_EQ(GetImageK(k.data()), QV_IMAGE_OK);
    EXPECT_EQ(sim().accounting().sleptMs, slept);
    EXPECT_EQ(g_procTime.GetProcTime(), -1000);
}

} // namespace
