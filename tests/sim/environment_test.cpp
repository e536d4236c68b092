// The QUORVAN_SIM_* variables and the C interface over the machine.
#include <cstdlib>

#include "sim/qsim_c.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

// Puts variables into the process environment, has the simulated machine read them with
// configureFromEnvironment, and checks the outcome through its accessors, its registers and an
// opened device. The later tests drive the same machine through the qsim_ functions and check it
// from the C++ side. Variables must be set before the configure call, and a reset returns the
// machine to its defaults between rounds. Because the environment outlives a test, clear() removes
// every name in this list, so a new variable has to be added here too.
const char *const kVariables[] = {
    "QUORVAN_SIM_CLOCK",         "QUORVAN_SIM_SCENE",        "QUORVAN_SIM_SERIAL",      "QUORVAN_SIM_FREQUENCY_BASE",
    "QUORVAN_SIM_SLEEP_DEFAULT", "QUORVAN_SIM_HANDSHAKE_MS", "QUORVAN_SIM_DEVICE_PATH", "QUORVAN_SIM_FAULTS",
    "QUORVAN_SIM_SENSORS",       "QUORVAN_SIM_PLANE",        "QUORVAN_SIM_DEPTH",
};

class EnvironmentTest : public SimTest {
protected:
    void SetUp() override
    {
        // Before the base set-up, so that variables from the developer's shell cannot reach the
        // machine.
        clear();
        SimTest::SetUp();
    }
    void TearDown() override
    {
        clear();
        SimTest::TearDown();
    }
    static void clear()
    {
        for (const char *v : kVariables) unsetenv(v);
    }
    static void set(const char *name, const char *value) { setenv(name, value, 1); }
};

TEST_F(EnvironmentTest, EveryVariableTakesEffect)
{
    set("QUORVAN_SIM_CLOCK", "real");
    set("QUORVAN_SIM_SCENE", "bars");
    set("QUORVAN_SIM_SERIAL", "00beef");
    set("QUORVAN_SIM_FREQUENCY_BASE", "0x7D");
    set("QUORVAN_SIM_SLEEP_DEFAULT", "1");
    set("QUORVAN_SIM_HANDSHAKE_MS", "25");
    set("QUORVAN_SIM_DEVICE_PATH", "\\\\?\\usb#custom");
    set("QUORVAN_SIM_FAULTS", "reg=0x7022*2, untag=5");
    set("QUORVAN_SIM_PLANE", "350:-12.5");
    // A marker: success must leave the caller's error text alone.
    std::string error = "untouched";
    ASSERT_TRUE(sim().configureFromEnvironment(&error));
    EXPECT_EQ(error, "untouched");

    EXPECT_EQ(sim().clockMode(), qsim::ClockMode::Real);
    // Back to virtual time, so that the handshake below can be stepped to the exact millisecond.
    sim().setClockMode(qsim::ClockMode::Virtual);
    EXPECT_EQ(sim().scene(), qsim::Scene::Bars);
    // The six hex digits fill three registers, high byte first: 00beef becomes 00, BE and EF.
    EXPECT_EQ(sim().peek(kTargetWrite, reg::kSerialHigh), 0x00);
    EXPECT_EQ(sim().peek(kTargetWrite, reg::kSerialMiddle), 0xBE);
    EXPECT_EQ(sim().peek(kTargetWrite, reg::kSerialLow), 0xEF);
    EXPECT_EQ(sim().peek(kTargetWrite, reg::kFrequencyBase), 0x7D);
    EXPECT_EQ(sim().peek(kTargetRead, 0x058E), 0x7D) << "still frequency mode 0 with the new base";
    EXPECT_EQ(sim().peek(kTargetWrite, reg::kSleepDefault), kSleepOn);
    EXPECT_EQ(sim().devicePath(), "\\\\?\\usb#custom");
    // The part after the star is how many times the fault strikes, stored under the register's
    // address.
    EXPECT_EQ(sim().faults().failRegisters[reg::kSleep], 2);
    EXPECT_EQ(sim().faults().untaggedWords.count(5), 1u);
    EXPECT_EQ(qsim::planeSetting().distanceCm, 350.0f);
    EXPECT_EQ(qsim::planeSetting().tiltDeg, -12.5f);

    void *h = openDevice();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(writeRegister(h, kTargetRead, reg::kHandshake, kHandshakeRequest));
    // One millisecond short of the configured 25, then exactly on it: the answer must come neither
    // early nor late.
    sim().advance(24);
    EXPECT_EQ(readRegister(h, kTargetRead, reg::kHandshake), kHandshakeRequest);
    sim().advance(1);
    EXPECT_EQ(readRegister(h, kTargetRead, reg::kHandshake), kHandshakeReady);
}

TEST_F(EnvironmentTest, FrequencyBaseLeavesAChangedFrequencyModeAlone)
{
    // Stands for a mode changed earlier: the live register no longer holds the default, so a new
    // base must not overwrite it.
    sim().poke(kTargetRead, 0x058E, 0x43);
    set("QUORVAN_SIM_FREQUENCY_BASE", "200");
    ASSERT_TRUE(sim().configureFromEnvironment());
    EXPECT_EQ(sim().peek(kTargetWrite, reg::kFrequencyBase), 200);
    EXPECT_EQ(sim().peek(kTargetRead, 0x058E), 0x43);
}

TEST_F(EnvironmentTest, ClockVirtualAndEmptyVariablesAreIgnored)
{
    // Starts from the real clock; after the fixture's own reset the check for virtual time could
    // pass without the variable being read.
    sim().reset(qsim::ClockMode::Real);
    set("QUORVAN_SIM_CLOCK", "virtual");
    set("QUORVAN_SIM_SCENE", "");
    set("QUORVAN_SIM_FAULTS", "");
    // An empty variable counts as unset and not as a malformed value, so the call still succeeds.
    ASSERT_TRUE(sim().configureFromEnvironment());
    EXPECT_EQ(sim().clockMode(), qsim::ClockMode::Virtual);
    EXPECT_EQ(sim().scene(), qsim::Scene::Room);
}

TEST_F(EnvironmentTest, MalformedValuesAreReportedAndTheRestApplied)
{
    struct Case {
        const char *name;
        const char *value;
    };
    // Each row breaks one rule: 1000000 needs more than six hex digits, 256 and 0x100 do not fit a
    // byte, 4-2 runs backwards, and 1A2B3C and 1a2b3c are the same serial number. The fault rows
    // start with a valid "open" to show that it is dropped along with the bad item.
    const Case cases[] = {
        {"QUORVAN_SIM_CLOCK", "Virtual"},
        {"QUORVAN_SIM_SCENE", "kitchen"},
        {"QUORVAN_SIM_SERIAL", "1000000"},
        {"QUORVAN_SIM_SERIAL", "12345g"},
        {"QUORVAN_SIM_SERIAL", "0x"},
        {"QUORVAN_SIM_FREQUENCY_BASE", "256"},
        {"QUORVAN_SIM_FREQUENCY_BASE", "-1"},
        {"QUORVAN_SIM_SLEEP_DEFAULT", "0x100"},
        {"QUORVAN_SIM_HANDSHAKE_MS", "100001"},
        {"QUORVAN_SIM_HANDSHAKE_MS", "10ms"},
        {"QUORVAN_SIM_FAULTS", "open,frobnicate"},
        {"QUORVAN_SIM_FAULTS", "open,sensor1:absent"}, // one sensor only
        {"QUORVAN_SIM_FAULTS", "open,absent@4-2"},
        {"QUORVAN_SIM_SENSORS", "0"},
        {"QUORVAN_SIM_SENSORS", "200"},
        {"QUORVAN_SIM_SENSORS", "1A2B3C:kitchen"},
        {"QUORVAN_SIM_SENSORS", "1A2B3C,1a2b3c"},
        {"QUORVAN_SIM_SENSORS", "ZZ"},
        {"QUORVAN_SIM_PLANE", "5"},
        {"QUORVAN_SIM_PLANE", "200:90"},
        {"QUORVAN_SIM_PLANE", "200cm"},
        {"QUORVAN_SIM_PLANE", "200:"},
        {"QUORVAN_SIM_DEPTH", "noise=lots"},
        {"QUORVAN_SIM_DEPTH", "flying=2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        sim().reset(qsim::ClockMode::Virtual);
        // The previous row's variable is still set and would fail this row for the wrong reason.
        clear();
        set(c.name, c.value);
        set("QUORVAN_SIM_DEVICE_PATH", "\\\\?\\still-applied");
        std::string error;
        EXPECT_FALSE(sim().configureFromEnvironment(&error));
        // The message must start with the variable's name, so the user knows which one to correct.
        EXPECT_EQ(error.compare(0, std::string(c.name).size(), c.name), 0) << error;
        // This variable is valid, so it must take effect although the call as a whole reports
        // failure.
        EXPECT_EQ(sim().devicePath(), "\\\\?\\still-applied");
        EXPECT_EQ(sim().faults().failOpen, 0) << "a bad fault string applies none of it";
        EXPECT_EQ(sim().sensorCount(), 1) << "a bad sensor list leaves one sensor";
    }
}

TEST_F(EnvironmentTest, SensorsAndTheirTargetedFaults)
{
    set("QUORVAN_SIM_SENSORS", "1A2B3C:room, 00BEEF:ramp, C0FFEE:bars");
    set("QUORVAN_SIM_SERIAL", "ABCDEF");
    set("QUORVAN_SIM_SCENE", "bars");
    set("QUORVAN_SIM_FAULTS", "sensor1:absent, sensor2:open*1, untag=5");
    std::string error;
    // The list is the base and the single-sensor variables win for sensor 0: 1A2B3C:room becomes
    // ABCDEF with bars. A fault without a sensor prefix also goes to sensor 0.
    ASSERT_TRUE(sim().configureFromEnvironment(&error)) << error;
    ASSERT_EQ(sim().sensorCount(), 3);
    EXPECT_EQ(sim().sensor(0).serial(), 0xABCDEFu) << "the single-sensor variables describe sensor 0";
    EXPECT_EQ(sim().sensor(0).scene(), qsim::Scene::Bars);
    EXPECT_EQ(sim().sensor(1).serial(), 0x00BEEFu);
    EXPECT_EQ(sim().sensor(1).scene(), qsim::Scene::Ramp);
    EXPECT_EQ(sim().sensor(2).serial(), 0xC0FFEEu);
    EXPECT_FALSE(sim().sensor(1).attached());
    EXPECT_TRUE(sim().sensor(2).attached());
    EXPECT_EQ(sim().sensor(2).faults().failOpen, 1);
    EXPECT_EQ(sim().sensor(0).faults().untaggedWords, std::set<size_t>{5});
    EXPECT_TRUE(sim().sensor(2).faults().untaggedWords.empty());

    sim().reset(qsim::ClockMode::Virtual);
    // Without this the faults and serial number from above would be applied again to the new
    // sensors.
    clear();
    set("QUORVAN_SIM_SENSORS", "4");
    ASSERT_TRUE(sim().configureFromEnvironment());
    // A bare number asks for that many sensors with built-in serial numbers, all different from
    // one another, and the default scene.
    EXPECT_EQ(sim().sensorCount(), 4);
    EXPECT_EQ(sim().sensor(3).serial(), 0x4D5E6Fu);
    EXPECT_EQ(sim().sensor(3).scene(), qsim::Scene::Room);
}

TEST_F(EnvironmentTest, FirstUseConfiguresOnceAndResetPreventsIt)
{
    set("QUORVAN_SIM_SCENE", "ramp");
    // Does nothing once the machine has been reset, so a test's explicit state is not replaced by
    // the environment.
    sim().configureOnFirstUse();
    EXPECT_EQ(sim().scene(), qsim::Scene::Room) << "reset came first";
}

TEST_F(EnvironmentTest, CInterfaceActsOnTheMachine)
{
    qsim_reset(1);
    EXPECT_EQ(sim().clockMode(), qsim::ClockMode::Virtual);
    EXPECT_EQ(qsim_set_scene("ramp"), 0);
    EXPECT_EQ(qsim_set_scene("nope"), -1);
    // Null is refused like an unknown name, and neither changes the scene set before.
    EXPECT_EQ(qsim_set_scene(nullptr), -1);
    EXPECT_EQ(sim().scene(), qsim::Scene::Ramp);

    qsim_set_serial(0x123456);
    EXPECT_EQ(qsim_get_register(kTargetWrite, reg::kSerialMiddle), 0x34);
    qsim_set_register(kTargetRead, 0x0000, 0x61);
    EXPECT_EQ(qsim_frame_rate(), 0);

    EXPECT_EQ(qsim_add_faults("open"), 0);
    // The first item is valid, but the string is applied whole or not at all.
    EXPECT_EQ(qsim_add_faults("close*2, bogus"), -1);
    EXPECT_EQ(sim().faults().failClose, 0) << "a bad string leaves the plan as it was";
    EXPECT_EQ(qsim_add_faults("alloc*3"), 0);
    // An item without a count, such as "open", strikes every time.
    EXPECT_EQ(sim().faults().failOpen, qsim::kAlways) << "faults add up";
    EXPECT_EQ(sim().faults().failAlloc, 3);
    qsim_clear_faults();
    EXPECT_EQ(sim().faults().failOpen, 0);

    // The result is dropped: the call is here so that the count of 1 below covers just the sleep
    // that follows.
    qsim_sleep_calls();
    sim().sleep(3);
    EXPECT_EQ(qsim_now_ms(), 3u);
    // Advancing moves the clock but is not a sleep: the time becomes 3 + 2 = 5 while the slept
    // total stays 3.
    qsim_advance_ms(2);
    EXPECT_EQ(qsim_now_ms(), 5u);
    EXPECT_EQ(qsim_slept_ms(), 3u);
    EXPECT_EQ(qsim_sleep_calls(), 1u);

    qsim_set_local_time(2024, 2, 29, 23, 0, 0, 0);
    // One hour from 23:00 on the leap day, 29 February, reaches 1 March.
    qsim_step_local_time_ms(3600000);
    EXPECT_EQ(sim().localTime().month, 3);

    void *h = openDevice();
    writeRegister(h, kTargetWrite, reg::kSleep, kSleepOn);
    // Opening the device is not counted as a request; only the register write is.
    EXPECT_EQ(qsim_request_count(), 1u);
    char small[6];
    // Works like snprintf: it returns the full length of 11 while the 6-byte buffer receives five
    // characters and the terminator. A null buffer of size 0 just asks for the length.
    EXPECT_EQ(qsim_trace(small, sizeof(small)), 11u);
    EXPECT_STREQ(small, "W50:7");
    EXPECT_EQ(qsim_trace(nullptr, 0), 11u);
    EXPECT_EQ(qsim_open_handles(), 1);
    EXPECT_EQ(qsim_live_sets(), 0);
    qsim_clear_log();
    EXPECT_EQ(qsim_request_count(), 0u);

    qsim_attach(0);
    EXPECT_FALSE(sim().attached());
    // Null is taken as an empty path.
    qsim_set_device_path(nullptr);
    EXPECT_EQ(sim().devicePath(), "");
}

TEST_F(EnvironmentTest, CInterfaceAddingFaultsDoesNotUnplugAgain)
{
    ASSERT_EQ(qsim_add_faults("absent"), 0);
    EXPECT_FALSE(sim().attached());
    qsim_attach(1);
    // The plan still holds "absent" from the first call. Only the newly added items may act, or
    // the sensor just plugged back in would vanish again.
    ASSERT_EQ(qsim_add_faults("untag=3"), 0);
    EXPECT_TRUE(sim().attached()) << "an earlier absent item is not applied a second time";
}

} // namespace
} // namespace simtest
