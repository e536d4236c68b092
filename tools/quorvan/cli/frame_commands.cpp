// The commands that take frames: capture, record, convert and view.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/quorvan/capture/capture.h"
#include "tools/quorvan/cli/command.h"
#include "tools/quorvan/common/calibration.h"
#include "tools/quorvan/common/exit_status.h"
#include "tools/quorvan/common/numbers.h"
#include "tools/quorvan/common/reasons.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/common/stop.h"
#include "tools/quorvan/record/convert.h"
#include "tools/quorvan/record/record_command.h"
#include "tools/quorvan/record/record_source.h"
#include "tools/quorvan/view/view.h"

#ifndef QUORVAN_TOOL_VERSION
// Stands in when the build does not define the version itself. RecordCommand::run() puts this text
// into every recording's recorder field, so such a build outside Windows writes "quorvan unknown
// (simulated sensor)".
#define QUORVAN_TOOL_VERSION "unknown"
#endif

namespace quorvan {

// The layout of frames.csv, as capture and convert write it (FramesCsv).
const std::string kFramesCsvHelp =
    "one line a frame: frame number, kind (kn, k, h), result of the image call (0 complete, 1 no frame, 2 no "
    "device, 3 damaged), status (written, failed, queue-full, write-failed), arrival in seconds, wall-clock time "
    "(UTC), wait in ms, fresh (1: the call waited for the frame; 0: it was waiting in the driver), the driver's "
    "byte count where known.";

namespace {

// A recording that got no frame: why, and what is at its name (the earlier
// file, or none: a retry needs no --overwrite).
std::string NoFrameRecorded(const RecordOptions &options, const RecordSummary &summary)
{
    // The cause is taken in order of precision: the reason the recorder gave, then a signal before
    // the first frame, then the plain statement that nothing came. A recording stopped by a signal
    // that also has a `why` is therefore explained by the `why`.
    std::string text = "no frame was recorded: ";
    if (summary.why) text += ToolReasonText(*summary.why);
    else if (summary.reason == qrec::EndReason::Interrupted)
        text += StoppedBy(summary.stopSignal) + " before the first";
    else text += "the sensor delivered none";
    // At most one of the two endings is added. When a file was left and it is not the earlier one,
    // neither condition holds and the text ends after the cause.
    if (summary.keptEarlier) text += "; " + options.path + " was left as it was";
    else if (!summary.fileLeft) text += "; no file " + options.path + " was left";
    return text;
}

// Ctrl-C (or SIGTERM) ends a recording cleanly: the queued frames are
// written, then the end record; the exit status says a signal stopped it,
// as for capture.
int RunRecord(RecordOptions options, std::ostream &out, std::ostream &err)
{
    // Declared before the session and the recording because options.stop points into it: the flag
    // has to outlive Record(). `options` is a by-value copy, so the command's own options never
    // keep a pointer to this local object.
    StopSignals signals;
    options.stop = &signals.flag();
    // Taken before the session opens, so the time the sensor needs to open counts in the arrival
    // times, as it does in RunRecordOfSensors.
    const uint64_t streamStart = MonotonicUs();
    Session session;
    // Progress on stderr, as for capture; the summary on stdout.
    const RecordSummary summary = Record(options, streamStart, err);
    // The sensor is released before the summary is printed and before the exit status is worked
    // out; everything below needs only `summary` and `options`.
    session.close();
    PrintRecordSummary(options, summary, out);
    signals.finished();
    // A change scheduled past the last frame (-t, or Ctrl-C) was never made.
    for (size_t i = summary.changes.size(); i < options.changes.size(); ++i)
        err << "quorvan: warning: the change before frame " << options.changes[i].atFrame << " ("
            << qrec::settingCallName(options.changes[i].call) << " " << options.changes[i].value
            << ") was not made: the recording ended after " << summary.frames << " frames\n";
    // Tested before the signal: a Ctrl-C that comes before the first frame gives kExitFailed and a
    // message, not the signal's status, because there is no recording to show for it.
    if (summary.frames == 0) {
        err << "quorvan: " << NoFrameRecorded(options, summary) << "\n";
        return kExitFailed;
    }
    // The flag holds the number of the signal, or 0 when none came. It is tested before the lost
    // stream, so a recording that has frames and was stopped by a signal reports the signal.
    if (const int signal = signals.flag().load()) return SignalExitStatus(signal);
    // The file is whole and holds what came, but the recording asked for
    // was not made: a script must not take it for one.
    if (summary.reason == qrec::EndReason::StreamLost) {
        err << "quorvan: the recording ended early, after " << summary.frames
            << " frames: " << (summary.why ? ToolReasonText(*summary.why) : std::string("the stream was lost")) << "; "
            << options.path << " holds them\n";
        return kExitFailed;
    }
    return kExitOk;
}

// Several sensors at once: one file each (SensorRecordingPath), each
// recorded on a thread of its own with its own pipeline; every arrival time
// counts from one start, before the sensors open side by side, on the one
// MonotonicUs() clock. A sensor that fails
// stops alone; the others go on.
int RunRecordOfSensors(RecordOptions options, const std::vector<SensorEntry> &sensors, bool overwrite,
                       std::ostream &out, std::ostream &err)
{
    // The index i means the same sensor in names, each, devices, sessions, openErrors, summaries
    // and errors. These vectors have their full size before a thread uses them, and each thread
    // writes only its own slot, so no lock is needed.
    const std::vector<std::string> names = SensorFileNames(sensors);
    // Each sensor starts from a full copy of the options, including the sorted setting changes, so
    // the same change schedule and the same limits apply to every file. Only the path, the
    // progress flag and the stop flag are set afterwards.
    std::vector<RecordOptions> each(sensors.size(), options);
    for (size_t i = 0; i < sensors.size(); ++i) {
        // options.path is only the pattern here: with -o walk.qvr and the file name 1A2B3C, the
        // sensor records into walk-1A2B3C.qvr.
        each[i].path = SensorRecordingPath(options.path, names[i]);
        each[i].progress = false; // one line each would overwrite the others'
        std::error_code ec;
        // symlink_status looks at the name itself and does not follow a link, so a link whose
        // target is gone still counts as something in the way. The loop goes through every path
        // before the first sensor opens, so one existing file refuses the whole command with
        // nothing started.
        if (!overwrite && std::filesystem::exists(std::filesystem::symlink_status(each[i].path, ec)))
            throw std::runtime_error(each[i].path +
                                     " exists: record does not replace a recording unless told to (--overwrite)");
    }
    StopSignals signals;
    // Held by pointer so that a Device keeps its address while the vector grows. `sessions` is
    // declared later and is therefore destroyed first, also when an exception leaves this
    // function, so no session outlives its device.
    std::vector<std::unique_ptr<Device>> devices;
    for (size_t i = 0; i < sensors.size(); ++i) {
        // One flag for all the recordings: a single Ctrl-C ends every one of them.
        each[i].stop = &signals.flag();
        devices.push_back(std::make_unique<Device>());
        devices.back()->choose(ChoiceOf(sensors[i]));
    }
    // The sensors open side by side, from one start: each file's time 0 is
    // then its own sensor's open, as in a recording of one sensor, so that
    // one file of the rig replays alone like such a recording, while the
    // files still share one clock. Opened in turns, each would start with
    // the opening time of those before it, and replayed alone its first
    // frame would come that much late.
    const uint64_t streamStart = MonotonicUs();
    // Filled by the opening threads, one slot each. Past the error check below every slot holds an
    // open session, which is why the closing loop can use sessions[i] without a null test.
    std::vector<std::unique_ptr<Session>> sessions(devices.size());
    {
        std::vector<std::string> openErrors(devices.size());
        std::vector<std::thread> opens;
        // The lambda takes i by value because the loop goes on changing it while the threads run.
        // The rest is taken by reference, which holds because the threads are joined before
        // openErrors goes out of scope.
        for (size_t i = 0; i < devices.size(); ++i)
            opens.emplace_back([&, i] {
                try {
                    sessions[i] = std::make_unique<Session>(*devices[i]);
                } catch (const SensorError &e) {
                    // An exception that left the thread's function would end the process, so the
                    // text is kept here and thrown again on the calling thread after the join.
                    openErrors[i] = e.what();
                }
            });
        // All threads are joined before an error is thrown: destroying a std::thread that is still
        // joinable terminates the program.
        for (std::thread &t : opens) t.join();
        // A sensor that cannot open ends the whole command before any recording begins, unlike a
        // failure during recording, which stops that sensor alone. Only the first failure in
        // sensor order is reported: if the second and third of three fail, the message names the
        // second.
        for (size_t i = 0; i < devices.size(); ++i)
            if (!openErrors[i].empty()) throw std::runtime_error("sensor " + names[i] + ": " + openErrors[i]);
    }

    std::vector<RecordSummary> summaries(sensors.size());
    std::vector<std::string> errors(sensors.size());
    std::vector<std::thread> threads;
    // Every recording gets the same streamStart, which puts the arrival times of the files on one
    // time scale. The stop flag, the sessions and the devices all stay in scope until the join
    // below.
    for (size_t i = 0; i < sensors.size(); ++i)
        threads.emplace_back([&, i] {
            std::ostringstream progress; // unused: progress is off
            try {
                summaries[i] = Record(each[i], streamStart, progress, *devices[i]);
            } catch (const std::exception &e) {
                // The summary of this sensor stays as it was constructed, so the loop below must
                // look at errors[i] before it reads summaries[i].
                errors[i] = e.what();
            }
        });
    // The main thread reads summaries and errors only after this join; before it, the recording
    // threads may still be writing them.
    for (std::thread &t : threads) t.join();
    int status = kExitOk;
    // Reporting is done here, after the join, so the output of the sensors comes in the order they
    // were chosen and is not mixed, whichever finished first.
    for (size_t i = 0; i < sensors.size(); ++i) {
        try {
            sessions[i]->close();
        } catch (const std::exception &e) {
            // An error of the recording is kept in preference to one from closing, since it came
            // first. A failed close alone still makes the sensor count as failed.
            if (errors[i].empty()) errors[i] = e.what();
        }
        out << "sensor " << names[i] << ":\n";
        if (!errors[i].empty()) {
            err << "quorvan: sensor " << names[i] << ": " << errors[i] << "\n";
            status = kExitFailed;
            // Skips the summary, because after an exception there is none to print. The loop still
            // goes on to close and report the remaining sensors.
            continue;
        }
        PrintRecordSummary(each[i], summaries[i], out);
        if (summaries[i].frames == 0) {
            err << "quorvan: sensor " << names[i] << ": " << NoFrameRecorded(each[i], summaries[i]) << "\n";
            status = kExitFailed;
        } else if (summaries[i].reason == qrec::EndReason::StreamLost) {
            err << "quorvan: sensor " << names[i] << ": the recording ended early, after " << summaries[i].frames
                << " frames: "
                << (summaries[i].why ? ToolReasonText(*summaries[i].why) : std::string("the stream was lost")) << "; "
                << each[i].path << " holds them\n";
            status = kExitFailed;
        }
    }
    signals.finished();
    // A failure of any sensor outranks the signal: if Ctrl-C ends two recordings and one of them
    // had no frame, the status is kExitFailed and not the signal's. Only when every sensor
    // succeeded does the signal decide.
    if (status != kExitOk) return status;
    if (const int signal = signals.flag().load()) return SignalExitStatus(signal);
    return kExitOk;
}

// Ten days, as for record.
constexpr uint32_t kMaxCaptureSeconds = 864000;

// AddCapture binds the parser to the text members and to some fields of `options` directly. After
// parsing, check() turns the text into the rest of `options` and refuses combinations that single
// validators cannot see, and run() hands the result to the capture of one or of several sensors.
struct CaptureCommand : Command {
    CaptureOptions options;
    // Texts with a default here are never empty, while rangeText and secondsText are empty until
    // the option is given. The "0" for the writers lies outside the 1..8 the validator accepts, so
    // it can only mean that --writers was not given.
    std::string kindName = "kn", rangeText, framesText, secondsText, writersText = "0", queueText, outputsName = "all";
    std::string filterText;
    // Kept for count(), which tells an option the user gave from one that merely holds its
    // default. The parser owns both objects, so they may be used only while it exists.
    CLI::Option *framesOption = nullptr, *filterOption = nullptr;

    // Text to options; what CLI11 cannot check alone.
    void check(const ToolOptions &) override
    {
        // The validator of -n refuses 0, so the only way options.frames becomes 0 is the line
        // below for a time alone. For example -t 60 gives frames 0 and seconds 60, while -n 100 -t
        // 60 keeps both limits.
        options.frames = Number(framesText, 1000000);
        if (!secondsText.empty()) {
            options.seconds = double(Number(secondsText, kMaxCaptureSeconds));
            // A time alone captures for that time; with -n, whichever comes first.
            if (framesOption->count() == 0) options.frames = 0;
        }
        // The results are dereferenced without a test, here and for the outputs below. That relies
        // on the validators in AddCapture, which must not accept a name these functions do not
        // know.
        options.kind = *KindFromName(kindName);
        options.outputs = *OutputsFromName(outputsName);
        if (options.outputs.ply && options.kind == Kind::H)
            throw UsageError("--write ply makes point clouds of K frames, and --kind h captures none (see quorvan "
                             "capture --help)");
        if (!options.calibration.empty() && !options.outputs.ply)
            throw UsageError("--calibration is the camera of the points of --write ply, and --write " + outputsName +
                             " writes none");
        // Refused only when the user gave --filter. The list itself has already passed
        // FilterList(), which runs the same DepthFiltersFromList, so the dereference below has a
        // value.
        if (filterOption->count() != 0) {
            if (options.kind == Kind::H)
                throw UsageError("--filter filters K images, and --kind h captures none (see quorvan capture --help)");
            options.filters = *DepthFiltersFromList(filterText);
        }
        options.writers = int(Number(writersText, kMaxWriters));
        // MiB to bytes: 256 becomes 268,435,456. The cast has to come before the shift, because
        // the largest value, 4096, gives 4,294,967,296, one more than 32 bits can hold; shifted as
        // a uint32_t it would become 0.
        options.queueBytes = size_t(Number(queueText, 4096)) << 20;
        // Without --range options.range is left untouched, and the scale then comes from the first
        // frame's depths, as the option's help says.
        if (!rangeText.empty()) {
            if (options.kind == Kind::H)
                throw UsageError("--range sets the depth scale of K pictures, and --kind h captures none (see "
                                 "quorvan capture --help)");
            options.range = ParseDepthRange(rangeText);
        }
        if (options.overwrite && options.runFolder)
            throw UsageError("--overwrite and --run-folder exclude each other: a run folder is always new");
    }

    bool takesSeveralSensors() const override { return true; }

    int run(std::ostream &out, std::ostream &err) override
    {
        // `several` is empty for one sensor and holds more than one entry otherwise; it never
        // holds exactly one, so this test is enough to choose the path.
        if (!several.empty()) {
            // A calibration belongs to one sensor: each of several takes its own file.
            if (!options.calibration.empty())
                throw UsageError("--calibration names the file of one sensor; with several, each sensor's own file "
                                 "in " +
                                 CalibrationFolder().u8string() + " is used (docs/depth.md)");
            return RunCaptureOfSensors(options, several, out, err);
        }
        return RunCapture(options, out, err);
    }
};

// The options are converted in two steps. check() handles what can be judged from the command line
// alone, the frame limit and the setting changes; run() looks at the disk, converts the rest and
// chooses between RunRecord and RunRecordOfSensors.
struct RecordCommand : Command {
    RecordOptions options;
    // A "0" for frames or seconds means no limit, unlike in capture, whose validators refuse 0.
    std::string kind = "kn", frames = "0", seconds = "0", level = "6";
    // The shift turns bytes into the MiB the user sees; run() shifts back by the same 20 bits, so
    // a default that is not a whole number of MiB would be rounded down.
    std::string queue = std::to_string(kDefaultQueueBytes >> 20);
    std::vector<std::string> changes;
    bool overwrite = false;
    // Looks at the texts of --change, not at options.changes, so the answer is right as soon as
    // parsing is done, even before check() has filled that list.
    bool changesSettings() const override { return !changes.empty(); }

    // A change after the last frame of -n would never be made: refused
    // before the sensor is touched, rather than a recording without it.
    void check(const ToolOptions &) override
    {
        options.frames = Number(frames, 100000000);
        for (const std::string &c : changes) {
            // Has a value because the validator of --change already ran ParseChange on the same
            // text. The result is appended to options.changes below, so check() may run only once
            // per command line or each change would be scheduled twice.
            const ScheduledChange change = *ParseChange(c);
            // Frames count from 0, so with -n 100 the last is frame 99: a change at 99 is accepted
            // and one at 100 refused. With no limit (0) any frame number is accepted here, and a
            // change that is never reached is only warned about by RunRecord.
            if (options.frames > 0 && change.atFrame >= options.frames)
                throw UsageError("--change " + c + " comes after the last frame: -n " + frames +
                                 " records frames 0 to " + std::to_string(options.frames - 1));
            options.changes.push_back(change);
        }
        // RunRecord takes the number of changes made as the index of the first one not made, which
        // needs this order by frame: of changes at 100 and 300 in a recording of 200 frames, the
        // second is reported. The sort is stable so that changes before the same frame keep the
        // order of the command line.
        std::stable_sort(options.changes.begin(), options.changes.end(),
                         [](const ScheduledChange &a, const ScheduledChange &b) { return a.atFrame < b.atFrame; });
    }

    void checkReplay(const ReplaySetup &replay) override
    {
        std::error_code ec;
        // Compares the files themselves and not the spelling of the paths, so a relative path or a
        // link to the replayed file is caught too. When the output does not exist yet the call
        // returns false instead of throwing, which is right, as it cannot be the same file.
        if (std::filesystem::equivalent(options.path, replay.path, ec))
            throw UsageError("record would replace the recording it replays");
    }

    bool takesSeveralSensors() const override { return true; }

    int run(std::ostream &out, std::ostream &err) override
    {
        // As for a capture into a used folder: the command line is right, the disk holds something in the way.
        std::error_code ec;
        // Tested here for one sensor only. With several, options.path is just the pattern for the
        // names, and RunRecordOfSensors tests each file that comes of it, which is why it is given
        // `overwrite`. As there, a link is not followed, so a dangling one is refused too.
        if (several.empty() && !overwrite && std::filesystem::exists(std::filesystem::symlink_status(options.path, ec)))
            throw std::runtime_error(options.path + " exists: record does not replace a recording unless told "
                                                    "to (--overwrite)");
        // "k" and "kn" both record K/N frames, which carry the words of both images; only "h"
        // selects the other kind.
        options.kind = kind == "h" ? qrec::FrameKind::H : qrec::FrameKind::KN;
        options.seconds = double(Number(seconds, 864000));
        options.compression = int(Number(level, 9));
        // The cast before the shift matters for the same reason as in CaptureCommand::check():
        // 4096 MiB does not fit in 32 bits.
        options.queueBytes = size_t(Number(queue, 4096)) << 20;
        options.recorder = std::string("quorvan ") + QUORVAN_TOOL_VERSION +
#ifdef _WIN32
                           " (Windows)";
#else
                           " (simulated sensor)";
#endif
        if (!several.empty()) return RunRecordOfSensors(options, several, overwrite, out, err);
        return RunRecord(options, out, err);
    }
};

// Turns its texts into options in run(), not in check(), which is left with one question: whether
// --replay was given. As usesSensor() is false no replay would be set up, so the option is refused
// rather than ignored.
struct ConvertCommand : Command {
    ConvertOptions options;
    std::string formats = "png,raw16,npy,csv", range, filters;

    // A recording in, files out: no sensor, simulated or replayed.
    bool usesSensor() const override { return false; }

    void check(const ToolOptions &tool) override
    {
        if (!tool.replay.path.empty()) throw UsageError("convert takes the recording as its argument, not --replay");
    }

    int run(std::ostream &out, std::ostream &err) override
    {
        // The result is not looked at because the validator of --format has already accepted this
        // text with the same function. It must come before Convert(), which reads the formats from
        // `options`.
        SetConvertFormats(formats, &options);
        if (!range.empty()) options.range = ParseDepthRange(range);
        // An empty text means that --filter was not given and leaves the options without a list
        // from here. Otherwise FilterList() has checked it, so there is a value to dereference.
        if (!filters.empty()) options.filters = *DepthFiltersFromList(filters);
        const ConvertSummary summary = Convert(options, err);
        out << "converted " << summary.frames << " frames (" << summary.complete << " complete): wrote "
            << summary.files << " files to " << options.outDir << "\n";
        if (options.ply) out << PointsCalibrationText(summary.calibration) << "\n";
        if (summary.cutShort) {
            // Everything it holds is written, but a script must not take the
            // files for the whole recording.
            err << "quorvan: warning: " << options.path << ": " << ToolReasonText(Reason::CutShort) << "\n";
            // Returned after the count of files has been printed, so stdout reads as for a whole
            // recording; only the warning and the exit status tell a script the difference.
            return kExitFailed;
        }
        return kExitOk;
    }
};

// One and several sensors take the same path: run() copies `several` into the options, and RunView
// gets an empty list when there is one sensor.
struct ViewCommand : Command {
    ViewOptions options;
    bool takesSeveralSensors() const override { return true; }
    std::string portText, imagesName = "both";

    int run(std::ostream &out, std::ostream &err) override
    {
        // The cast loses nothing, since both the validator and Number() limit the value to 65535.
        // Raising that limit in AddView alone would break this.
        options.port = uint16_t(Number(portText, 65535));
        view::ImagesFromName(imagesName, &options.images);
        options.several = several;
        return RunView(options, out, err);
    }
};

// The queue's memory, for capture and record alike.
CLI::Validator QueueMemory()
{
    // As CLI11 expects of a validator, the lambda returns an empty text to accept the value and an
    // error message to refuse it.
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // ParseNumber enforces the upper limit and the comparison the lower one: "8" parses
            // but is refused as under 16, and "5000" has no value at all. Both give the same
            // message.
            const auto n = ParseNumber(text, 4096);
            return n && *n >= 16 ? std::string() : "'" + text + "' is no queue size in MiB (16..4096)";
        },
        "");
}

// --filter of capture and convert.
std::string FilterHelp(const char *what)
{
    // `what` lists the outputs the filtered images go into, which differ between capture and
    // convert. The names of the filters come from DepthFilterNames(), as in the validator's
    // message, so a new filter appears in both texts without a change here.
    return std::string("Depth filters run on each K image before anything of it is written (") + what +
           "), a list in the order to run them of " + DepthFilterNames() +
           ", each once, with the library's defaults, e.g. clip,flying,spatial,temporal,fill (the order "
           "docs/depth.md advises); temporal averages each sensor's frames in their order";
}
CLI::Validator FilterList()
{
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // Uses the very function that later builds the filters. This is what lets the commands
            // dereference its result without testing it.
            return DepthFiltersFromList(text)
                       ? std::string()
                       : "'" + text + "' is no list of " + DepthFilterNames() + ", each at most once";
        },
        "");
}

} // namespace

// The parser keeps references to members of the command, not copies, and writes to them while
// parsing. The command therefore lives on the heap, where returning the pointer does not move it,
// and the caller has to keep it until it has run.
std::unique_ptr<Command> AddCapture(CLI::App &app, const ToolOptions &tool)
{
    auto c = std::make_unique<CaptureCommand>();
    CLI::App *capture = c->app = app.add_subcommand(
        "capture",
        "Capture frames into a folder: PNG pictures to look at (K in false colour with its scale in K units, "
        "N and H in grey), lossless 16-bit PNG files of the samples (*_raw16.png), with --write ply a point cloud of "
        "each K frame in metres (k_0000.ply), the record of every frame (frames.csv) and a summary (capture.json)");
    // The queue figures follow from 16-bit samples. An H frame is 320 x 240 x 2 = 153,600 bytes,
    // so 256 MiB holds 1,747; K+N takes 76,800 bytes (3,495) and K 38,400 (6,990). At 30 frames
    // per second these last about 58, 117 and 233 seconds. The default is written out here as 256,
    // so a change of kDefaultQueueBytes needs this text changed too.
    capture->footer(
        "One thread calls the library and hands each frame to the writer threads through a queue, so writing never "
        "delays a frame. The queue holds at most --queue-memory MiB (default 256: about 1,700 H, 3,500 K+N or 7,000 K "
        "frames, one, two or four minutes at 30 frames per second); when the writers fall so far behind that it "
        "is full, the frames that do not fit are recorded but not written, and the tool says so.\n\n"
        "-n captures so many frames (10 when neither -n nor -t is given); -t for so many seconds, on the clock the "
        "arrival times are on (the simulated sensor's own on its virtual clock): every image call started within "
        "the time counts, and with several sensors each captures for the same time from one start. Both: whichever "
        "comes first.\n\n"
        "Frames are numbered from 0, every image call counting, in frames.csv and the file names (k_0000.png is "
        "the first frame), as in convert, record --change and Python.\n"
        "frames.csv: " +
        kFramesCsvHelp +
        "\n"
        "capture.json: versions, serial number, modes at the start, the depth filters run (--filter), frames asked, "
        "complete and written, failures "
        "by result, the rate achieved, losses (exact on the simulated sensor: frames it replaced before they were "
        "read; otherwise arrival gaps over 1.5 frame periods, as suspected losses), why the capture stopped, and the "
        "exit status with the error that made it (null on success), and what was written and what was not "
        "(written, not_written), and with --write ply the calibration of the points (its file, or defaults). It is "
        "written whenever the sensor was opened. frames.csv is written as the frames "
        "come (the tool keeps no record of every frame in memory, however long the run).\n"
        "A file that cannot be written (a full disk) is named in the summary, capture.json and on stderr, and the "
        "exit status is 1; a frame whose pictures could not all be written keeps none of them (write-failed). A "
        "folder the capture made and wrote nothing into (no sensor, say) is removed again.\n"
        "The rate is measured only between frames that arrived fresh (the call waited for them): the frame waiting "
        "in the driver when the capture begins is left out, and with fewer than two fresh frames no rate is given. "
        "'captured' counts complete frames written, 'read' frames the driver handed over (complete or damaged), "
        "'stopped after' image calls.\n\n"
        "Ctrl-C (or SIGTERM) stops the capture: the queued frames are written, then the records and the summary; "
        "the exit status is then 130 (143 for SIGTERM). Every file is written under a temporary name and renamed "
        "when whole.\n\n"
        "Several sensors (--sensor more than once, or --sensor all): each into a folder of its own inside --out, "
        "named by its serial number, with its own pictures, frames.csv and capture.json; --out's capture.json holds "
        "every sensor's summary. Every sensor streams on a thread of its own; arrival times are on one clock. A "
        "sensor that fails stops alone, and the exit status is the worst of the sensors'.");
    CaptureOptions &options = c->options;
    options.progress = tool.progress;
    std::string &kindName = c->kindName, &rangeText = c->rangeText;
    // As text: CLI11 would read "010" as octal.
    std::string &framesText = c->framesText = std::to_string(options.frames);
    // The queue's default is turned into text from the constant, so the help and the value in
    // force agree. The writers' text keeps its "0" and is not shown as a default.
    std::string &writersText = c->writersText, &queueText = c->queueText = std::to_string(kDefaultQueueBytes >> 20);
    c->framesOption =
        capture->add_option("-n,--frames", framesText, "Number of frames, 1..1000000")
            ->type_name("N")
            ->check(CLI::Validator(
                [](std::string &text) -> std::string {
                    // 0 is refused although it parses, because check() uses a frame count of 0 to
                    // mean that only the time limits the capture.
                    const auto n = ParseNumber(text, 1000000);
                    return n && *n > 0 ? std::string() : "'" + text + "' is no number of frames (1..1000000)";
                },
                ""))
            ->capture_default_str();
    // No default is captured, so the text stays empty unless -t is given, and check() takes that
    // as no time limit. 0 is refused for a similar reason: it would not be a time to capture for.
    capture
        ->add_option("-t,--seconds", c->secondsText,
                     "Seconds to capture, 1.." + std::to_string(kMaxCaptureSeconds) +
                         ", on the clock of the frames' arrivals; alone, no number of frames applies; with -n, "
                         "whichever comes first")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                const auto n = ParseNumber(text, kMaxCaptureSeconds);
                return n && *n > 0
                           ? std::string()
                           : "'" + text + "' is no number of seconds (1.." + std::to_string(kMaxCaptureSeconds) + ")";
            },
            ""));
    capture
        ->add_option("-k,--kind", kindName,
                     "h: H image (320 x 240); k: K depth image (160 x 120); kn: K and N "
                     "images of the same frame")
        ->check(CLI::IsMember({"h", "k", "kn"}))
        ->capture_default_str();
    capture
        ->add_option("-o,--out", options.out,
                     "Folder for the files, created when missing; it must not hold an "
                     "earlier capture")
        ->type_name("DIR")
        ->required();
    capture->add_flag("--overwrite", options.overwrite, "Replace an earlier capture in the --out folder");
    capture->add_flag("--run-folder", options.runFolder,
                      "Capture into a new folder inside --out named by the start time, e.g. run-20261222-073005");
    capture->add_option("--prefix", options.prefix, "Start of the file names (letters, digits, '-', '_', '.')")
        ->type_name("NAME")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // No path separator is among the accepted characters, so the prefix cannot lead
                // out of the --out folder: "walk_" passes and "../walk" is refused.
                return IsPlainFileName(text) ? std::string()
                                             : "the prefix '" + text +
                                                   "' may hold only letters, digits, '-', '_' and '.', and may not "
                                                   "start with '.'";
            },
            ""));
    capture
        ->add_option("--range", rangeText,
                     "Depth scale of the K pictures in K units (0.01 m each by default), e.g. 100:600 (default: the "
                     "first frame's depths)")
        ->type_name("MIN:MAX")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // The text is parsed here only to accept or refuse it; check() parses it again for
                // the value. "100:600" passes, while "600:100" is refused because the minimum has
                // to be the smaller.
                return ParseDepthRange(text) ? std::string()
                                             : "'" + text + "' is no depth range MIN:MAX with 0 <= MIN < MAX <= 1500";
            },
            ""));
    std::string &outputsName = c->outputsName;
    capture
        ->add_option("--write", outputsName,
                     "What to write of each frame, a list of all (pictures and samples), pictures (PNG to look at), "
                     "samples (16-bit PNG, *_raw16.png) and ply (a point cloud of each K frame, k_0000.ply: binary "
                     "PLY, x y z in metres through the calibration and the N intensity; not with --kind h; "
                     "docs/depth.md)")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // The same parser as in check(), so any list accepted here has a value there. It
                // judges the list alone; whether ply fits the chosen --kind is left to check().
                return OutputsFromName(text) ? std::string()
                                             : "'" + text + "' is no list of all, pictures, samples and ply";
            },
            ""))
        ->capture_default_str();
    // Stored so that check() can ask whether the option was given at all before it refuses
    // --filter with H frames.
    c->filterOption =
        capture
            ->add_option("--filter", c->filterText,
                         FilterHelp("pictures, samples, points, the first frame's depth scale") + "; not with --kind h")
            ->type_name("LIST")
            ->check(FilterList());
    // The folder is joined as a std::string, which path::u8string() returns in C++17; from C++20
    // on it returns a std::u8string, and this expression, like the one in AddConvert, would no
    // longer compile.
    capture
        ->add_option("--calibration", options.calibration,
                     "The camera-info YAML file of the sensor, for the points of --write ply (default: its own file "
                     "in the user's folder, " +
                         CalibrationFolder().u8string() + "/SERIAL.yaml, else the defaults; docs/depth.md)")
        ->type_name("FILE");
    capture
        ->add_option("--writers", writersText,
                     "Writer threads, 1..8 (default: one per CPU the tool may use, at most 8)")
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // The limit is kMaxWriters but the message and the help spell out 1..8, so the
                // three have to be changed together.
                const auto n = ParseNumber(text, kMaxWriters);
                return n && *n > 0 ? std::string() : "'" + text + "' is no number of writer threads (1..8)";
            },
            ""));
    capture->add_option("--queue-memory", queueText, "Memory the queue of frames may hold, in MiB, 16..4096")
        ->type_name("MIB")
        ->check(QueueMemory())
        ->capture_default_str();
    capture->add_flag("-q,--quiet", options.quiet,
                      "No progress bar and no summary on stdout (warnings and errors "
                      "still go to stderr)");
    capture->add_flag("--json", options.json, "Print the summary as one JSON object (what capture.json holds)");

    return c;
}

// The options are declared on references into the command, as in AddCapture, so the object has to
// stay alive until it has run. Numbers are kept as text and converted by check() and run().
std::unique_ptr<Command> AddRecord(CLI::App &app, const ToolOptions &tool)
{
    auto c = std::make_unique<RecordCommand>();
    CLI::App *record = c->app = app.add_subcommand(
        "record", "Record the sensor into one file: every frame as the driver delivered it, its arrival time, the "
                  "sensor's state and the setting changes made (Ctrl-C stops cleanly)");
    record->footer("The file is written as FILE.part until its first frame is in, then takes its name; FILE.part is "
                   "created new, and anything already at that name is refused, never followed, written or deleted. "
                   "A recording that gets no frame leaves no file (the reason on stderr, exit status 1), so a retry "
                   "needs no --overwrite; on a full disk or a failed write, record says how many frames the file "
                   "keeps.\n\n"
                   "Several sensors (--sensor more than once, or --sensor all): one recording each, named by its "
                   "serial number before the extension (-o walk.qvr: walk-1A2B3C.qvr, walk-2B3C4D.qvr), each on a "
                   "thread of its own, their arrival times on one clock. A sensor that fails stops alone, and one "
                   "that gives no frame leaves no file.");
    RecordOptions &recordOptions = c->options;
    recordOptions.progress = tool.progress;
    std::string &recordKind = c->kind, &recordFrames = c->frames, &recordSeconds = c->seconds, &recordLevel = c->level;
    std::vector<std::string> &recordChanges = c->changes;
    bool &recordOverwrite = c->overwrite;
    record->add_option("-o,--out", recordOptions.path, "The recording file; it must not exist yet")
        ->type_name("FILE")
        ->required();
    record->add_flag("--overwrite", recordOverwrite,
                     "Replace the file when it exists, once the new recording holds a frame");
    record
        ->add_option("-k,--kind", recordKind,
                     "h: H frames (320 x 240 words); kn: K/N frames (160 x 240 words, "
                     "for the K and N images)")
        ->check(CLI::IsMember({"h", "k", "kn"}))
        ->capture_default_str();
    // Accepts 0, which is the default and means no limit. The maximum here and the one given to
    // Number() in check() have to stay equal, since Number() expects a text already checked
    // against its limit.
    record->add_option("-n,--frames", recordFrames, "Frames to record, 0 for no limit")
        ->type_name("N")
        ->check(NumberUpTo(100000000, "a number of frames"))
        ->capture_default_str();
    // The limit of 864000 seconds is ten days. It is repeated in run(), and the two must match.
    record->add_option("-t,--seconds", recordSeconds, "Seconds to record, 0 for no limit")
        ->type_name("S")
        ->check(NumberUpTo(864000, "a number of seconds"))
        ->capture_default_str();
    // Bound to a list, so the option may be given again and again, and the validator sees each
    // entry by itself. Whether an entry fits the frame limit depends on -n, so that is left to
    // check().
    record
        ->add_option("--change", recordChanges,
                     "A setting change before frame N (from 0: after N frames), recorded with its result: "
                     "N:speed=15|20|25|30, N:freq=0|1|2, N:sleep=0|1 or N:defaults "
                     "(repeatable)")
        ->type_name("N:SETTING")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                return ParseChange(text) ? std::string() : "'" + text + "' is no setting change such as 100:speed=30";
            },
            ""));
    // A fixed list instead of a number range, because 0 and anything over 9 must be refused; run()
    // can then convert the text without a test of its own.
    record->add_option("--compression", recordLevel, "zlib level, 1 (fast) to 9 (small)")
        ->check(CLI::IsMember({"1", "2", "3", "4", "5", "6", "7", "8", "9"}))
        ->capture_default_str();
    record
        ->add_option("--queue-memory", c->queue,
                     "Memory the queue of frames to the file may hold, in MiB, 16..4096; when the disk falls so far "
                     "behind that it is full, the frames that do not fit are read but not recorded")
        ->type_name("MIB")
        ->check(QueueMemory())
        ->capture_default_str();

    return c;
}

// Parsing fills the paths, the prefix and the calibration directly into the options, while
// formats, range and filters stay text until run(). Their validators use the same functions run()
// calls, so a mistake in them is reported at parsing, before anything is written.
std::unique_ptr<Command> AddConvert(CLI::App &app, const ToolOptions &tool)
{
    auto c = std::make_unique<ConvertCommand>();
    CLI::App *convert = c->app = app.add_subcommand(
        "convert", "Convert a recording: PNG pictures, 16-bit PNG samples, .npy stacks (k.npy, n.npy, h.npy) and "
                   "frames.csv, decoded by the library from the recorded frames");
    convert->footer("Frames are numbered from 0, as the recording numbers them, in the file names (k_0000.png is "
                    "the first frame) and frames.csv, as in capture.\n"
                    "frames.csv: " +
                    kFramesCsvHelp +
                    " A recording holds no wall clock nor waits: those fields are "
                    "empty; arrival is in seconds since the stream start.\n"
                    "A recording cut short (no end record: a crash, a killed process, a full disk) is converted up to "
                    "its last whole frame, with a warning and exit status 1.");
    ConvertOptions &convertOptions = c->options;
    convertOptions.progress = tool.progress;
    std::string &convertFormats = c->formats, &convertRange = c->range;
    // A name without dashes makes this a positional argument: the recording is given bare, as in
    // "convert walk.qvr -o out".
    convert->add_option("FILE", convertOptions.path, "The recording")->required();
    convert->add_option("-o,--out", convertOptions.outDir, "Folder for the files, created when missing")
        ->type_name("DIR")
        ->required();
    convert
        ->add_option("--format", convertFormats,
                     "What to write, a list of png, raw16, npy, csv and ply (a point cloud of each K frame, "
                     "k_0000.ply: binary PLY, x y z in metres and the intensity; docs/depth.md)")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // SetConvertFormats writes into the options it is given, so the check runs on a
                // throwaway object. The real options are set once, in run(), and a refused list
                // leaves them untouched.
                ConvertOptions scratch;
                return SetConvertFormats(text, &scratch) ? std::string()
                                                         : "'" + text + "' is no list of png, raw16, npy, csv and ply";
            },
            ""))
        ->capture_default_str();
    convert->add_option("--prefix", convertOptions.prefix, "Start of the file names (letters, digits, '-', '_', '.')")
        ->type_name("NAME")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                return IsPlainFileName(text)
                           ? std::string()
                           : "the prefix '" + text + "' is not a plain name: files go only into the --out folder";
            },
            ""));
    convert
        ->add_option("--calibration", convertOptions.calibration,
                     "The camera-info YAML file of the recorded sensor, for the points of --format ply (default: "
                     "its own file in the user's folder, " +
                         CalibrationFolder().u8string() + "/SERIAL.yaml, else the defaults; docs/depth.md)")
        ->type_name("FILE");
    convert->add_option("--filter", c->filters, FilterHelp("pictures, samples, .npy stacks, points"))
        ->type_name("LIST")
        ->check(FilterList());
    // Without this option the text stays empty and run() leaves the range of the options as it is.
    convert
        ->add_option("--range", convertRange,
                     "Depth scale of the K pictures in K units (0.01 m each by default), e.g. 100:600")
        ->type_name("MIN:MAX")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                return ParseDepthRange(text) ? std::string()
                                             : "'" + text + "' is no depth range MIN:MAX with 0 <= MIN < MAX <= 1500";
            },
            ""));

    return c;
}

// Needs no ToolOptions, unlike the other commands here, because it takes neither the progress flag
// nor anything else from them.
std::unique_ptr<Command> AddView(CLI::App &app)
{
    auto c = std::make_unique<ViewCommand>();
    CLI::App *viewCmd = c->app = app.add_subcommand(
        "view", "See the sensor live in the browser: K in false colour with its scale, N and H, the depth and "
                "intensity under the mouse, the frame rate and failed frames; change the modes from the page");
    viewCmd->footer("Several sensors (--sensor more than once, or --sensor all): a panel each on the page, side "
                    "by side, with its own pictures, readouts, settings, snapshots and recordings (their names carry "
                    "the sensor's serial number); each sensor streams on a thread of its own.");
    ViewOptions &viewOptions = c->options;
    // The port's default is read from ViewOptions, so the help shows the value in force. It is
    // text for the same reason as the numbers of capture: a leading zero must not make it octal.
    std::string &portText = c->portText = std::to_string(viewOptions.port), &imagesName = c->imagesName;
    viewCmd->add_option("--port", portText, "Port to serve on, 1..65535, or 0 for a free one (printed)")
        ->type_name("N")
        ->check(NumberUpTo(65535, "a port"))
        ->capture_default_str();
    viewCmd
        ->add_option("--bind", viewOptions.bind,
                     "Address to serve on instead of 127.0.0.1; anyone who can reach "
                     "it can watch and change the sensor (a warning is printed)")
        ->type_name("ADDR");
    viewCmd->add_flag("--open", viewOptions.open, "Open the page in the default browser");
    viewCmd
        ->add_option("--snapshots", viewOptions.snapshots,
                     "Folder the page's snapshots go to, one folder each (made when first used)")
        ->type_name("DIR")
        ->capture_default_str();
    viewCmd
        ->add_option("--recordings", viewOptions.recordings,
                     "Folder the page's recordings go to, under names the tool makes (made when first used)")
        ->type_name("DIR")
        ->capture_default_str();
    // Unlike --kind of capture and record, a plain "k" is not accepted here. The names have to be
    // ones view::ImagesFromName knows, since run() does not look at its result.
    viewCmd
        ->add_option("--images", imagesName,
                     "kn: K+N frames; h: H frames; both: the two in turn, each at half "
                     "the sensor's rate")
        ->check(CLI::IsMember({"kn", "h", "both"}))
        ->capture_default_str();
    return c;
}

} // namespace quorvan
