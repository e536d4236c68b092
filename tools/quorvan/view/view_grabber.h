// The viewer's grab loop: the one thread that makes every library call while
// `quorvan view` runs. It opens the sensor, grabs frames one after the other,
// hands each complete one to a sink, and runs the setting changes the pages
// ask for between two frames.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/quorvan/view/view_types.h"

namespace quorvan::view {

class Grabber {
public:
    using FrameSink = std::function<void(std::shared_ptr<const Frame>)>;
    using Done = std::function<void(const CommandResult &)>;

    // Commands waiting at most; a page that asks for more is told to retry.
    static constexpr size_t kMaxQueued = 16;

    Grabber(Images images, FrameSink sink);
    ~Grabber();
    Grabber(const Grabber &) = delete;
    Grabber &operator=(const Grabber &) = delete;

    // Starts the thread and waits until it has opened the sensor; throws
    // SensorError when the sensor cannot be opened.
    void start();
    // Stops the stream, closes the sensor and joins the thread. Returns the
    // close's result in words, empty when it went well.
    std::string stop();

    // Queues a command; `done` runs on the grab thread once it ran. False
    // when the queue is full or the loop has stopped.
    bool submit(const Command &command, Done done);

    Status status() const;

private:
    void run();
    void runCommands();
    CommandResult execute(const Command &command);
    void readModes();
    void grabOne();

    Images images_;
    FrameSink sink_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable opened_;
    bool started_ = false;
    bool stopping_ = false;
    std::string openError_;
    std::string closeError_;
    std::deque<std::pair<Command, Done>> queue_;
    Status status_;

    // Grab thread only.
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_;
    uint32_t sequence_ = 0;
    bool nextIsH_ = false;
    // Both kinds in turn: timeouts in a row of each kind, and whether each
    // kind ever came.
    static constexpr int kMissesBeforeOneKind = 3;
    int missedH_ = 0, missedKN_ = 0;
    bool gotH_ = false, gotKN_ = false;
    double lastArrivalMs_ = -1;
    std::deque<double> recent_;    // arrival times of the last 2 s (under mutex_)
    uint64_t replacedAtStart_ = 0; // the simulated sensor's count, when it has one
};

} // namespace quorvan::view
