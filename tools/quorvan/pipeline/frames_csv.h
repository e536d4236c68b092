// The records of a capture or a converted recording: frames.csv, the
// achieved rate and arrival gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/quorvan/common/frame.h"

namespace quorvan {

// frames.csv, one layout for capture and convert: a header line, then one
// line a frame in the order of the image calls, frames numbered from 0:
//   frame,kind,result,status,arrival_s,wall_clock,wait_ms,fresh,delivered_bytes
//   0,kn,0,written,0.050412,2026-12-22T07:30:05.123456Z,49.401,1,
// A field the source does not know is left empty: the wall clock, the wait
// and freshness of a replayed recording, the byte count of an image call.
std::string FramesCsv(const std::vector<FrameRecord> &records);
extern const char kFramesCsvHeader[];
// One line of it, with its newline, appended to `csv`: a long capture
// writes its records as they come.
void AppendFramesCsvLine(std::string &csv, const FrameRecord &record);

// ISO 8601 in UTC with microseconds, e.g. "2026-12-22T07:30:05.123456Z".
std::string UtcText(int64_t wallUs);

// A call that returns a frame sooner than this found it waiting in the
// driver: the library's frame wait pauses 1 ms between two reads, so a call
// that had to wait for its frame took at least one pause. (Half of it, as
// a pause on Windows may end early by a fraction of its timer's tick.)
constexpr double kFreshWaitS = 0.0005;

// The frame came (complete or damaged) and the call waited for it, so that
// its arrival is when the sensor sent it, not when the tool asked. A frame
// that was waiting, e.g. since before the capture, arrived at some moment
// the tool does not know.
bool ArrivedFresh(const FrameRecord &record);

// Frames a second between the first frame that arrived fresh and the last:
// the frames that came from one to the other (both included), less one,
// divided by the time between their arrivals. fps is 0 with fewer than two
// fresh frames: a rate from a frame that was waiting would be inflated.
struct AchievedRateOf {
    double fps = 0;
    uint64_t freshFrames = 0; // frames that arrived fresh
};
AchievedRateOf AchievedRate(const std::vector<FrameRecord> &records);

// The same, frame by frame in the order of the calls, for a run that keeps
// no records (record).
class RateCounter {
public:
    void add(const FrameRecord &record);
    AchievedRateOf rate() const;

private:
    uint64_t fresh_ = 0;
    uint64_t cameSinceFirst_ = 0, cameAtLast_ = 0;
    double firstS_ = 0, lastS_ = 0;
};

// An arrival gap longer than one and a half frame periods between two frames
// that came: the frames in between were probably lost (replaced in the
// driver before they were read, or never sent).
struct ArrivalGap {
    uint64_t after = 0;  // index of the frame before the gap
    uint64_t before = 0; // index of the frame after it
    double seconds = 0;
    uint64_t missing = 0; // whole frame periods in the gap, less one
};
std::vector<ArrivalGap> ArrivalGaps(const std::vector<FrameRecord> &records, double periodS);

// The same, frame by frame in the order of the calls, for a run that keeps
// no records: every gap counted, the first `listed` of them kept, so that a
// run of days on a sensor that drops frames still holds a bounded list.
class GapCounter {
public:
    explicit GapCounter(double periodS = 0, size_t listed = SIZE_MAX) : periodS_(periodS), listed_(listed) {}
    void add(const FrameRecord &record);
    const std::vector<ArrivalGap> &gaps() const { return gaps_; } // the first `listed`
    uint64_t count() const { return count_; }                     // all of them
    uint64_t missing() const { return missing_; }                 // their missing frames, all of them

private:
    double periodS_;
    size_t listed_;
    std::vector<ArrivalGap> gaps_;
    uint64_t count_ = 0, missing_ = 0;
    bool came_ = false; // a frame came before: the next one may end a gap
    uint64_t previousIndex_ = 0;
    double previousS_ = 0;
};

} // namespace quorvan
