// The clock and the sensor model on their own, without the machine around
// them: time is whatever the test says it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/clock.h"
#include "sim/sensor.h"

namespace {

using qsim::Clock;
using qsim::ClockMode;
using qsim::FaultPlan;
using qsim::LocalTime;
using qsim::Sensor;

TEST(CalendarTest, CivilDatesRoundTripWithTheirWeekday)
{
    struct Case {
        int year, month, day, hour, minute, second, ms;
        int dayOfWeek;
    };
    const Case cases[] = {
        {1970, 1, 1, 0, 0, 0, 0, 4},        // the epoch, a Thursday
        {1969, 12, 31, 23, 59, 59, 999, 3}, // one ms before it
        {2000, 2, 29, 12, 0, 0, 0, 2},      // leap day of a century divisible by 400
        {2100, 3, 1, 0, 0, 0, 0, 1},        // 2100 is no leap year
        {2024, 6, 12, 10, 0, 0, 0, 3},
    };
    for (const Case &c : cases) {
        const LocalTime t = qsim::makeLocalTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms);
        const LocalTime back = qsim::civilFromMs(qsim::msFromCivil(t));
        SCOPED_TRACE(c.year);
        EXPECT_EQ(back.year, c.year);
        EXPECT_EQ(back.month, c.month);
        EXPECT_EQ(back.day, c.day);
        EXPECT_EQ(back.hour, c.hour);
        EXPECT_EQ(back.minute, c.minute);
        EXPECT_EQ(back.second, c.second);
        EXPECT_EQ(back.milliseconds, c.ms);
        EXPECT_EQ(back.dayOfWeek, c.dayOfWeek);
    }
}

TEST(ClockModelTest, VirtualTimeMovesOnlyWhenAdvancedAndCarriesTheLocalTime)
{
    Clock clock;
    clock.powerOn(ClockMode::Virtual);
    EXPECT_EQ(clock.nowUs(), 0u);
    clock.advanceUs(1500);
    EXPECT_EQ(clock.nowUs(), 1500u);
    const int64_t start = qsim::msFromCivil(qsim::makeLocalTime(2024, 6, 12, 10));
    EXPECT_EQ(clock.localMs(), start + 1);
    clock.stepLocalMs(-61000);
    EXPECT_EQ(clock.localMs(), start + 1 - 61000);
    clock.setLocalMs(42);
    clock.advanceUs(2000);
    EXPECT_EQ(clock.localMs(), 44);
}

TEST(SensorModelTest, HandshakeAndFramesFollowTheTimeGiven)
{
    Sensor sensor;
    const FaultPlan none;
    EXPECT_EQ(sensor.rate(), 20);
    EXPECT_FALSE(sensor.asleep());

    // A handshake request is taken 10 ms after it was written.
    EXPECT_EQ(sensor.read(0x51, 0xFFFD, 0, &none), 0x55);
    sensor.write(0x51, 0xFFFD, 0xAA, 1000, none);
    EXPECT_EQ(sensor.read(0x51, 0xFFFD, 10999, &none), 0xAA);
    EXPECT_EQ(sensor.read(0x51, 0xFFFD, 11000, &none), 0x55);

    // At 20 frames a second the first frame is ready 50 ms after the start.
    std::vector<uint16_t> frame(320 * 240);
    uint32_t written = 0;
    sensor.setStreaming(true, 100000);
    EXPECT_FALSE(sensor.deliverFrame(149999, frame.data(), 153600, &written, none));
    EXPECT_TRUE(sensor.deliverFrame(150000, frame.data(), 153600, &written, none));
    EXPECT_EQ(written, 153600u);
    EXPECT_EQ(sensor.framesProduced(250000), 3u);

    // Asleep, it drops the frame it held and makes no more.
    sensor.write(0x51, 0x7022, 1, 250000, none);
    EXPECT_TRUE(sensor.asleep());
    EXPECT_FALSE(sensor.deliverFrame(400000, frame.data(), 153600, &written, none));
    EXPECT_EQ(sensor.framesProduced(400000), 3u);
}

} // namespace
