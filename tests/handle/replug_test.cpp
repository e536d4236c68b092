// Sensors unplugged and plugged back at run time (the simulator's fault
// windows): the hot-plug events, handles that answer "unplugged" and take
// their sensor up again with what they had set, a swapped sensor that is
// never taken for the old one, and a storm of replugs under several threads.
// On the virtual clock, but for the storm, which runs for a time and judges
// only what it saw.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "handle_fixture.h"

namespace {

// The sensor's own facts, stated here: K words carry tag 0x8000, N words tag
// 0x2000 and an 8-bit value that the library reports doubled.
constexpr uint16_t kKWordTag = 0x8000;
constexpr uint16_t kNWordTag = 0x2000;
constexpr size_t kKNSamples = 160 * 120;

// Every N word of sensor i's frames carries 10 * (i + 1), so a frame of
// another sensor decodes to another N image.
uint16_t DecodedMarkerOf(int sensor)
{
    return static_cast<uint16_t>(20 * (sensor + 1));
}

qsim::FrameSource MarkedFrames(int sensor)
{
    return [sensor](qsim::FrameKind kind, uint64_t, uint16_t *words, size_t count) {
        for (size_t i = 0; i < count; ++i)
            words[i] = kind != qsim::FrameKind::KN ? uint16_t{0x4000}
                       : i < kKNSamples            ? static_cast<uint16_t>(kKWordTag | 500)
                                                   : static_cast<uint16_t>(kNWordTag | (10 * (sensor + 1)));
    };
}

std::string SerialText(uint32_t serial)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%06X", static_cast<unsigned>(serial));
    return text;
}

std::string PortPath(int port)
{
    // The default path with another instance number (sim/README.md, port=n).
    std::string path = qsim::Machine::defaultDevicePath(0);
    const std::string first = "#0001#";
    const size_t at = path.find(first);
    char digits[8];
    std::snprintf(digits, sizeof(digits), "#%04d#", port);
    if (at != std::string::npos) path.replace(at, first.size(), digits);
    return path;
}

uint16_t g_k[QUORVAN_KN_SAMPLES], g_n[QUORVAN_KN_SAMPLES];

class ReplugTest : public HandleTest {
protected:
    void SetUp() override
    {
        HandleTest::SetUp();
        ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(3)));
        for (int i = 0; i < 3; ++i) sim().sensor(i).setFrameSource(MarkedFrames(i));
    }

    void TearDown() override
    {
        for (quorvan_sensor *s : handles_) EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
        handles_.clear();
        HandleTest::TearDown();
    }

    void AddFaults(const std::string &text)
    {
        std::string error;
        ASSERT_TRUE(sim().addFaults(text, &error)) << error;
    }

    // Milliseconds of the machine's clock since Restart(): the sensors' own
    // clocks start at their first open after it.
    static uint64_t Ms() { return sim().nowMs() - t0_; }
    static void Restart() { t0_ = sim().nowMs(); }

    quorvan_sensor *OpenSensor(int index)
    {
        if (handles_.empty()) Restart();
        quorvan_sensor *s = nullptr;
        EXPECT_EQ(quorvan_open_index(index, &s), QUORVAN_OK) << "sensor " << index;
        if (s != nullptr) handles_.push_back(s);
        return s;
    }

    // Takes the watch's view of the sensors present now (an earlier test's
    // machine differs) and drops the changes it found. The list's look at
    // each sensor starts its clock (the watch reads only new sensors' serials).
    static void StartWatching()
    {
        quorvan_sensor_info infos[4];
        int count = 0;
        EXPECT_EQ(quorvan_list(infos, 4, &count), QUORVAN_OK);
        quorvan_event e;
        while (quorvan_wait_event(&e, 0) == QUORVAN_OK) {
        }
    }

    // Grabs (the virtual clock moves on by the grab's own waits, and by 10 ms
    // for a call answered at once) until the result differs from `from` or
    // the sensor's clock passes untilMs; the result that ended it.
    static int GrabWhile(quorvan_sensor *s, int from, uint64_t untilMs)
    {
        int r = from;
        while (r == from && Ms() < untilMs) {
            r = quorvan_grab_kn(s, g_k, g_n, QUORVAN_KN_SAMPLES, nullptr);
            if (r == QUORVAN_ERROR_UNPLUGGED) sim().advance(10);
        }
        return r;
    }

    std::vector<quorvan_sensor *> handles_;
    static uint64_t t0_;
};

uint64_t ReplugTest::t0_ = 0;

} // namespace

TEST_F(ReplugTest, EventsTellRemovalsAndArrivalsWithSerialAndPath)
{
    const std::string s1 = SerialText(sim().sensor(1).serial());
    const std::string path1 = qsim::Machine::defaultDevicePath(1);
    struct Case {
        const char *name;
        const char *faults;
        std::string arrivedSerial, arrivedPath;
    };
    const Case cases[] = {
        {"back at its port", "sensor1:absent@1-2", s1, path1},
        {"back at another port", "sensor1:absent@1-2,sensor1:port=5@2", s1, PortPath(5)},
        {"another sensor in its place", "sensor1:absent@1-2,sensor1:serial=ABCDEF@2", "ABCDEF", path1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim().reset(qsim::ClockMode::Virtual);
        ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(3)));
        AddFaults(c.faults);
        Restart();
        StartWatching();

        quorvan_event left{}, arrived{};
        ASSERT_EQ(quorvan_wait_event(&left, 3000), QUORVAN_OK);
        EXPECT_EQ(left.kind, QUORVAN_EVENT_LEFT);
        EXPECT_EQ(left.index, -1);
        EXPECT_EQ(left.serial, s1);
        EXPECT_EQ(left.path, path1);
        // Sensor 1's clock started at the list's look at it, some 50 ms in.
        EXPECT_GE(Ms(), 1000u);
        EXPECT_LE(Ms(), 1000u + 150u + 100u) << "seen within two looks";

        ASSERT_EQ(quorvan_wait_event(&arrived, 3000), QUORVAN_OK);
        EXPECT_EQ(arrived.kind, QUORVAN_EVENT_ARRIVED);
        EXPECT_EQ(arrived.serial, c.arrivedSerial);
        EXPECT_EQ(arrived.path, c.arrivedPath);
        EXPECT_GE(arrived.time_ns, left.time_ns + 900 * 1000 * 1000);

        quorvan_event none{};
        EXPECT_EQ(quorvan_wait_event(&none, 500), QUORVAN_ERROR_TIMEOUT) << "nothing else changed";
    }
    quorvan_event e{};
    EXPECT_EQ(quorvan_wait_event(nullptr, 0), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_wait_event(&e, 0), QUORVAN_ERROR_TIMEOUT);
}

TEST_F(ReplugTest, AHandleAnswersUnpluggedThenTakesItsSensorUpAgainWithItsModes)
{
    AddFaults("sensor1:absent@1-2");
    quorvan_sensor *s = OpenSensor(1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(quorvan_set_speed_mode(s, QUORVAN_SPEED_25), QUORVAN_OK);
    ASSERT_EQ(quorvan_set_frequency_mode(s, QUORVAN_FREQ_1), QUORVAN_OK);
    ASSERT_EQ(quorvan_grab_kn(s, g_k, g_n, QUORVAN_KN_SAMPLES, nullptr), QUORVAN_OK);

    ASSERT_EQ(GrabWhile(s, QUORVAN_OK, 1500), QUORVAN_ERROR_UNPLUGGED);
    const uint64_t unpluggedAt = Ms();
    EXPECT_LE(unpluggedAt, 1000u + 40u + 30u) << "answered within a frame period of 25 per second, plus a look";
    int unplugged = 0;
    uint32_t replugs = 9;
    uint64_t missed = 9;
    ASSERT_EQ(quorvan_unplug_state(s, &unplugged, &replugs, &missed), QUORVAN_OK);
    EXPECT_EQ(unplugged, 1);
    EXPECT_EQ(replugs, 0u);
    EXPECT_EQ(missed, 0u);
    // Every call answers at once while it is away, a setting too: nothing was written.
    uint8_t value = 0;
    EXPECT_EQ(quorvan_read_register(s, 0x51, 0x7022, &value), QUORVAN_ERROR_UNPLUGGED);
    EXPECT_EQ(quorvan_set_sleep_mode(s, QUORVAN_SLEEP_ASLEEP), QUORVAN_ERROR_UNPLUGGED);
    quorvan_frame frame{};
    EXPECT_EQ(quorvan_grab_kn(s, g_k, g_n, QUORVAN_KN_SAMPLES, &frame), QUORVAN_ERROR_UNPLUGGED);
    EXPECT_EQ(frame.result, QUORVAN_ERROR_UNPLUGGED);
    EXPECT_EQ(g_n[0], 0) << "the images of a refused grab are zero";
    EXPECT_LT(Ms(), 2000u);

    ASSERT_EQ(GrabWhile(s, QUORVAN_ERROR_UNPLUGGED, 3000), QUORVAN_OK) << "back after the window";
    EXPECT_GE(Ms(), 2000u);
    EXPECT_EQ(g_n[0], DecodedMarkerOf(1));
    EXPECT_TRUE(sim().sensor(1).streaming());
    EXPECT_EQ(sim().sensor(1).frameRate(), 25) << "the speed set before the unplug";
    int mode = -1;
    EXPECT_EQ(quorvan_frequency_mode(s, &mode), QUORVAN_OK);
    EXPECT_EQ(mode, QUORVAN_FREQ_1);
    EXPECT_EQ(quorvan_speed_mode(s, &mode), QUORVAN_OK);
    EXPECT_EQ(mode, QUORVAN_SPEED_25);
    ASSERT_EQ(quorvan_unplug_state(s, &unplugged, &replugs, &missed), QUORVAN_OK);
    EXPECT_EQ(unplugged, 0);
    EXPECT_EQ(replugs, 1u);
    // About a second away at 25 frames per second, from the last frame to the restart.
    EXPECT_GE(missed, 25u);
    EXPECT_LE(missed, 40u);
    EXPECT_STREQ(quorvan_path(s), qsim::Machine::defaultDevicePath(1).c_str());
}

TEST_F(ReplugTest, ASleepSetBeforeTheUnplugIsSetAgain)
{
    AddFaults("sensor1:absent@1-2");
    quorvan_sensor *s = OpenSensor(1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(quorvan_set_sleep_mode(s, QUORVAN_SLEEP_ASLEEP), QUORVAN_OK);
    // Asleep the sensor sends nothing: grabs time out until the unplug is seen.
    ASSERT_EQ(GrabWhile(s, QUORVAN_ERROR_TIMEOUT, 1500), QUORVAN_ERROR_UNPLUGGED);
    EXPECT_LE(Ms(), 1250u);
    uint8_t value = 0;
    int r = QUORVAN_ERROR_UNPLUGGED;
    while (r == QUORVAN_ERROR_UNPLUGGED && Ms() < 3000) {
        sim().advance(10);
        r = quorvan_read_register(s, 0x51, 0x7022, &value);
    }
    ASSERT_EQ(r, QUORVAN_OK);
    int mode = -1;
    EXPECT_EQ(quorvan_sleep_mode(s, &mode), QUORVAN_OK);
    EXPECT_EQ(mode, QUORVAN_SLEEP_ASLEEP);
    ASSERT_EQ(quorvan_set_sleep_mode(s, QUORVAN_SLEEP_AWAKE), QUORVAN_OK);
    EXPECT_EQ(quorvan_grab_kn(s, g_k, g_n, QUORVAN_KN_SAMPLES, nullptr), QUORVAN_OK);
    EXPECT_EQ(sim().sensor(1).frameRate(), 20) << "a speed never set stays the sensor's own";
}

TEST_F(ReplugTest, AHandleThatDoesNotFollowOrWhoseSensorWasSwappedStaysUnplugged)
{
    struct Case {
        const char *name;
        const char *faults;
        bool follow;
        const char *takenBy; // a serial another open finds there, or null
    };
    const Case cases[] = {
        {"follow off", "sensor1:absent@1-2", false, nullptr},
        {"another sensor in its place", "sensor1:absent@1-2,sensor1:serial=ABCDEF@2", true, "ABCDEF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (quorvan_sensor *s : handles_) ASSERT_EQ(quorvan_close(s), QUORVAN_OK);
        handles_.clear();
        sim().reset(qsim::ClockMode::Virtual);
        ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(3)));
        AddFaults(c.faults);
        quorvan_sensor *s = OpenSensor(1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(quorvan_set_follow(s, c.follow ? 1 : 0), QUORVAN_OK);
        ASSERT_EQ(GrabWhile(s, QUORVAN_OK, 1500), QUORVAN_ERROR_UNPLUGGED);
        EXPECT_EQ(GrabWhile(s, QUORVAN_ERROR_UNPLUGGED, 3000), QUORVAN_ERROR_UNPLUGGED);
        int unplugged = 0;
        ASSERT_EQ(quorvan_unplug_state(s, &unplugged, nullptr, nullptr), QUORVAN_OK);
        EXPECT_EQ(unplugged, 1);
        EXPECT_STREQ(quorvan_path(s), qsim::Machine::defaultDevicePath(1).c_str());
        if (c.takenBy != nullptr) {
            // The old handle holds no claim on the port: the new sensor is anyone's.
            quorvan_sensor *other = nullptr;
            EXPECT_EQ(quorvan_open_serial(c.takenBy, &other), QUORVAN_OK);
            if (other != nullptr) handles_.push_back(other);
            EXPECT_EQ(quorvan_grab_kn(s, g_k, g_n, QUORVAN_KN_SAMPLES, nullptr), QUORVAN_ERROR_UNPLUGGED);
        }
    }
    EXPECT_EQ(quorvan_set_follow(nullptr, 1), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_set_follow(handles_[0], 2), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_unplug_state(nullptr, nullptr, nullptr, nullptr), QUORVAN_ERROR_ARGUMENT);
}

TEST_F(ReplugTest, AHandleFollowsItsSensorToAnotherPort)
{
    AddFaults("sensor1:absent@1-2,sensor1:port=5@2");
    quorvan_sensor *s = OpenSensor(1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(GrabWhile(s, QUORVAN_OK, 1500), QUORVAN_ERROR_UNPLUGGED);
    ASSERT_EQ(GrabWhile(s, QUORVAN_ERROR_UNPLUGGED, 3000), QUORVAN_OK);
    EXPECT_EQ(g_n[0], DecodedMarkerOf(1));
    EXPECT_EQ(quorvan_path(s), PortPath(5));
    EXPECT_EQ(quorvan_serial(s), SerialText(sim().sensor(1).serial()));
}

TEST_F(ReplugTest, AReplugBetweenCallsIsFoundByTheWatch)
{
    AddFaults("sensor1:absent@1-2");
    quorvan_sensor *s = OpenSensor(1);
    ASSERT_NE(s, nullptr);
    StartWatching();
    quorvan_event e{};
    ASSERT_EQ(quorvan_wait_event(&e, 3000), QUORVAN_OK);
    ASSERT_EQ(e.kind, QUORVAN_EVENT_LEFT);
    ASSERT_EQ(quorvan_wait_event(&e, 3000), QUORVAN_OK);
    ASSERT_EQ(e.kind, QUORVAN_EVENT_ARRIVED);
    EXPECT_STREQ(e.serial, quorvan_serial(s)) << "the handle gave up its claim, so the look read its serial";
    // No call of the handle fell in the gap; its device is dead all the same.
    sim().advance(50);
    EXPECT_EQ(quorvan_grab_kn(s, g_k, g_n, QUORVAN_KN_SAMPLES, nullptr), QUORVAN_ERROR_UNPLUGGED);
    EXPECT_EQ(GrabWhile(s, QUORVAN_ERROR_UNPLUGGED, 3000), QUORVAN_OK);
    EXPECT_EQ(g_n[0], DecodedMarkerOf(1));
}

#if !defined(_WIN32)
// Sensor 1 unplugged and plugged back every 50 ms while four threads grab
// from the three sensors, one lists, watches, opens and closes, and another
// waits for events. Nothing crashes, and no handle ever gets another
// sensor's frame.
TEST_F(ReplugTest, AStormOfReplugsWhileThreadsGrabListOpenAndClose)
{
    sim().reset(qsim::ClockMode::Real);
    ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(3)));
    for (int i = 0; i < 3; ++i) sim().sensor(i).setFrameSource(MarkedFrames(i));
    std::string faults;
    // Unplugged for 50 ms every 100 ms for four seconds, then left in: long
    // enough that a machine busy enough to keep a thread off its grabs for
    // many gaps still has its handles meet some.
    constexpr int kWindows = 40;
    for (int w = 0; w < kWindows; ++w) {
        char item[64];
        std::snprintf(item, sizeof(item), "%ssensor1:absent@%.2f-%.2f", w == 0 ? "" : ",", 0.05 + 0.1 * w,
                      0.1 + 0.1 * w);
        faults += item;
    }
    AddFaults(faults);
    quorvan_sensor *h[3] = {OpenSensor(0), OpenSensor(1), OpenSensor(2)};
    for (quorvan_sensor *s : h) ASSERT_NE(s, nullptr);

    std::atomic<bool> done{false};
    std::atomic<int> ok[4] = {}, unplugged[4] = {}, crossed{0}, other{0};
    const int sensorOf[4] = {0, 1, 1, 2};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            static thread_local uint16_t k[QUORVAN_KN_SAMPLES], n[QUORVAN_KN_SAMPLES];
            while (!done.load()) {
                const int r = quorvan_grab_kn(h[sensorOf[t]], k, n, QUORVAN_KN_SAMPLES, nullptr);
                if (r == QUORVAN_OK) {
                    ++ok[t];
                    if (n[0] != DecodedMarkerOf(sensorOf[t]) || n[kKNSamples - 1] != DecodedMarkerOf(sensorOf[t]))
                        ++crossed;
                } else if (r == QUORVAN_ERROR_UNPLUGGED) {
                    ++unplugged[t];
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                } else if (r != QUORVAN_ERROR_TIMEOUT && r != QUORVAN_ERROR_REQUEST) {
                    ++other;
                }
            }
        });
    const auto stormStart = std::chrono::steady_clock::now();
    threads.emplace_back([&] {
        quorvan_sensor_info infos[4];
        quorvan_event e;
        while (!done.load()) {
            int count = 0;
            if (quorvan_list(infos, 4, &count) != QUORVAN_OK) ++other;
            quorvan_wait_event(&e, 0);
            // Sensor 1's port is free while its handle has lost it: whoever
            // opens it there now holds it, and gives it back. Only during the
            // storm: after it, sensor 1's handle must get its sensor back,
            // which opens in a loop would keep from it on a slow machine.
            const bool storming =
                std::chrono::steady_clock::now() - stormStart < std::chrono::milliseconds(100 * kWindows);
            for (int i = 0; storming && i < count && i < 4; ++i) {
                quorvan_sensor *s = nullptr;
                if (quorvan_open_path(infos[i].path, &s) == QUORVAN_OK) quorvan_close(s);
            }
            // A pause between rounds, or its opens would hold sensor 1 from
            // its own handle nearly all the time.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // A second watcher beside the lister's, so that two threads wait for
    // events at once: one looks, the other sleeps until a change or its time.
    std::atomic<int> events{0};
    threads.emplace_back([&] {
        quorvan_event e;
        while (!done.load())
            if (quorvan_wait_event(&e, 30) == QUORVAN_OK) ++events;
    });
    // Until the storm is over and sensor 1's handle serves frames again (its
    // follow needs the sensor in for the serial reads and the settle pause),
    // or a limit well past it.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        uint32_t replugs = 0;
        quorvan_unplug_state(h[1], nullptr, &replugs, nullptr);
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100 * kWindows + 300) && replugs > 0 &&
            ok[1].load() + ok[2].load() > 0 && ok[0].load() > 0 && ok[3].load() > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
    for (std::thread &t : threads) t.join();
    uint32_t replugs = 0;
    EXPECT_EQ(quorvan_unplug_state(h[1], nullptr, &replugs, nullptr), QUORVAN_OK);
    EXPECT_GT(replugs, 0u) << "sensor 1's handle never took its sensor up again";
    EXPECT_GT(unplugged[1].load() + unplugged[2].load(), 0);
    EXPECT_EQ(crossed.load(), 0) << "a handle got another sensor's frame";
    EXPECT_EQ(other.load(), 0) << "a result that no unplug explains";
    EXPECT_GT(ok[1].load() + ok[2].load(), 0) << "sensor 1's handle served no frame";
    for (int t : {0, 3}) EXPECT_GT(ok[t].load(), 0) << "thread " << t;
}
#endif
