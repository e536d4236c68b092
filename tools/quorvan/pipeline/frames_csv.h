// The records of a capture: frames.csv, the achieved rate and arrival gaps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/quorvan/common/frame.h"

namespace quorvan {

// frames.csv: a header line, then one line a frame in index order:
//   index,result,status,arrival_s,wall_clock,wait_ms
//   1,0,written,0.033412,2026-12-22T07:30:05.123456Z,33.401
std::string FramesCsv(const std::vector<FrameRecord> &records);
extern const char kFramesCsvHeader[];

// ISO 8601 in UTC with microseconds, e.g. "2026-12-22T07:30:05.123456Z".
std::string UtcText(int64_t wallUs);

// Frames a second over the frames that came (complete or damaged): (n - 1)
// divided by the time from the first arrival to the last, leaving out the
// first frame when there are three or more (it may have been waiting since
// before the capture, and would inflate the rate). 0 below two.
double AchievedRate(const std::vector<FrameRecord> &records);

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

} // namespace quorvan
