// The handle API on one sensor: each call makes the requests of its export,
// opens answer by index, serial and path with results that tell causes
// apart, one owner per sensor, and a close that ends a wait.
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
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "Quorvandll.h"
#include "handle_fixture.h"

namespace {

// What one measured call left behind: the requests the simulated sensor logged, the milliseconds
// the accounting says were slept, and the call's own return value. Two runs are equal in effect
// when trace and sleptMs match; result needs care, since exports and handle calls use different
// codes.
struct CallRun {
    std::string trace;
    uint64_t sleptMs;
    int result;
};

// What one call makes the simulated sensor see, from a freshly powered
// sensor opened by the open of the same API.
template <typename Call>
CallRun RunOn(Call call)
{
    CallRun run{qsim::renderTrace(qsim::machine().log()), qsim::machine().accounting().sleptMs, 0};
    // The slept time is a running total, so the call's own share is a difference: 120 before and
    // 320 after gives 200. The log is cleared instead, so that trace starts with the call's first
    // request.
    const uint64_t before = run.sleptMs;
    qsim::machine().clearLog();
    run.result = call();
    run.trace = qsim::renderTrace(qsim::machine().log());
    run.sleptMs = qsim::machine().accounting().sleptMs - before;
    return run;
}

// The exports fill the first set and the handle calls the second, so that a comparison never sets
// a buffer against itself. Later tests use the first set as scratch space.
uint16_t g_k[QV_KN_SAMPLES], g_n[QV_KN_SAMPLES], g_h[QV_H_SAMPLES];
uint16_t g_k2[QV_KN_SAMPLES], g_n2[QV_KN_SAMPLES], g_h2[QV_H_SAMPLES];
// Two bytes for each H sample. Both raw reads write here, and only their requests and results are
// compared, not the bytes.
uint8_t g_raw[QV_H_SAMPLES * 2];

} // namespace

// Every handle call against its export: the same requests in the same order,
// the same pauses, the same images, each on a freshly powered sensor in
// both a plain and an asleep state.
TEST_F(HandleTest, EveryCallMakesTheRequestsOfItsExport)
{
    // One export and its handle call, each wrapped to return an int. Rows that name no images keep
    // samples at 0, which skips the image comparison.
    struct Case {
        const char *name;
        std::function<int()> exported;
        std::function<int(quorvan_sensor *)> handle;
        int exportedOk;                          // the export's success value; the handle's is QUORVAN_OK
        const uint16_t *exportedImage = nullptr; // an image both fill, compared after
        const uint16_t *handleImage = nullptr;
        size_t samples = 0;
    };
    // The lambdas below capture these by reference, so they must outlive the table. Each run
    // overwrites them.
    uint8_t value = 0;
    uint32_t count = 0;
    int mode = 0;
    // The three mode getters return the mode itself in the export but through a pointer in the
    // handle call. Both wrappers therefore reduce the answer to 0 for the expected power-on mode
    // and 1 for anything else, with 0 also standing for QUORVAN_OK.
    const Case cases[] = {
        {"GetImageKN", [] { return GetImageKN(g_k, g_n); },
         [](quorvan_sensor *s) { return quorvan_grab_kn(s, g_k2, g_n2, QV_KN_SAMPLES, nullptr); }, QV_IMAGE_OK, g_n,
         g_n2, QV_KN_SAMPLES},
        {"GetImageK", [] { return GetImageK(g_k); },
         [](quorvan_sensor *s) { return quorvan_grab_kn(s, g_k2, nullptr, QV_KN_SAMPLES, nullptr); }, QV_IMAGE_OK, g_k,
         g_k2, QV_KN_SAMPLES},
        {"GetImageH", [] { return GetImageH(g_h); },
         [](quorvan_sensor *s) { return quorvan_grab_h(s, g_h2, QV_H_SAMPLES, nullptr); }, QV_IMAGE_OK, g_h, g_h2,
         QV_H_SAMPLES},
        {"ReadIsoPic", [&] { return ReadIsoPic(320, 240, g_raw, &count); },
         [&](quorvan_sensor *s) { return quorvan_read_raw(s, 320, 240, g_raw, sizeof(g_raw), &count); }, QV_REQUEST_OK},
        {"RegisterRead",
         [&] {
             // Both forms start from the same byte, so a difference between the traces cannot come
             // from what the buffer held before.
             value = 0x11;
             return RegisterRead(0x51, 0x7022, &value);
         },
         [&](quorvan_sensor *s) {
             value = 0x11;
             return quorvan_read_register(s, 0x51, 0x7022, &value);
         },
         QV_REQUEST_OK},
        {"RegisterWrite", [] { return RegisterWrite(0x50, 0x148C, 0x13); },
         [](quorvan_sensor *s) { return quorvan_write_register(s, 0x50, 0x148C, 0x13); }, QV_REQUEST_OK},
        {"IsoStreamStop", [] { return IsoStreamStop(); }, [](quorvan_sensor *s) { return quorvan_stop(s); },
         QV_REQUEST_OK},
        {"Sleepmode", [] { return Sleepmode() == QV_SLEEP_AWAKE ? 0 : 1; },
         [&](quorvan_sensor *s) { return quorvan_sleep_mode(s, &mode) == QUORVAN_OK && mode == 0 ? 0 : 1; }, 0},
        {"Speedmode", [] { return Speedmode() == QV_SPEED_20 ? 0 : 1; },
         [&](quorvan_sensor *s) { return quorvan_speed_mode(s, &mode) == QUORVAN_OK && mode == 20 ? 0 : 1; }, 0},
        {"Freqmode", [] { return Freqmode() == QV_FREQ_0 ? 0 : 1; },
         [&](quorvan_sensor *s) { return quorvan_frequency_mode(s, &mode) == QUORVAN_OK && mode == 0 ? 0 : 1; }, 0},
        {"ChangeSleep", [] { return ChangeSleep(QV_SLEEP_ASLEEP); },
         [](quorvan_sensor *s) { return quorvan_set_sleep_mode(s, QUORVAN_SLEEP_ASLEEP); }, QV_SETTING_OK},
        {"ChangeSpeed", [] { return ChangeSpeed(30); }, [](quorvan_sensor *s) { return quorvan_set_speed_mode(s, 30); },
         QV_SETTING_OK},
        {"ChangeFreq", [] { return ChangeFreq(2); }, [](quorvan_sensor *s) { return quorvan_set_frequency_mode(s, 2); },
         QV_SETTING_OK},
        {"InitPara", [] { return InitPara(); }, [](quorvan_sensor *s) { return quorvan_load_defaults(s); },
         QV_SETTING_OK},
    };
    // All 14 rows run twice, and each run resets the simulator once for the export and once for
    // the handle, so no setting of an earlier row carries over.
    for (const bool asleep : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (asleep ? ", asleep" : ""));
            sim().reset(qsim::ClockMode::Virtual);
            ASSERT_EQ(InitImageDriver(), QV_DRIVER_READY);
            // The sleep setting is made before RunOn, which clears the log, so its requests are
            // not part of the comparison. Each side makes it through its own API.
            if (asleep) {
                ASSERT_EQ(ChangeSleep(QV_SLEEP_ASLEEP), QV_SETTING_OK);
            }
            const CallRun exported = RunOn(c.exported);
            // The export's driver is released before the handle opens, because a sensor has one
            // owner at a time.
            ASSERT_EQ(FreeImageDriver(), QV_FREE_CLOSED);

            sim().reset(qsim::ClockMode::Virtual);
            quorvan_sensor *s = nullptr;
            ASSERT_EQ(quorvan_open_index(0, &s), QUORVAN_OK);
            if (asleep) {
                ASSERT_EQ(quorvan_set_sleep_mode(s, QUORVAN_SLEEP_ASLEEP), QUORVAN_OK);
            }
            const CallRun handle = RunOn([&] { return c.handle(s); });
            ASSERT_EQ(quorvan_close(s), QUORVAN_OK);

            // Two empty traces would be equal and prove nothing, so the export must have sent
            // something.
            EXPECT_NE(exported.trace, "") << "the call made no request";
            EXPECT_EQ(handle.trace, exported.trace);
            EXPECT_EQ(handle.sleptMs, exported.sleptMs);
            // Only success or failure is compared, as the codes themselves differ. Asleep, for
            // example, a Sleepmode that no longer reports awake gives 1 on both sides: false
            // equals false, and the row passes.
            EXPECT_EQ(exported.result == c.exportedOk, handle.result == QUORVAN_OK)
                << "export " << exported.result << ", handle " << handle.result;
            if (c.samples != 0) {
                EXPECT_EQ(std::memcmp(c.exportedImage, c.handleImage, c.samples * sizeof(uint16_t)), 0)
                    << "the images differ";
            }
        }
}

// Opening and closing: InitImageDriver then Serialnum; FreeImageDriver.
TEST_F(HandleTest, OpenAndCloseMakeTheRequestsOfInitImageDriverSerialnumAndFreeImageDriver)
{
    // The && asks for the serial number only after the driver is ready. A text that starts with
    // '-' counts as no serial.
    const CallRun exported =
        RunOn([] { return InitImageDriver() == QV_DRIVER_READY && Serialnum()[0] != '-' ? 0 : 1; });
    // This run also frees the sensor, which must happen before the reset and the handle's open
    // below.
    const CallRun exportedClose = RunOn([] { return FreeImageDriver(); });

    sim().reset(qsim::ClockMode::Virtual);
    quorvan_sensor *s = nullptr;
    // s is captured by reference, so the handle opened inside the measured call is still there for
    // the measured close.
    const CallRun handle = RunOn([&] { return quorvan_open_index(0, &s); });
    ASSERT_EQ(handle.result, QUORVAN_OK);
    const CallRun handleClose = RunOn([&] { return quorvan_close(s); });

    EXPECT_EQ(exported.result, 0);
    EXPECT_EQ(handle.trace, exported.trace) << "the open is InitImageDriver and Serialnum";
    EXPECT_EQ(handle.sleptMs, exported.sleptMs);
    EXPECT_EQ(handleClose.trace, exportedClose.trace);
    EXPECT_EQ(handleClose.result, QUORVAN_OK);
}

// Checks that each way of opening reaches the same sensor, that a well-formed request for an
// absent one differs from a malformed request, and that an open sensor refuses further opens until
// it is closed.
TEST_F(HandleTest, OpensByIndexSerialAndPathAndSaysWhatIsNotThere)
{
    quorvan_sensor_info info[2];
    // Starts at a value no list can report, so a count of 1 shows that the call wrote it.
    int count = -1;
    ASSERT_EQ(quorvan_list(info, 2, &count), QUORVAN_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(info[0].index, 0);
    EXPECT_EQ(info[0].in_use, 0);
#if defined(_WIN32)
    EXPECT_EQ(info[0].simulated, 0) << "the DLL of the real platform, attached to the simulator, cannot tell";
#else
    EXPECT_EQ(info[0].simulated, 1);
#endif
    EXPECT_EQ(std::strlen(info[0].serial), 6u);
    EXPECT_NE(info[0].path[0], '\0');
    const std::string serial = info[0].serial, path = info[0].path;
    std::string lower = serial;
    // The cast to unsigned char matters: tolower and toupper are undefined for negative char
    // values.
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Drops the zero padding, so "00A1B2" becomes "A1B2". This needs a serial with at least one
    // digit other than 0; otherwise find_first_not_of returns npos and substr throws.
    const std::string trimmed = serial.substr(serial.find_first_not_of('0'));
    std::string upper = path;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char *name;
        std::function<int(quorvan_sensor **)> open;
        int result;
    };
    // The first six rows must open the sensor. The next three are valid requests for something
    // absent, and the last six are malformed: seven digits are an argument error and not merely an
    // unknown serial.
    const Case cases[] = {
        {"index 0", [](quorvan_sensor **s) { return quorvan_open_index(0, s); }, QUORVAN_OK},
        {"serial", [&](quorvan_sensor **s) { return quorvan_open_serial(serial.c_str(), s); }, QUORVAN_OK},
        {"serial, lower case", [&](quorvan_sensor **s) { return quorvan_open_serial(lower.c_str(), s); }, QUORVAN_OK},
        {"serial, no leading zeros", [&](quorvan_sensor **s) { return quorvan_open_serial(trimmed.c_str(), s); },
         QUORVAN_OK},
        {"path", [&](quorvan_sensor **s) { return quorvan_open_path(path.c_str(), s); }, QUORVAN_OK},
        // Case-blind as Windows is, in the simulated builds too.
        {"path, upper case", [&](quorvan_sensor **s) { return quorvan_open_path(upper.c_str(), s); }, QUORVAN_OK},
        {"index 1", [](quorvan_sensor **s) { return quorvan_open_index(1, s); }, QUORVAN_ERROR_NOT_FOUND},
        {"absent serial", [](quorvan_sensor **s) { return quorvan_open_serial("ABCDEF", s); }, QUORVAN_ERROR_NOT_FOUND},
        {"absent path", [&](quorvan_sensor **s) { return quorvan_open_path((path + "x").c_str(), s); },
         QUORVAN_ERROR_NOT_FOUND},
        {"negative index", [](quorvan_sensor **s) { return quorvan_open_index(-1, s); }, QUORVAN_ERROR_ARGUMENT},
        {"serial of seven digits", [](quorvan_sensor **s) { return quorvan_open_serial("1234567", s); },
         QUORVAN_ERROR_ARGUMENT},
        {"serial not hex", [](quorvan_sensor **s) { return quorvan_open_serial("12G4", s); }, QUORVAN_ERROR_ARGUMENT},
        {"empty serial", [](quorvan_sensor **s) { return quorvan_open_serial("", s); }, QUORVAN_ERROR_ARGUMENT},
        {"null serial", [](quorvan_sensor **s) { return quorvan_open_serial(nullptr, s); }, QUORVAN_ERROR_ARGUMENT},
        {"null path", [](quorvan_sensor **s) { return quorvan_open_path(nullptr, s); }, QUORVAN_ERROR_ARGUMENT},
    };
    // Its address serves as a non-null pointer that is no handle. A failed open must replace it
    // with null, which a variable that started as null could not show.
    static char notAHandle;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every failed open says so in *sensor too, whatever it held.
        quorvan_sensor *s = reinterpret_cast<quorvan_sensor *>(&notAHandle);
        ASSERT_EQ(c.open(&s), c.result);
        EXPECT_EQ(s != nullptr, c.result == QUORVAN_OK);
        if (s == nullptr) continue;
        EXPECT_EQ(std::string(quorvan_serial(s)), serial);
        EXPECT_EQ(std::string(quorvan_path(s)), path);
        // A second open of the same sensor, in any form, finds it in use.
        quorvan_sensor *again = nullptr;
        EXPECT_EQ(quorvan_open_index(0, &again), QUORVAN_ERROR_IN_USE);
        EXPECT_EQ(quorvan_open_serial(serial.c_str(), &again), QUORVAN_ERROR_IN_USE);
        EXPECT_EQ(quorvan_open_path(path.c_str(), &again), QUORVAN_ERROR_IN_USE);
        EXPECT_EQ(again, nullptr);
        // The list says so and still gives the serial read at the open.
        ASSERT_EQ(quorvan_list(info, 2, &count), QUORVAN_OK);
        EXPECT_EQ(info[0].in_use, 1);
        EXPECT_EQ(std::string(info[0].serial), serial);
        // Closing here leaves the sensor free for the next row, which would otherwise get
        // QUORVAN_ERROR_IN_USE.
        EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
    }
    EXPECT_EQ(quorvan_open_index(0, nullptr), QUORVAN_ERROR_ARGUMENT);
    // A null array is accepted only with a capacity of 0, which is the way to ask for the count
    // alone. The count pointer is required in both forms.
    EXPECT_EQ(quorvan_list(nullptr, 1, &count), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_list(nullptr, 0, nullptr), QUORVAN_ERROR_ARGUMENT);
    ASSERT_EQ(quorvan_list(nullptr, 0, &count), QUORVAN_OK);
    EXPECT_EQ(count, 1);
    EXPECT_NE(std::string(quorvan_result_text(QUORVAN_ERROR_NOT_FOUND)).find("quorvan_list"), std::string::npos);
}

// Follows one handle through an unplug and a replug: calls fail with their cause while the sensor
// is away, and the same handle works again afterwards without being reopened.
TEST_F(HandleTest, NoSensorAndAnUnpluggedOneAnswerOnTheirHandle)
{
    sim().attach(false);
    quorvan_sensor *s = nullptr;
    int count = -1;
    // An empty list is a success with count 0, whereas opening index 0 then is
    // QUORVAN_ERROR_NOT_FOUND.
    EXPECT_EQ(quorvan_list(nullptr, 0, &count), QUORVAN_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(quorvan_open_index(0, &s), QUORVAN_ERROR_NOT_FOUND);
    sim().attach(true);
    s = Open();
    ASSERT_NE(s, nullptr);
    sim().attach(false);
    int mode = -1;
    uint8_t value = 0;
    quorvan_frame frame{};
    // The frame is filled on failure too, and here it carries the exact cause and the time spent
    // waiting.
    EXPECT_NE(quorvan_grab_kn(s, g_k, g_n, QV_KN_SAMPLES, &frame), QUORVAN_OK);
    EXPECT_EQ(frame.result, QUORVAN_ERROR_UNPLUGGED);
    EXPECT_LT(frame.wait_ns, int64_t{QV_FRAME_WAIT_MS} * 1000000) << "told before the frame wait ran out";
    EXPECT_EQ(quorvan_read_register(s, 0x51, 0x7022, &value), QUORVAN_ERROR_UNPLUGGED);
    EXPECT_EQ(quorvan_sleep_mode(s, &mode), QUORVAN_ERROR_UNPLUGGED);
    // A failed read leaves the caller's variable as it was.
    EXPECT_EQ(mode, -1);
    EXPECT_EQ(quorvan_set_speed_mode(s, 25), QUORVAN_ERROR_UNPLUGGED);
    sim().attach(true);
    sim().advance(50);
    EXPECT_EQ(quorvan_grab_kn(s, g_k, g_n, QV_KN_SAMPLES, &frame), QUORVAN_OK) << "plugged back in";
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

// Each bad call must be refused before it reaches the driver, which the empty trace at the end
// shows; Open has already cleared the requests of opening.
TEST_F(HandleTest, BadArgumentsSendNothing)
{
    quorvan_sensor *s = Open();
    uint32_t count = 0;
    int mode = 0;
    // A braced list is evaluated from left to right, so the index in a failure message is the
    // position here, from 0. The image buffers are short by exactly one element. The pair -320 and
    // -240 has the same product as 320 and 240, 76800, so a check of the product alone would let
    // it through.
    const int results[] = {
        quorvan_grab_kn(nullptr, g_k, g_n, QV_KN_SAMPLES, nullptr),
        quorvan_grab_kn(s, nullptr, g_n, QV_KN_SAMPLES, nullptr),
        quorvan_grab_kn(s, g_k, g_n, QV_KN_SAMPLES - 1, nullptr),
        quorvan_grab_h(s, g_h, QV_H_SAMPLES - 1, nullptr),
        quorvan_read_raw(s, 320, 240, g_raw, sizeof(g_raw) - 1, &count),
        quorvan_read_raw(s, -320, -240, g_raw, sizeof(g_raw), &count),
        quorvan_read_raw(s, 320, 240, g_raw, sizeof(g_raw), nullptr),
        quorvan_read_register(s, 0x51, 0x7022, nullptr),
        quorvan_sleep_mode(s, nullptr),
        quorvan_set_sleep_mode(s, 2),
        quorvan_set_speed_mode(s, 21),
        quorvan_set_frequency_mode(s, 3),
        quorvan_set_speed_mode(nullptr, 20),
        quorvan_speed_mode(nullptr, &mode),
        quorvan_start(nullptr),
    };
    for (size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i)
        EXPECT_EQ(results[i], QUORVAN_ERROR_ARGUMENT) << "call " << i;
    EXPECT_EQ(Trace(), "");
    // Closing a null handle is a success that does nothing, unlike the other calls, which reject
    // null.
    EXPECT_EQ(quorvan_close(nullptr), QUORVAN_OK);
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

// Covers the result texts and the frame record: its sequence number, result, wait time and arrival
// time.
TEST_F(HandleTest, ResultsHaveTextsAndFramesCountTheirGrabs)
{
    // The codes run downwards from QUORVAN_OK to QUORVAN_ERROR_NETWORK without a gap. A code added
    // below the last one must move this bound, or the two checks after the loop, which probe just
    // outside both ends, will fail.
    for (int r = QUORVAN_OK; r >= QUORVAN_ERROR_NETWORK; --r)
        EXPECT_STRNE(quorvan_result_text(r), "unknown result") << r;
    EXPECT_STREQ(quorvan_result_text(1), "unknown result");
    EXPECT_STREQ(quorvan_result_text(QUORVAN_ERROR_NETWORK - 1), "unknown result");

    quorvan_sensor *s = Open();
    quorvan_frame frames[3] = {};
    EXPECT_EQ(quorvan_grab_kn(s, g_k, g_n, QV_KN_SAMPLES, &frames[0]), QUORVAN_OK);
    // With the stream stopped the next grab can only time out; quorvan_start then lets the third
    // one succeed.
    EXPECT_EQ(quorvan_stop(s), QUORVAN_OK);
    EXPECT_EQ(quorvan_grab_h(s, g_h, QV_H_SAMPLES, &frames[1]), QUORVAN_ERROR_TIMEOUT);
    EXPECT_EQ(quorvan_start(s), QUORVAN_OK);
    EXPECT_EQ(quorvan_grab_kn(s, g_k, nullptr, QV_KN_SAMPLES, &frames[2]), QUORVAN_OK);
    for (uint64_t i = 0; i < 3; ++i) {
        // A grab that times out uses up a number too, so the three frames count 0, 1, 2 although
        // the middle one brought no image.
        EXPECT_EQ(frames[i].sequence, i);
        EXPECT_EQ(frames[i].result, i == 1 ? QUORVAN_ERROR_TIMEOUT : QUORVAN_OK);
        EXPECT_GE(frames[i].wait_ns, 0);
    }
    // Milliseconds to nanoseconds: 200 becomes 200,000,000.
    EXPECT_GE(frames[1].wait_ns, int64_t(QUORVAN_FRAME_WAIT_MS) * 1000000) << "a timeout waited its 200 ms";
    EXPECT_LT(frames[0].arrival_ns, frames[1].arrival_ns);
    // Arrival times can be compared with quorvan_clock_ns, and none lies in the future.
    EXPECT_LE(frames[2].arrival_ns, quorvan_clock_ns());
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
    EXPECT_STRNE(quorvan_version(), "");
}

// Two threads on one handle: a grab loop and settings. The driver pairs a
// register read's two requests by order alone, so requests of the other
// thread between them would make the read-back fail.
TEST_F(HandleTest, ThreadsOnOneHandleNeverInterleaveRequests)
{
    // Replaces the virtual clock that SetUp chose, and must come before the open because it resets
    // the simulator.
    sim().reset(qsim::ClockMode::Real);
    quorvan_sensor *s = Open();
    std::atomic<bool> done{false};
    std::atomic<int> grabFailures{0}, grabs{0};
    std::thread grabber([&] {
        // Static keeps the large images off the thread's stack, which is fine while a single
        // thread runs this lambda.
        static uint16_t k[QV_KN_SAMPLES], n[QV_KN_SAMPLES];
        while (!done.load()) {
            if (quorvan_grab_kn(s, k, n, QV_KN_SAMPLES, nullptr) != QUORVAN_OK) ++grabFailures;
            ++grabs;
        }
    });
    // Each speed differs from the one before it, and the first from the power-on value of 20, so a
    // setting that was silently lost would show in the read-back.
    const int speeds[] = {15, 25, 30, 20};
    for (const int speed : speeds) {
        int mode = 0;
        EXPECT_EQ(quorvan_set_speed_mode(s, speed), QUORVAN_OK);
        EXPECT_EQ(quorvan_speed_mode(s, &mode), QUORVAN_OK);
        EXPECT_EQ(mode, speed);
    }
    // Must come before the join, since the grab loop ends only when it sees this flag.
    done = true;
    grabber.join();
    EXPECT_EQ(grabFailures.load(), 0);
    EXPECT_GT(grabs.load(), 0);
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

// A close while another thread waits for a frame ends that wait with
// QUORVAN_ERROR_CLOSED, and returns only once the wait has left.
TEST_F(HandleTest, CloseEndsAWaitOfAnotherThread)
{
    sim().reset(qsim::ClockMode::Real);
    quorvan_sensor *s = Open();
    // With the stream stopped, the grab has no frame to return and stays in its wait. The stop
    // itself logs requests, so the log is cleared again; otherwise the loop below would end before
    // the waiter has begun.
    ASSERT_EQ(quorvan_stop(s), QUORVAN_OK);
    sim().clearLog();
    // Result codes are zero or negative, so 1 cannot be mistaken for an answer of the grab.
    std::atomic<int> result{1};
    std::thread waiter([&] { result = quorvan_grab_kn(s, g_k, g_n, QV_KN_SAMPLES, nullptr); });
    // The waiter is inside once its first frame read reached the driver.
    while (sim().log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
    waiter.join();
    EXPECT_EQ(result.load(), QUORVAN_ERROR_CLOSED);
}

#if !defined(_WIN32)
namespace {

// Runs check in a child process, forked before the parent runs ready (so
// that the child inherits none of what ready opens), once ready is done;
// the child's exit code.
int InChild(const std::function<void()> &ready, int (*check)())
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 101;
    const pid_t pid = fork();
    if (pid == 0) {
        // The child drops its copy of the write end. If the parent goes away without sending, read
        // then returns 0 instead of blocking forever, and the child exits with 102.
        close(pipeFds[1]);
        char go = 0;
        // _exit ends the child without running the exit handlers and static destructors it
        // inherited from the test program.
        _exit(read(pipeFds[0], &go, 1) == 1 ? check() : 102);
    }
    close(pipeFds[0]);
    ready();
    const bool sent = write(pipeFds[1], "g", 1) == 1;
    close(pipeFds[1]);
    // Stays -1 if waitpid fails, which does not count as a normal exit and so yields 100.
    int status = -1;
    waitpid(pid, &status, 0);
    return sent && WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Tells by its exit code what the child saw: 0 opened and closed, 1 in use and listed so, 2 a
// wrong list, 3 a failed close, 4 another open error, 5 a wrong answer to the open by serial.
int OpenInChild()
{
    quorvan_sensor *s = nullptr;
    const int r = quorvan_open_index(0, &s);
    quorvan_sensor_info info{};
    int count = 0;
    if (r == QUORVAN_OK) return quorvan_close(s) == QUORVAN_OK ? 0 : 3;
    if (quorvan_list(&info, 1, &count) != QUORVAN_OK || count != 1 || info.in_use != 1) return 2;
    // Its serial cannot be read while another process holds it: not found
    // by it, and never called in use on a guess.
    char serial[16];
    // Takes the serial from the simulator and not from the list, as six upper-case hex digits
    // padded with zeros.
    std::snprintf(serial, sizeof(serial), "%06X", static_cast<unsigned>(qsim::machine().sensor(0).serial()));
    if (quorvan_open_serial(serial, &s) != QUORVAN_ERROR_NOT_FOUND) return 5;
    return r == QUORVAN_ERROR_IN_USE ? 1 : 4;
}

} // namespace

// Two processes that share one simulated sensor (its state file) exclude
// each other; a process-private sensor takes no lock, so test programs of
// other build trees never collide.
TEST_F(HandleTest, ASensorHeldByAnotherProcessIsInUse)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/quorvan-handle-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string runtime = folder;
    const char *before = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv, which may invalidate the text that getenv returned. Afterwards the old
    // pointer serves only to tell whether the variable was set.
    const std::string saved = before != nullptr ? before : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    quorvan_sensor *s = nullptr;
    // The child has its own copy of the simulator, so the parent's open does not affect it and the
    // expected code is 0.
    EXPECT_EQ(InChild([&] { s = Open(); }, OpenInChild), 0) << "a process-private sensor is the child's own";
    ASSERT_EQ(quorvan_close(s), QUORVAN_OK);

    // From here the sensor is shared through the state file. This runs before the fork, so parent
    // and child both work on it.
    sim().loadState(runtime + "/sim.state");
    EXPECT_EQ(InChild([&] { s = Open(); }, OpenInChild), 1) << "held by the parent: in use, and listed so";
    ASSERT_EQ(quorvan_close(s), QUORVAN_OK);
    EXPECT_EQ(InChild([] {}, OpenInChild), 0) << "free again once the parent closed it";

    // A variable that was set but empty is put back as empty, and one that was not set is removed
    // again.
    if (before != nullptr) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    // rmdir removes only an empty folder, so its files go first. Skipping names that begin with a
    // dot leaves out the entries for the folder itself and its parent.
    if (DIR *dir = opendir(folder)) {
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') std::remove((runtime + "/" + entry->d_name).c_str());
        closedir(dir);
    }
    rmdir(folder);
}
#endif
