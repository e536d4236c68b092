// The capture pipeline on a scripted frame source: every frame reaches every
// sink, a full queue drops images but never stalls the grab thread, a failing
// sink stops the capture, queued calls run between frames on the grab thread,
// and a stop drains the queue; what the viewer needs of it (a latest-frame
// sink, kinds in turn, idling). Then the records: rate, gaps, frames.csv.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Quorvandll.h"
#include "tools/quorvan/capture/capture_report.h"
#include "tools/quorvan/pipeline/counts.h"
#include "tools/quorvan/pipeline/frames_csv.h"
#include "tools/quorvan/pipeline/pipeline.h"

using namespace quorvan;

namespace {

// Frames on demand: results from a script (then complete frames), the index
// in the first sample, and the thread that grabbed.
class ScriptedSource : public FrameSource {
public:
    explicit ScriptedSource(std::vector<int> script = {}) : script_(std::move(script)) {}
    int grab(Frame &frame) override
    {
        grabThread = std::this_thread::get_id();
        const size_t n = calls++;
        if (!frame.first.empty()) frame.first[0] = uint16_t(n);
        if (paceUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(paceUs));
        if (clockUs != nullptr) *clockUs += stepUs;
        return n < script_.size() ? script_[n] : QV_IMAGE_OK;
    }
    std::atomic<size_t> calls{0};
    std::thread::id grabThread;
    int paceUs = 0;
    // A virtual clock that each image call moves on by stepUs, as the
    // simulated sensor's does by the wait for its frame.
    uint64_t *clockUs = nullptr;
    uint64_t stepUs = 0;

private:
    std::vector<int> script_;
};

// Records what it takes; may hold every take until opened, or throw at one index.
class RecordingSink : public FrameSink {
public:
    explicit RecordingSink(int threads = 1, bool failures = false) : threads_(threads), failures_(failures) {}
    int threads() const override { return threads_; }
    bool wantsFailures() const override { return failures_; }
    void take(const Frame &frame) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        gate_.wait(lock, [this] { return open_; });
        if (frame.record.index == throwAt) throw std::runtime_error("cannot write x.png: No space left on device");
        taken.push_back(frame.record.index);
        EXPECT_EQ(frame.first[0], uint16_t(frame.record.index)) << "the images of another frame";
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        gate_.notify_all();
    }
    std::vector<uint64_t> taken;
    uint64_t throwAt = UINT64_MAX;

private:
    int threads_;
    bool failures_;
    std::mutex mutex_;
    std::condition_variable gate_;
    bool open_ = true;
};

PipelineOptions Options(uint64_t frames, Kind kind = Kind::KN)
{
    PipelineOptions o;
    o.frames = frames;
    o.kind = kind;
    return o;
}

} // namespace

TEST(Pipeline, EveryFrameReachesEverySinkAndOneThreadKeepsTheOrder)
{
    ScriptedSource source;
    RecordingSink ordered(1), parallel(4);
    Pipeline p(source, {&ordered, &parallel}, Options(200));
    p.start();
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(p.reason(), StopReason::Done);
    std::vector<uint64_t> want(200);
    for (size_t i = 0; i < want.size(); ++i) want[i] = i;
    EXPECT_EQ(ordered.taken, want);
    std::vector<uint64_t> got = parallel.taken;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    const PipelineStatus s = p.status();
    EXPECT_EQ(s.grabbed, 200u);
    EXPECT_EQ(s.written, 200u);
    EXPECT_EQ(s.queued, 0u);
    const auto records = p.records();
    ASSERT_EQ(records.size(), 200u);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].index, i);
        EXPECT_EQ(records[i].fate, Fate::Written);
        ASSERT_TRUE(records[i].waitS.has_value());
        EXPECT_GE(*records[i].waitS, 0);
        if (i > 0) {
            EXPECT_GE(records[i].arrivalS, records[i - 1].arrivalS);
        }
    }
}

TEST(Pipeline, AFullQueueDropsImagesButNeverStallsTheGrabThread)
{
    ScriptedSource source;
    RecordingSink sink(1);
    sink.close(); // the writers fall behind entirely
    PipelineOptions o = Options(50, Kind::H);
    o.queueBytes = 3 * Pipeline::FrameBytes(Kind::H, 0);
    Pipeline p(source, {&sink}, o);
    EXPECT_EQ(p.queueFrames(), 3u);
    p.start();
    // Every image call is made while no frame gets written.
    for (int i = 0; i < 3000 && p.status().grabbing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(source.calls.load(), 50u);
    const PipelineStatus held = p.status();
    EXPECT_EQ(held.queueFull, 47u);
    EXPECT_EQ(held.peakQueued, 3u);
    sink.open();
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(sink.taken, (std::vector<uint64_t>{0, 1, 2}));
    const auto records = p.records();
    ASSERT_EQ(records.size(), 50u);
    EXPECT_EQ(records[2].fate, Fate::Written);
    EXPECT_EQ(records[3].fate, Fate::QueueFull);
    EXPECT_EQ(records[49].fate, Fate::QueueFull);
    EXPECT_EQ(p.status().written, 3u);
}

// The queue fills while the writers are held, then one sink fails on a
// frame the other took: each image call is counted exactly once, by what
// became of it, and the counts add up as the tool checks them.
TEST(Pipeline, AFullQueueAndFailingWritersCountEachFrameOnce)
{
    // Frames 1, 4 and 5 time out, frame 8 arrives damaged; the rest are complete.
    std::vector<int> script(40, QV_IMAGE_OK);
    for (size_t i : {1, 4, 5}) script[i] = QV_IMAGE_TIMEOUT;
    script[8] = QV_IMAGE_BAD_WORD;
    ScriptedSource source(script);
    RecordingSink steady(1), failing(2);
    steady.close();
    failing.close();
    failing.throwAt = 3; // the third complete frame the queue holds
    PipelineOptions o = Options(40, Kind::K);
    o.failuresInARow = 0;
    o.queueBytes = 3 * Pipeline::FrameBytes(Kind::K, 0);
    Pipeline p(source, {&steady, &failing}, o);
    p.start();
    for (int i = 0; i < 3000 && p.status().grabbing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool ended = !p.status().grabbing;
    steady.open();
    failing.open();
    ASSERT_TRUE(ended) << "the grab loop waited for the writers";
    ASSERT_TRUE(p.wait(30));

    // The queue held the first three complete frames (0, 2, 3); frame 3
    // failed in one sink, so it is not written although the other took it.
    std::vector<Fate> want(40, Fate::QueueFull);
    for (size_t i : {1, 4, 5, 8}) want[i] = Fate::Failed;
    want[0] = want[2] = Fate::Written;
    want[3] = Fate::WriteFailed;
    const auto records = p.records();
    ASSERT_EQ(records.size(), 40u);
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].fate, want[i]) << "frame " << i << ": " << FateName(records[i].fate);
    const PipelineStatus s = p.status();
    EXPECT_EQ(s.grabbed, 40u);
    EXPECT_EQ(s.complete, 36u);
    EXPECT_EQ(s.written, 2u);
    EXPECT_EQ(s.writeFailed, 1u);
    EXPECT_EQ(s.queueFull, 33u);
    EXPECT_EQ(steady.taken, (std::vector<uint64_t>{0, 2, 3}));
    EXPECT_EQ(CountsProblem(s, 40, &records), "");
}

// The check itself: a finished capture whose counts add up passes, and each
// way of counting a frame twice (or not at all) is named.
TEST(Counts, EachFrameHasOneFate)
{
    PipelineStatus good;
    good.grabbed = 10;
    good.complete = 8;
    good.written = 5;
    good.queueFull = 2;
    good.writeFailed = 1;
    good.finished = true;
    std::vector<FrameRecord> records(10);
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].index = i;
        records[i].result = i < 2 ? QV_IMAGE_TIMEOUT : QV_IMAGE_OK;
        records[i].fate = i < 2 ? Fate::Failed : i < 7 ? Fate::Written : i < 9 ? Fate::QueueFull : Fate::WriteFailed;
    }
    EXPECT_EQ(CountsProblem(good, 10, &records), "");
    EXPECT_EQ(CountsProblem(good, 0), "");

    const struct {
        const char *what;
        void (*spoil)(PipelineStatus &, std::vector<FrameRecord> &);
        const char *named;
    } cases[] = {
        {"a dropped frame written as well", [](PipelineStatus &s, std::vector<FrameRecord> &) { ++s.written; },
         "6 written"},
        {"a dropped frame counted complete twice", [](PipelineStatus &s, std::vector<FrameRecord> &) { ++s.complete; },
         "9 complete frames"},
        {"a failed write also dropped", [](PipelineStatus &s, std::vector<FrameRecord> &) { ++s.queueFull; },
         "3 dropped on a full queue"},
        {"more calls than asked", [](PipelineStatus &s, std::vector<FrameRecord> &) { s.grabbed = 11; },
         "11 image calls made of 10"},
        {"a frame still queued", [](PipelineStatus &s, std::vector<FrameRecord> &) { s.queued = 1; },
         "1 frames are still queued"},
        {"a record with another fate", [](PipelineStatus &, std::vector<FrameRecord> &r) { r[8].fate = Fate::Written; },
         "records say written"},
        {"a failed call with a fate of a frame",
         [](PipelineStatus &, std::vector<FrameRecord> &r) { r[0].fate = Fate::QueueFull; }, "frame 0 has result"},
        {"records numbered from 1",
         [](PipelineStatus &, std::vector<FrameRecord> &r) {
             for (auto &x : r) ++x.index;
         },
         "record 0 holds frame 1"},
        {"a record missing", [](PipelineStatus &, std::vector<FrameRecord> &r) { r.pop_back(); },
         "9 frame records for 10"},
    };
    for (const auto &c : cases) {
        PipelineStatus s = good;
        std::vector<FrameRecord> r = records;
        c.spoil(s, r);
        const std::string problem = CountsProblem(s, 10, &r);
        EXPECT_NE(problem.find(c.named), std::string::npos) << c.what << ": " << problem;
    }
}

TEST(Pipeline, ASinkThatFailsStopsTheCaptureWithItsReason)
{
    ScriptedSource source;
    source.paceUs = 200;
    RecordingSink sink(2);
    sink.throwAt = 4;
    Pipeline p(source, {&sink}, Options(0)); // until stopped
    p.start();
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(p.reason(), StopReason::WriteFailed);
    EXPECT_EQ(p.error(), "cannot write x.png: No space left on device");
    const auto records = p.records();
    ASSERT_GE(records.size(), 5u);
    EXPECT_EQ(records[4].fate, Fate::WriteFailed);
    EXPECT_EQ(p.status().writeFailed, 1u);
}

TEST(Pipeline, FailedCallsAreRecordedAndEndTheStreamAsTheyShould)
{
    struct Case {
        std::vector<int> script;
        uint64_t frames;
        StopReason reason;
        uint64_t grabbed;
    };
    const Case cases[] = {
        // A timeout and a damaged frame among complete ones: counted, not fatal.
        {{QV_IMAGE_OK, QV_IMAGE_TIMEOUT, QV_IMAGE_BAD_WORD, QV_IMAGE_OK}, 6, StopReason::Done, 6},
        // Five failures in a row: the stream is gone.
        {{0, 1, 1, 3, 1, 1, 0}, 20, StopReason::Failures, 6},
        // No open device: nothing more to try.
        {{QV_IMAGE_OK, QV_IMAGE_NO_DEVICE}, 20, StopReason::NoDevice, 2},
    };
    for (const Case &c : cases) {
        ScriptedSource source(c.script);
        RecordingSink sink(1, /*failures=*/true);
        Pipeline p(source, {&sink}, Options(c.frames));
        p.start();
        ASSERT_TRUE(p.wait(30));
        EXPECT_EQ(p.reason(), c.reason);
        const auto records = p.records();
        ASSERT_EQ(records.size(), c.grabbed);
        EXPECT_EQ(sink.taken.size(), c.grabbed) << "a sink that wants failures gets them too";
        for (size_t i = 0; i < records.size(); ++i) {
            const int want = i < c.script.size() ? c.script[i] : QV_IMAGE_OK;
            EXPECT_EQ(records[i].result, want);
            EXPECT_EQ(records[i].fate, want == QV_IMAGE_OK ? Fate::Written : Fate::Failed);
        }
    }
}

TEST(Pipeline, CallsRunOnTheGrabThreadBetweenFrames)
{
    ScriptedSource source;
    source.paceUs = 500;
    RecordingSink sink(1);
    Pipeline p(source, {&sink}, Options(0));
    p.start();
    while (p.status().grabbed < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread::id ranOn;
    size_t callsBefore = 0, callsAfter = 0;
    std::future<int> f = p.call([&] {
        ranOn = std::this_thread::get_id();
        callsBefore = source.calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        callsAfter = source.calls.load();
        return 30;
    });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 30);
    EXPECT_EQ(callsBefore, callsAfter) << "no image call while a queued call runs";
    p.setKind(Kind::H);
    p.requestStop();
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(ranOn, source.grabThread);
    EXPECT_EQ(p.reason(), StopReason::Stopped);
    std::future<int> late = p.call([] { return 1; });
    EXPECT_THROW(late.get(), std::logic_error);
}

TEST(Pipeline, AStopFlagEndsTheGrabLoopAndTheQueueDrains)
{
    ScriptedSource source;
    source.paceUs = 100;
    RecordingSink sink(1);
    sink.close();
    std::atomic<int> stop{0};
    PipelineOptions o = Options(0);
    o.stop = &stop;
    Pipeline p(source, {&sink}, o);
    p.start();
    while (p.status().grabbed < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.store(2);
    for (int i = 0; i < 3000 && p.status().grabbing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(p.wait(0.01)) << "finished while frames were still queued";
    sink.open();
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(p.reason(), StopReason::Stopped);
    const PipelineStatus s = p.status();
    EXPECT_EQ(sink.taken.size(), s.grabbed);
    EXPECT_EQ(s.written, s.grabbed);
}

// A long capture keeps no record of every frame: each is handed on once,
// in index order, as soon as its fate is settled, and a record waits
// behind a frame still with its writers, so that frames.csv is in order.
TEST(Pipeline, StreamedRecordsComeOnceInOrderAndNoneIsKept)
{
    ScriptedSource source({QV_IMAGE_OK, QV_IMAGE_TIMEOUT, QV_IMAGE_TIMEOUT, QV_IMAGE_OK, QV_IMAGE_BAD_WORD});
    RecordingSink sink(4);
    sink.close();     // frame 0 stays with the writers: everything after it waits
    sink.throwAt = 3; // and one write fails
    PipelineOptions o = Options(8, Kind::K);
    o.failuresInARow = 0;
    o.streamRecords = true;
    Pipeline p(source, {&sink}, o);
    p.start();
    for (int i = 0; i < 3000 && p.status().grabbing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(p.status().grabbing);
    std::vector<FrameRecord> taken;
    p.takeRecords(taken);
    EXPECT_TRUE(taken.empty()) << "a record came before frame 0's";
    EXPECT_EQ(p.recordsHeld(), 8u);
    sink.open();
    ASSERT_TRUE(p.wait(30));
    p.takeRecords(taken);
    const Fate want[] = {Fate::Written, Fate::Failed,  Fate::Failed,  Fate::WriteFailed,
                         Fate::Failed,  Fate::Written, Fate::Written, Fate::Written};
    ASSERT_EQ(taken.size(), 8u);
    RecordCheck check;
    for (size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].index, i);
        EXPECT_EQ(taken[i].fate, want[i]) << "frame " << i << ": " << FateName(taken[i].fate);
        check.add(taken[i]);
    }
    EXPECT_EQ(CountsProblem(p.status(), 8, check), "");
    p.takeRecords(taken);
    EXPECT_TRUE(taken.empty()) << "a record came twice";
    EXPECT_EQ(p.recordsHeld(), 0u);
    EXPECT_TRUE(p.records().empty()) << "records kept as well";
}

// -t: image calls are made while the time asked has not passed on the
// arrivals' clock (here a virtual one, 50 ms a frame, as the simulated
// sensor's), from the loop's start or from a start shared with other sensors.
TEST(Pipeline, ATimeLimitEndsTheLoopOnTheArrivalsClock)
{
    struct Case {
        const char *what;
        uint64_t frames;
        double seconds;
        std::optional<uint64_t> sharedStartUs; // the clock is at 300 ms when the loop starts
        uint64_t calls;
    };
    const Case cases[] = {
        {"one second, 50 ms a frame", 0, 1, std::nullopt, 20}, {"the number comes first", 5, 1, std::nullopt, 5},
        {"the time comes first", 100, 2, std::nullopt, 40},    {"from a start 300 ms before the loop's", 0, 1, 0, 14},
        {"no limit but the number", 7, 0, std::nullopt, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t clock = 300000;
        ScriptedSource source;
        source.clockUs = &clock;
        source.stepUs = 50000;
        RecordingSink sink(1);
        PipelineOptions o = Options(c.frames, Kind::H);
        o.seconds = c.seconds;
        o.clockUs = [&clock] { return clock; };
        Pipeline p(source, {&sink}, o);
        if (c.sharedStartUs) p.start(*c.sharedStartUs);
        else p.start();
        ASSERT_TRUE(p.wait(30));
        EXPECT_EQ(p.reason(), StopReason::Done);
        EXPECT_EQ(source.calls.load(), c.calls);
        const auto records = p.records();
        ASSERT_EQ(records.size(), c.calls);
        // Every call started within the time asked.
        if (c.seconds > 0) {
            EXPECT_LT(records.back().arrivalS - *records.back().waitS, c.seconds);
        }
    }
}

// What the capture does when frames.csv cannot be written: the loop ends as
// for a failing sink, with that reason; once the loop has ended it changes
// nothing.
TEST(Pipeline, FailEndsTheLoopAsAFailingSinkDoes)
{
    ScriptedSource source;
    source.paceUs = 200;
    RecordingSink sink(1);
    Pipeline p(source, {&sink}, Options(0));
    p.start();
    while (p.status().grabbed < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(p.fail("cannot write frames.csv: File too large"));
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(p.reason(), StopReason::WriteFailed);
    EXPECT_EQ(p.error(), "cannot write frames.csv: File too large");
    EXPECT_EQ(p.status().written, p.status().grabbed) << "the queue drains";
    EXPECT_FALSE(p.fail("later"));
    EXPECT_EQ(p.error(), "cannot write frames.csv: File too large");

    ScriptedSource done;
    Pipeline finished(done, {&sink}, Options(2));
    finished.start();
    ASSERT_TRUE(finished.wait(30));
    EXPECT_FALSE(finished.fail("too late"));
    EXPECT_EQ(finished.reason(), StopReason::Done);
    EXPECT_EQ(finished.error(), "");
}

// ------------------------------------------------------------- records

namespace {

// Frames at these arrival times with these results; each call waited one
// pause or more unless a wait is given (0: the frame was waiting).
struct Arrival {
    double t;
    int result;
    std::optional<double> waitS = 0.01;
};
std::vector<FrameRecord> Arrivals(const std::vector<Arrival> &arrivals)
{
    std::vector<FrameRecord> records;
    for (const Arrival &a : arrivals) {
        FrameRecord r;
        r.index = records.size();
        r.arrivalS = a.t;
        r.result = a.result;
        r.waitS = a.waitS;
        r.fate = a.result == 0 ? Fate::Written : Fate::Failed;
        records.push_back(r);
    }
    return records;
}

} // namespace

// What the viewer runs on: a latest-frame sink takes every frame on the grab
// thread (also those a full queue drops for the other sinks), the kinds come
// in turn, a lost device does not end the loop when told so, and while the
// loop idles no image call is made but queued calls still run.
namespace {

class LatestSink : public FrameSink {
public:
    int threads() const override { return 0; }
    bool wantsFailures() const override { return true; }
    void take(const Frame &frame) override
    {
        threadsSeen.insert(std::this_thread::get_id());
        kinds.push_back(frame.kind);
        results.push_back(frame.record.result);
        if (frame.record.index == throwAt) throw std::runtime_error("the page is gone");
    }
    std::set<std::thread::id> threadsSeen;
    std::vector<Kind> kinds;
    std::vector<int> results;
    uint64_t throwAt = UINT64_MAX;
};

} // namespace

TEST(Pipeline, ALatestFrameSinkTakesEveryFrameOnTheGrabThreadKindsInTurn)
{
    ScriptedSource source;
    LatestSink latest;
    RecordingSink slow(1);
    slow.close(); // the queue fills: the latest-frame sink still gets every frame
    PipelineOptions o = Options(12);
    o.queueBytes = 0; // two frames
    Pipeline p(source, {&latest, &slow}, o);
    p.setKinds({Kind::KN, Kind::H, Kind::K});
    p.start();
    while (p.status().grabbed < 12) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    slow.open();
    ASSERT_TRUE(p.wait(30));
    ASSERT_EQ(latest.kinds.size(), 12u);
    for (size_t i = 0; i < latest.kinds.size(); ++i)
        EXPECT_EQ(latest.kinds[i], (std::vector<Kind>{Kind::KN, Kind::H, Kind::K})[i % 3]) << "frame " << i;
    EXPECT_EQ(latest.threadsSeen, std::set<std::thread::id>{source.grabThread});
    EXPECT_GT(p.status().queueFull, 0u);
}

TEST(Pipeline, WithoutStopOnNoDeviceTheLoopGoesOnAndIdlesWhenAsked)
{
    ScriptedSource source({QV_IMAGE_NO_DEVICE, QV_IMAGE_NO_DEVICE});
    LatestSink latest;
    std::atomic<bool> idle{false};
    PipelineOptions o = Options(0);
    o.failuresInARow = 0;
    o.stopWithoutDevice = false;
    o.keepRecords = false;
    o.idle = [&idle] { return idle.load(); };
    Pipeline p(source, {&latest}, o);
    p.start();
    while (p.status().complete < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    idle = true;
    // The image call under way when it went idle may still count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t calls = source.calls.load();
    // Calls still run while the loop idles.
    EXPECT_EQ(p.call([] { return 7; }).get(), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(source.calls.load(), calls) << "image calls while idle";
    idle = false;
    while (source.calls.load() < calls + 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.requestStop();
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(p.reason(), StopReason::Stopped);
    ASSERT_GE(latest.results.size(), 2u);
    EXPECT_EQ(latest.results[0], QV_IMAGE_NO_DEVICE);
    EXPECT_EQ(latest.results[1], QV_IMAGE_NO_DEVICE);
}

TEST(Pipeline, ALatestFrameSinkThatFailsStopsTheLoopWithItsReason)
{
    ScriptedSource source;
    LatestSink latest;
    latest.throwAt = 3;
    Pipeline p(source, {&latest}, Options(100));
    p.start();
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(p.reason(), StopReason::WriteFailed);
    EXPECT_EQ(p.error(), "the page is gone");
    EXPECT_EQ(p.status().writeFailed, 1u);
    EXPECT_EQ(p.records()[3].fate, Fate::WriteFailed);
    EXPECT_LT(p.status().grabbed, 100u);
}

// The rate counts only between frames the tool waited for: a frame that was
// waiting in the driver came at a moment the tool does not know, and taking
// its arrival as the sensor's would inflate the rate (two frames 7 ms apart
// make 149 frames a second of a sensor that sends 20).
TEST(Records, RateIsMeasuredBetweenFramesThatArrivedFresh)
{
    const std::nullopt_t unknown = std::nullopt;
    const struct {
        const char *what;
        std::vector<Arrival> arrivals;
        double fps;
        uint64_t fresh;
    } cases[] = {
        {"the first frame was waiting, then one every 50 ms",
         {{0.0, 0, 0.0}, {0.007, 0}, {0.057, 0}, {0.107, 0}},
         20.0,
         3},
        {"two frames the tool waited for", {{0.05, 0}, {0.10, 0}}, 20.0, 2},
        {"two frames, the first was waiting: no rate rather than 143", {{0.0, 0, 0.0}, {0.007, 0}}, 0, 1},
        {"one frame", {{0.05, 0}}, 0, 1},
        {"a timeout is no frame; a damaged frame came", {{0.0, 0}, {0.05, 3}, {0.25, 1, 0.2}, {0.30, 0}}, 2 / 0.30, 3},
        {"a frame that waited in between counts, but ends no interval",
         {{0.0, 0}, {0.05, 0}, {0.1, 0, 0.0}, {0.15, 0}, {0.151, 0, 0.0}},
         20.0,
         3},
        {"times without waits (a replay) give no rate", {{0.0, 0, unknown}, {0.05, 0, unknown}}, 0, 0},
    };
    for (const auto &c : cases) {
        const AchievedRateOf rate = AchievedRate(Arrivals(c.arrivals));
        EXPECT_NEAR(rate.fps, c.fps, 1e-9) << c.what;
        EXPECT_EQ(rate.freshFrames, c.fresh) << c.what;
    }
}

TEST(Records, GapsOverOneAndAHalfPeriodsAreSuspectedLosses)
{
    const double period = 1.0 / 30;
    const auto records = Arrivals({{0.0, 0},
                                   {period, 0},
                                   {2.4 * period, 0},       // 1.4 periods: jitter
                                   {4.0 * period, 0},       // 1.6 periods: one lost
                                   {7.1 * period, 3},       // 3.1 periods: two lost; damaged, but it came
                                   {7.1 * period + 0.2, 1}, // a timeout came with nothing
                                   {8.1 * period + 0.2, 0}});
    const std::vector<ArrivalGap> gaps = ArrivalGaps(records, period);
    ASSERT_EQ(gaps.size(), 3u);
    EXPECT_EQ(gaps[0].after, 2u);
    EXPECT_EQ(gaps[0].before, 3u);
    EXPECT_EQ(gaps[0].missing, 1u);
    EXPECT_EQ(gaps[1].missing, 2u);
    EXPECT_EQ(gaps[2].after, 4u);
    EXPECT_EQ(gaps[2].before, 6u);
    EXPECT_EQ(gaps[2].missing, 6u); // 0.2 s + one period at 30 fps
    EXPECT_TRUE(ArrivalGaps(records, 0).empty());
}

// Capture and convert write the same layout; what a source does not know
// stays empty.
TEST(Records, FramesCsvHasOneLineAFrame)
{
    auto records = Arrivals({{0.033412, 0, 0.0334014}, {0.233, 1, 0.2}, {0.3, 0, 0.0}, {1.25, 3, std::nullopt}});
    records[0].wallUs = 1797924605123456LL; // 2026-12-22T07:30:05.123456Z
    records[1].wallUs = 1797924605323456LL;
    records[1].kind = Kind::H;
    records[2].wallUs = 1797924605390000LL;
    records[3].deliveredBytes = 76800;
    EXPECT_EQ(FramesCsv(records), "frame,kind,result,status,arrival_s,wall_clock,wait_ms,fresh,delivered_bytes\n"
                                  "0,kn,0,written,0.033412,2026-12-22T07:30:05.123456Z,33.401,1,\n"
                                  "1,h,1,failed,0.233000,2026-12-22T07:30:05.323456Z,200.000,,\n"
                                  "2,kn,0,written,0.300000,2026-12-22T07:30:05.390000Z,0.000,0,\n"
                                  "3,kn,3,failed,1.250000,,,,76800\n");
}

namespace {

// Frame i of a sensor at 30 frames a second that loses every seventh frame
// and times out on every eleventh call.
FrameRecord LossyFrame(uint64_t i)
{
    FrameRecord r;
    r.index = i;
    r.result = i % 11 == 10 ? QV_IMAGE_TIMEOUT : QV_IMAGE_OK;
    r.fate = r.result == QV_IMAGE_OK ? Fate::Written : Fate::Failed;
    r.arrivalS = double(i + i / 7) / 30.0;
    r.waitS = 0.01;
    return r;
}

} // namespace

// What a capture keeps of its records is the same whether it ran for a
// thousand frames or a million: counts, the rate's ends, and at most
// kListedGaps gaps listed (all of them counted). The listing agrees with
// the gaps found from the whole list of records.
TEST(Records, TheTallyOfAMillionFramesHoldsNoMoreThanOfAThousand)
{
    const double period = 1.0 / 30;
    RecordTally small(period), large(period);
    std::vector<FrameRecord> first;
    for (uint64_t i = 0; i < 1000; ++i) {
        small.add(LossyFrame(i));
        first.push_back(LossyFrame(i));
    }
    for (uint64_t i = 0; i < 1000000; ++i) large.add(LossyFrame(i));

    const std::vector<ArrivalGap> all = ArrivalGaps(first, period);
    ASSERT_EQ(small.gaps.gaps().size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(small.gaps.gaps()[i].after, all[i].after);
        EXPECT_EQ(small.gaps.gaps()[i].missing, all[i].missing);
    }
    EXPECT_EQ(small.gaps.count(), all.size());

    EXPECT_EQ(large.records, 1000000u);
    EXPECT_EQ(large.gaps.gaps().size(), RecordTally::kListedGaps) << "the list grows with the run";
    EXPECT_GT(large.gaps.count(), 100000u);
    EXPECT_EQ(large.failures.size(), small.failures.size());
    EXPECT_EQ(large.failures.at(QV_IMAGE_TIMEOUT), 1000000u / 11);
    // Seven of eight periods bring a frame, and ten of eleven calls one that came.
    EXPECT_NEAR(large.rate.rate().fps, 30.0 * 7 / 8 * 10 / 11, 0.01);
    PipelineStatus s;
    s.grabbed = s.complete = 1000000;
    s.complete -= large.failures.at(QV_IMAGE_TIMEOUT);
    s.written = s.complete;
    EXPECT_EQ(CountsProblem(s, 0, large.check), "");
}
