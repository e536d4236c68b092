// How a capture ended, and what the tool says of it: capture.json, the text
// summary on stdout and the exit status. Apart from the run itself, so that
// each is made from the same facts and none talks to the sensor.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvan/capture/capture.h"
#include "tools/quorvan/common/json.h"
#include "tools/quorvan/common/reasons.h"
#include "tools/quorvan/pipeline/counts.h"
#include "tools/quorvan/pipeline/frames_csv.h"
#include "tools/quorvan/pipeline/pipeline.h"
#include "tools/quorvan/simulator/simulated.h"

namespace quorvan {

// What the summary needs of the frames' records, taken one by one as they
// come and then let go (they go to frames.csv): a capture of days holds no
// more than one of seconds.
struct RecordTally {
    // At most this many arrival gaps are listed (all are counted).
    static constexpr size_t kListedGaps = 1000;

    explicit RecordTally(double periodS = 0) : gaps(periodS, kListedGaps) {}
    void add(const FrameRecord &record);

    uint64_t records = 0;
    uint64_t came = 0;                // frames the driver handed over, complete or damaged
    std::map<int, uint64_t> failures; // by result
    int lastFailure = 0;
    RateCounter rate;
    GapCounter gaps;
    RecordCheck check; // for CountsProblem
};

// The sensor's modes when the capture started.
struct Modes {
    std::string serial;
    int sleep = 0, speed = 0, freq = 0;
};

struct CaptureOutcome {
    CaptureOptions options;
    // As it started.
    std::string libraryVersion;
    Modes modes;
    std::string folder;
    int64_t startUs = 0;
    bool simulated = false;         // the simulated sensor counts its frames
    bool droppedAtStart = false;    // a frame waiting in the driver when the capture began was left out
    bool clockFollowsSensor = true; // false: no arrival says when the sensor sent the frame
    size_t behindFrames = 0;        // queued frames from which the writers count as behind
    size_t queueFrames = 0, frameBytes = 0;
    int writerThreads = 0;
    // As it ended.
    double seconds = 0;
    PipelineStatus status;
    RecordTally records;
    StopReason reason = StopReason::Done;
    std::string error;  // the pipeline's
    int stopSignal = 0; // the signal that stopped it, or 0
    std::optional<StreamCounters> sensor;
    std::optional<DepthRange> range; // of the K pictures, in K units, once a complete frame came
    double writerBusyS = 0;
    int files = 0;             // pictures, samples and point clouds written (each whole)
    std::string calibration;   // where the points' calibration came from (--write ply)
    std::string closeError;    // a failed FreeImageDriver
    std::string countsProblem; // the frame counts do not add up (CountsProblem)
    std::string failure;       // an error that ended the capture after the sensor was opened
    // What could not be written, each with the system's reason ("" when
    // written): the first picture or samples file that failed; frames.csv;
    // capture.json (set once its write failed, for the summary on stdout).
    std::string picturesError, framesCsvError, captureJsonError;
    bool framesCsvWritten = false;
    bool folderRemoved = false; // the run made the folder and wrote nothing into it: it is gone
    // Why the frames stopped coming, when the last failure was a frame wait
    // that ran out and the sensor or the replay tells why.
    std::optional<Reason> why;

    // The verdict (judge()), which capture.json carries too.
    int exitStatus = 0;
    std::vector<std::string> problems; // each said on stderr; the first is capture.json's "error"

    // Sets the verdict from the rest.
    void judge();
};

// capture.json.
nlohmann::ordered_json CaptureJson(const CaptureOutcome &o);
// The summary on stdout.
void PrintCaptureSummary(const CaptureOutcome &o, std::ostream &out);
// The exit status judged, with the problems on stderr.
int CaptureExitStatus(const CaptureOutcome &o, std::ostream &err);

} // namespace quorvan
