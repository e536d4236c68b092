// A recording (docs/recording.md) served by the simulated sensor in place of
// its scene and frame clock: the frames as the driver delivered them, at
// their recorded pace or as fast as they are read, once or looped, and the
// recorded setting changes at their place between the frames.
//
// Streams the file: one frame ahead is held in memory, however long the
// recording. Not thread-safe on its own; the machine's lock covers it.
#pragma once

#include <cstdint>
#include <string>

#include "recording/recording.h"
#include "sim/sim.h"

namespace qsim {

class Replay {
public:
    bool open(const std::string &path, const ReplayOptions &options, std::string *error);

    const qrec::State &state() const { return reader_.state(); }
    const ReplayOptions &options() const { return options_; }
    const std::string &path() const { return reader_.name(); }

    // The recording's time 0 is the first stream start; later starts do not
    // move it: the recorded world went on while the stream was off.
    void start(uint64_t nowUs);
    bool started() const { return started_; }

    enum class Next { None, Frame, Setting };
    // What comes next and, at the recorded pace, the machine time it is due.
    // None at the end (not looped) or at a damaged record (problem() tells).
    Next peek(uint64_t *dueUs);
    // Takes the item peek() announced; a frame becomes held() until the next.
    void takeFrame();
    const qrec::SettingChange &takeSetting();
    // The frame held, its words unpacked on the first ask, so that frames a
    // newer one replaces cost no unpacking; null when its words do not
    // unpack (the replay then ends there, problem() tells).
    const qrec::Frame *held();
    qrec::FrameKind heldKind() const { return held_.kind; }
    // True when the pass that just began is a loop's repeat (the sensor then
    // goes back to the recorded state, when the recording changes settings).
    bool restarted() { return consumeRestart(); }
    bool changesSettings() const { return changesSettings_; }

    // Why the replay stopped before the end of the file; empty otherwise.
    const std::string &problem() const { return problem_; }
    uint64_t framesServed() const { return served_; }

private:
    bool consumeRestart()
    {
        const bool r = restart_;
        restart_ = false;
        return r;
    }

    qrec::Reader reader_;
    ReplayOptions options_;
    bool started_ = false;
    bool restart_ = false;
    bool changesSettings_ = false;
    uint64_t baseUs_ = 0;     // machine time of recording time 0 of this pass
    uint64_t lastTimeUs_ = 0; // recording time of the last item taken
    uint64_t period_ = 0;     // last gap between two frames, for the loop's seam
    uint64_t firstFrameUs_ = 0;
    Next next_ = Next::None;
    bool lookahead_ = false; // next_ describes the reader's current item
    bool finished_ = false;
    qrec::Frame held_;
    std::vector<uint8_t> heldPacked_;
    bool heldUnpacked_ = false;
    uint64_t heldAt_ = 0; // byte offset of its record
    qrec::SettingChange setting_;
    std::string problem_;
    uint64_t served_ = 0;
};

} // namespace qsim
