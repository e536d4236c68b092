/*
 * Moves frames from a source through a bounded pool of reused slots to the sinks, with one mutex
 * guarding the queues, counts and records. The grab loop fills a slot outside the lock, then puts
 * a pointer to it in the lane of each sink that wants it; the last lane through returns the slot
 * to the free list. Sink errors travel back through error_, reason_ and stopRequested_, which the
 * grab loop looks at between image calls. Ending goes in steps: the loop stops queueing, runs the
 * calls left, and finished is set once the lanes have drained too.
 */
#include "tools/quorvan/pipeline/pipeline.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "Quorvandll.h"
#include "tools/quorvan/common/device.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace quorvan {

namespace {

// Sinks encode and write files; the grab thread must still get the CPU the
// moment its frame is due, or the driver replaces the frame. So sink threads
// run at a lower priority (on Linux the nice value of the thread alone).
void LowerThisThreadsPriority()
{
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__linux__)
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    const int now = getpriority(PRIO_PROCESS, tid);
    // Nice values end at 19, so the sum is capped: 0 becomes 5, and 17 becomes 19 rather than 22.
    setpriority(PRIO_PROCESS, tid, std::min(now + 5, 19));
#endif
}

// The grab thread must get the CPU the moment its frame is due (the driver
// holds only one); where the system lets a program ask for that without
// privileges (Windows), it runs above the normal priority.
void RaiseThisThreadsPriority()
{
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
#endif
}

// Goes into the record's wallUs alone; arrivals and waits come from the grab loop's own clock, so
// a change of the system time does not bend them.
int64_t WallMicroseconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

LibrarySource::LibrarySource() : device_(Device::current()) {}

int LibrarySource::grab(Frame &frame)
{
    // H and K frames fill the first image only. The buffers must already have the size for
    // frame.kind, as the calls get bare pointers; grabLoop() resizes them before it comes here.
    switch (frame.kind) {
    case Kind::H: return device_.imageH(frame.first.data());
    case Kind::K: return device_.imageK(frame.first.data());
    default: return device_.imageKN(frame.first.data(), frame.second.data());
    }
}

bool LibrarySource::awaitingReturn() const
{
    return device_.unplugged();
}

const char *StopReasonName(StopReason reason)
{
    switch (reason) {
    case StopReason::Running: return "running";
    case StopReason::Done: return "done";
    case StopReason::Stopped: return "stopped";
    case StopReason::NoDevice: return "no-device";
    case StopReason::Failures: return "failures";
    default: return "write-failed";
    }
}

size_t Pipeline::FrameBytes(Kind kind, size_t rawWords)
{
    return (FirstSamples(kind) + SecondSamples(kind) + rawWords) * sizeof(uint16_t);
}

Pipeline::Pipeline(FrameSource &source, std::vector<FrameSink *> sinks, PipelineOptions options)
    : source_(source), options_(std::move(options)), kinds_{options_.kind}
{
    slotBytes_ = FrameBytes(options_.kind, source_.rawWords(options_.kind));
    // The division rounds down: 268435456 bytes of queue and frames of 1000000 bytes give 268
    // slots. At least two are allowed however large a frame is, so that one can be filled while a
    // sink still holds the other.
    slotLimit_ = std::max<size_t>(2, options_.queueBytes / slotBytes_);
    for (FrameSink *sink : sinks) {
        if (sink->threads() == 0) {
            latest_.push_back(sink);
            continue;
        }
        // Held by pointer, as the lane's threads keep its address while they run.
        auto lane = std::make_unique<SinkLane>();
        lane->sink = sink;
        lanes_.push_back(std::move(lane));
    }
}

// wait() returns once finished is set, which a lane thread does shortly before it leaves. The
// joins are therefore still needed before the members those threads use are destroyed.
Pipeline::~Pipeline()
{
    requestStop();
    if (started_) wait();
    if (grabber_.joinable()) grabber_.join();
    for (auto &lane : lanes_)
        for (std::thread &t : lane->threads)
            if (t.joinable()) t.join();
}

void Pipeline::start(uint64_t clockStartUs)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock ends before start() is called, because start() takes the same non-recursive
        // mutex. On a pipeline that runs already the clock start stays as it was, and start()
        // throws.
        if (!started_) clockStartUs_ = clockStartUs;
    }
    start();
}

// The mutex is held until all threads are made: a lane thread takes it first thing, so none can
// lower lanesRunning_ before the count is complete.
void Pipeline::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) throw std::logic_error("the pipeline runs already");
    started_ = true;
    status_.grabbing = true;
    if (options_.keepRecords && !options_.streamRecords && options_.frames > 0)
        records_.reserve(size_t(std::min<uint64_t>(options_.frames, 1u << 20)));
    for (auto &lane : lanes_) {
        const int n = std::max(1, lane->sink->threads());
        for (int i = 0; i < n; ++i) {
            ++lanesRunning_;
            lane->threads.emplace_back([this, l = lane.get()] { laneLoop(l); });
        }
    }
    grabber_ = std::thread([this] { grabLoop(); });
}

void Pipeline::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is atomic, yet set under the mutex: otherwise the idle loop could test it, miss
        // the change and the notification, and sleep out its full tenth of a second.
        stopRequested_.store(true);
    }
    callsWake_.notify_all();
}

bool Pipeline::wait(double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto done = [this] { return status_.finished; };
    if (seconds < 0) {
        settled_.wait(lock, done);
        return true;
    }
    return settled_.wait_for(lock, std::chrono::duration<double>(seconds), done);
}

std::future<int> Pipeline::call(std::function<int()> call)
{
    std::packaged_task<int()> task(std::move(call));
    std::future<int> result = task.get_future();
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the same lock as the push, so a call is either queued in time for the grab
    // thread's last runCalls() or refused here; none is left with a future that nobody fulfils.
    if (grabEnded_) {
        std::promise<int> refused;
        refused.set_exception(std::make_exception_ptr(std::logic_error("the grab loop has ended")));
        return refused.get_future();
    }
    calls_.push_back(std::move(task));
    callsWake_.notify_all();
    return result;
}

void Pipeline::setKind(Kind kind)
{
    setKinds({kind});
}

void Pipeline::setKinds(std::vector<Kind> kinds)
{
    // grabLoop() takes turn_ modulo the number of kinds, so kinds_ must not become empty.
    if (kinds.empty()) throw std::invalid_argument("no kind of frame");
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_ = std::move(kinds);
    turn_ = 0;
}

PipelineStatus Pipeline::status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

StopReason Pipeline::reason() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
}

std::string Pipeline::error() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::vector<FrameRecord> Pipeline::records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

void Pipeline::takeRecords(std::vector<FrameRecord> &records)
{
    // Cleared before the swap, since this vector becomes the next ready_: records left in it would
    // be handed out a second time.
    records.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    records.swap(ready_);
}

size_t Pipeline::recordsHeld() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_.size() + unsettled_.size();
}

bool Pipeline::fail(const std::string &error)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once the loop has ended its reason is set, and no more is written.
        if (grabEnded_) return false;
        // The text must not stay empty, because the grab loop recognises a failure by error_ not
        // being empty.
        if (error_.empty()) error_ = error.empty() ? "a sink failed" : error;
        reason_ = StopReason::WriteFailed;
        stopRequested_.store(true);
    }
    callsWake_.notify_all();
    return true;
}

// The lock is dropped while a call runs, so the call may itself use setKind() or call() without a
// deadlock. A call queued that way runs in the same round.
void Pipeline::runCalls()
{
    for (;;) {
        std::packaged_task<int()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (calls_.empty()) return;
            task = std::move(calls_.front());
            calls_.pop_front();
        }
        task(); // an exception of the call goes into its future
    }
}

// Called with the mutex held. Slots are made only when no free one is left, so memory grows with
// how far the sinks fall behind, up to slotLimit_. They are held by pointer, so their addresses
// stay valid as slots_ grows.
Pipeline::Slot *Pipeline::takeSlot()
{
    if (!free_.empty()) {
        Slot *slot = free_.back();
        free_.pop_back();
        return slot;
    }
    if (slots_.size() < slotLimit_) {
        slots_.push_back(std::make_unique<Slot>());
        return slots_.back().get();
    }
    return nullptr;
}

// Both with the mutex held.
void Pipeline::keepRecord(const FrameRecord &record)
{
    if (options_.streamRecords) {
        // Records come with consecutive indexes, so the first one's index is enough to find the
        // others by subtraction. Passing the record's own fate to setFate() hands on a failed or
        // dropped frame at once if nothing pending is before it.
        if (unsettled_.empty()) unsettledFrom_ = record.index;
        unsettled_.push_back(record);
        setFate(record, record.fate);
    } else if (options_.keepRecords) {
        records_.push_back(record);
    }
}

void Pipeline::setFate(const FrameRecord &record, Fate fate)
{
    if (!options_.streamRecords) {
        if (options_.keepRecords && record.index < records_.size()) records_[size_t(record.index)].fate = fate;
        return;
    }
    if (record.index < unsettledFrom_ || record.index - unsettledFrom_ >= unsettled_.size()) return;
    unsettled_[size_t(record.index - unsettledFrom_)].fate = fate;
    // With frames 4, 5 and 6 pending, settling 5 moves nothing; settling 4 then moves 4 and 5 to
    // ready_ and leaves unsettledFrom_ at 6.
    while (!unsettled_.empty() && unsettled_.front().fate != Fate::Pending) {
        ready_.push_back(unsettled_.front());
        unsettled_.pop_front();
        ++unsettledFrom_;
    }
}

// True means that no image call may be made in this pass. options_.idle runs without the mutex.
bool Pipeline::idleWhileAsked()
{
    if (!options_.idle || !options_.idle()) return false;
    // A tenth of a second at most, so that the stop flag (set by a signal
    // handler, which cannot notify) is seen soon.
    std::unique_lock<std::mutex> lock(mutex_);
    callsWake_.wait_for(lock, std::chrono::milliseconds(100),
                        [this] { return !calls_.empty() || stopRequested_.load(); });
    return true;
}

std::string Pipeline::giveToLatestFrameSinks(const Frame &frame, bool complete)
{
    std::string failure;
    for (FrameSink *sink : latest_) {
        if (!complete && !sink->wantsFailures()) continue;
        // Caught sink by sink, so that one that throws does not keep the frame from those after
        // it; the first message is returned.
        try {
            sink->take(frame);
        } catch (const std::exception &e) {
            if (failure.empty()) failure = *e.what() != 0 ? e.what() : "a sink failed";
        }
    }
    return failure;
}

void Pipeline::grabLoop()
{
    RaiseThisThreadsPriority();
    auto nowUs = [this] {
        if (options_.clockUs) return options_.clockUs();
        using namespace std::chrono;
        return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    };
    // Read without the mutex: it is set before this thread is created and not changed once the
    // pipeline has started.
    const uint64_t start = clockStartUs_ ? *clockStartUs_ : nowUs();
    Kind firstKind;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        firstKind = kinds_[turn_ % kinds_.size()];
    }
    source_.begin(firstKind);
    // Failed calls since the last complete frame. With a limit of 5, four failures, a complete
    // frame and four more failures do not end the run.
    int inARow = 0;
    StopReason reason = StopReason::Done;

    for (uint64_t index = 0;; ++index) {
        runCalls();
        if (stopRequested_.load() || (options_.stop != nullptr && options_.stop->load() != 0)) {
            reason = StopReason::Stopped;
            break;
        }
        if (options_.frames != 0 && index >= options_.frames) break;
        // On the arrivals' clock, so that on the simulated sensor's virtual
        // clock too the run lasts the time asked, and several sensors
        // started on one clock stop at the same moment.
        if (options_.seconds > 0 && double(int64_t(nowUs() - start)) >= options_.seconds * 1e6) break;
        if (idleWhileAsked()) {
            --index; // no image call was made (wraps to 0 on the first pass)
            continue;
        }

        Slot *slot;
        Kind kind;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot = takeSlot();
            kind = kinds_[turn_ % kinds_.size()];
            turn_ = (turn_ + 1) % kinds_.size();
        }
        const bool dropped = slot == nullptr;
        // The driver is read even when no slot is free. Only the grab thread uses scratch_, so it
        // must not get into a lane or the free list.
        if (dropped) slot = &scratch_;
        Frame &frame = slot->frame;
        frame.kind = kind;
        // Sizes come back to what a slot held before: no allocation once
        // every slot has seen its kind.
        frame.first.resize(FirstSamples(kind));
        frame.second.resize(SecondSamples(kind));
        frame.raw.resize(source_.rawWords(kind));
        slot->failed = false;

        const uint64_t asked = nowUs();
        const int result = source_.grab(frame);
        // Taken right after the image call, so that neither after() nor the sinks count in the
        // arrival or the wait. Asked at 1000000 and come at 1049401 gives a wait of 0.049401 s.
        const uint64_t came = nowUs();
        FrameRecord &record = frame.record;
        record.index = index;
        record.kind = kind;
        record.result = result;
        record.arrivalS = double(came - start) / 1e6;
        record.wallUs = WallMicroseconds();
        record.waitS = double(came - asked) / 1e6;
        source_.after(frame, result);

        const bool complete = result == QV_IMAGE_OK;
        // Outside the mutex, and also for a frame dropped on a full queue. The record's fate is
        // decided only afterwards.
        const std::string latestFailure = giveToLatestFrameSinks(frame, complete);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!latestFailure.empty()) {
                slot->failed = true;
                if (error_.empty()) error_ = latestFailure;
                stopRequested_.store(true);
                reason_ = StopReason::WriteFailed;
            }
            ++status_.grabbed;
            // A failed call is Failed even if the queue was full too; QueueFull is for complete
            // frames alone.
            record.fate = complete ? (dropped ? Fate::QueueFull : Fate::Pending) : Fate::Failed;
            // Must come before any setFate() for this frame, which looks the record up by its
            // index.
            keepRecord(record);
            if (complete) ++status_.complete;
            if (complete && dropped) ++status_.queueFull;
            if (!dropped) {
                slot->pending = 0;
                for (auto &lane : lanes_) {
                    if (complete || lane->sink->wantsFailures()) {
                        lane->fifo.push_back(slot);
                        // The lanes share one slot, and pending counts those still to take it.
                        // They cannot start before the mutex is released, so the count is complete
                        // by then.
                        ++slot->pending;
                    }
                }
                // No lane wants the frame, e.g. with latest-frame sinks alone, so it is settled
                // here. finishSlot() would not do: it lowers status_.queued, which was not raised
                // for this slot.
                if (slot->pending == 0) {
                    if (complete && slot->failed) {
                        ++status_.writeFailed;
                        setFate(record, Fate::WriteFailed);
                    } else if (complete) {
                        ++status_.written;
                        setFate(record, Fate::Written);
                    }
                    free_.push_back(slot);
                } else {
                    ++status_.queued;
                    status_.peakQueued = std::max(status_.peakQueued, status_.queued);
                }
            }
            // Also sees an error that a lane or fail() has set meanwhile; the frame just queued
            // still goes to its sinks.
            if (!error_.empty()) reason = StopReason::WriteFailed;
        }
        // All lanes wait on this one condition, so waking a single thread might reach one whose
        // own queue is empty.
        if (!dropped) work_.notify_all();
        if (reason == StopReason::WriteFailed) break;

        if (complete) {
            inARow = 0;
        } else if (source_.awaitingReturn()) {
            // Unplugged, and followed by the library: the run goes on, so
            // that the sensor's frames continue when it is back.
            inARow = 0;
        } else if (result == QV_IMAGE_NO_DEVICE && options_.stopWithoutDevice) {
            // Every further call would fail the same way.
            reason = StopReason::NoDevice;
            break;
        } else if (options_.failuresInARow > 0 && ++inARow >= options_.failuresInARow) {
            // The stream is gone, and each timeout costs 200 ms.
            reason = StopReason::Failures;
            break;
        }
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        // From here call() refuses, so the runCalls() below empties the list for good. grabDone_
        // follows only after it, which keeps finished from being set while a call still runs.
        grabEnded_ = true;
        status_.grabbing = false;
    }
    runCalls(); // those queued before the grab loop ended
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A sink's failure has set reason_ already and takes precedence over the loop's own.
        if (reason_ == StopReason::Running) reason_ = reason;
        grabDone_ = true;
        // Whichever ends last sets finished: this thread if the lanes are gone, otherwise the last
        // lane thread.
        if (lanesRunning_ == 0) status_.finished = true;
    }
    work_.notify_all();
    settled_.notify_all();
}

void Pipeline::finishSlot(Slot *slot)
{
    // Called with the mutex held, once every sink of the slot is through.
    const FrameRecord &record = slot->frame.record;
    const bool complete = record.result == QV_IMAGE_OK;
    // A frame whose image call failed counts neither as written nor as writeFailed, even if a sink
    // threw on it; its record stays Failed.
    if (slot->failed) {
        if (complete) {
            ++status_.writeFailed;
            setFate(record, Fate::WriteFailed);
        }
    } else if (complete) {
        ++status_.written;
        setFate(record, Fate::Written);
    }
    --status_.queued;
    free_.push_back(slot);
}

// Threads of one lane share its queue, and each frame goes to one of them. With several threads,
// frames may be finished out of order.
void Pipeline::laneLoop(SinkLane *lane)
{
    LowerThisThreadsPriority();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return !lane->fifo.empty() || grabEnded_; });
        if (lane->fifo.empty()) break; // the grab loop ended and nothing is left
        Slot *slot = lane->fifo.front();
        lane->fifo.pop_front();
        // Unlocked while the sink works, so the grab thread and the other lanes go on. The slot
        // cannot be reused meanwhile, as pending still counts this lane.
        lock.unlock();
        std::string failure;
        try {
            lane->sink->take(slot->frame);
        } catch (const std::exception &e) {
            failure = e.what();
            if (failure.empty()) failure = "a sink failed";
        }
        lock.lock();
        if (!failure.empty()) {
            slot->failed = true;
            if (error_.empty()) error_ = failure;
            stopRequested_.store(true);
            reason_ = StopReason::WriteFailed;
        }
        if (--slot->pending == 0) finishSlot(slot);
    }
    // The decrement stands first so that it happens even while grabDone_ is false; the grab thread
    // then finds the count at 0 and sets finished itself.
    if (--lanesRunning_ == 0 && grabDone_) {
        status_.finished = true;
        lock.unlock();
        settled_.notify_all();
    }
}

} // namespace quorvan
