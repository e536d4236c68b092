// Faults in a time window of a sensor's clock, which starts at the first open
// of its device: a sensor that is unplugged and plugged back (at its port or
// another), one swapped for another sensor, and request faults that fire
// only inside their window. All on the virtual clock, but for one test of
// the real clock that only waits for what it observes.
#include <chrono>
#include <thread>

#include "sim_fixture.h"

namespace simtest {
namespace {

class ReplugTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(3)));
    }

    void addFaults(const std::string &text)
    {
        std::string error;
        ASSERT_TRUE(sim().addFaults(text, &error)) << error;
    }

    static void *openPath(const std::string &path)
    {
        const std::string name = path + "\\" + kOpenName;
        return sim().open(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                          0);
    }

    // The serial number as a client reads it, through the write target; -1
    // when a read fails.
    int64_t readSerial(void *h)
    {
        int64_t serial = 0;
        for (uint16_t r : {reg::kSerialHigh, reg::kSerialMiddle, reg::kSerialLow}) {
            const int byte = readRegister(h, kTargetWrite, r);
            if (byte < 0) return -1;
            serial = serial << 8 | byte;
        }
        return serial;
    }

    static std::string path(int sensor) { return qsim::Machine::defaultDevicePath(sensor); }
};

TEST_F(ReplugTest, AbsentWindowUnplugsThenANewOpenFindsTheSensorAgain)
{
    addFaults("sensor1:absent@2-4");
    sim().advance(10000);
    EXPECT_EQ(enumerateAll().size(), 3u) << "the window waits for the sensor's first open";

    void *other = openSensor(0);
    void *old = openSensor(1);
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(stream(old, true));
    ASSERT_TRUE(writeRegister(old, kTargetWrite, reg::kSleep, kSleepOn));
    sim().advance(1999);
    EXPECT_TRUE(sim().sensor(1).attached());
    EXPECT_EQ(readRegister(old, kTargetRead, reg::kSleep), kSleepOn);

    sim().advance(1);
    EXPECT_FALSE(sim().sensor(1).attached());
    EXPECT_EQ(enumerateAll(), (std::vector<std::string>{path(0), path(2)})) << "the ones after it move up";
    EXPECT_EQ(openSensor(1), nullptr);
    EXPECT_FALSE(stream(old, false));
    EXPECT_EQ(readRegister(old, kTargetRead, reg::kSleep), -1);
    EXPECT_FALSE(sim().sensor(1).streaming()) << "unplugged, the sensor is off";
    sim().sensor(1).attach(true);
    EXPECT_FALSE(sim().sensor(1).attached()) << "plugging in by hand does not end the window";
    EXPECT_TRUE(stream(other, true)) << "the other sensors go on";

    sim().advance(2000);
    EXPECT_TRUE(sim().sensor(1).attached());
    EXPECT_EQ(enumerateAll(), (std::vector<std::string>{path(0), path(1), path(2)}));
    EXPECT_EQ(readRegister(old, kTargetRead, reg::kSleep), -1) << "a handle of before the unplug stays dead";
    void *fresh = openSensor(1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(readRegister(fresh, kTargetRead, reg::kSleep), kSleepOff) << "it powered up anew";
    EXPECT_EQ(readSerial(fresh), 0x2B3C4D);
    EXPECT_FALSE(sim().sensor(1).streaming());
    EXPECT_TRUE(stream(fresh, true));
    EXPECT_TRUE(sim().close(old)) << "a dead handle still closes";
    EXPECT_TRUE(sim().close(fresh));
    EXPECT_TRUE(sim().close(other));
}

TEST_F(ReplugTest, WindowWithoutEndLastsForEverAndStartsAtAFailedOpenToo)
{
    addFaults("sensor2:open*1, sensor2:absent@1.5");
    EXPECT_EQ(openSensor(2), nullptr) << "the open fault, whose open starts the clock";
    sim().advance(1499);
    void *h = openSensor(2);
    ASSERT_NE(h, nullptr);
    sim().advance(1);
    EXPECT_FALSE(sim().sensor(2).attached());
    sim().advance(1000000);
    EXPECT_FALSE(sim().sensor(2).attached());
    EXPECT_EQ(openSensor(2), nullptr);
    EXPECT_FALSE(stream(h, true));
    EXPECT_EQ(enumerateAll().size(), 2u);

    // The timed item leaves with the plan; handles of before stay dead.
    sim().sensor(2).clearFaults();
    EXPECT_TRUE(sim().sensor(2).attached());
    EXPECT_FALSE(stream(h, true));
    EXPECT_NE(openSensor(2), nullptr);
}

TEST_F(ReplugTest, SensorComesBackAtAnotherPort)
{
    addFaults("sensor1:absent@2-4, sensor1:port=5@4");
    void *old = openSensor(1);
    ASSERT_NE(old, nullptr);
    sim().advance(4000);
    EXPECT_EQ(sim().sensor(1).devicePath(), "\\\\?\\usb#vid_1d6b&pid_4e51#0005#{5e4c1b7a-3d92-4f0e-a6b1-2c8d9f07e361}");
    EXPECT_EQ(enumerateAll(), (std::vector<std::string>{path(0), path(4), path(2)}));
    EXPECT_EQ(openPath(path(1)), nullptr) << "nothing at its old port";
    EXPECT_FALSE(stream(old, true));
    void *moved = openPath(path(4));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(readSerial(moved), 0x2B3C4D) << "the same sensor";
    EXPECT_EQ(sim().openHandlesOf(1), 2);

    // Without a window the sensor sits at that port from the start.
    addFaults("sensor2:port=9");
    EXPECT_EQ(sim().sensor(2).devicePath(), path(8));
    EXPECT_NE(openPath(path(8)), nullptr);
}

TEST_F(ReplugTest, SwappedSensorReportsItsOwnSerial)
{
    addFaults("sensor1:absent@2-4, sensor1:serial=ABCDEF@4");
    void *old = openSensor(1);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(readSerial(old), 0x2B3C4D);
    sim().advance(4000);
    EXPECT_EQ(readSerial(old), -1);
    void *other = openSensor(1);
    ASSERT_NE(other, nullptr) << "at the same port";
    EXPECT_EQ(readSerial(other), 0xABCDEF);
    EXPECT_EQ(sim().sensor(1).serial(), 0xABCDEFu);

    // A swap without an unplug around it is an unplug all the same, and
    // the sensor's own serial number comes back when its window ends.
    addFaults("sensor2:serial=00BEEF@1-3");
    void *third = openSensor(2);
    sim().advance(1000);
    EXPECT_EQ(readSerial(third), -1);
    void *swapped = openSensor(2);
    EXPECT_EQ(readSerial(swapped), 0x00BEEF);
    sim().advance(2000);
    EXPECT_EQ(readSerial(swapped), -1);
    EXPECT_EQ(readSerial(openSensor(2)), 0x3C4D5E);
    EXPECT_EQ(sim().sensor(1).serial(), 0xABCDEFu) << "each sensor's windows on its own clock";
}

// Faults in a window fire inside it only, with counts of their own; an
// untimed item under a window keeps what it has left for after. A fault of
// the whole machine goes by the default sensor's clock.
TEST_F(ReplugTest, FaultsFireInsideTheirWindowOnly)
{
    enum class Probe { FrameRead, Alloc, OpenSensor2 };
    struct Case {
        const char *faults;
        Probe probe;
        std::vector<std::pair<uint64_t, bool>> tries; // ms after the open, whether the probe works
    };
    const Case cases[] = {
        {"code=read-frame@1-2", Probe::FrameRead, {{999, true}, {1000, false}, {1999, false}, {2000, true}}},
        {"code=read-frame*1@1-2", Probe::FrameRead, {{999, true}, {1000, false}, {1500, true}, {2000, true}}},
        {"code=read-frame*2, code=read-frame@1-2",
         Probe::FrameRead,
         {{0, false}, {1000, false}, {1999, false}, {2000, false}, {2001, true}}},
        {"sensor0:code=read-frame@0.5", Probe::FrameRead, {{499, true}, {500, false}, {100000, false}}},
        {"alloc@1-2", Probe::Alloc, {{999, true}, {1000, false}, {2000, true}}},
        {"sensor2:open*1@1-2", Probe::OpenSensor2, {{0, true}, {1000, false}, {1001, true}, {2000, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        sim().reset(qsim::ClockMode::Virtual);
        ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(3)));
        addFaults(c.faults);
        void *h = openSensor(0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(stream(h, true));
        const uint64_t opened = sim().nowMs();
        for (const auto &[at, works] : c.tries) {
            SCOPED_TRACE("at " + std::to_string(at) + " ms");
            sim().advance(opened + at - sim().nowMs());
            bool worked = false;
            if (c.probe == Probe::FrameRead) {
                sim().makeFrameReady();
                std::vector<uint16_t> words;
                worked = readFrame(h, qsim::FrameKind::KN, words) >= 0;
            } else if (c.probe == Probe::Alloc) {
                void *block = sim().alloc(0, 16);
                worked = block != nullptr;
                sim().free(block);
            } else {
                void *other = openSensor(2);
                worked = other != nullptr;
                if (worked) sim().close(other);
            }
            EXPECT_EQ(worked, works);
        }
    }
}

// On the real clock the window is where the clock is when a call comes: an
// unplug of half a second, watched until it ends.
TEST(ReplugRealClockTest, AbsentWindowEndsOnTheRealClock)
{
    KeepNoSimulatorState();
    qsim::Machine &sim = qsim::machine();
    sim.reset(qsim::ClockMode::Real);
    ASSERT_TRUE(sim.addFaults("absent@0-0.5"));
    const std::string name = sim.devicePath() + "\\" + kOpenName;
    auto open = [&] {
        return sim.open(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                        0);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(open(), nullptr) << "unplugged from the first open on";
    void *h = nullptr;
    while (h == nullptr && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        h = open();
    }
    EXPECT_NE(h, nullptr) << "plugged back in";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    sim.reset(qsim::ClockMode::Virtual);
}

} // namespace
} // namespace simtest
