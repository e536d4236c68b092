// Running the tool on a recording instead of the sensor: the simulated
// sensor serves it (built in on Linux; on Windows the simulated-sensor DLL,
// told through QUORVAN_SIM_REPLAY before the first library call).
#pragma once

#include <optional>
#include <string>

#include "tools/quorvan/common/frame.h"
#include "tools/quorvan/common/reasons.h"

namespace quorvan {

struct ReplaySetup {
    std::string path;
    bool fast = false;         // each frame as soon as the one before was read
    bool loop = false;         // start over after the last frame
    bool virtualClock = false; // the simulated sensor's pauses take no time
    bool clean = false;        // without the faults and settings of QUORVAN_SIM_* or the options
};

// Checks the whole file (a bad one throws, naming the file and the place)
// and points the simulated sensor at it. Call before the first library call
// (Windows) and after the simulator is set up (Linux).
void UseRecording(const ReplaySetup &setup);

// Throws when the library in use cannot replay (the real Quorvandll.dll on
// Windows): the tool would otherwise drive the real sensor while the user
// believes it replays. Call after UseRecording, before the device is opened.
void CheckReplaying(const std::string &path);

// The recording UseRecording set up, as given; empty when the tool drives a
// sensor (real or simulated), so that a page can say what it shows.
std::string ReplayedFile();

// The recording UseRecording set up lacks its end record: it replays up to
// its last whole frame.
bool ReplayedCutShort();

// Why the replay gives no frames of `kind`: the recording holds none of that
// kind (WrongKind), or the simulated sensor has served every frame it holds
// (EndOfRecording, never while it loops). Nothing while it has frames left,
// or when no recording is replayed.
std::optional<Reason> WhyReplayGivesNoFrames(Kind kind);

} // namespace quorvan
