// The image calls: what the caller's buffers hold for every result, the frame
// wait on the virtual clock, the wait's length across calendar edges and
// local clock steps, and calls from a thread with a small stack.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "sensor_fixture.h"

namespace {

constexpr uint16_t kSentinel = 0xA5A5;
constexpr size_t kNone = SIZE_MAX;
constexpr size_t kKN = QV_KN_SAMPLES;

enum class Call { H, K, KN };

const char *CallName(Call call)
{
    return call == Call::H ? "GetImageH" : call == Call::K ? "GetImageK" : "GetImageKN";
}

// The three images, prefilled with a pattern no call writes.
struct Images {
    std::vector<uint16_t> h = std::vector<uint16_t>(QV_H_SAMPLES, kSentinel);
    std::vector<uint16_t> k = std::vector<uint16_t>(QV_KN_SAMPLES, kSentinel);
    std::vector<uint16_t> n = std::vector<uint16_t>(QV_KN_SAMPLES, kSentinel);

    int Get(Call call)
    {
        switch (call) {
        case Call::H: return GetImageH(h.data());
        case Call::K: return GetImageK(k.data());
        default: return GetImageKN(k.data(), n.data());
        }
    }
};

// The ramp scene's samples, element i of each image.
uint16_t RampH(size_t i)
{
    return static_cast<uint16_t>(qsim::rampH(static_cast<int>(i / QV_H_WIDTH), static_cast<int>(i % QV_H_WIDTH)));
}
uint16_t RampK(size_t i)
{
    return static_cast<uint16_t>(qsim::rampK(static_cast<int>(i / QV_KN_WIDTH), static_cast<int>(i % QV_KN_WIDTH)));
}
uint16_t RampN(size_t i)
{
    return static_cast<uint16_t>(qsim::rampN(static_cast<int>(i / QV_KN_WIDTH), static_cast<int>(i % QV_KN_WIDTH)));
}

// What one image must hold: the ramp's first `decoded` samples, then zeros;
// kNone leaves it as the caller filled it.
::testing::AssertionResult Holds(const char *name, const std::vector<uint16_t> &image, size_t decoded,
                                 uint16_t (*ramp)(size_t))
{
    for (size_t i = 0; i < image.size(); ++i) {
        const uint16_t want = decoded == kNone ? kSentinel : i < decoded ? ramp(i) : uint16_t{0};
        if (image[i] != want)
            return ::testing::AssertionFailure() << name << "[" << i << "] is " << image[i] << ", expected " << want;
    }
    return ::testing::AssertionSuccess();
}

class ImagesTest : public SensorTest {
protected:
    void SetUp() override
    {
        SensorTest::SetUp();
        sim().setScene(qsim::Scene::Ramp);
    }

    void TearDown() override
    {
        // The hooks capture the test's locals.
        sim().setSleepHook(nullptr);
        sim().setFrameSource(nullptr);
        SensorTest::TearDown();
    }

    // Device open, stream stopped and its buffered frame dropped: a frame is
    // ready only when the test says so.
    void OpenQuiet()
    {
        Open();
        ASSERT_EQ(IsoStreamStop(), 1);
        sim().clearLog();
    }

    // Frame reads since the log was cleared, as trace tokens.
    static std::vector<std::string> FrameReads()
    {
        std::istringstream in(Trace());
        std::vector<std::string> reads;
        for (std::string token; in >> token;)
            if (token[0] == 'F') reads.push_back(token);
        return reads;
    }

    // Every request since the log was cleared was a frame read, and the reads
    // came one pause of 1 ms apart from `start`.
    static ::testing::AssertionResult ReadsEveryMillisecond(uint64_t start)
    {
        const std::vector<qsim::Request> log = sim().log();
        const std::vector<std::string> reads = FrameReads();
        if (reads.size() != log.size())
            return ::testing::AssertionFailure() << "other requests among the frame reads: " << Trace();
        for (size_t j = 0; j < log.size(); ++j)
            if (log[j].timeMs != start + j)
                return ::testing::AssertionFailure() << "read " << j << " at " << log[j].timeMs - start << " ms";
        return ::testing::AssertionSuccess();
    }

    // Makes a frame ready once `readyAtMs` ms of the call's wait have passed
    // (0: before the call; negative: never), and runs `atMs` on every pause.
    void ReadyAt(int readyAtMs, std::function<void(uint64_t elapsedMs)> atMs = nullptr)
    {
        const uint64_t start = sim().nowMs();
        if (readyAtMs == 0) sim().makeFrameReady();
        sim().setSleepHook([=](uint64_t nowMs, uint32_t) {
            if (atMs) atMs(nowMs - start);
            if (readyAtMs > 0 && nowMs - start == static_cast<uint64_t>(readyAtMs)) sim().makeFrameReady();
        });
    }
};

// --- what the buffers hold

struct BufferCase {
    const char *what;
    Call call;
    bool open;
    bool frame;             // a frame is ready at once
    size_t untaggedWord;    // this word of the frame lacks its tag
    size_t shortFrameWords; // the driver writes only this many words
    int result;
    size_t hDecoded, kDecoded, nDecoded; // kNone: untouched
};

const BufferCase kBufferCases[] = {
    // clang-format off
    {"complete H",                Call::H,  true,  true,  kNone, kNone, QV_IMAGE_OK,       QV_H_SAMPLES, kNone, kNone},
    {"complete K",                Call::K,  true,  true,  kNone, kNone, QV_IMAGE_OK,       kNone, kKN,  kNone},
    {"complete KN",               Call::KN, true,  true,  kNone, kNone, QV_IMAGE_OK,       kNone, kKN,  kKN},
    {"no frame, H",               Call::H,  true,  false, kNone, kNone, QV_IMAGE_TIMEOUT,  0,     kNone, kNone},
    {"no frame, K",               Call::K,  true,  false, kNone, kNone, QV_IMAGE_TIMEOUT,  kNone, 0,     kNone},
    {"no frame, KN",              Call::KN, true,  false, kNone, kNone, QV_IMAGE_TIMEOUT,  kNone, 0,     0},
    {"no device, H",              Call::H,  false, true,  kNone, kNone, QV_IMAGE_NO_DEVICE, kNone, kNone, kNone},
    {"no device, K",              Call::K,  false, true,  kNone, kNone, QV_IMAGE_NO_DEVICE, kNone, kNone, kNone},
    {"no device, KN",             Call::KN, false, true,  kNone, kNone, QV_IMAGE_NO_DEVICE, kNone, kNone, kNone},
    {"H stops at word 0",         Call::H,  true,  true,  0,     kNone, QV_IMAGE_BAD_WORD, 0,     kNone, kNone},
    {"H stops at a row start",    Call::H,  true,  true,  320,   kNone, QV_IMAGE_BAD_WORD, 320,   kNone, kNone},
    {"H stops at the last word",  Call::H,  true,  true,  76799, kNone, QV_IMAGE_BAD_WORD, 76799, kNone, kNone},
    {"K stops at word 0",         Call::K,  true,  true,  0,     kNone, QV_IMAGE_BAD_WORD, kNone, 0,     kNone},
    {"K stops at a K word",       Call::K,  true,  true,  5003,  kNone, QV_IMAGE_BAD_WORD, kNone, 5003,  kNone},
    {"K stops at the first N word", Call::K, true, true,  19200, kNone, QV_IMAGE_BAD_WORD, kNone, kKN,  kNone},
    {"K stops at the last word",  Call::K,  true,  true,  38399, kNone, QV_IMAGE_BAD_WORD, kNone, kKN,  kNone},
    {"KN stops at word 0",        Call::KN, true,  true,  0,     kNone, QV_IMAGE_BAD_WORD, kNone, 0,     0},
    {"KN stops at the last K word", Call::KN, true, true, 19199, kNone, QV_IMAGE_BAD_WORD, kNone, 19199, 0},
    {"KN stops at the first N word", Call::KN, true, true, 19200, kNone, QV_IMAGE_BAD_WORD, kNone, kKN, 0},
    {"KN stops at an N word",     Call::KN, true,  true,  30001, kNone, QV_IMAGE_BAD_WORD, kNone, kKN,  10801},
    {"KN stops at the last word", Call::KN, true,  true,  38399, kNone, QV_IMAGE_BAD_WORD, kNone, kKN,  19199},
    {"empty H frame",             Call::H,  true,  true,  kNone, 0,     QV_IMAGE_BAD_WORD, 0,     kNone, kNone},
    {"empty KN frame",            Call::KN, true,  true,  kNone, 0,     QV_IMAGE_BAD_WORD, kNone, 0,     0},
    {"short H frame",             Call::H,  true,  true,  kNone, 1000,  QV_IMAGE_BAD_WORD, 1000,  kNone, kNone},
    {"K frame short in K words",  Call::K,  true,  true,  kNone, 777,   QV_IMAGE_BAD_WORD, kNone, 777,   kNone},
    {"K frame short in N words",  Call::K,  true,  true,  kNone, 19200, QV_IMAGE_BAD_WORD, kNone, kKN,  kNone},
    {"KN frame short in N words", Call::KN, true,  true,  kNone, 25000, QV_IMAGE_BAD_WORD, kNone, kKN,  5800},
    {"KN frame one word short",   Call::KN, true,  true,  kNone, 38399, QV_IMAGE_BAD_WORD, kNone, kKN,  19199},
    // clang-format on
};

TEST_F(ImagesTest, BuffersHoldWhatTheResultSays)
{
    for (const BufferCase &c : kBufferCases) {
        SCOPED_TRACE(::testing::Message() << c.what << " (" << CallName(c.call) << ")");
        sim().reset(qsim::ClockMode::Virtual);
        sim().setScene(qsim::Scene::Ramp);
        if (c.open) OpenQuiet();
        if (c.frame) sim().makeFrameReady();
        qsim::FaultPlan plan;
        if (c.untaggedWord != kNone) plan.untaggedWords.insert(c.untaggedWord);
        plan.shortFrameWords = c.shortFrameWords;
        sim().setFaults(plan);

        Images images;
        EXPECT_EQ(images.Get(c.call), c.result);
        EXPECT_TRUE(Holds("h", images.h, c.hDecoded, RampH));
        EXPECT_TRUE(Holds("k", images.k, c.kDecoded, RampK));
        EXPECT_TRUE(Holds("n", images.n, c.nDecoded, RampN));
        if (!c.open) {
            EXPECT_EQ(sim().requestCount(), 0u);
            EXPECT_EQ(SleptMs(), 0u);
        } else if (c.frame) {
            EXPECT_EQ(FrameReads().size(), 1u) << "one read, no retry of a bad frame";
        }
        sim().clearFaults();
        FreeImageDriver();
    }
}

TEST_F(ImagesTest, RampSceneDecodesToItsSamples)
{
    // With the stream running as an application would have it.
    Open();
    Images images;
    ASSERT_EQ(images.Get(Call::KN), QV_IMAGE_OK);
    EXPECT_TRUE(Holds("k", images.k, kKN, RampK));
    EXPECT_TRUE(Holds("n", images.n, kKN, RampN));
    Images kOnly;
    ASSERT_EQ(kOnly.Get(Call::K), QV_IMAGE_OK);
    EXPECT_TRUE(Holds("k", kOnly.k, kKN, RampK));
    ASSERT_EQ(images.Get(Call::H), QV_IMAGE_OK);
    EXPECT_TRUE(Holds("h", images.h, QV_H_SAMPLES, RampH));
    const std::vector<std::string> reads = FrameReads();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back(), "F153600") << "the H frame is requested as 320 x 240 words";
}

TEST_F(ImagesTest, FrameSizesRequested)
{
    OpenQuiet();
    for (Call call : {Call::H, Call::K, Call::KN}) {
        sim().clearLog();
        sim().makeFrameReady();
        Images images;
        ASSERT_EQ(images.Get(call), QV_IMAGE_OK) << CallName(call);
        EXPECT_EQ(Trace(), call == Call::H ? "F153600" : "F76800") << CallName(call);
    }
}

// --- the frame wait

struct WaitCase {
    const char *what;
    int readyAtMs; // ms into the wait; -1 never
    int result;
    size_t reads;
    uint64_t sleptMs;
};

// A failed read at 200 ms still pauses and reads once more; a failed read
// after which more than 200 ms have passed ends the wait. So the last read
// comes at 201 ms and takes a frame ready by then.
const WaitCase kWaitCases[] = {
    {"ready at once", 0, QV_IMAGE_OK, 1, 0},
    {"ready after 1 ms", 1, QV_IMAGE_OK, 2, 1},
    {"ready after 37 ms", 37, QV_IMAGE_OK, 38, 37},
    {"ready at 200 ms", 200, QV_IMAGE_OK, 201, 200},
    {"ready at 201 ms, in time for the last read", 201, QV_IMAGE_OK, 202, 201},
    {"ready at 202 ms, after the wait gave up", 202, QV_IMAGE_TIMEOUT, 202, 201},
    {"never ready", -1, QV_IMAGE_TIMEOUT, 202, 201},
};

TEST_F(ImagesTest, FrameWaitReadsEveryMillisecondForJustOver200Ms)
{
    for (Call call : {Call::H, Call::K, Call::KN}) {
        for (const WaitCase &c : kWaitCases) {
            SCOPED_TRACE(::testing::Message() << c.what << " (" << CallName(call) << ")");
            sim().reset(qsim::ClockMode::Virtual);
            sim().setScene(qsim::Scene::Ramp);
            OpenQuiet();
            const uint64_t start = sim().nowMs();
            const uint64_t sleptBefore = SleptMs();
            ReadyAt(c.readyAtMs);
            Images images;
            EXPECT_EQ(images.Get(call), c.result);
            sim().setSleepHook(nullptr);

            const std::vector<std::string> reads = FrameReads();
            EXPECT_EQ(reads.size(), c.reads);
            for (size_t j = 0; j + 1 < reads.size(); ++j) EXPECT_EQ(reads[j], "F!") << "read " << j;
            EXPECT_TRUE(ReadsEveryMillisecond(start));
            EXPECT_EQ(SleptMs() - sleptBefore, c.sleptMs);
            EXPECT_EQ(sim().nowMs() - start, c.sleptMs);
            const bool taken = c.result == QV_IMAGE_OK;
            if (!reads.empty()) {
                EXPECT_EQ(reads.back() != "F!", taken) << "the last read is the one that got the frame";
            }
            if (call == Call::H) {
                EXPECT_TRUE(Holds("h", images.h, taken ? QV_H_SAMPLES : 0, RampH));
            } else {
                EXPECT_TRUE(Holds("k", images.k, taken ? kKN : 0, RampK));
                EXPECT_TRUE(Holds("n", images.n, call == Call::K ? kNone : taken ? kKN : 0, RampN));
            }
            FreeImageDriver();
        }
    }
}

TEST_F(ImagesTest, FailedFrameReadsAreRetriedUntilOneSucceeds)
{
    // The driver refuses the first reads although a frame is ready.
    OpenQuiet();
    sim().makeFrameReady();
    qsim::FaultPlan plan;
    plan.failRequests = {0, 1, 2};
    sim().setFaults(plan);
    const uint64_t start = sim().nowMs();
    Images images;
    EXPECT_EQ(images.Get(Call::KN), QV_IMAGE_OK);
    EXPECT_EQ(Trace(), "F! F! F! F76800");
    EXPECT_TRUE(ReadsEveryMillisecond(start));
    EXPECT_TRUE(Holds("k", images.k, kKN, RampK));
    EXPECT_TRUE(Holds("n", images.n, kKN, RampN));
}

// --- the wait's length does not follow the local clock

struct ClockCase {
    const char *what;
    qsim::LocalTime start;
    int64_t stepMs;    // local clock step 100 ms into the wait
    uint16_t endMonth; // where the local clock stands after the wait
    uint16_t endDay;
};

const ClockCase kClockCases[] = {
    {"31 December to 1 January", qsim::makeLocalTime(2026, 12, 31, 23, 59, 59, 900), 0, 1, 1},
    {"28 February to 1 March", qsim::makeLocalTime(2027, 2, 28, 23, 59, 59, 900), 0, 3, 1},
    {"28 February to 29 February in a leap year", qsim::makeLocalTime(2028, 2, 28, 23, 59, 59, 900), 0, 2, 29},
    {"29 February to 1 March", qsim::makeLocalTime(2028, 2, 29, 23, 59, 59, 900), 0, 3, 1},
    {"30 April to 1 May", qsim::makeLocalTime(2026, 4, 30, 23, 59, 59, 900), 0, 5, 1},
    {"local clock stepped back an hour", qsim::makeLocalTime(2026, 10, 25, 3, 0, 0, 0), -3600000, 10, 25},
    {"local clock stepped forward an hour", qsim::makeLocalTime(2026, 3, 29, 2, 0, 0, 0), 3600000, 3, 29},
    {"local clock stepped back across New Year", qsim::makeLocalTime(2027, 1, 1, 0, 0, 0, 50), -3600000, 12, 31},
};

TEST_F(ImagesTest, FrameWaitLastsItsTrueLengthWhateverTheLocalClockDoes)
{
    for (const ClockCase &c : kClockCases) {
        for (int readyAtMs : {-1, 150}) {
            SCOPED_TRACE(::testing::Message() << c.what << (readyAtMs < 0 ? ", no frame" : ", frame at 150 ms"));
            sim().reset(qsim::ClockMode::Virtual);
            sim().setScene(qsim::Scene::Ramp);
            OpenQuiet();
            sim().setLocalTime(c.start);
            const uint64_t start = sim().nowMs();
            ReadyAt(readyAtMs, [&](uint64_t elapsedMs) {
                if (elapsedMs == 100 && c.stepMs != 0) sim().stepLocalTime(c.stepMs);
            });
            Images images;
            const int result = images.Get(Call::KN);
            sim().setSleepHook(nullptr);

            const qsim::LocalTime end = sim().localTime();
            EXPECT_EQ(end.month, c.endMonth);
            EXPECT_EQ(end.day, c.endDay);
            if (readyAtMs < 0) {
                EXPECT_EQ(result, QV_IMAGE_TIMEOUT);
                EXPECT_EQ(FrameReads().size(), 202u);
                EXPECT_EQ(sim().nowMs() - start, 201u);
                EXPECT_TRUE(Holds("k", images.k, 0, RampK));
            } else {
                EXPECT_EQ(result, QV_IMAGE_OK);
                EXPECT_EQ(FrameReads().size(), 151u);
                EXPECT_TRUE(Holds("k", images.k, kKN, RampK));
                EXPECT_TRUE(Holds("n", images.n, kKN, RampN));
            }
            FreeImageDriver();
        }
    }
}

// --- a caller's thread with a small stack

// Worker threads are often given this much stack.
constexpr size_t kSmallStackBytes = 64 * 1024;

// Runs body on a new thread with a stack of kSmallStackBytes; false when no
// such thread can be made.
bool RunOnSmallStack(std::function<void()> body)
{
#if defined(_WIN32)
    struct Entry {
        static DWORD WINAPI Run(LPVOID arg)
        {
            (*static_cast<std::function<void()> *>(arg))();
            return 0;
        }
    };
    // A reservation, not a commit size: the stack is 64 KiB in all.
    HANDLE thread =
        CreateThread(nullptr, kSmallStackBytes, &Entry::Run, &body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
#else
    struct Entry {
        static void *Run(void *arg)
        {
            (*static_cast<std::function<void()> *>(arg))();
            return nullptr;
        }
    };
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool made = pthread_attr_setstacksize(&attr, kSmallStackBytes) == 0 &&
                      pthread_create(&thread, &attr, &Entry::Run, &body) == 0;
    pthread_attr_destroy(&attr);
    if (made) pthread_join(thread, nullptr);
    return made;
#endif
}

// The stack an image call may have in use when the driver copies the frame
// out: a small share of the thread's, the rest is the caller's.
constexpr uintptr_t kCallStackBudget = 16 * 1024;

TEST_F(ImagesTest, ImageCallsRunOnAThreadWithA64KiBStack)
{
    // Wine gives every thread at least 1 MiB of stack whatever it asks for,
    // so besides running there, the call's depth is measured: from the
    // thread's first frame to the frame of the simulated driver's frame copy,
    // which runs inside the call on the same thread.
    OpenQuiet();
    uintptr_t deepest = UINTPTR_MAX;
    sim().setFrameSource([&](qsim::FrameKind kind, uint64_t index, uint16_t *words, size_t) {
        deepest = std::min(deepest, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
        qsim::renderFrame(qsim::Scene::Ramp, kind, index, words);
    });
    for (Call call : {Call::H, Call::K, Call::KN}) {
        SCOPED_TRACE(CallName(call));
        sim().makeFrameReady();
        deepest = UINTPTR_MAX;
        uintptr_t top = 0;
        int result = -1;
        Images images;
        ASSERT_TRUE(RunOnSmallStack([&] {
            top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
            result = images.Get(call);
        }));
        EXPECT_EQ(result, QV_IMAGE_OK);
        if (call == Call::H) {
            EXPECT_TRUE(Holds("h", images.h, QV_H_SAMPLES, RampH));
        } else {
            EXPECT_TRUE(Holds("k", images.k, kKN, RampK));
            EXPECT_TRUE(Holds("n", images.n, call == Call::K ? kNone : kKN, RampN));
        }
        ASSERT_NE(deepest, UINTPTR_MAX) << "the driver delivered no frame";
        EXPECT_LT(top - deepest, kCallStackBudget) << "bytes of stack in use at the driver's frame copy";
    }
}

} // namespace
