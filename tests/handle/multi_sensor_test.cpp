// The handle API on several simulated sensors at once: each handle gets its
// own sensor's frames while the others stream, a setting or an unplugged
// sensor touches its own handle only, and every sensor opens by index,
// serial number and path.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "handle_fixture.h"

namespace {

// What the sensor sends, stated here from its side: K words carry tag
// 0x8000, N words tag 0x2000 and an 8-bit value, which the library reports
// doubled.
constexpr uint16_t kKWordTag = 0x8000;
constexpr uint16_t kNWordTag = 0x2000;
constexpr size_t kKNSamples = 160 * 120;

// Every N word of sensor i's frames carries the value 10 * (i + 1), so a
// frame of another sensor decodes to another N image.
uint16_t MarkerOf(int sensor)
{
    return static_cast<uint16_t>(10 * (sensor + 1));
}
uint16_t DecodedMarkerOf(int sensor)
{
    return static_cast<uint16_t>(2 * MarkerOf(sensor));
}

qsim::FrameSource MarkedFrames(int sensor)
{
    return [sensor](qsim::FrameKind kind, uint64_t, uint16_t *words, size_t count) {
        if (kind != qsim::FrameKind::KN) {
            for (size_t i = 0; i < count; ++i) words[i] = 0x4000;
            return;
        }
        for (size_t i = 0; i < count; ++i)
            words[i] = i < kKNSamples ? static_cast<uint16_t>(kKWordTag | 500) : kNWordTag | MarkerOf(sensor);
    };
}

std::string SerialText(uint32_t serial)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%06X", static_cast<unsigned>(serial));
    return text;
}

// A thread grabbing K and N images from one handle, checking each one's N
// image against its sensor's marker.
struct Grabber {
    quorvan_sensor *sensor = nullptr;
    int index = 0;
    std::atomic<int> ok{0}, failed{0}, crossed{0};
    int lastFailure = QUORVAN_OK;

    void Grab()
    {
        static thread_local uint16_t k[QUORVAN_KN_SAMPLES], n[QUORVAN_KN_SAMPLES];
        const int r = quorvan_grab_kn(sensor, k, n, QUORVAN_KN_SAMPLES, nullptr);
        if (r != QUORVAN_OK) {
            lastFailure = r;
            ++failed;
            return;
        }
        if (n[0] != DecodedMarkerOf(index) || n[QUORVAN_KN_SAMPLES - 1] != DecodedMarkerOf(index)) ++crossed;
        ++ok;
    }
};

class MultiSensorTest : public HandleTest {
protected:
    // count sensors on the real clock, each with marked frames, each open.
    void Present(int count)
    {
        sim().reset(qsim::ClockMode::Real);
        ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(count)));
        handles_.assign(size_t(count), nullptr);
        for (int i = 0; i < count; ++i) {
            sim().sensor(i).setFrameSource(MarkedFrames(i));
            ASSERT_EQ(quorvan_open_index(i, &handles_[size_t(i)]), QUORVAN_OK) << "sensor " << i;
        }
    }

    void TearDown() override
    {
        for (quorvan_sensor *s : handles_) EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
        handles_.clear();
        HandleTest::TearDown();
    }

    std::vector<quorvan_sensor *> handles_;
};

} // namespace

TEST_F(MultiSensorTest, SensorsStreamInParallelEachGettingItsOwnFrames)
{
    for (const int count : {2, 4}) {
        SCOPED_TRACE(std::to_string(count) + " sensors");
        for (quorvan_sensor *s : handles_) ASSERT_EQ(quorvan_close(s), QUORVAN_OK);
        handles_.clear();
        Present(count);
        std::vector<Grabber> grabbers(static_cast<size_t>(count));
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            grabbers[size_t(i)].sensor = handles_[size_t(i)];
            grabbers[size_t(i)].index = i;
            threads.emplace_back([&g = grabbers[size_t(i)]] {
                for (int f = 0; f < 8; ++f) g.Grab();
            });
        }
        for (std::thread &t : threads) t.join();
        for (int i = 0; i < count; ++i) {
            const Grabber &g = grabbers[size_t(i)];
            EXPECT_EQ(g.ok.load(), 8) << "sensor " << i << ": " << quorvan_result_text(g.lastFailure);
            EXPECT_EQ(g.crossed.load(), 0) << "sensor " << i << " got another sensor's frames";
            EXPECT_GE(sim().sensor(i).framesRead(), 8u) << "sensor " << i;
        }
    }
}

TEST_F(MultiSensorTest, ASettingOnOneSensorWhileTheOthersStream)
{
    Present(3);
    std::atomic<bool> done{false};
    Grabber first, last;
    first.sensor = handles_[0];
    last.sensor = handles_[2];
    last.index = 2;
    std::thread a([&] {
        while (!done.load()) first.Grab();
    });
    std::thread b([&] {
        while (!done.load()) last.Grab();
    });
    int mode = 0;
    EXPECT_EQ(quorvan_set_speed_mode(handles_[1], QUORVAN_SPEED_30), QUORVAN_OK);
    EXPECT_EQ(quorvan_set_frequency_mode(handles_[1], QUORVAN_FREQ_1), QUORVAN_OK);
    EXPECT_EQ(quorvan_speed_mode(handles_[1], &mode), QUORVAN_OK);
    EXPECT_EQ(mode, QUORVAN_SPEED_30);
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(sim().sensor(1).frameRate(), 30);
    EXPECT_EQ(sim().sensor(0).frameRate(), 20) << "the setting reached another sensor";
    EXPECT_EQ(sim().sensor(2).frameRate(), 20) << "the setting reached another sensor";
    for (const Grabber *g : {&first, &last}) {
        EXPECT_GT(g->ok.load(), 0);
        EXPECT_EQ(g->failed.load(), 0) << quorvan_result_text(g->lastFailure);
        EXPECT_EQ(g->crossed.load(), 0);
    }
}

TEST_F(MultiSensorTest, AnUnpluggedSensorFailsOnItsOwnHandleOnly)
{
    Present(3);
    sim().sensor(1).attach(false);
    Grabber first, unplugged, last;
    first.sensor = handles_[0];
    unplugged.sensor = handles_[1];
    unplugged.index = 1;
    last.sensor = handles_[2];
    last.index = 2;
    std::thread a([&] {
        for (int f = 0; f < 6; ++f) first.Grab();
    });
    std::thread b([&] {
        for (int f = 0; f < 2; ++f) unplugged.Grab();
    });
    std::thread c([&] {
        for (int f = 0; f < 6; ++f) last.Grab();
    });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(first.ok.load(), 6);
    EXPECT_EQ(last.ok.load(), 6);
    EXPECT_EQ(unplugged.failed.load(), 2);
    EXPECT_EQ(unplugged.lastFailure, QUORVAN_ERROR_UNPLUGGED);
    uint8_t value = 0;
    EXPECT_EQ(quorvan_read_register(handles_[1], 0x51, 0x7022, &value), QUORVAN_ERROR_UNPLUGGED);
    EXPECT_EQ(quorvan_read_register(handles_[0], 0x51, 0x7022, &value), QUORVAN_OK);
}

TEST_F(MultiSensorTest, EachSensorOpensByIndexSerialAndPath)
{
    Present(3);
    for (quorvan_sensor *s : handles_) ASSERT_EQ(quorvan_close(s), QUORVAN_OK);
    handles_.clear();

    quorvan_sensor_info infos[4];
    int count = 0;
    ASSERT_EQ(quorvan_list(infos, 4, &count), QUORVAN_OK);
    ASSERT_EQ(count, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("sensor " + std::to_string(i));
        const std::string serial = SerialText(sim().sensor(i).serial()), path = sim().sensor(i).devicePath();
        EXPECT_EQ(infos[i].index, i);
        EXPECT_EQ(infos[i].serial, serial);
        EXPECT_EQ(infos[i].path, path);
        EXPECT_EQ(infos[i].in_use, 0);
        struct Case {
            const char *name;
            int (*open)(const std::string &, int, quorvan_sensor **);
        };
        const Case cases[] = {
            {"index", [](const std::string &, int index, quorvan_sensor **s) { return quorvan_open_index(index, s); }},
            {"serial",
             [](const std::string &text, int, quorvan_sensor **s) { return quorvan_open_serial(text.c_str(), s); }},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            quorvan_sensor *s = nullptr;
            ASSERT_EQ(c.open(serial, i, &s), QUORVAN_OK);
            EXPECT_EQ(quorvan_path(s), path);
            EXPECT_EQ(quorvan_serial(s), serial);
            Grabber g;
            g.sensor = s;
            g.index = i;
            g.Grab();
            EXPECT_EQ(g.ok.load(), 1);
            EXPECT_EQ(g.crossed.load(), 0);
            quorvan_sensor *again = nullptr;
            EXPECT_EQ(quorvan_open_path(path.c_str(), &again), QUORVAN_ERROR_IN_USE);
            EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
        }
        quorvan_sensor *s = nullptr;
        ASSERT_EQ(quorvan_open_path(path.c_str(), &s), QUORVAN_OK);
        EXPECT_EQ(quorvan_serial(s), serial);
        handles_.push_back(s);
    }
    // All three held: the list says so, with the serials read at the opens.
    ASSERT_EQ(quorvan_list(infos, 4, &count), QUORVAN_OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(infos[i].in_use, 1);
        EXPECT_EQ(infos[i].serial, SerialText(sim().sensor(i).serial()));
    }
    quorvan_sensor *none = nullptr;
    EXPECT_EQ(quorvan_open_index(3, &none), QUORVAN_ERROR_NOT_FOUND);
    EXPECT_EQ(quorvan_open_serial("ABCDEF", &none), QUORVAN_ERROR_NOT_FOUND);
}

// A call on one handle reaches that sensor alone, with the requests that the
// same call makes on the first sensor (whose trace is its export's).
TEST_F(MultiSensorTest, ACallReachesItsOwnSensorWithTheRequestsOfItsExport)
{
    Present(3);
    std::vector<std::string> traces;
    for (int target : {0, 2}) {
        for (int i = 0; i < 3; ++i) sim().sensor(i).clearLog();
        EXPECT_EQ(quorvan_set_speed_mode(handles_[size_t(target)], QUORVAN_SPEED_25), QUORVAN_OK);
        for (int i = 0; i < 3; ++i) {
            if (i != target) {
                EXPECT_TRUE(sim().sensor(i).log().empty()) << "a request of sensor " << target << " reached " << i;
            }
        }
        traces.push_back(qsim::renderTrace(sim().sensor(target).log()));
    }
    EXPECT_NE(traces[0], "");
    EXPECT_EQ(traces[1], traces[0]);
}

// quorvan_list reads the serial of a sensor this process holds while another
// thread opens and closes it. While the list looks at a free sensor it holds
// it for a moment; an open at that moment waits for it, and never finds the
// sensor in use.
TEST_F(MultiSensorTest, ListingWhileAnotherThreadOpensAndCloses)
{
    Present(3);
    ASSERT_EQ(quorvan_close(handles_[1]), QUORVAN_OK);
    handles_.erase(handles_.begin() + 1);
    std::atomic<bool> done{false};
    std::atomic<int> badLists{0};
    std::thread lister([&] {
        quorvan_sensor_info infos[3];
        int count = 0;
        while (!done.load())
            if (quorvan_list(infos, 3, &count) != QUORVAN_OK || count != 3 || infos[0].in_use != 1) ++badLists;
    });
    int opened = 0;
    for (int i = 0; i < 20; ++i) {
        quorvan_sensor *s = nullptr;
        const int r = quorvan_open_index(1, &s);
        EXPECT_EQ(r, QUORVAN_OK) << quorvan_result_text(r);
        if (r == QUORVAN_OK) {
            ++opened;
            EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
        }
    }
    done = true;
    lister.join();
    EXPECT_EQ(badLists.load(), 0);
    EXPECT_EQ(opened, 20);
}

// Opens by serial number in parallel threads, each of another sensor: every
// thread looks at the first sensors on its way to its own, so the looks
// meet; a look at a sensor another thread is looking at or opening waits for
// it rather than missing the serial it is after.
TEST_F(MultiSensorTest, OpensBySerialInParallelThreadsFindTheirSensors)
{
    constexpr int kSensors = 4;
    Present(kSensors);
    std::vector<std::string> serials;
    for (int i = 0; i < kSensors; ++i) {
        serials.push_back(SerialText(sim().sensor(i).serial()));
        ASSERT_EQ(quorvan_close(handles_[size_t(i)]), QUORVAN_OK);
    }
    handles_.clear();
    std::atomic<int> failures{0};
    auto openAndClose = [&](int i) {
        for (int round = 0; round < 8; ++round) {
            quorvan_sensor *s = nullptr;
            const int r = quorvan_open_serial(serials[size_t(i)].c_str(), &s);
            if (r != QUORVAN_OK) {
                ++failures;
                continue;
            }
            if (quorvan_serial(s) != serials[size_t(i)]) ++failures;
            if (quorvan_close(s) != QUORVAN_OK) ++failures;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kSensors; ++i) threads.emplace_back(openAndClose, i);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}
