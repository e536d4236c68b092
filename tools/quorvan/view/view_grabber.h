// The viewer on the tool's pipeline: it opens the sensor, runs the pipeline
// (whose grab thread makes every library call while `quorvan view` runs),
// takes each frame as its latest-frame sink and hands it to the pages as a
// message, and has the setting changes the pages ask for run between two
// frames on the same grab thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/quorvan/common/device.h"
#include "tools/quorvan/pipeline/pipeline.h"
#include "tools/quorvan/view/view_types.h"

namespace quorvan::view {

class Grabber : private FrameSink {
public:
    using MessageSink = std::function<void(std::shared_ptr<const FrameMessage>)>;
    using Done = std::function<void(const CommandResult &)>;

    // Commands waiting at most; a page that asks for more is told to retry.
    static constexpr size_t kMaxQueued = 16;

    // Drives `device`: the one sensor of the run, or one of several, each
    // with its own grabber and grab thread.
    Grabber(Images images, MessageSink sink, Device &device = Device::current());
    ~Grabber() override;
    Grabber(const Grabber &) = delete;
    Grabber &operator=(const Grabber &) = delete;

    // Opens the sensor and starts the grab loop; throws std::runtime_error
    // with the reason when the sensor cannot be opened.
    void start();
    // Stops the loop and closes the sensor. Returns the close's result in
    // words, empty when it went well.
    std::string stop();

    // Queues a command; `done` runs on the grab thread once it ran. False,
    // with the reason, when the queue is full, a recording runs or the loop
    // has stopped.
    bool submit(const Command &command, Done done, std::string *why = nullptr);

    // Records the sensor's frames of `kind` (K+N or H) into a new file of
    // the tool's naming in `folder` (made when missing), with the recording
    // code of `quorvan record`: the viewer's loop ends, the recording runs
    // on its own, and the viewer's loop starts again when it ends. Where the
    // library decodes frames read undecoded (Device::decodeAvailable), the
    // recording's frames are decoded and shown as the loop's own would be,
    // with their counts. Returns at once with the file's name; false with
    // the reason when a recording runs already or the folder cannot be used.
    bool startRecording(const std::filesystem::path &folder, Kind kind, std::string *file, std::string *why);
    // Asks the recording to end; false when none runs.
    bool stopRecording(std::string *why);

    // Where the console lines of the recordings go (the tool's output).
    void setLog(std::function<void(const std::string &)> log) { log_ = std::move(log); }
    // One of several sensors, at place `index` of the page's: its frame
    // messages say so, `tag` (the sensor's file name, its serial number)
    // goes into the names of its recordings, which share a folder, and the
    // page's faults go to its sensor. Before start().
    void setSeveral(uint32_t index, std::string tag)
    {
        index_ = index;
        fileTag_ = std::move(tag);
    }
    const std::string &fileTag() const { return fileTag_; }
    Device &device() const { return device_; }

    Status status() const;

private:
    // The pipeline's latest-frame sink: every frame, complete or not, on the
    // grab thread as soon as its image call returned.
    int threads() const override { return 0; }
    bool wantsFailures() const override { return true; }
    void take(const quorvan::Frame &frame) override;
    // A frame for the pages and the counts, from the viewer's loop
    // (ownLoop) or from a recording's.
    void show(const quorvan::Frame &frame, bool ownLoop);

    // A recording's latest-frame sink: each frame's raw words decoded by
    // the library into images, then shown. On the recording's grab thread.
    class RecordingWatch : public FrameSink {
    public:
        explicit RecordingWatch(Grabber &grabber) : grabber_(grabber) {}
        int threads() const override { return 0; }
        bool wantsFailures() const override { return true; }
        void take(const quorvan::Frame &frame) override;

    private:
        Grabber &grabber_;
        quorvan::Frame decoded_;
    };

    void startPipeline();
    void record(std::filesystem::path path, Kind kind);
    CommandResult execute(const Command &command);
    void readModes();
    std::string closeError() const;

    Images images_; // grab thread (and start)
    MessageSink sink_;
    Device &device_;
    LibrarySource source_;
    uint32_t index_ = 0;
    std::string fileTag_;
    std::unique_ptr<Pipeline> pipeline_;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    size_t queued_ = 0; // commands submitted and not yet run
    std::string closeError_;
    Status status_;
    std::function<void(const std::string &)> log_;
    std::thread recorder_;
    std::atomic<int> recordStop_{0};

    // Grab thread only.
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_;
    uint32_t sequence_ = 0;
    // Both kinds in turn: timeouts in a row of each kind, and whether each
    // kind ever came.
    static constexpr int kMissesBeforeOneKind = 3;
    int missedH_ = 0, missedKN_ = 0;
    bool gotH_ = false, gotKN_ = false;
    double lastArrivalMs_ = -1;
    uint64_t missesInARow_ = 0;    // image calls without a frame since the last one that came
    std::deque<double> recent_;    // arrival times of the last 2 s (under mutex_)
    uint64_t replacedAtStart_ = 0; // the simulated sensor's count, when it has one
};

} // namespace quorvan::view
