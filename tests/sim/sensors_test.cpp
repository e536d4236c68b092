// Several sensors on one machine: each has its own interface in the
// enumeration, its own path, registers, frame clock, scene, log and faults,
// and requests to different sensors from different threads run side by side.
#include <atomic>
#include <thread>

#include "sim/qsim_c.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

class SensorsTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(3)));
    }

    // Reads a K/N frame and checks it against the sensor's own scene at the
    // number the sensor gave it; false when no frame was ready.
    bool frameOfItsOwnScene(void *h, int sensor, std::string *problem)
    {
        std::vector<uint16_t> words;
        if (readFrame(h, qsim::FrameKind::KN, words) < 0) return false;
        // The frame number is asked for after the read, so no other reader may take a frame of the
        // same sensor in between. Otherwise the expected picture would be rendered for a later
        // number.
        qsim::SimulatedSensor s = sim().sensor(sensor);
        std::vector<uint16_t> expected(words.size());
        qsim::renderFrame(s.scene(), qsim::FrameKind::KN, s.lastFrameRead(), expected.data());
        if (words != expected) *problem = "sensor " + std::to_string(sensor) + " sent a frame of another scene";
        return true;
    }
};

TEST_F(SensorsTest, OneSensorUnlessToldOtherwise)
{
    // The reset discards the three sensors that SetUp configured and leaves the single default
    // one.
    sim().reset(qsim::ClockMode::Virtual);
    EXPECT_EQ(sim().sensorCount(), 1);
    EXPECT_EQ(enumerateAll(), std::vector<std::string>{qsim::Machine::defaultDevicePath()});
    // An index not present throws, while a list that is empty or too long is refused with false.
    // Both refusals leave the sensor count as it was.
    EXPECT_THROW(sim().sensor(1), std::out_of_range);
    EXPECT_FALSE(sim().setSensors({})) << "a machine has at least one sensor";
    EXPECT_FALSE(sim().setSensors(qsim::defaultSensors(qsim::kMaxSensors + 1)));
    EXPECT_EQ(sim().sensorCount(), 1);
}

TEST_F(SensorsTest, EachInterfaceHasItsOwnPathAndOpensItsOwnSensor)
{
    const std::vector<std::string> paths = enumerateAll();
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], qsim::Machine::defaultDevicePath());
    // The number in a path counts from 1, so sensor 1 has 0002. By the same rule the 0004 tried
    // further down would be sensor 3, one past the last.
    EXPECT_EQ(paths[1], "\\\\?\\usb#vid_1d6b&pid_4e51#0002#{5e4c1b7a-3d92-4f0e-a6b1-2c8d9f07e361}");
    EXPECT_EQ(paths[2], qsim::Machine::defaultDevicePath(2));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(paths[size_t(i)], sim().sensor(i).devicePath());

    // Each opened path reaches its sensor: its serial number, its registers.
    void *h[3];
    for (int i = 0; i < 3; ++i) ASSERT_NE(h[i] = openSensor(i), nullptr);
    const uint32_t serials[3] = {0x1A2B3C, 0x2B3C4D, 0x3C4D5E};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The high and low bytes are enough to tell the sensors apart: 0x2B3C4D of sensor 1 gives
        // 0x2B and 0x4D.
        EXPECT_EQ(readRegister(h[i], kTargetWrite, reg::kSerialHigh), int(serials[i] >> 16));
        EXPECT_EQ(readRegister(h[i], kTargetWrite, reg::kSerialLow), int(serials[i] & 0xFF));
        EXPECT_EQ(sim().sensor(i).serial(), serials[i]);
    }
    ASSERT_TRUE(writeRegister(h[1], kTargetWrite, reg::kSleep, kSleepOn));
    EXPECT_TRUE(sim().sensor(1).asleep());
    EXPECT_FALSE(sim().sensor(0).asleep());
    EXPECT_FALSE(sim().sensor(2).asleep());
    EXPECT_EQ(readRegister(h[0], kTargetRead, reg::kSleep), kSleepOff);

    // Each sensor logs its own requests, numbered from 0.
    EXPECT_EQ(renderTrace(sim().sensor(1).log()), "R50:2001=2B R50:2003=4D W50:7022=01");
    EXPECT_EQ(trace(), "R50:2001=1A R50:2003=3C R51:7022=02") << "the machine's log is sensor 0's";
    // Two register reads were made, and each is a transfer and a result, so the count is 4
    // although a trace would show two entries.
    EXPECT_EQ(sim().sensor(2).requestCount(), 4u);
    // Handles are counted for each sensor and also for the whole machine: one for sensor 1, three
    // together.
    EXPECT_EQ(sim().openHandlesOf(1), 1);
    EXPECT_EQ(sim().accounting().openHandles, 3);

    // A handle of one sensor never reaches another, even when the path of
    // the other is asked for after it.
    EXPECT_EQ(sim().open("\\\\?\\usb#vid_1d6b&pid_4e51#0004#{5e4c1b7a-3d92-4f0e-a6b1-2c8d9f07e361}\\usbtest",
                         GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0),
              nullptr)
        << "no fourth sensor";
    for (void *handle : h) EXPECT_TRUE(sim().close(handle));
}

TEST_F(SensorsTest, UnpluggedSensorLeavesTheListAndTheOthersMoveUp)
{
    // Opened before the unplugging and kept throughout, to show that the handle fails while the
    // sensor is away and works again once it is back, without a new open.
    void *h1 = openSensor(1);
    sim().sensor(1).attach(false);
    const std::vector<std::string> paths = enumerateAll();
    // The list closes the gap, so sensor 2 is now its second entry, while sim().sensor(2) still
    // means the same sensor.
    EXPECT_EQ(paths, (std::vector<std::string>{sim().sensor(0).devicePath(), sim().sensor(2).devicePath()}));
    EXPECT_FALSE(stream(h1, true)) << "its handle is dead while unplugged";
    EXPECT_EQ(openSensor(1), nullptr);
    sim().sensor(1).attach(true);
    EXPECT_TRUE(stream(h1, true));
    EXPECT_EQ(enumerateAll().size(), 3u);

    // A set is what the query found: a sensor unplugged after it is still
    // listed, with its path, but cannot be opened.
    void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
    sim().sensor(2).attach(false);
    InterfaceRecord rec;
    // Member 2 is still found because the set was taken before the sensor went away. A caller has
    // to expect that opening a listed path can fail.
    EXPECT_TRUE(sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 2, rec.bytes));
    sim().destroySet(set);
    EXPECT_EQ(openSensor(2), nullptr);

    // Shrinking the list unplugs the sensors that leave.
    sim().sensor(2).attach(true);
    void *h2 = openSensor(2);
    ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(2)));
    EXPECT_FALSE(stream(h2, true));
    EXPECT_EQ(enumerateAll().size(), 2u);
    EXPECT_TRUE(stream(h1, true)) << "the sensors that stay keep their handles";
}

TEST_F(SensorsTest, DetailRecordsBelongToTheirMember)
{
    void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
    InterfaceRecord first, second;
    ASSERT_TRUE(sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 0, first.bytes));
    ASSERT_TRUE(sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 1, second.bytes));
    // On 64-bit Windows the pointer-sized reserved field of an interface record starts at byte 24,
    // after the size, the class GUID and the flags. It must differ between members, since it is
    // what ties a record to its member.
    EXPECT_NE(std::memcmp(first.bytes + 24, second.bytes + 24, sizeof(void *)), 0);
    // What matters is that the length differs from that of sensor 0's path. These 33 characters
    // need 4 + 33 + 1 = 38 bytes, with the size field and the terminating zero.
    sim().sensor(1).setDevicePath("\\\\?\\usb#longer-path-of-the-second");
    // Taken after the path was changed, because a set keeps the paths it found when it was made.
    void *fresh = sim().classDevs(&kSensorInterfaceClass, presentFlags());
    InterfaceRecord a, b;
    ASSERT_TRUE(sim().enumInterface(fresh, nullptr, &kSensorInterfaceClass, 0, a.bytes));
    ASSERT_TRUE(sim().enumInterface(fresh, nullptr, &kSensorInterfaceClass, 1, b.bytes));
    uint32_t sizeA = 0, sizeB = 0;
    // These calls fetch the sizes and also make the set remember one for each member, which the
    // detail calls below are checked against.
    sim().interfaceDetail(fresh, a.bytes, nullptr, 0, &sizeA, nullptr);
    sim().interfaceDetail(fresh, b.bytes, nullptr, 0, &sizeB, nullptr);
    EXPECT_EQ(sizeB, 4 + sim().sensor(1).devicePath().size() + 1);
    // A block sized for member 1 is refused for member 0: each member
    // remembers the size it reported.
    DetailBlock block(sizeB);
    EXPECT_FALSE(sim().interfaceDetail(fresh, a.bytes, block.data(), sizeB, nullptr, nullptr));
    EXPECT_TRUE(sim().interfaceDetail(fresh, b.bytes, block.data(), sizeB, nullptr, nullptr));
    EXPECT_FALSE(sim().interfaceDetail(fresh, first.bytes, block.data(), sizeB, nullptr, nullptr))
        << "a record of another set";
    sim().destroySet(set);
    sim().destroySet(fresh);
}

TEST_F(SensorsTest, EachSensorStreamsItsOwnSceneOnItsOwnClock)
{
    void *h[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(h[i] = openSensor(i), nullptr);
        ASSERT_TRUE(stream(h[i], true));
    }
    // Sensor 2 at 30 frames a second, the others at their default 20.
    const qsim::SpeedRow &fast = *qsim::FindSpeedRow(30);
    // The frame rate follows from the speed registers as a group, so the whole row for 30 is
    // written. The sensor is already streaming, and no virtual time passes during the writes.
    for (size_t r = 0; r < qsim::kSpeedRegisterCount; ++r)
        ASSERT_TRUE(writeRegister(h[2], kTargetWrite, qsim::kSpeedRegisters[r], fast.bytes[r]));
    // One second gives 20 frames at the default rate and 30 at the faster one, all on the same
    // machine clock.
    sim().advance(1000);
    EXPECT_EQ(sim().sensor(0).framesProduced(), 20u);
    EXPECT_EQ(sim().sensor(1).framesProduced(), 20u);
    EXPECT_EQ(sim().sensor(2).framesProduced(), 30u);
    std::string problem;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(frameOfItsOwnScene(h[i], i, &problem));
        EXPECT_EQ(problem, "");
        EXPECT_EQ(sim().sensor(i).framesRead(), 1u);
    }
    // Frames are numbered from 0, so the newest of 30 is 29. The single read took that one and
    // passed over the older frames, which is why framesRead is 1.
    EXPECT_EQ(sim().sensor(2).lastFrameRead(), 29u);
    EXPECT_EQ(sim().sensor(0).lastFrameRead(), 19u) << "frame numbers count each sensor's own frames";
    EXPECT_TRUE(stream(h[1], false));
    EXPECT_FALSE(sim().sensor(1).streaming());
    EXPECT_TRUE(sim().sensor(0).streaming());
}

TEST_F(SensorsTest, FaultsTargetOneSensor)
{
    void *h[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(h[i] = openSensor(i), nullptr);
        ASSERT_TRUE(stream(h[i], true));
    }
    std::string error;
    // Items are separated by commas, and each names its own target. The item req=0 picks the
    // request by its number: on sensor 0 that was the stream start, already past, so its five
    // frame reads below still succeed.
    ASSERT_TRUE(sim().addFaults("sensor1:absent, sensor2:code=read-frame*1, req=0", &error)) << error;
    EXPECT_FALSE(sim().sensor(1).attached());
    EXPECT_TRUE(sim().sensor(0).attached());
    EXPECT_TRUE(sim().sensor(2).attached());
    EXPECT_EQ(sim().sensor(0).faults().failRequests, std::set<uint64_t>{0}) << "no target: sensor 0";
    EXPECT_TRUE(sim().sensor(2).faults().failRequests.empty());

    // Unplug sensor 1 while 0 and 2 stream: the others go on.
    std::string problem;
    for (int round = 0; round < 5; ++round) {
        // 50 ms is one frame at the default rate of 20, so each round has a new frame for both
        // streaming sensors.
        sim().advance(50);
        EXPECT_TRUE(frameOfItsOwnScene(h[0], 0, &problem));
        // The fault is good for one failure and is used up in round 0. Sensor 2 therefore ends
        // with 4 frames read where sensor 0 has 5.
        EXPECT_EQ(frameOfItsOwnScene(h[2], 2, &problem), round > 0) << "sensor 2's one failed read";
        std::vector<uint16_t> words;
        EXPECT_EQ(readFrame(h[1], qsim::FrameKind::KN, words), -1);
    }
    EXPECT_EQ(problem, "");
    EXPECT_EQ(sim().sensor(0).framesRead(), 5u);
    EXPECT_EQ(sim().sensor(2).framesRead(), 4u);

    // A fault for a sensor not present, and one of the whole machine aimed at
    // one sensor, are refused and change nothing.
    EXPECT_FALSE(sim().addFaults("open, sensor3:open", &error));
    EXPECT_EQ(error, "bad fault item 'sensor3:open': there is no sensor 3 (3 sensors)");
    EXPECT_EQ(sim().sensor(0).faults().failOpen, 0);
    EXPECT_FALSE(sim().addFaults("sensor1:alloc", &error));
    EXPECT_NE(error.find("whole machine"), std::string::npos) << error;

    // An open fault of one sensor leaves the others' opens alone.
    ASSERT_TRUE(sim().addFaults("sensor2:open*1"));
    EXPECT_EQ(openSensor(2), nullptr);
    void *again = openSensor(0);
    EXPECT_NE(again, nullptr);
    EXPECT_NE(openSensor(2), nullptr);
    // Undoes the earlier absent item. The next fault text for this sensor is added to what is
    // there, and must not apply that old item a second time.
    sim().sensor(1).attach(true);
    ASSERT_TRUE(sim().addFaults("sensor1:untag=3"));
    EXPECT_TRUE(sim().sensor(1).attached()) << "a later text does not unplug again";
}

// Requests to different sensors from threads of their own, while a fourth
// thread changes a setting of one of them: every frame is of its own
// sensor's scene, and nothing races (the TSan build proves the last).
TEST_F(SensorsTest, ThreadsOnDifferentSensorsRunSideBySide)
{
    constexpr int kFrames = 40;
    // The reader threads report through this flag and the problem texts, and the main thread makes
    // the checks once all have ended.
    std::atomic<bool> failed{false};
    // One text for each reader, created before the threads start, so no two threads write the same
    // element and no lock is needed.
    std::vector<std::string> problems(3);
    auto grab = [&](int i) {
        // Enumerations, opens and the stopwatch of every thread go through
        // the machine at the same time as the others' requests.
        if (enumerateAll().size() != 3) failed = true;
        void *h = openSensor(i);
        if (h == nullptr || !stream(h, true)) {
            failed = true;
            return;
        }
        int frames = 0;
        // The limit on tries turns a sensor that stops sending into a failed test instead of an
        // endless loop.
        for (int tries = 0; frames < kFrames && tries < 100000; ++tries) {
            int64_t started = 0;
            if (!sim().queryCounter(&started)) failed = true;
            if (frameOfItsOwnScene(h, i, &problems[size_t(i)])) ++frames;
            else sim().sleep(5); // the virtual clock: time moves on at once
        }
        if (frames < kFrames) failed = true;
        stream(h, false);
        sim().close(h);
    };
    std::atomic<bool> done{false};
    std::thread setter([&] {
        // Sensor 1 sleeps and wakes while it streams; its reader simply
        // waits longer for its frames.
        void *h = openSensor(1);
        for (int n = 0; !done && n < 200; ++n) {
            // Even steps put the sensor to sleep and odd ones wake it.
            writeRegister(h, kTargetWrite, reg::kSleep, n % 2 ? kSleepOff : kSleepOn);
            sim().sleep(3);
        }
        // The loop can stop right after an even step, with the sensor asleep. This write leaves it
        // awake in either case.
        writeRegister(h, kTargetWrite, reg::kSleep, kSleepOff);
        sim().close(h);
    });
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(grab, i);
    // The readers are joined before done is set, so the setter keeps switching while they work, up
    // to its 200 steps. Setting done first could end it before the readers had begun.
    for (std::thread &t : readers) t.join();
    done = true;
    setter.join();
    EXPECT_FALSE(failed);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(problems[size_t(i)], "");
        EXPECT_GE(sim().sensor(i).framesRead(), uint64_t(kFrames));
    }
    // Covers the three readers' handles and the setter's, which are all closed by now.
    EXPECT_EQ(sim().accounting().openHandles, 0);
}

TEST(ParseSensorsTest, CountsAndLists)
{
    struct Case {
        const char *text;
        std::vector<std::pair<uint32_t, qsim::Scene>> sensors;
    };
    using S = qsim::Scene;
    // A plain decimal number is a count. A 0x prefix, a colon or a comma makes the text a list of
    // hexadecimal serial numbers, so 12:room is one sensor with serial 0x12. Letter case does not
    // matter, neither in the digits nor in the scene.
    const Case cases[] = {
        {"1", {{0x1A2B3C, S::Room}}},
        {"3", {{0x1A2B3C, S::Room}, {0x2B3C4D, S::Ramp}, {0x3C4D5E, S::Bars}}},
        {" 2 ", {{0x1A2B3C, S::Room}, {0x2B3C4D, S::Ramp}}},
        {"1A2B3C:room,00BEEF:ramp,C0FFEE:bars", {{0x1A2B3C, S::Room}, {0x00BEEF, S::Ramp}, {0xC0FFEE, S::Bars}}},
        {"beef:Bars, 0x12", {{0x00BEEF, S::Bars}, {0x12, S::Ramp}}}, // no scene: the index's own
        {"0x3", {{0x3, S::Room}}},                                   // a serial, not a count
        {"12:room", {{0x12, S::Room}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<qsim::SensorSetup> setups;
        std::string error;
        ASSERT_TRUE(qsim::parseSensors(c.text, &setups, &error)) << error;
        ASSERT_EQ(setups.size(), c.sensors.size());
        // Order matters: entry i of the text becomes sensor i. A sensor without a scene takes the
        // default of its position, so 0x12 in second place gets the ramp.
        for (size_t i = 0; i < setups.size(); ++i) {
            EXPECT_EQ(setups[i].serial, c.sensors[i].first);
            EXPECT_EQ(setups[i].scene, c.sensors[i].second);
        }
    }
    // The largest count allowed is where a repeated default serial would show. A set drops
    // duplicates, so its size falls short if there is one.
    std::vector<qsim::SensorSetup> many;
    ASSERT_TRUE(qsim::parseSensors(std::to_string(qsim::kMaxSensors).c_str(), &many));
    std::set<uint32_t> serials;
    for (const qsim::SensorSetup &s : many) serials.insert(s.serial);
    EXPECT_EQ(serials.size(), size_t(qsim::kMaxSensors)) << "default serials never repeat";
}

TEST(ParseSensorsTest, BadStringsSayWhat)
{
    struct Case {
        const char *text;
        const char *says;
    };
    const Case cases[] = {
        {"", "expected a count"},
        {"0", "expected 1 to 128 sensors, not 0"},
        {"129", "not 129"},
        {"99999999999999999999", "not 9999"},
        {"1A2B3C,", "bad sensor ''"},
        {"1A2B3C:room,,00BEEF", "bad sensor ''"},
        {"1234567:room", "one to six hexadecimal digits"},
        {"12G4", "bad sensor '12G4'"},
        {"0x", "bad sensor '0x'"},
        {"-1:room", "bad sensor '-1:room'"},
        {"1A2B3C:kitchen", "the scene is room, ramp, bars, plane or checkerboard"},
        {"1A2B3C:", "the scene is"},
        {"1a2b3c:room,1A2B3C:ramp", "two sensors have the serial number 1A2B3C"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<qsim::SensorSetup> setups = qsim::defaultSensors(2);
        std::string error;
        EXPECT_FALSE(qsim::parseSensors(c.text, &setups, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(setups.size(), 2u) << "nothing written";
    }
    std::string list;
    for (int i = 0; i <= qsim::kMaxSensors; ++i) list += (i ? "," : "") + std::to_string(i + 1);
    std::vector<qsim::SensorSetup> setups;
    std::string error;
    EXPECT_FALSE(qsim::parseSensors(list.c_str(), &setups, &error));
    EXPECT_NE(error.find("more than"), std::string::npos) << error;
}

TEST_F(SensorsTest, CInterfaceTakesASensorIndex)
{
    // The C functions work on the same machine as sim(), so each side sees the other's changes.
    // This reset leaves one sensor of the three from SetUp.
    qsim_reset(1);
    EXPECT_EQ(qsim_sensor_count(), 1);
    EXPECT_EQ(qsim_set_sensors("1A2B3C:room,00BEEF:bars"), 0);
    // The refused text leaves the two sensors of the line before in place, as the count after it
    // shows.
    EXPECT_EQ(qsim_set_sensors("nonsense!"), -1);
    ASSERT_EQ(qsim_sensor_count(), 2);
    EXPECT_EQ(qsim_sensor_serial(1), 0x00BEEF);
    EXPECT_EQ(qsim_sensor_set_scene(1, "ramp"), 0);
    EXPECT_EQ(sim().sensor(1).scene(), qsim::Scene::Ramp);
    EXPECT_EQ(qsim_sensor_set_register(1, kTargetRead, reg::kSleep, kSleepOn), 0);
    EXPECT_EQ(qsim_sensor_get_register(1, kTargetRead, reg::kSleep), kSleepOn);
    EXPECT_EQ(qsim_get_register(kTargetRead, reg::kSleep), kSleepOff) << "the plain functions: sensor 0";
    char path[200];
    // The returned length leaves out the terminating zero, though the buffer needs room for it.
    EXPECT_EQ(qsim_sensor_device_path(1, path, sizeof path), qsim::Machine::defaultDevicePath(1).size());
    EXPECT_EQ(std::string(path), qsim::Machine::defaultDevicePath(1));
    EXPECT_EQ(qsim_add_faults("sensor1:absent"), 0);
    EXPECT_EQ(qsim_sensor_attached(1), 0);
    // The argument is the new plugged state and not an index, so this call leaves sensor 1
    // unplugged. The function that takes an index has the state as its second argument.
    qsim_attach(1);
    EXPECT_EQ(qsim_sensor_attached(1), 0) << "qsim_attach is sensor 0's";
    EXPECT_EQ(qsim_sensor_attach(1, 1), 0);
    EXPECT_EQ(qsim_sensor_attached(1), 1);
    // With two sensors the valid indices are 0 and 1.
    EXPECT_EQ(qsim_add_faults("sensor2:open"), -1) << "no sensor 2";
    void *h = openSensor(1);
    EXPECT_EQ(qsim_sensor_open_handles(1), 1);
    EXPECT_EQ(qsim_sensor_open_handles(0), 0);
    ASSERT_TRUE(stream(h, true));
    EXPECT_EQ(qsim_sensor_streaming(1), 1);
    // The stream start is the one request so far, since opening a handle is not counted. Its trace
    // is the word START, hence the length of 5 that the next call reports without a buffer to
    // fill.
    EXPECT_EQ(qsim_sensor_request_count(1), 1u);
    EXPECT_EQ(qsim_sensor_trace(1, nullptr, 0), 5u);
    EXPECT_EQ(qsim_sensor_clear_log(1), 0);
    EXPECT_EQ(qsim_sensor_request_count(1), 0u);
    EXPECT_EQ(qsim_sensor_frame_rate(1), 20);
    // The stream is on, but no virtual time has passed since it started, so no frame is due yet.
    EXPECT_EQ(qsim_sensor_frames_produced(1), 0u);
    EXPECT_EQ(qsim_sensor_clear_faults(1), 0);

    // Every per-sensor function refuses an index not present.
    for (int bad : {-1, 2, 1000}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(qsim_sensor_attach(bad, 1), -1);
        EXPECT_EQ(qsim_sensor_attached(bad), -1);
        EXPECT_EQ(qsim_sensor_serial(bad), -1);
        EXPECT_EQ(qsim_sensor_set_scene(bad, "room"), -1);
        EXPECT_EQ(qsim_sensor_set_register(bad, kTargetRead, 0, 0), -1);
        EXPECT_EQ(qsim_sensor_get_register(bad, kTargetRead, 0), -1);
        EXPECT_EQ(qsim_sensor_streaming(bad), -1);
        EXPECT_EQ(qsim_sensor_open_handles(bad), -1);
        EXPECT_EQ(qsim_sensor_device_path(bad, path, sizeof path), 0u);
        EXPECT_EQ(qsim_sensor_state_problem(bad, path, sizeof path), 0u);
        EXPECT_EQ(qsim_sensor_clear_log(bad), -1);
    }
    sim().close(h);
}

} // namespace
} // namespace simtest
