// The capture pipeline: one grab thread that makes every library call, a
// bounded queue, and sinks that take the frames on threads of their own.
//
// The library is called from one thread at a time, and the sensor's driver
// holds one frame: a frame not read before the next one arrives is gone. So
// the grab thread does nothing but call the library and hand frames on; it
// never waits for a sink. When the sinks fall so far behind that the queue is
// full, the grab thread still reads every frame (its record stays exact) but
// drops its images, and counts it (Fate::QueueFull).
//
// Settings changes (or any other library call) are queued to the grab thread
// with call() and run between two frames.
//
// Every command runs on it: capture and record with sinks that write on
// threads of their own, the viewer with a latest-frame sink (threads() 0)
// that takes each frame on the grab thread and hands the newest on to its
// pages, each of which has at most one frame in flight.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/quorvan/common/frame.h"

namespace quorvan {

// Where frames come from; called on the grab thread only.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Fills the frame's images (already sized for frame.kind) and, when
    // rawWords() is not 0, its raw words; returns the image call's result
    // (QV_IMAGE_OK for a complete frame).
    virtual int grab(Frame &frame) = 0;
    // Raw words per frame this source delivers for a kind (0: none).
    virtual size_t rawWords(Kind) const { return 0; }
    // Before the first image call, and after each one once its arrival is
    // taken: work here (the depth scale of the first frame, counts of the
    // simulated sensor) does not shift the frames' arrival times. after()
    // may change the frame's images (the depth filters), before any sink
    // sees it; it runs on the grab thread, so it has the frames in order.
    virtual void begin(Kind) {}
    virtual void after(Frame &, int /*result*/) {}
    // The last image call failed because the sensor is unplugged and the
    // library follows it back: such failures do not end the run.
    virtual bool awaitingReturn() const { return false; }
};

class Device;

// The library's image calls: GetImageH, GetImageK, GetImageKN, on the
// process's sensor or on one of several.
class LibrarySource : public FrameSource {
public:
    LibrarySource();
    explicit LibrarySource(Device &device) : device_(device) {}
    int grab(Frame &frame) override;
    bool awaitingReturn() const override;
    Device &device() const { return device_; }

private:
    Device &device_;
};

// Takes frames on threads the pipeline runs for it. A sink with one thread
// gets the frames in the order of their index. A sink with none is a
// latest-frame sink: it takes every frame on the grab thread as soon as the
// image call returned, never queued and never dropped for a full queue, so
// it must be quick (keep or hand on the newest frame, nothing more).
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual int threads() const { return 1; }
    // Whether frames whose image call failed are handed over too (their
    // images are then zeroed or partial, as the library left them).
    virtual bool wantsFailures() const { return false; }
    // Called for each frame, at the same time from each of threads()
    // threads. A thrown exception stops the capture: its message is kept
    // (Pipeline::error) and the frame counts as Fate::WriteFailed.
    virtual void take(const Frame &frame) = 0;
};

// Default bound of the queue's memory.
constexpr size_t kDefaultQueueBytes = size_t(256) << 20;

struct PipelineOptions {
    Kind kind = Kind::KN;
    uint64_t frames = 0; // image calls to make; 0: until stopped
    size_t queueBytes = kDefaultQueueBytes;
    // Image calls are made while less than this many seconds have passed on
    // the arrivals' clock since their start (the same start for pipelines
    // started on one clock); 0: no limit. With `frames` too, whichever comes first.
    double seconds = 0;
    int failuresInARow = 5;  // give up after so many failed calls in a row; 0: never
    bool keepRecords = true; // keep every frame's record (records())
    // Hand each record on once its fate is settled, in index order, through
    // takeRecords(), and keep none: memory stays flat however long the run
    // (keepRecords is then not looked at).
    bool streamRecords = false;
    // Whether a call that finds no open device ends the grab loop; when not,
    // `idle` should hold the loop until the device is back.
    bool stopWithoutDevice = true;
    // Asked on the grab thread before each image call: while it says so, the
    // loop makes none and only runs the calls queued with call() (e.g. the
    // sensor is asleep and would send nothing).
    std::function<bool()> idle;
    // Checked before every image call; non-zero stops the grab loop (a
    // signal handler may set it).
    const std::atomic<int> *stop = nullptr;
    // The clock of the arrivals and waits, in microseconds (empty: the
    // system's monotonic clock). The simulated sensor's own clock makes them
    // exact on its virtual clock.
    std::function<uint64_t()> clockUs;
};

enum class StopReason {
    Running,
    Done,        // made every image call asked for
    Stopped,     // requestStop() or the stop flag
    NoDevice,    // the library has no open device (QV_IMAGE_NO_DEVICE)
    Failures,    // failuresInARow calls failed in a row: the stream is gone
    WriteFailed, // a sink threw
};
const char *StopReasonName(StopReason reason); // "done", "stopped", "no-device", "failures", "write-failed"

struct PipelineStatus {
    uint64_t grabbed = 0;     // image calls made
    uint64_t complete = 0;    // of them complete frames
    uint64_t written = 0;     // frames every sink took
    uint64_t queueFull = 0;   // complete frames dropped on a full queue
    uint64_t writeFailed = 0; // frames a sink could not take
    size_t queued = 0;        // frames in the queue now
    size_t peakQueued = 0;
    bool grabbing = false; // the grab loop runs
    bool finished = false; // grab loop ended and every queued frame is through
};

class Pipeline {
public:
    // The source and the sinks must outlive the pipeline.
    Pipeline(FrameSource &source, std::vector<FrameSink *> sinks, PipelineOptions options);
    ~Pipeline(); // stops, and waits for the queue to drain
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    void start();
    // The same, its arrival times counted from clockStartUs on
    // options.clockUs rather than from the grab loop's start: pipelines of
    // several sensors started so are on one clock from one start.
    void start(uint64_t clockStartUs);
    // Ends the grab loop after the current image call; the queue drains.
    void requestStop();
    // Until the grab loop has ended and the sinks took every queued frame;
    // false when `seconds` passed first (a negative value waits for ever).
    bool wait(double seconds = -1);

    // Runs `call` on the grab thread between two frames, e.g. a settings
    // change; its result comes through the future. Calls still queued when
    // the grab loop ends run before the grab thread leaves. After that the
    // future holds a std::logic_error.
    std::future<int> call(std::function<int()> call);
    // The kind of the frames that follow, from the next frame on. The
    // queue's bound in frames stays as the starting kind set it.
    void setKind(Kind kind);
    // Kinds in turn from the next frame on, starting with the first: e.g.
    // {KN, H} makes every second frame an H frame.
    void setKinds(std::vector<Kind> kinds);

    PipelineStatus status() const;
    StopReason reason() const;
    std::string error() const;                // the first sink error, or ""
    std::vector<FrameRecord> records() const; // in index order (keepRecords)
    // The records settled since the last call, in index order, each once
    // (streamRecords). A record waits while an earlier frame is still with
    // its sinks, so that they come in order; once the pipeline has finished,
    // every record has come.
    // `records` is replaced by them (its memory reused).
    void takeRecords(std::vector<FrameRecord> &records);
    // Records held now: settled but not taken, or waiting behind an earlier
    // frame (streamRecords). The bound of the memory they take.
    size_t recordsHeld() const;
    // Ends the grab loop as a failing sink does (e.g. the records could not
    // be written): `error` is kept as error() unless one came first, and the
    // reason is WriteFailed; the queue drains. False, and nothing changed,
    // once the grab loop has ended.
    bool fail(const std::string &error);

    // The queue's bound: frames it holds at most, and the bytes of one
    // frame of the starting kind.
    size_t queueFrames() const { return slotLimit_; }
    size_t frameBytes() const { return slotBytes_; }
    static size_t FrameBytes(Kind kind, size_t rawWords);

private:
    struct Slot {
        Frame frame;
        int pending = 0;
        bool failed = false;
    };
    struct SinkLane {
        FrameSink *sink = nullptr;
        std::deque<Slot *> fifo;
        std::vector<std::thread> threads;
    };

    void grabLoop();
    bool idleWhileAsked();
    std::string giveToLatestFrameSinks(const Frame &frame, bool complete);
    void laneLoop(SinkLane *lane);
    void runCalls();
    Slot *takeSlot(); // nullptr when the queue is full
    void finishSlot(Slot *slot);
    void setFate(const FrameRecord &record, Fate fate);
    void keepRecord(const FrameRecord &record);

    FrameSource &source_;
    PipelineOptions options_;
    size_t slotBytes_ = 0;
    size_t slotLimit_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable work_;      // lanes: a frame is queued, or the grab loop ended
    std::condition_variable settled_;   // wait(): the pipeline finished
    std::condition_variable callsWake_; // the idle grab loop: a call is queued, or a stop asked
    std::vector<std::unique_ptr<SinkLane>> lanes_;
    std::vector<FrameSink *> latest_; // latest-frame sinks, taken on the grab thread
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<Slot *> free_;
    Slot scratch_; // the grab thread's own, for frames dropped on a full queue
    std::deque<std::packaged_task<int()>> calls_;
    std::vector<FrameRecord> records_;
    // streamRecords: records from index unsettledFrom_ on, the first still
    // pending; and those settled before them, not taken yet.
    std::deque<FrameRecord> unsettled_;
    uint64_t unsettledFrom_ = 0;
    std::vector<FrameRecord> ready_;
    PipelineStatus status_;
    StopReason reason_ = StopReason::Running;
    std::string error_;
    std::vector<Kind> kinds_; // in turn
    size_t turn_ = 0;
    bool started_ = false;
    std::optional<uint64_t> clockStartUs_; // set before the grab thread runs
    bool grabEnded_ = false;               // no frame is queued any more
    bool grabDone_ = false;                // and the grab thread's last calls have run
    int lanesRunning_ = 0;
    std::atomic<bool> stopRequested_{false};
    std::thread grabber_;
};

} // namespace quorvan
