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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvan::view {

// Which images the loop asks for: K+N frames, H frames, or the two in turn
// (each then comes at half the sensor's rate: every frame is read as one or
// the other).
enum class Images { KN, H, Both };
const char *ImagesName(Images images); // "kn", "h", "both"
bool ImagesFromName(const std::string &name, Images *images);

// Layout of one binary frame message, as the page reads it. Little-endian.
//   0  u32 magic kFrameMagic
//   4  u32 sequence number of the frame (every frame the loop got, from 1)
//   8  u32 kind: 1 = K+N (K samples, then N samples), 2 = H
//  12  u16 width, u16 height
//  16  f64 arrival, ms since the loop started
//  24  u16 depth scale lo, u16 depth scale hi (cm; K+N frames only)
//  28  u32 reserved (0)
//  32  samples, u16 each
constexpr uint32_t kFrameMagic = 0x31465651; // "QVF1"
constexpr size_t kFrameHeaderBytes = 32;
constexpr uint32_t kFrameKindKN = 1;
constexpr uint32_t kFrameKindH = 2;

struct Frame {
    uint32_t sequence = 0;
    uint32_t kind = 0;
    double arrivalMs = 0;
    std::vector<uint8_t> message; // header and samples, ready to send
};

// A change the page asked for, run by the grab thread between frames.
struct Command {
    enum class Type { Sleep, Speed, Freq, Defaults, Images, Scene, Fault, ClearFaults };
    Type type = Type::Defaults;
    int value = 0;
    std::string text; // images name, scene name or fault list
};

struct CommandResult {
    bool ok = false;
    std::string call;    // e.g. "ChangeSpeed(30)"
    int result = 0;      // the call's result code
    std::string message; // in words, with the modes read back
};

// What the pages show, as one snapshot.
struct Status {
    bool open = false;       // the sensor is open and the loop runs
    std::string error;       // why not, or why grabbing paused
    std::string library;     // GetDLLversion
    std::string serial;      // Serialnum
    int sleep = -1, speed = -1, freq = -1; // last read back
    Images images = Images::Both;
    uint64_t frames = 0;     // complete frames
    uint64_t failed = 0;     // image calls that gave no complete frame
    uint64_t lost = 0;       // frames the sensor made that were never read
    bool lostExact = false;  // counted by the simulator, not estimated from gaps
    std::map<int, uint64_t> failures; // image call result -> count
    int lastFailure = 0;
    double lastFailureMs = -1;
    double fps = 0;          // complete frames per second, over the last 2 s
    double uptimeMs = 0;
    std::string lastChange;  // result of the last setting change, in words
    bool simulated = false;  // the tool's built-in simulated sensor
    std::string scene;       // of the simulated sensor
    std::string faults;      // injected from the page, since the last clear
};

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
    double lastArrivalMs_ = -1;
    std::deque<double> recent_; // arrival times of the last 2 s
    uint64_t replacedAtStart_ = 0; // the simulated sensor's count, when it has one
};

} // namespace quorvan::view
