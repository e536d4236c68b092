/*
 * Turns the outcome of a capture into what the user gets to see of it: the JSON summary, the
 * printed summary, the error lines and the exit status. RecordTally::add builds up the counts, one
 * frame record at a time, and CaptureOutcome::judge then derives the problems and the exit status
 * from the finished outcome. CaptureJson and CaptureExitStatus read those two results, so judge
 * has to run before them; PrintCaptureSummary works from the other fields. The helpers that decide
 * which frames were expected and whether time ended the run are shared, so that the printed text
 * and the exit status agree.
 */
#include "tools/quorvan/capture/capture_report.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "Quorvandll.h"
#include "tools/quorvan/common/exit_status.h"
#include "tools/quorvan/common/numbers.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/common/stop.h"

#ifndef QUORVAN_TOOL_VERSION
// Fallback for a build that does not define the version, so that the "tool" entry of the summary
// still has a text.
#define QUORVAN_TOOL_VERSION "unknown"
#endif

using Json = nlohmann::ordered_json;

namespace quorvan {

namespace {

// Only the simulated sensor can report what it produced, so its losses are counts. For other
// sensors they are inferred from gaps between arrivals, hence "suspected" instead of "lost". The
// "source" key tells a reader which of the two sets of keys to expect.
Json LossesJson(const CaptureOutcome &o)
{
    Json losses;
    if (o.simulated && !o.sensor) {
        // No frame came: nothing could be lost.
        losses["source"] = "simulator";
        losses["produced"] = 0;
        losses["read"] = 0;
        losses["replaced_unread"] = 0;
        losses["lost"] = 0;
    } else if (o.sensor) {
        losses["source"] = "simulator";
        losses["produced"] = o.sensor->produced;
        losses["read"] = o.sensor->read;
        losses["replaced_unread"] = o.sensor->replaced;
        losses["lost"] = o.sensor->replaced;
    } else {
        losses["source"] = "arrival-gaps";
        losses["suspected"] = o.records.gaps.missing();
    }
    // Every gap is counted; the first RecordTally::kListedGaps are listed.
    losses["gaps"] = o.records.gaps.count();
    // Made an array explicitly: a default Json is null, and a capture without gaps should give []
    // here. The list can be shorter than the "gaps" count above.
    Json gapList = Json::array();
    for (const ArrivalGap &g : o.records.gaps.gaps())
        gapList.push_back({{"after", g.after}, {"before", g.before}, {"seconds", g.seconds}, {"missing", g.missing}});
    losses["gaps_over_1_5_periods"] = gapList;
    return losses;
}

// Picks among the same three cases as LossesJson, so a change to the cases there belongs here too.
void PrintLosses(const CaptureOutcome &o, std::ostream &out)
{
    if (o.sensor) {
        const uint64_t lost = o.sensor->replaced;
        out << "losses: " << (lost == 0 ? std::string("none") : std::to_string(lost))
            << " (from the first frame read to the last the simulated sensor produced " << o.sensor->produced
            << " frames; " << o.sensor->read << " were read, complete or damaged, " << lost << " replaced unread)\n";
    } else if (o.simulated) {
        out << "losses: none (no frame came)\n";
    } else {
        const uint64_t suspected = o.records.gaps.missing(), gaps = o.records.gaps.count();
        out << "losses: " << (suspected == 0 ? std::string("none suspected") : std::to_string(suspected) + " suspected")
            << " (" << gaps << " arrival " << (gaps == 1 ? "gap" : "gaps") << " over 1.5 frame periods)\n";
    }
}

// Counted in image calls, every call whatever its result, as frames.csv
// has one line for each.
std::string StoppedAfter(const PipelineStatus &status)
{
    return "stopped after " + std::to_string(status.grabbed) + (status.grabbed == 1 ? " image call" : " image calls");
}

// Adds a line only when something other than a reached limit ended the capture; StopReason::Done
// falls to the default and prints nothing.
void PrintStop(const CaptureOutcome &o, std::ostream &out)
{
    const PipelineStatus &status = o.status;
    switch (o.reason) {
    case StopReason::Stopped:
        out << StoppedAfter(status) << ": " << (o.stopSignal == 15 ? "terminated (SIGTERM)" : "interrupted (Ctrl-C)")
            << "\n";
        break;
    case StopReason::NoDevice: out << StoppedAfter(status) << ": no sensor is open\n"; break;
    case StopReason::Failures:
        // Five failures in a row can fall on the last calls asked for. With 5 frames asked and 5
        // failed, grabbed is 5, no call was cut off, and the failure list already tells the story;
        // with 10 asked, the line explains why calls 6 to 10 were never made.
        if (o.options.frames == 0 || status.grabbed < o.options.frames) {
            out << StoppedAfter(status) << ": " << kFailuresInARow << " frames failed in a row";
            if (o.why) out << ": " << ReasonText(*o.why);
            out << "\n";
        }
        break;
    case StopReason::WriteFailed: out << StoppedAfter(status) << ": " << o.error << "\n"; break;
    default: break;
    }
}

// The time asked ended the capture (not -n, a failure or a signal).
bool TimeWasUp(const CaptureOutcome &o)
{
    // Done is the reason for either limit, so the number of calls tells them apart. With 100
    // frames and 2 s asked, 60 calls mean that time ended it, while 100 calls mean that the number
    // was reached, even if time ran out at the same moment.
    return o.options.seconds > 0 && o.reason == StopReason::Done &&
           (o.options.frames == 0 || o.status.grabbed < o.options.frames);
}

// The frames the capture should have written: those asked with -n; one for
// each image call made when the time asked ended it first, or when no
// number was asked.
uint64_t FramesExpected(const CaptureOutcome &o)
{
    // A failed call still counts as expected. With 100 frames and 2 s asked, 60 calls made in time
    // expect 60 frames, so 58 written are 2 short. If a signal stops the same run after 40 calls,
    // the expectation stays at 100.
    return o.options.frames != 0 && !TimeWasUp(o) ? o.options.frames : o.status.grabbed;
}

std::string Plural(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "a, b and c".
std::string ListOf(const std::vector<std::string> &items)
{
    // The first item is tested before the last, so a single item gets no " and " in front; an
    // empty list gives an empty text.
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

// What the frames' files are, as the summary names them.
std::string FilesWord(const Outputs &outputs)
{
    if (!outputs.ply) return "pictures and samples";
    if (!outputs.pictures && !outputs.samples) return "point clouds";
    return outputs.pictures && outputs.samples ? "pictures, samples and point clouds"
           : outputs.pictures                  ? "pictures and point clouds"
                                               : "samples and point clouds";
}

// The number is of files, not frames: one frame can add several files when more than one output is
// chosen.
std::string FilesWritten(const CaptureOutcome &o)
{
    const Outputs &outputs = o.options.outputs;
    if (outputs.ply && !outputs.pictures && !outputs.samples)
        return Plural(uint64_t(o.files), "point cloud", "point clouds");
    if (outputs.ply) return std::to_string(o.files) + " files of frames (" + FilesWord(outputs) + ")";
    return Plural(uint64_t(o.files), "picture or samples file", "pictures and samples");
}

// Frames dropped because the queue was full are left out, as no write of them was tried; the
// summary reports them on a line of their own.
bool AnyWriteFailed(const CaptureOutcome &o)
{
    return o.status.writeFailed > 0 || !o.picturesError.empty() || !o.framesCsvWritten || !o.captureJsonError.empty();
}

} // namespace

// Takes every record, good or failed. A frame with a bad word did arrive, so it counts both in
// came and in failures: one OK, one BAD_WORD and one TIMEOUT give records 3, came 2 and two
// failures. lastFailure is not cleared by a later good frame, so judge can still name a cause when
// the capture ended well after it.
void RecordTally::add(const FrameRecord &r)
{
    ++records;
    if (r.result == QV_IMAGE_OK || r.result == QV_IMAGE_BAD_WORD) ++came;
    if (r.result != QV_IMAGE_OK) {
        ++failures[r.result];
        lastFailure = r.result;
    }
    rate.add(r);
    gaps.add(r);
    check.add(r);
}

// The keys come out in the order they are assigned, as ordered_json keeps insertion order. Call
// judge first: the exit status and the error at the end are copied from its results.
Json CaptureJson(const CaptureOutcome &o)
{
    const PipelineStatus &status = o.status;
    Json summary;
    summary["tool"] = {{"name", "quorvan"}, {"version", QUORVAN_TOOL_VERSION}};
    summary["library_version"] = o.libraryVersion;
    summary["serial_number"] = o.modes.serial;
    summary["modes_at_start"] = {{"sleep", o.modes.sleep}, {"speed", o.modes.speed}, {"frequency", o.modes.freq}};
    summary["kind"] = KindName(o.options.kind);
    summary["outputs"] = OutputsName(o.options.outputs);
    // The depth filters run on each K image, in their order; [] for none.
    Json filters = Json::array();
    for (DepthFilter f : o.options.filters) filters.push_back(DepthFilterName(f));
    summary["filters"] = filters;
    summary["folder"] = o.folder;
    summary["started"] = UtcText(o.startUs);
    summary["seconds"] = o.seconds;
    // null: not asked (-t alone; -n alone).
    summary["frames"] = {{"asked", o.options.frames != 0 ? Json(o.options.frames) : Json(nullptr)},
                         {"seconds_asked", o.options.seconds > 0 ? Json(o.options.seconds) : Json(nullptr)},
                         {"grabbed", status.grabbed},
                         {"complete", status.complete},
                         {"written", status.written},
                         {"not_written_queue_full", status.queueFull},
                         {"not_written_write_failed", status.writeFailed},
                         {"waiting_at_start_left_out", o.droppedAtStart ? 1 : 0}};
    // An object from the start, so that a capture without failures gives {} and not null. The
    // result codes become texts because JSON keys must be strings.
    Json byResult = Json::object();
    for (const auto &[result, count] : o.records.failures)
        byResult[std::to_string(result)] = {{"count", count}, {"meaning", ImageResultWords(result)}};
    summary["failures"] = {{"call", ImageCall(o.options.kind)}, {"by_result", byResult}};
    // null, not a figure, when fewer than two frames arrived fresh.
    const AchievedRateOf rate = o.records.rate.rate();
    summary["rate_fps"] = rate.fps > 0 ? Json(rate.fps) : Json(nullptr);
    summary["rate_fresh_frames"] = rate.freshFrames;
    summary["sensor_rate_fps"] = SpeedKnown(o.modes.speed) ? o.modes.speed : 0;
    summary["losses"] = LossesJson(o);
    summary["queue"] = {
        {"frames", o.queueFrames},          {"bytes", o.queueFrames * o.frameBytes},
        {"peak_frames", status.peakQueued}, {"writer_threads", o.writerThreads},
        {"writer_busy_s", o.writerBusyS},   {"writers_fell_behind", status.peakQueued > o.behindFrames}};
    // A braced list of two numbers becomes a JSON array, [lo, hi]; the braced lists of key and
    // value pairs elsewhere become objects. The key is absent when no scale was set.
    if (o.range) summary["picture_scale_k"] = {o.range->lo, o.range->hi};
    if (o.options.outputs.ply) summary["calibration"] = o.calibration;
    // Must be assigned before the two optional keys below, which are added to this object;
    // assigning it later would discard them.
    summary["stop"] = {{"reason", StopReasonName(o.reason)}, {"signal", o.stopSignal}, {"error", o.error}};
    if (!o.closeError.empty()) summary["stop"]["close_error"] = o.closeError;
    if (!o.countsProblem.empty()) summary["stop"]["counts_error"] = o.countsProblem;
    // What stands in the folder, each file whole under its name; capture.json
    // counts itself, as a reader holds it only once it was written.
    const bool jsonWritten = o.captureJsonError.empty();
    // For example, 20 frame files with both frames.csv and capture.json written give 22.
    summary["files"] = o.files + (o.framesCsvWritten ? 1 : 0) + (jsonWritten ? 1 : 0);
    summary["written"] = {
        {"pictures_and_samples", o.files}, {"frames_csv", o.framesCsvWritten}, {"capture_json", jsonWritten}};
    // Stays {} when nothing failed to be written, so a reader can test it for emptiness.
    Json notWritten = Json::object();
    if (status.writeFailed > 0 || !o.picturesError.empty())
        notWritten["pictures_and_samples"] = {{"frames", status.writeFailed}, {"error", o.picturesError}};
    if (!o.framesCsvWritten) notWritten["frames_csv"] = o.framesCsvError;
    if (!jsonWritten) notWritten["capture_json"] = o.captureJsonError;
    summary["not_written"] = std::move(notWritten);
    summary["exit_status"] = o.exitStatus;
    // Only the first problem fits here, so the order in which judge adds them decides which one a
    // reader of the JSON sees.
    summary["error"] = o.problems.empty() ? Json(nullptr) : Json(o.problems.front());
    return summary;
}

void PrintCaptureSummary(const CaptureOutcome &o, std::ostream &out)
{
    const PipelineStatus &status = o.status;
    const AchievedRateOf rate = o.records.rate.rate();
    // One buffer reused for each formatted part, so a part has to be streamed out before the next
    // one is formatted.
    char line[240];
    // "captured" counts the complete frames written, said so when it is not
    // every frame expected: those asked, or when the time ran out first (or
    // no number was asked), one for each image call.
    const bool timeUp = TimeWasUp(o);
    // With 10 frames asked and 4 written before a signal, the line reads "captured 4 of 10" and
    // adds "(complete and written)", so that the 4 is not taken for the number of image calls.
    const char *written = status.written == FramesExpected(o) ? "" : " (complete and written)";
    if (o.options.frames != 0 && !timeUp)
        std::snprintf(line, sizeof line, "captured %llu of %llu %s frames%s in %.2f s",
                      static_cast<unsigned long long>(status.written),
                      static_cast<unsigned long long>(o.options.frames), KindLabel(o.options.kind), written, o.seconds);
    else
        std::snprintf(line, sizeof line, "captured %llu %s frames%s in %.2f s",
                      static_cast<unsigned long long>(status.written), KindLabel(o.options.kind), written, o.seconds);
    out << line;
    if (timeUp && o.options.frames != 0)
        std::snprintf(line, sizeof line, ", the %g s asked (before the %llu frames asked)", o.options.seconds,
                      static_cast<unsigned long long>(o.options.frames));
    else if (timeUp) std::snprintf(line, sizeof line, ", the %g s asked", o.options.seconds);
    else if (o.options.seconds > 0) std::snprintf(line, sizeof line, " of the %g s asked", o.options.seconds);
    // The test is needed because none of the branches above fills the buffer when no time was
    // asked: it would still hold the "captured" text and print it twice.
    if (o.options.seconds > 0) out << line;
    if (rate.fps > 0) {
        std::snprintf(line, sizeof line, ": %.1f frames per second", rate.fps);
        out << line;
        if (SpeedKnown(o.modes.speed)) out << " (the sensor sends " << o.modes.speed << ")";
    } else if (!o.clockFollowsSensor) {
        out << "; no rate: the simulated sensor runs on its virtual clock, which this build cannot follow";
    } else if (o.records.came > 0) {
        // A frame that was waiting in the driver arrived at a moment the
        // tool does not know; a rate from it would be inflated.
        out << "; no rate: "
            << (rate.freshFrames == 0 ? "no image call waited for its frame, and a rate needs two that did"
                                      : "one frame arrived fresh, and a rate needs two");
    }
    out << "\n";
    // A file that could not be written is not an image call failure, so without the second wording
    // a run with write errors would claim "failures: none".
    if (o.records.failures.empty()) {
        // Of the image calls; a file that could not be written is said below.
        out << (AnyWriteFailed(o) ? "failures: none of the image calls; writing failed (below)\n" : "failures: none\n");
    } else {
        out << "failures:\n";
        for (const auto &[result, count] : o.records.failures) {
            out << "  " << count << " x " << ImageResultWords(result) << " (" << ImageCall(o.options.kind) << " result "
                << result << ")";
            if (result == QV_IMAGE_TIMEOUT && o.why) out << ": " << ReasonOf(*o.why).words;
            out << "\n";
        }
    }
    PrintLosses(o, out);
    // Falling behind and losing frames are separate: the queue can grow past behindFrames and
    // still be emptied without a loss, so this line may appear without the next one.
    if (status.peakQueued > o.behindFrames)
        out << "the writers fell behind the sensor: up to " << status.peakQueued << " frames waited in the queue ("
            << o.writerThreads << " writer " << (o.writerThreads == 1 ? "thread" : "threads") << ")\n";
    if (status.queueFull > 0)
        out << "not written: " << status.queueFull << " complete frames: the writers fell behind and the queue ("
            << o.queueFrames << " frames, " << MiB(o.queueFrames * o.frameBytes) << ") was full\n";
    if (status.writeFailed > 0)
        out << "not written: " << Plural(status.writeFailed, "complete frame", "complete frames")
            << (status.writeFailed == 1 ? ": the disk refused its " : ": the disk refused their ")
            << FilesWord(o.options.outputs) << (o.picturesError.empty() ? std::string() : " (" + o.picturesError + ")")
            << "\n";
    PrintStop(o, out);
    if (o.range) out << "K pictures' scale: " << o.range->lo << " to " << o.range->hi << " K units\n";
    if (o.options.outputs.ply) out << PointsCalibrationText(o.calibration) << "\n";
    // Exactly what stands in the folder now, each file whole.
    std::vector<std::string> wrote{FilesWritten(o)};
    // Each of the two run files goes to one list or the other, so together the lists name
    // everything the run was to leave in the folder.
    std::vector<std::string> missed;
    (o.framesCsvWritten ? wrote : missed).push_back("frames.csv");
    (o.captureJsonError.empty() ? wrote : missed).push_back("capture.json");
    // A size of 1 means that both frames.csv and capture.json were missed, since the frame files'
    // entry is always in the list. With no frame files either, "wrote no file" replaces a count of
    // zero.
    if (o.files == 0 && wrote.size() == 1) out << "wrote no file to " << o.folder;
    else out << "wrote " << ListOf(wrote) << " to " << o.folder;
    if (!missed.empty()) out << "; " << ListOf(missed) << (missed.size() == 1 ? " was" : " were") << " not written";
    if (o.folderRemoved) out << "; the folder, made by this run and left empty, was removed";
    out << "\n";
}

// Ranks what went wrong: counts that do not add up, then a failure of the run, failed writes, a
// signal, and last too few frames. The first that applies decides the status and returns. Both
// results are reset at the start, so it can run again after a field such as captureJsonError
// changes without piling up old problems.
void CaptureOutcome::judge()
{
    problems.clear();
    // Failure is assumed until shown otherwise, so the early returns below need not set a status;
    // only the signal case and the last line change it.
    exitStatus = kExitFailed;
    // Does not return: a close error is listed first, and the checks go on to find whatever else
    // went wrong.
    if (!closeError.empty()) problems.push_back(closeError);
    if (!countsProblem.empty()) {
        problems.push_back("internal error: the frame counts do not add up: " + countsProblem);
        return;
    }
    // Each file that could not be written, once: the pipeline's error may be
    // the pictures' or frames.csv's own. They outweigh a signal: what the
    // signal left to write was not all written.
    std::vector<std::string> writes;
    // Compares whole texts, so the same error reported by the pipeline and by the picture writer
    // is listed once.
    auto add = [&writes](const std::string &what) {
        if (!what.empty() && std::find(writes.begin(), writes.end(), what) == writes.end()) writes.push_back(what);
    };
    if (reason == StopReason::WriteFailed) add(error);
    add(picturesError);
    if (!framesCsvWritten) add(framesCsvError.empty() ? std::string("frames.csv was not written") : framesCsvError);
    add(captureJsonError);
    // The failure text may already quote a write error, so only those it does not contain are
    // added after it.
    if (!failure.empty()) {
        problems.push_back(failure);
        for (const std::string &w : writes)
            if (failure.find(w) == std::string::npos) problems.push_back(w);
        return;
    }
    if (!writes.empty()) {
        problems.insert(problems.end(), writes.begin(), writes.end());
        return;
    }
    // Comes before the frame count, so a run that was interrupted early reports the signal and
    // does not complain about the frames it never reached.
    if (stopSignal != 0) {
        exitStatus = SignalExitStatus(stopSignal);
        return;
    }
    const uint64_t expected = FramesExpected(*this);
    // Has to come before the comparison below: when time ended the run without a call, the
    // expected number is 0, equal to the 0 written, and the run would pass as a success.
    if (status.grabbed == 0 && options.seconds > 0) {
        // The time asked was over before the first call (the clock ran on
        // while the grab thread waited for the CPU, or for other sensors on
        // the simulated sensor's one virtual clock): nothing was captured.
        char text[160];
        std::snprintf(text, sizeof text, "no frame was captured: the %g s asked had passed before the first image call",
                      options.seconds);
        problems.push_back(text);
        return;
    }
    if (status.written != expected) {
        // The numbers are unsigned, so min keeps the difference at 0 if more frames were written
        // than expected; without it the subtraction would wrap to a huge number. With 60 expected
        // and 58 written it gives 2.
        const uint64_t missing = expected - std::min(status.written, expected);
        std::string text = std::to_string(missing) + " of " + std::to_string(expected) + " frames were not captured";
        // Names one likely cause, not a tally: the last failed call comes before a full queue,
        // even if both cost frames. 0 is taken to mean that no call failed.
        const int lastFailure = records.lastFailure;
        if (lastFailure == QV_IMAGE_TIMEOUT && why)
            text += ": " + ToolReasonText(*why) + " (" + ImageCall(options.kind) + " result " +
                    std::to_string(lastFailure) + ": " + ImageResultWords(lastFailure) + ")";
        else if (lastFailure != 0)
            text += ": " + ImageResultWords(lastFailure) + " (" + ImageCall(options.kind) + " result " +
                    std::to_string(lastFailure) + ")";
        else if (status.queueFull > 0) text += ": the writers fell behind";
        problems.push_back(text);
        return;
    }
    // A close error alone gets this far, with all frames written, and must still make the run
    // fail.
    exitStatus = closeError.empty() ? kExitOk : kExitFailed;
}

// Prints every problem, where the JSON holds only the first. After a signal with nothing else
// wrong the list is empty, so the status is returned without a message.
int CaptureExitStatus(const CaptureOutcome &o, std::ostream &err)
{
    for (const std::string &p : o.problems) err << "quorvan: " << p << "\n";
    return o.exitStatus;
}

} // namespace quorvan
