// The handle API's safety: an open never touches a sensor it did not claim,
// a call racing with a close gets "closed" rather than freed memory, a
// second close is an answer, serials match whole, a failed close leaks
// nothing, and (Linux) the lock files live in a private folder and go with
// their lock.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "handle_fixture.h"

#if !defined(_WIN32)
// The library's test hook (Linux builds): called at point 1 when a call has
// entered a handle and not yet taken its lock, at point 2 when an open has
// claimed its sensor and not yet opened it.
extern "C" void QuorvanTestSetHook(void (*hook)(int point, quorvan_sensor *sensor));
#endif

namespace {

uint16_t g_k[QUORVAN_KN_SAMPLES], g_n[QUORVAN_KN_SAMPLES];

std::string SerialText(uint32_t serial)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%06X", static_cast<unsigned>(serial));
    return text;
}

// A pointer that no open gives: an open must overwrite it on every answer.
quorvan_sensor *Sentinel()
{
    static char byte;
    return reinterpret_cast<quorvan_sensor *>(&byte);
}

class SafetyTest : public HandleTest {
protected:
    void TearDown() override
    {
#if !defined(_WIN32)
        QuorvanTestSetHook(nullptr);
#endif
        HandleTest::TearDown();
    }
};

} // namespace

// A handle closed, or closed twice, answers "closed" and is never read:
// under AddressSanitizer a read of the freed handle fails the test.
TEST_F(SafetyTest, CallsAndASecondCloseOnAClosedHandleAnswerClosed)
{
    quorvan_sensor *s = Open();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(quorvan_close(s), QUORVAN_OK);
    sim().clearLog();
    quorvan_frame frame{};
    int mode = 0;
    uint8_t value = 0;
    EXPECT_EQ(quorvan_close(s), QUORVAN_ERROR_CLOSED);
    EXPECT_EQ(quorvan_grab_kn(s, g_k, g_n, QUORVAN_KN_SAMPLES, &frame), QUORVAN_ERROR_CLOSED);
    EXPECT_EQ(frame.result, QUORVAN_ERROR_CLOSED);
    EXPECT_EQ(quorvan_speed_mode(s, &mode), QUORVAN_ERROR_CLOSED);
    EXPECT_EQ(quorvan_read_register(s, 0x51, 0x7022, &value), QUORVAN_ERROR_CLOSED);
    EXPECT_EQ(quorvan_start(s), QUORVAN_ERROR_CLOSED);
    EXPECT_STREQ(quorvan_serial(s), "");
    EXPECT_STREQ(quorvan_path(s), "");
    EXPECT_EQ(Trace(), "") << "a closed handle reached the sensor";
}

// A close while another thread waits for a frame of a stopped stream
// returns within a few milliseconds, not after the 200 ms wait: the waiter's
// record shows its wait cut short.
TEST_F(SafetyTest, CloseCutsShortAWaitOfAnotherThread)
{
    sim().reset(qsim::ClockMode::Real);
    quorvan_sensor *s = Open();
    ASSERT_EQ(quorvan_stop(s), QUORVAN_OK);
    sim().clearLog();
    std::atomic<int> result{1};
    quorvan_frame frame{};
    std::thread waiter([&] { result = quorvan_grab_kn(s, g_k, g_n, QUORVAN_KN_SAMPLES, &frame); });
    // The waiter is inside once its first frame read reached the driver.
    while (sim().log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
    const auto took = std::chrono::steady_clock::now() - start;
    waiter.join();
    constexpr auto kFrameWait = std::chrono::milliseconds(QUORVAN_FRAME_WAIT_MS);
    EXPECT_EQ(result.load(), QUORVAN_ERROR_CLOSED);
    EXPECT_EQ(frame.result, QUORVAN_ERROR_CLOSED);
    EXPECT_LT(took, kFrameWait) << "the close waited out the frame wait";
    EXPECT_LT(frame.wait_ns, std::chrono::nanoseconds(kFrameWait).count()) << "the wait was not cut short";
}

// Several sensors whose serials share trailing digits, in either order: a
// serial opens the sensor whose number it is (leading zeros optional), and
// the tail of another sensor's serial is not found.
TEST_F(SafetyTest, ASerialOpensItsOwnSensorAndATailOfAnotherIsNotFound)
{
    struct Case {
        const char *asked;
        const char *opens; // nullptr: not found
    };
    const Case cases[] = {
        {"1A2B3C", "1A2B3C"}, {"1a2b3c", "1A2B3C"}, {"002B3C", "002B3C"}, {"2B3C", "002B3C"},
        {"02b3c", "002B3C"},  {"3C", "00003C"},     {"A2B3C", nullptr},   {"B3C", nullptr},
        {"C", nullptr},       {"2B3", nullptr},     {"1A2B3", nullptr},
    };
    for (const char *sensors : {"1A2B3C,002B3C,00003C", "00003C,002B3C,1A2B3C"}) {
        SCOPED_TRACE(sensors);
        std::vector<qsim::SensorSetup> setups;
        ASSERT_TRUE(qsim::parseSensors(sensors, &setups));
        ASSERT_TRUE(sim().setSensors(setups));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.asked);
            quorvan_sensor *s = Sentinel();
            const int r = quorvan_open_serial(c.asked, &s);
            if (c.opens == nullptr) {
                EXPECT_EQ(r, QUORVAN_ERROR_NOT_FOUND) << quorvan_result_text(r);
                EXPECT_EQ(s, nullptr);
                continue;
            }
            ASSERT_EQ(r, QUORVAN_OK) << quorvan_result_text(r);
            EXPECT_STREQ(quorvan_serial(s), c.opens);
            EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
        }
    }
}

// A close that the system refuses keeps the handle whole and open; the next
// close frees it and the sensor opens again.
TEST_F(SafetyTest, AFailedCloseKeepsTheHandleAndTheNextReleasesAll)
{
    quorvan_sensor *s = Open();
    ASSERT_TRUE(sim().addFaults("close*1"));
    EXPECT_EQ(quorvan_close(s), QUORVAN_ERROR_CLOSE);
    EXPECT_STRNE(quorvan_serial(s), "") << "the handle stays valid";
    quorvan_sensor *again = Sentinel();
    EXPECT_EQ(quorvan_open_index(0, &again), QUORVAN_ERROR_IN_USE) << "the handle stays open";
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(quorvan_start(s), QUORVAN_OK);
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
    again = nullptr;
    ASSERT_EQ(quorvan_open_index(0, &again), QUORVAN_OK) << "the sensor stayed claimed";
    EXPECT_EQ(quorvan_close(again), QUORVAN_OK);
}

// Every kind of call from a second thread while a first one grabs in a
// loop: each waits its turn on the handle and answers as alone (under
// ThreadSanitizer, a call that skipped the handle's lock is a race).
TEST_F(SafetyTest, EveryCallBesideAGrabLoop)
{
    sim().reset(qsim::ClockMode::Real);
    quorvan_sensor *s = Open();
    std::atomic<bool> done{false};
    std::atomic<int> grabbed{0}, odd{0};
    std::thread grabber([&] {
        static uint16_t k[QUORVAN_KN_SAMPLES], n[QUORVAN_KN_SAMPLES];
        while (!done.load()) {
            const int r = quorvan_grab_kn(s, k, n, QUORVAN_KN_SAMPLES, nullptr);
            if (r == QUORVAN_OK) ++grabbed;
            // Timeouts while the other thread has the stream stopped.
            else if (r != QUORVAN_ERROR_TIMEOUT) ++odd;
        }
    });
    static uint16_t h[QUORVAN_H_SAMPLES];
    static uint8_t raw[QUORVAN_KN_SAMPLES * 4];
    struct Case {
        const char *name;
        std::function<int()> call;
        int alsoFine; // a second answer that is right for the call
    };
    const Case cases[] = {
        {"read register",
         [&] {
             uint8_t value = 0;
             return quorvan_read_register(s, 0x51, 0x7022, &value);
         },
         QUORVAN_OK},
        {"write register", [&] { return quorvan_write_register(s, 0x51, 0x7022, 2); }, QUORVAN_OK},
        {"sleep mode",
         [&] {
             int mode = -1;
             return quorvan_sleep_mode(s, &mode);
         },
         QUORVAN_OK},
        {"speed mode",
         [&] {
             int mode = -1;
             return quorvan_speed_mode(s, &mode);
         },
         QUORVAN_OK},
        {"frequency mode",
         [&] {
             int mode = -1;
             return quorvan_frequency_mode(s, &mode);
         },
         QUORVAN_OK},
        {"set speed", [&] { return quorvan_set_speed_mode(s, QUORVAN_SPEED_25); }, QUORVAN_OK},
        {"set frequency", [&] { return quorvan_set_frequency_mode(s, QUORVAN_FREQ_1); }, QUORVAN_OK},
        {"set sleep", [&] { return quorvan_set_sleep_mode(s, QUORVAN_SLEEP_AWAKE); }, QUORVAN_OK},
        {"defaults", [&] { return quorvan_load_defaults(s); }, QUORVAN_OK},
        {"grab H", [&] { return quorvan_grab_h(s, h, QUORVAN_H_SAMPLES, nullptr); }, QUORVAN_OK},
        // One read, no wait: a frame may not be ready.
        {"read raw",
         [&] {
             uint32_t count = 0;
             return quorvan_read_raw(s, 160, 240, raw, sizeof(raw), &count);
         },
         QUORVAN_ERROR_REQUEST},
        {"stop", [&] { return quorvan_stop(s); }, QUORVAN_OK},
        {"start", [&] { return quorvan_start(s); }, QUORVAN_OK},
        {"serial and path",
         [&] { return std::strlen(quorvan_serial(s)) == 6 && quorvan_path(s)[0] != '\0' ? QUORVAN_OK : 1; },
         QUORVAN_OK},
        {"list",
         [&] {
             quorvan_sensor_info info{};
             int count = 0;
             const int r = quorvan_list(&info, 1, &count);
             return r == QUORVAN_OK && info.in_use == 1 ? QUORVAN_OK : 1;
         },
         QUORVAN_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int r = c.call();
        EXPECT_TRUE(r == QUORVAN_OK || r == c.alsoFine) << quorvan_result_text(r);
    }
    // Frames again after the start, however fast or slow the machine.
    const int before = grabbed.load();
    while (grabbed.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    grabber.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

#if !defined(_WIN32)
namespace {

// The hook's state: what it does at the claim, and the parked call.
std::function<void(quorvan_sensor *)> g_atClaim;
std::atomic<bool> g_park{false}, g_parked{false}, g_release{false};

void Hook(int point, quorvan_sensor *sensor)
{
    if (point == 2 && g_atClaim) g_atClaim(sensor);
    if (point == 1 && g_park.exchange(false)) {
        g_parked = true;
        while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

// Three sensors, the last held by a handle. An open of sensor 1 whose
// sensor leaves between its claim and its open (the list moves up: index 1
// is then the held sensor) finds it gone, and the held sensor sees no
// request; so do opens of the held sensor itself.
TEST_F(SafetyTest, AnOpenSendsNothingToASensorItDidNotClaim)
{
    ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(3)));
    quorvan_sensor *held = nullptr;
    ASSERT_EQ(quorvan_open_index(2, &held), QUORVAN_OK);
    const std::string serial1 = SerialText(sim().sensor(1).serial()), path1 = sim().sensor(1).devicePath();
    const std::string serial2 = SerialText(sim().sensor(2).serial()), path2 = sim().sensor(2).devicePath();
    QuorvanTestSetHook(Hook);
    struct Case {
        const char *name;
        std::function<int(quorvan_sensor **)> open;
        bool unplugAtClaim;
        int result;
    };
    const Case cases[] = {
        {"index 1, unplugged at the claim", [](quorvan_sensor **s) { return quorvan_open_index(1, s); }, true,
         QUORVAN_ERROR_NOT_FOUND},
        {"path of 1, unplugged at the claim", [&](quorvan_sensor **s) { return quorvan_open_path(path1.c_str(), s); },
         true, QUORVAN_ERROR_NOT_FOUND},
        {"serial of 1, unplugged at the claim",
         [&](quorvan_sensor **s) { return quorvan_open_serial(serial1.c_str(), s); }, true, QUORVAN_ERROR_NOT_FOUND},
        {"index 2", [](quorvan_sensor **s) { return quorvan_open_index(2, s); }, false, QUORVAN_ERROR_IN_USE},
        {"path of 2", [&](quorvan_sensor **s) { return quorvan_open_path(path2.c_str(), s); }, false,
         QUORVAN_ERROR_IN_USE},
        {"serial of 2", [&](quorvan_sensor **s) { return quorvan_open_serial(serial2.c_str(), s); }, false,
         QUORVAN_ERROR_IN_USE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i) sim().sensor(i).clearLog();
        g_atClaim = nullptr;
        if (c.unplugAtClaim) g_atClaim = [](quorvan_sensor *) { qsim::machine().sensor(1).attach(false); };
        quorvan_sensor *s = Sentinel();
        EXPECT_EQ(c.open(&s), c.result);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(qsim::renderTrace(sim().sensor(2).log()), "") << "a request reached the held sensor";
        sim().sensor(1).attach(true);
    }
    g_atClaim = nullptr;
    EXPECT_EQ(quorvan_close(held), QUORVAN_OK);
}

// A call parked between entering the handle and taking its lock while the
// close runs: the close waits for it, the call gets "closed", and nothing
// reads the handle once it is freed (AddressSanitizer would say so).
TEST_F(SafetyTest, ACallEnteringWhileTheHandleClosesGetsClosed)
{
    quorvan_sensor *s = Open();
    QuorvanTestSetHook(Hook);
    g_release = false;
    g_parked = false;
    g_park = true;
    std::atomic<int> callResult{1}, closeResult{1};
    quorvan_frame frame{};
    std::thread call([&] { callResult = quorvan_grab_kn(s, g_k, g_n, QUORVAN_KN_SAMPLES, &frame); });
    while (!g_parked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread closer([&] { closeResult = quorvan_close(s); });
    // The close has closed the device and now waits for the parked call.
    while (sim().accounting().openHandles != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(closeResult.load(), 1) << "the close returned while a call was in the handle";
    g_release = true;
    call.join();
    closer.join();
    EXPECT_EQ(callResult.load(), QUORVAN_ERROR_CLOSED);
    EXPECT_EQ(frame.result, QUORVAN_ERROR_CLOSED);
    EXPECT_EQ(closeResult.load(), QUORVAN_OK);
    EXPECT_EQ(quorvan_close(s), QUORVAN_ERROR_CLOSED);
}

// An open by serial that finds another sensor at the claimed path (its
// serial changed under it) answers "not found" and leaves nothing claimed,
// also when the system refuses the close of that sensor.
TEST_F(SafetyTest, AnOpenThatFindsAnotherSerialKeepsNothing)
{
    const std::string serial = SerialText(sim().sensor(0).serial());
    QuorvanTestSetHook(Hook);
    g_atClaim = [](quorvan_sensor *) {
        qsim::machine().setSerial(0xABCDEF);
        qsim::machine().addFaults("close*1");
    };
    quorvan_sensor *s = Sentinel();
    EXPECT_EQ(quorvan_open_serial(serial.c_str(), &s), QUORVAN_ERROR_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    g_atClaim = nullptr;
    quorvan_sensor_info info{};
    int count = 0;
    ASSERT_EQ(quorvan_list(&info, 1, &count), QUORVAN_OK);
    EXPECT_EQ(info.in_use, 0);
    EXPECT_STREQ(info.serial, "ABCDEF");
    ASSERT_EQ(quorvan_open_serial("ABCDEF", &s), QUORVAN_OK);
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

namespace {

// A folder of its own for XDG_RUNTIME_DIR and the simulated sensor's state
// file, so that the handles take their locks across processes there.
class LockFolderTest : public SafetyTest {
protected:
    void SetUp() override
    {
        SafetyTest::SetUp();
        char folder[] = "/tmp/quorvan-locks-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        runtime_ = folder;
        const char *before = std::getenv("XDG_RUNTIME_DIR");
        hadRuntime_ = before != nullptr;
        savedRuntime_ = hadRuntime_ ? before : "";
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        sim().loadState(runtime_ + "/sim.state");
    }

    void TearDown() override
    {
        if (hadRuntime_) setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
        RemoveTree(runtime_);
        SafetyTest::TearDown();
    }

    static void RemoveTree(const std::string &path)
    {
        struct stat st = {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            chmod(path.c_str(), 0700);
            for (const std::string &name : Names(path)) RemoveTree(path + "/" + name);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }

    static std::vector<std::string> Names(const std::string &folder)
    {
        std::vector<std::string> names;
        if (DIR *dir = opendir(folder.c_str())) {
            while (const dirent *entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.push_back(entry->d_name);
            closedir(dir);
        }
        return names;
    }

    std::string Locks() const { return runtime_ + "/quorvan"; }

    std::string runtime_, savedRuntime_;
    bool hadRuntime_ = false;
};

} // namespace

// The lock file is in the private folder while the sensor is held, and gone
// once it is closed; a second handle of the same process is still refused.
TEST_F(LockFolderTest, TheLockFileGoesWithTheHandle)
{
    quorvan_sensor *s = nullptr;
    ASSERT_EQ(quorvan_open_index(0, &s), QUORVAN_OK);
    struct stat st = {};
    ASSERT_EQ(lstat(Locks().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::vector<std::string> held = Names(Locks());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0].find(".lock"), std::string::npos) << held[0];
    quorvan_sensor *again = Sentinel();
    EXPECT_EQ(quorvan_open_index(0, &again), QUORVAN_ERROR_IN_USE);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
    EXPECT_TRUE(Names(Locks()).empty()) << "a lock file stayed after the close";
    quorvan_sensor_info info{};
    int count = 0;
    ASSERT_EQ(quorvan_list(&info, 1, &count), QUORVAN_OK);
    EXPECT_EQ(info.in_use, 0);
    EXPECT_TRUE(Names(Locks()).empty()) << "a lock file stayed after the list";
}

// A folder in the lock folder's place that another could write to, or that
// is not a real folder, is refused with the system's failure: list and open
// say so rather than calling the sensor in use.
TEST_F(LockFolderTest, AFolderOthersCouldWriteIsRefused)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
    };
    const Case cases[] = {
        {"writable by all",
         [](const std::string &path) {
             mkdir(path.c_str(), 0700);
             chmod(path.c_str(), 0777);
         }},
        {"writable by the group",
         [](const std::string &path) {
             mkdir(path.c_str(), 0700);
             chmod(path.c_str(), 0770);
         }},
        {"a link to a folder",
         [this](const std::string &path) {
             mkdir((runtime_ + "/elsewhere").c_str(), 0700);
             symlink((runtime_ + "/elsewhere").c_str(), path.c_str());
         }},
        {"a file", [](const std::string &path) { std::fclose(std::fopen(path.c_str(), "w")); }},
    };
    const std::string serial = SerialText(sim().sensor(0).serial());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(Locks());
        RemoveTree(runtime_ + "/elsewhere");
        c.make(Locks());
        quorvan_sensor *s = Sentinel();
        EXPECT_EQ(quorvan_open_index(0, &s), QUORVAN_ERROR_SYSTEM);
        EXPECT_EQ(s, nullptr);
        s = Sentinel();
        EXPECT_EQ(quorvan_open_serial(serial.c_str(), &s), QUORVAN_ERROR_SYSTEM);
        EXPECT_EQ(s, nullptr);
        int count = 0;
        EXPECT_EQ(quorvan_list(nullptr, 0, &count), QUORVAN_ERROR_SYSTEM);
        EXPECT_TRUE(Names(runtime_ + "/elsewhere").empty()) << "a lock file was made through the link";
    }
    RemoveTree(Locks());
    quorvan_sensor *s = nullptr;
    ASSERT_EQ(quorvan_open_index(0, &s), QUORVAN_OK) << "a folder of the library's own making";
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

// With every file descriptor taken, the lock file cannot be opened: a free
// sensor is neither listed in use with an unknown serial nor opened "in
// use"; both answer the system's failure. Run in a child process, whose
// descriptors alone run out.
TEST_F(LockFolderTest, ExhaustedDescriptorsAnswerTheSystemsFailure)
{
    const std::string serial = SerialText(sim().sensor(0).serial());
    const pid_t pid = fork();
    if (pid == 0) {
        rlimit limit = {};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
        while (dup(2) >= 0) {
        }
        int count = 0;
        quorvan_sensor_info info{};
        if (quorvan_list(&info, 1, &count) != QUORVAN_ERROR_SYSTEM) _exit(1);
        quorvan_sensor *s = Sentinel();
        if (quorvan_open_serial(serial.c_str(), &s) != QUORVAN_ERROR_SYSTEM || s != nullptr) _exit(2);
        s = Sentinel();
        if (quorvan_open_index(0, &s) != QUORVAN_ERROR_SYSTEM || s != nullptr) _exit(3);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: list, 2: open by serial, 3: open by index did not answer "
                                         "QUORVAN_ERROR_SYSTEM";
}
#endif
