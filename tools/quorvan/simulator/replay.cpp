/*
 * Points the simulated sensor at a recording and later explains why frames stop coming.
 * UseRecording first reads the whole file through CheckFile, then configures either the built-in
 * machine or the environment variables that the simulated-sensor DLL reads, and last stores the
 * path and frame counts in two function-local statics. ReplayedCutShort and WhyReplayGivesNoFrames
 * answer from those statics, where an empty path means that no recording was set up.
 * CheckReplaying belongs between UseRecording and the opening of the device.
 */
#include "tools/quorvan/simulator/replay.h"

#include <cstdlib>
#include <stdexcept>

#include "Quorvandll.h"
#include "recording/recording.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/simulator/simulated.h"

#ifdef QUORVAN_TOOL_SIMULATOR
#include "sim/sim.h"
#endif

namespace quorvan {

namespace {

// What the replayed file holds, from the check before the replay.
struct Held {
    // Whole frames of each kind; their sum is the length of one pass through the recording.
    uint64_t h = 0, kn = 0;
    bool loop = false;
    bool cutShort = false;
};

// Handed out by reference so that UseRecording can assign to it. Readers take no lock, so it must
// not be written once other threads run.
Held &Replaying()
{
    static Held held; // set once, before any thread starts
    return held;
}

Held CheckFile(const std::string &path)
{
    Held held;
    qrec::Reader reader;
    std::string error;
    if (!reader.open(path, &error)) throw std::runtime_error(error);
    // Only the kind of each frame is counted here, so the words need not be unpacked.
    reader.setUnpack(false);
    uint32_t frames = 0;
    for (;;) {
        const qrec::Reader::Item item = reader.next();
        if (item == qrec::Reader::Item::Error) throw std::runtime_error(reader.error());
        if (item == qrec::Reader::Item::Eof) break;
        // Other items are not counted, but reading past them still brings an error anywhere in the
        // file to light.
        if (item != qrec::Reader::Item::Frame) continue;
        ++frames;
        ++(reader.frame().kind == qrec::FrameKind::H ? held.h : held.kn);
    }
    if (frames == 0) throw std::runtime_error(path + ": the recording holds no whole frame");
    // Asked after the loop has reached the end of the file. A recording cut short is accepted as
    // long as it holds one whole frame.
    held.cutShort = reader.truncated();
    return held;
}

#ifndef QUORVAN_TOOL_SIMULATOR
// Replaces a value that is already set, so the tool's choice wins over the user's environment.
void SetVariable(const char *name, const std::string &value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}
#endif

std::string &Replayed()
{
    static std::string path; // set once, before any thread starts
    return path;
}

} // namespace

std::string ReplayedFile()
{
    return Replayed();
}

void UseRecording(const ReplaySetup &setup)
{
    // Checked before anything is changed: a bad file throws here and leaves the machine and the
    // environment as they were.
    Held held = CheckFile(setup.path);
    held.loop = setup.loop;
#ifdef QUORVAN_TOOL_SIMULATOR
    qsim::Machine &m = qsim::machine();
    // Must come before the clock mode and the replay are set, since a reset puts the clock back to
    // real time.
    if (setup.clean) m.reset(qsim::ClockMode::Real);
    if (setup.virtualClock) m.setClockMode(qsim::ClockMode::Virtual);
    qsim::ReplayOptions options;
    options.pace = setup.fast ? qsim::ReplayPace::AsRead : qsim::ReplayPace::Recorded;
    options.loop = setup.loop;
    std::string why;
    if (!m.replay(setup.path, options, &why)) throw std::runtime_error(why);
#else
    // The simulated-sensor DLL reads these at the first library call.
    if (setup.clean)
        for (const char *name : {"QUORVAN_SIM_FAULTS", "QUORVAN_SIM_HANDSHAKE_MS", "QUORVAN_SIM_DEVICE_PATH"})
            SetVariable(name, "");
    SetVariable("QUORVAN_SIM_REPLAY", setup.path);
    SetVariable("QUORVAN_SIM_REPLAY_PACE", setup.fast ? "fast" : "recorded");
    SetVariable("QUORVAN_SIM_REPLAY_LOOP", setup.loop ? "1" : "0");
    if (setup.virtualClock) SetVariable("QUORVAN_SIM_CLOCK", "virtual");
#endif
    // Stored last, so a setup that throws does not leave its own path and counts behind as if it
    // were replaying.
    Replayed() = setup.path;
    Replaying() = held;
}

bool ReplayedCutShort()
{
    return !Replayed().empty() && Replaying().cutShort;
}

std::optional<Reason> WhyReplayGivesNoFrames(Kind kind)
{
    if (Replayed().empty()) return std::nullopt;
#ifdef QUORVAN_TOOL_SIMULATOR
    // A later run in the same process (the tool's tests) may drive the scene again.
    if (!qsim::machine().replaying()) return std::nullopt;
#endif
    const Held &held = Replaying();
    // Tested before the end of the recording, so a file without this kind gives WrongKind even
    // when all its frames have been served.
    if ((kind == Kind::H ? held.h : held.kn) == 0) return Reason::WrongKind;
    const auto counters = SimulatorCounters();
    // The sensor counts both kinds together, so the sum is compared: with 3 H frames and 2 of the
    // other kind, the end is reached at produced = 5. Without counters the end cannot be told, and
    // nothing is returned.
    if (!held.loop && counters && counters->produced >= held.h + held.kn) return Reason::EndOfRecording;
    return std::nullopt;
}

void CheckReplaying(const std::string &path)
{
#ifdef QUORVAN_TOOL_SIMULATOR
    if (!qsim::machine().replaying()) throw std::runtime_error(path + ": the simulated sensor is not replaying it");
#else
    // The first library call that reaches the platform: the simulated-sensor
    // DLL then takes QUORVAN_SIM_REPLAY and says so; the real DLL only pauses.
    Device::current().waitSleep();
    const char *replaying = std::getenv("QUORVAN_SIM_REPLAYING");
    // Only the exact value "1" counts as replaying; an unset variable or another value throws.
    if (replaying == nullptr || std::string(replaying) != "1")
        throw std::runtime_error(path + ": the Quorvandll.dll in use drives a real sensor and cannot replay; put the "
                                        "simulated-sensor Quorvandll.dll (the SDK's simulated folder) beside "
                                        "quorvan.exe to replay or convert recordings");
#endif
}

} // namespace quorvan
