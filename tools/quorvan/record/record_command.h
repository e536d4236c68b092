// The record command: the sensor into one recording file (docs/recording.md).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "recording/recording.h"
#include "tools/quorvan/common/frame.h"
#include "tools/quorvan/common/reasons.h"
#include "tools/quorvan/pipeline/frames_csv.h"
#include "tools/quorvan/pipeline/pipeline.h"
#include "tools/quorvan/record/record_source.h"

namespace quorvan {

struct RecordOptions {
    std::string path;
    qrec::FrameKind kind = qrec::FrameKind::KN;
    uint64_t frames = 0; // 0: until stopped (or `seconds`)
    double seconds = 0;  // 0: no time limit
    std::vector<ScheduledChange> changes;
    int compression = 6;                    // zlib level, 1..9
    size_t queueBytes = kDefaultQueueBytes; // of the frames on their way to the file
    bool progress = false;                  // draw a progress line
    const std::atomic<int> *stop = nullptr; // non-zero stops the recording (Ctrl-C)
    std::string recorder;                   // the tool and its version, kept in the file
    // Told the frames and bytes in the file ten times a second, on the
    // thread that called Record (the viewer shows them on its page).
    std::function<void(uint64_t frames, uint64_t bytes)> onProgress;
    // Latest-frame sinks (threads() 0) that also take every frame read, on
    // the grab thread: its raw words, and its record with the read's result
    // (the images are not filled: the record code decodes nothing). The
    // viewer shows a recording's frames with one. They must be quick and
    // must not throw: a sink that throws ends the recording.
    std::vector<FrameSink *> watchers;
};

struct RecordSummary {
    uint64_t frames = 0;   // recorded
    uint64_t timeouts = 0; // frame waits that ended without a frame
    uint64_t dropped = 0;  // frames read while the queue to the file was full
    qrec::EndReason reason = qrec::EndReason::Done;
    bool keptEarlier = false; // no frame came, and the file of the name was left as it was
    bool fileLeft = true;     // false: no frame came, and the run left no file of its own
    int stopSignal = 0;       // the value of RecordOptions::stop that ended it (SIGINT, SIGTERM; 1 from the viewer)
    uint64_t bytes = 0;       // of the file
    double seconds = 0;
    AchievedRateOf rate;            // of the frames read, between those that arrived fresh
    bool clockFollowsSensor = true; // false: the tool's clock cannot time the frames
    std::vector<qrec::SettingChange> changes;
    std::optional<Reason> why; // why the stream was lost, when the sensor or the replay tells
};

// Stop after this many frame waits in a row without a frame: the stream is gone.
constexpr int kRecordTimeoutsInARow = 5;

qrec::FrameKind ToRecordingKind(Kind kind);

// Records from the open sensor (its stream started at streamStartUs on
// MonotonicUs()) on the capture pipeline: one thread makes every library
// call, the file is written on another, so the frames never wait for the
// disk. Throws when the file cannot be written, saying what is left: the
// file then holds every whole frame written before, and the error says how
// many. The file is written under a passing name (NAME.part, created new,
// never through a link nor over anything at that name) until its first
// frame is in, so an earlier file of the name survives a run that fails
// before that, and a run that gets no frame leaves no file (fileLeft).
// `device` is the sensor's: the process's one, or one of several recorded at
// once (each in a thread of its own, all on MonotonicUs()).
RecordSummary Record(const RecordOptions &options, uint64_t streamStartUs, std::ostream &progress,
                     Device &device = Device::current());

// The file of one of several sensors recorded at once: the name asked for
// with "-NAME" before its extension (walk.qvr: walk-2B3C4D.qvr).
std::string SensorRecordingPath(const std::string &path, const std::string &name);

// How a recording stopped from outside is told: the signal's number as
// StopSignals gives it (SIGINT: the user; SIGTERM: a signal, or on Windows
// the console's close), any other value the user (the viewer's Stop).
std::string StoppedBy(int signal);

void PrintRecordSummary(const RecordOptions &options, const RecordSummary &summary, std::ostream &out);

} // namespace quorvan
