/*
 * Turns the facts of a finished capture into counts, a verdict, a JSON summary and lines of text.
 * count() derives the failures, the rate and the arrival gaps from the frame records; judge()
 * reads lastFailure, so it has to come after count(). CaptureJson and CaptureExitStatus pass on
 * what judge() stored, and would show the defaults if called before it. PrintCaptureSummary uses
 * the counts but not the verdict.
 */
#include "tools/quorvan/capture/capture_report.h"

#include <cstdio>
#include <ostream>

#include "Quorvandll.h"
#include "tools/quorvan/common/exit_status.h"
#include "tools/quorvan/common/numbers.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/common/stop.h"

#ifndef QUORVAN_TOOL_VERSION
// Used when the build sets no version of its own; capture.json then says "unknown" under "tool".
#define QUORVAN_TOOL_VERSION "unknown"
#endif

using Json = nlohmann::ordered_json;

namespace quorvan {

namespace {

// With counters from the simulated sensor the losses are counted: a frame replaced before it was
// read is a lost one. Without a simulator they are only inferred from gaps between arrivals, so
// the key is "suspected" and there is no "lost".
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
        losses["suspected"] = o.suspected;
    }
    // An array from the start, so that a run without gaps gives [] and not null.
    Json gapList = Json::array();
    for (const ArrivalGap &g : o.gaps)
        gapList.push_back({{"after", g.after}, {"before", g.before}, {"seconds", g.seconds}, {"missing", g.missing}});
    losses["gaps_over_1_5_periods"] = gapList;
    return losses;
}

// Has the same three cases as LossesJson and must keep to them, or the text and capture.json would
// disagree.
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
        out << "losses: "
            << (o.suspected == 0 ? std::string("none suspected") : std::to_string(o.suspected) + " suspected") << " ("
            << o.gaps.size() << " arrival " << (o.gaps.size() == 1 ? "gap" : "gaps") << " over 1.5 frame periods)\n";
    }
}

// Counted in image calls, every call whatever its result, as frames.csv
// has one line for each.
std::string StoppedAfter(const PipelineStatus &status)
{
    return "stopped after " + std::to_string(status.grabbed) + (status.grabbed == 1 ? " image call" : " image calls");
}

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
        // Silent when the failures in a row end on the last call asked for, since nothing was cut
        // short: with 10 frames asked, failures in calls 6 to 10 leave grabbed at 10.
        if (status.grabbed < o.options.frames) {
            out << StoppedAfter(status) << ": " << kFailuresInARow << " frames failed in a row";
            if (o.why) out << ": " << ReasonText(*o.why);
            out << "\n";
        }
        break;
    case StopReason::WriteFailed: out << StoppedAfter(status) << ": " << o.error << "\n"; break;
    default: break;
    }
}

// Frames that came from the driver, complete or damaged.
uint64_t FramesThatCame(const CaptureOutcome &o)
{
    uint64_t came = 0;
    for (const FrameRecord &r : o.records) came += r.result == QV_IMAGE_OK || r.result == QV_IMAGE_BAD_WORD ? 1 : 0;
    return came;
}

} // namespace

void CaptureOutcome::count(double periodS)
{
    // Totals are cleared first, so that a second call does not add to those of the first.
    failures.clear();
    lastFailure = 0;
    for (const FrameRecord &r : records) {
        if (r.result != QV_IMAGE_OK) {
            ++failures[r.result];
            // Ends as the last result that was not OK, even if good frames followed: OK, timeout,
            // OK leaves the timeout here.
            lastFailure = r.result;
        }
    }
    rate = AchievedRate(records);
    gaps = ArrivalGaps(records, periodS);
    suspected = 0;
    // One gap can stand for several frames: gaps missing 2 and 1 make 3 suspected.
    for (const ArrivalGap &g : gaps) suspected += g.missing;
}

Json CaptureJson(const CaptureOutcome &o)
{
    const PipelineStatus &status = o.status;
    // This JSON type keeps its keys in the order they are added, so the order of these statements
    // is the order in the file.
    Json summary;
    summary["tool"] = {{"name", "quorvan"}, {"version", QUORVAN_TOOL_VERSION}};
    summary["library_version"] = o.libraryVersion;
    summary["serial_number"] = o.modes.serial;
    summary["modes_at_start"] = {{"sleep", o.modes.sleep}, {"speed", o.modes.speed}, {"frequency", o.modes.freq}};
    summary["kind"] = KindName(o.options.kind);
    summary["outputs"] = OutputsName(o.options.outputs);
    summary["folder"] = o.folder;
    summary["started"] = UtcText(o.startUs);
    summary["seconds"] = o.seconds;
    summary["frames"] = {{"asked", o.options.frames},
                         {"grabbed", status.grabbed},
                         {"complete", status.complete},
                         {"written", status.written},
                         {"not_written_queue_full", status.queueFull},
                         {"not_written_write_failed", status.writeFailed},
                         {"waiting_at_start_left_out", o.droppedAtStart ? 1 : 0}};
    // An object from the start, so that no failures gives {}. The result codes become text because
    // JSON keys are strings.
    Json byResult = Json::object();
    for (const auto &[result, count] : o.failures)
        byResult[std::to_string(result)] = {{"count", count}, {"meaning", ImageResultWords(result)}};
    summary["failures"] = {{"call", ImageCall(o.options.kind)}, {"by_result", byResult}};
    // null, not a figure, when fewer than two frames arrived fresh.
    summary["rate_fps"] = o.rate.fps > 0 ? Json(o.rate.fps) : Json(nullptr);
    summary["rate_fresh_frames"] = o.rate.freshFrames;
    summary["sensor_rate_fps"] = SpeedKnown(o.modes.speed) ? o.modes.speed : 0;
    summary["losses"] = LossesJson(o);
    // The writers count as behind only above behindFrames: with a limit of 4, a peak of 4 gives
    // false and 5 gives true. PrintCaptureSummary uses the same test.
    summary["queue"] = {
        {"frames", o.queueFrames},          {"bytes", o.queueFrames * o.frameBytes},
        {"peak_frames", status.peakQueued}, {"writer_threads", o.writerThreads},
        {"writer_busy_s", o.writerBusyS},   {"writers_fell_behind", status.peakQueued > o.behindFrames}};
    if (o.range) summary["depth_scale_cm"] = {o.range->lo, o.range->hi};
    summary["stop"] = {{"reason", StopReasonName(o.reason)}, {"signal", o.stopSignal}, {"error", o.error}};
    if (!o.closeError.empty()) summary["stop"]["close_error"] = o.closeError;
    if (!o.countsProblem.empty()) summary["stop"]["counts_error"] = o.countsProblem;
    // The pictures and samples, frames.csv and capture.json.
    summary["files"] = o.files + 2;
    summary["exit_status"] = o.exitStatus;
    // Holds just the first problem; CaptureExitStatus prints them all.
    summary["error"] = o.problems.empty() ? Json(nullptr) : Json(o.problems.front());
    return summary;
}

void PrintCaptureSummary(const CaptureOutcome &o, std::ostream &out)
{
    const PipelineStatus &status = o.status;
    // Used twice, so each text goes to out before the next snprintf overwrites it. A longer text
    // is cut off, not written past the end.
    char line[200];
    // "captured" counts the complete frames written, said so when it is not
    // every frame asked for.
    std::snprintf(line, sizeof line, "captured %llu of %llu %s frames%s in %.2f s",
                  static_cast<unsigned long long>(status.written), static_cast<unsigned long long>(o.options.frames),
                  KindLabel(o.options.kind), status.written == o.options.frames ? "" : " (complete and written)",
                  o.seconds);
    out << line;
    // Without a rate the other branches give the reason, and nothing is said when no frame came at
    // all.
    if (o.rate.fps > 0) {
        std::snprintf(line, sizeof line, ": %.1f frames per second", o.rate.fps);
        out << line;
        if (SpeedKnown(o.modes.speed)) out << " (the sensor sends " << o.modes.speed << ")";
    } else if (!o.clockFollowsSensor) {
        out << "; no rate: the simulated sensor runs on its virtual clock, which this build cannot follow";
    } else if (FramesThatCame(o) > 0) {
        // A frame that was waiting in the driver arrived at a moment the
        // tool does not know; a rate from it would be inflated.
        out << "; no rate: "
            << (o.rate.freshFrames == 0 ? "no image call waited for its frame, and a rate needs two that did"
                                        : "one frame arrived fresh, and a rate needs two");
    }
    out << "\n";
    if (o.failures.empty()) {
        out << "failures: none\n";
    } else {
        out << "failures:\n";
        for (const auto &[result, count] : o.failures) {
            out << "  " << count << " x " << ImageResultWords(result) << " (" << ImageCall(o.options.kind) << " result "
                << result << ")";
            // The reason explains a wait that ran out, so it is added to the timeout line and no
            // other.
            if (result == QV_IMAGE_TIMEOUT && o.why) out << ": " << ReasonOf(*o.why).words;
            out << "\n";
        }
    }
    PrintLosses(o, out);
    if (status.peakQueued > o.behindFrames)
        out << "the writers fell behind the sensor: up to " << status.peakQueued << " frames waited in the queue ("
            << o.writerThreads << " writer " << (o.writerThreads == 1 ? "thread" : "threads") << ")\n";
    if (status.queueFull > 0)
        out << "not written: " << status.queueFull << " complete frames: the writers fell behind and the queue ("
            << o.queueFrames << " frames, " << MiB(o.queueFrames * o.frameBytes) << ") was full\n";
    PrintStop(o, out);
    if (o.range) out << "depth scale: " << o.range->lo << " to " << o.range->hi << " cm\n";
    // Prints o.files alone, since the two other files are named in the line; "files" in
    // capture.json includes them, so 20 here is 22 there.
    out << "wrote " << o.files << " pictures and samples, frames.csv and capture.json to " << o.folder << "\n";
}

// The first check that returns settles the status, so their order is their priority: counts that
// disagree, an error that ended the run, a signal, a failed write, then missing frames.
void CaptureOutcome::judge()
{
    problems.clear();
    // Failure is assumed, so a branch that just returns keeps it.
    exitStatus = kExitFailed;
    // No return here: the close error goes first in the list, which makes it the "error" of
    // capture.json, and the remaining checks still run.
    if (!closeError.empty()) problems.push_back(closeError);
    if (!countsProblem.empty()) {
        problems.push_back("internal error: the frame counts do not add up: " + countsProblem);
        return;
    }
    if (!failure.empty()) {
        problems.push_back(failure);
        return;
    }
    // No problem is added for the signal or for the frames it left uncaptured; the exit status
    // tells of it.
    if (stopSignal != 0) {
        exitStatus = SignalExitStatus(stopSignal);
        return;
    }
    if (reason == StopReason::WriteFailed) {
        problems.push_back(error);
        return;
    }
    if (status.written != options.frames) {
        // With 10 asked and 7 written the text starts "3 of 10 frames were not captured". At most
        // one cause follows: the last failed result if there was one, and the full queue only when
        // lastFailure is 0.
        const uint64_t missing = options.frames - status.written;
        std::string text =
            std::to_string(missing) + " of " + std::to_string(options.frames) + " frames were not captured";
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
    // Here every frame asked for was written, so only a failed close can still spoil the status.
    exitStatus = closeError.empty() ? kExitOk : kExitFailed;
}

// Prints nothing when judge() listed no problem, as after a signal with no close error.
int CaptureExitStatus(const CaptureOutcome &o, std::ostream &err)
{
    for (const std::string &p : o.problems) err << "quorvan: " << p << "\n";
    return o.exitStatus;
}

} // namespace quorvan
