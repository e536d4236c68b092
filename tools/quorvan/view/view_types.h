// What the viewer's parts exchange: the images asked for, the frame
// messages the pages read, the changes the pages ask for and their results,
// and the status the pages show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvan/common/reasons.h"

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
//  24  u16 depth scale lo, u16 depth scale hi (K units; K+N frames only)
//  28  u32 the sensor's place among those the viewer shows (0 with one)
//  32  samples, u16 each
constexpr uint32_t kFrameMagic = 0x31465651; // "QVF1"
constexpr size_t kFrameHeaderBytes = 32;
constexpr uint32_t kFrameKindKN = 1;
constexpr uint32_t kFrameKindH = 2;

// One frame as the pages get it (the frame itself is quorvan::Frame).
struct FrameMessage {
    uint32_t sequence = 0;
    uint32_t kind = 0;   // kFrameKindKN or kFrameKindH
    uint32_t sensor = 0; // the sensor's place among those shown
    double arrivalMs = 0;
    std::vector<uint8_t> bytes; // header and samples, ready to send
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

// A recording made from the page: while it runs, the recording's own grab
// loop reads every frame (each frame can be read once). Where the library
// can decode the words it reads, the viewer shows those frames (live);
// elsewhere its pictures hold.
struct RecordingStatus {
    bool active = false;   // from the start until the viewer's own loop runs again
    bool stopping = false; // asked to stop
    bool live = false;     // its frames are decoded and shown while it runs
    std::string file;      // its name in the recordings folder
    std::string kind;      // "kn" or "h"
    uint64_t frames = 0;   // in the file
    uint64_t bytes = 0;    // of the file
    std::string error;     // why the last one failed, in words
    std::string message;   // what the last one came to
};

// What the pages show, as one snapshot.
struct Status {
    bool open = false;                     // the sensor is open and the loop runs
    std::string error;                     // why not, or why grabbing paused
    std::string library;                   // GetDLLversion
    std::string serial;                    // Serialnum
    int sleep = -1, speed = -1, freq = -1; // last read back
    Images images = Images::Both;
    uint64_t frames = 0;              // complete frames
    uint64_t failed = 0;              // image calls that gave no complete frame
    uint64_t lost = 0;                // frames the sensor made that were never read
    bool lostExact = false;           // counted by the simulator, not estimated from gaps
    std::map<int, uint64_t> failures; // image call result -> count
    int lastFailure = 0;
    double lastFailureMs = -1;
    // Why frames time out, as the sensor or the replay told after the last
    // frame that came; nothing while it cannot tell.
    std::optional<Reason> why;
    double fps = 0; // complete frames per second, over the last 2 s
    double uptimeMs = 0;
    std::string lastChange; // result of the last setting change, in words
    bool simulated = false; // the tool's built-in simulated sensor
    std::string scene;      // of the simulated sensor
    std::string replay;     // the recording's file name when the sensor replays one
    std::string faults;     // injected from the page, since the last clear
    RecordingStatus recording;
    std::string snapshots, recordings; // the folders the tool writes to
};

} // namespace quorvan::view
