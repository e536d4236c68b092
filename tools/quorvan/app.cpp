/*
 * Turns a command line into one run of the tool and an exit status. RunTool hands the arguments to
 * RunCommand, which declares all commands and options, lets CLI11 check them as text, converts
 * that text into the option structures and then runs the one command that was parsed. The order
 * matters: the simulator settings and then a replayed recording are put in place before a command
 * opens its Session, while sim and convert return before either. The info, record, set, defaults
 * and reg commands open a Session before they query or change the sensor and close it before they
 * return success. Wrong usage and failed work end in different exit statuses, with messages going
 * to err and results to out.
 */
#include "tools/quorvan/app.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#ifdef _MSC_VER
#pragma warning(push, 0)
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#endif
#include <CLI/CLI.hpp>
#ifdef _MSC_VER
#pragma warning(pop)
#else
#pragma GCC diagnostic pop
#endif

#include "Quorvandll.h"
#include "tools/quorvan/capture.h"
#include "tools/quorvan/convert.h"
#include "tools/quorvan/json.h"
#include "tools/quorvan/numbers.h"
#include "tools/quorvan/output.h"
#include "tools/quorvan/record.h"
#include "tools/quorvan/replay.h"
#include "tools/quorvan/sensor.h"
#include "tools/quorvan/simulated.h"
#include "tools/quorvan/stop.h"
#include "tools/quorvan/view.h"

#ifdef QUORVAN_TOOL_SIMULATOR
#include "sim/sim.h"
#endif

#ifndef QUORVAN_TOOL_VERSION
// Used when the build defines no version, so that --version and the recorder name stored with a
// recording still have a text to show.
#define QUORVAN_TOOL_VERSION "unknown"
#endif

namespace quorvan {

namespace {

// A usage error found after parsing (e.g. a malformed QUORVAN_SIM_* variable).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Builds a check that accepts a decimal or hexadecimal number from 0 to max. CLI11 takes an empty
// string from a check as acceptance and anything else as the error message.
CLI::Validator NumberUpTo(uint32_t max, const std::string &what)
{
    // The lambda holds max and what by value because the validator is stored in the option and
    // runs during parsing, long after this function has returned.
    return CLI::Validator(
        [max, what](std::string &text) -> std::string {
            if (ParseNumber(text, max)) return std::string();
            return "'" + text + "' is not " + what + " (0.." + std::to_string(max) + ", or hexadecimal 0x0.." +
                   (max > 0xFF ? Hex16(max) : Hex8(max)) + ")";
        },
        "");
}

// Converts text that a check has already accepted. The parse result is used without a test, so the
// check must have allowed nothing above max: whoever changes a limit in an option below has to
// change it in the matching Number call too.
uint32_t Number(const std::string &text, uint32_t max)
{
    return *ParseNumber(text, max); // checked by NumberUpTo while parsing
}

// Formats one mode for the table. A known mode shows its value, as in "words (20)"; an unknown one
// names the call that gave the answer, as in "words (Speedmode result 99)", so that the number is
// not taken for a setting.
std::string Mode(const std::string &words, const char *query, int result, bool known)
{
    if (known) return words + " (" + std::to_string(result) + ")";
    return words + " (" + query + " result " + std::to_string(result) + ")";
}

// Reads everything first and prints afterwards. A query that goes unanswered does not stop the
// others: the full table or object is still printed, and only the exit status and a line on err
// tell of the gap.
int Info(bool json, std::ostream &out, std::ostream &err)
{
    const std::string version = GetDLLversion();
    // The version needs no session, so the table shows and flushes it before one is opened; it is
    // then visible even when opening the session throws. With --json nothing is printed yet, so
    // out receives a whole object or nothing.
    if (!json) out << "library version   " << version << "\n" << std::flush;
    Session session;
    // The serial number is copied into a string and the three modes are read while the session is
    // open. All code after the close works on these local values alone.
    const std::string serial = Serialnum();
    const bool serialKnown = serial != QV_SERIAL_UNKNOWN;
    const int sleep = Sleepmode();
    const int speed = Speedmode();
    const int freq = Freqmode();
    session.close();
    const bool sleepKnown = sleep != QV_SLEEP_UNKNOWN;
    const bool speedKnown = speed != QV_SPEED_UNKNOWN;
    const bool freqKnown = freq != QV_FREQ_UNKNOWN;
    if (json) {
        using Json = nlohmann::ordered_json;
        // Keeps the raw result beside the known flag, so a reader of the JSON can tell an unknown
        // mode from a real one and still see what the library returned.
        auto mode = [](int value, bool known, const std::string &words) {
            return Json{{"value", value}, {"known", known}, {"meaning", words}};
        };
        Json info;
        info["library_version"] = version;
        // An unknown serial number becomes null, so that a program reading the object does not
        // mistake the library's placeholder text for a serial number.
        info["serial_number"] = serialKnown ? Json(serial) : Json(nullptr);
        info["sleep_mode"] = mode(sleep, sleepKnown, SleepWords(sleep));
        info["speed_mode"] = mode(speed, speedKnown, SpeedWords(speed));
        info["frequency_mode"] = mode(freq, freqKnown, FrequencyWords(freq));
        out << info.dump() << "\n";
    } else {
        out << "serial number     "
            << (serialKnown ? serial
                            : "unknown: the serial registers could not be read (Serialnum returned " QV_SERIAL_UNKNOWN
                              ")")
            << "\n";
        out << "sleep mode        " << Mode(SleepWords(sleep), "Sleepmode", sleep, sleepKnown) << "\n";
        out << "speed mode        " << Mode(SpeedWords(speed), "Speedmode", speed, speedKnown) << "\n";
        out << "frequency mode    " << Mode(FrequencyWords(freq), "Freqmode", freq, freqKnown) << "\n";
    }
    // One unanswered query is enough for the failed status. The message goes to err, which keeps
    // the JSON on out parseable.
    if (!serialKnown || !sleepKnown || !speedKnown || !freqKnown) {
        err << "quorvan: the sensor did not answer every query\n";
        return kExitFailed;
    }
    return kExitOk;
}

// Ctrl-C (or SIGTERM) ends a recording cleanly: the queued frames are
// written, then the end record; the exit status says a signal stopped it,
// as for capture.
int RunRecord(RecordOptions options, std::ostream &out, std::ostream &err)
{
    // Created before the session, so a signal that arrives while the sensor is being opened
    // already sets the flag. It must outlive Record, because options.stop points into it; options
    // is taken by value so that this pointer stays in a local copy.
    StopSignals signals;
    options.stop = &signals.flag();
    // Taken before the session opens, so a time counted from here includes the opening.
    const uint64_t streamStart = MonotonicUs();
    Session session;
    // Progress on stderr, as for capture; the summary on stdout.
    const RecordSummary summary = Record(options, streamStart, err);
    session.close();
    PrintRecordSummary(options, summary, out);
    signals.finished();
    // Tested before the signal: a recording interrupted before its first frame returns the failed
    // status, not the signal's, because there is nothing to keep.
    if (summary.frames == 0) {
        err << "quorvan: no frame was recorded: the sensor delivered none";
        if (summary.keptEarlier) err << "; " << options.path << " was left as it was";
        err << "\n";
        return kExitFailed;
    }
    // The flag holds 0 until a signal arrives and then the signal's number, which selects the exit
    // status. The capture help gives the values: 130 for Ctrl-C, 143 for SIGTERM.
    if (const int signal = signals.flag().load()) return SignalExitStatus(signal);
    return kExitOk;
}

// Runs a setting call; its result is 0 when the mode was written and read back.
void Change(int result, const char *call, const char *what)
{
    // The setting call has already run as the first argument. Throwing here leaves the caller's
    // Session block at once, so the line that reports success is not printed, and RunCommand's
    // handler turns the error into a message and the failed status.
    if (result != QV_SETTING_OK) throw SensorError(ChangeResultWords(what), call, result);
}

#ifdef QUORVAN_TOOL_SIMULATOR
// The built-in simulated sensor: QUORVAN_SIM_* first, then the options.
void SetUpSimulator(const std::string &scene, const std::vector<std::string> &faults)
{
    // The machine is one shared object, and the order of the steps decides which setting wins. The
    // reset comes first because it would undo what follows; a --scene then replaces the one from
    // the environment, while each --fault is added to the plan already there.
    qsim::Machine &m = qsim::machine();
    m.reset(qsim::ClockMode::Real);
    std::string why;
    // A malformed variable is the user's mistake, not a sensor failure, so it is thrown as a
    // UsageError and ends in the usage status.
    if (!m.configureFromEnvironment(&why)) throw UsageError(why);
    if (!scene.empty()) {
        qsim::Scene s;
        // The result needs no test, because the --scene option accepts only names from its fixed
        // list.
        qsim::sceneFromName(scene.c_str(), &s);
        m.setScene(s);
    }
    // Items may target one of several sensors (sensor1:absent).
    for (const std::string &f : faults)
        if (!m.addFaults(f, &why)) throw UsageError(why);
}
#endif

// The first word on the command line that is no option names the command;
// CLI11 alone would call an unknown one "not expected".
std::string UnknownCommand(int argc, const char *const *argv, const std::set<std::string> &commands)
{
    // For "quorvan --scene room fly" this skips --scene and its value and returns "fly"; for
    // "quorvan info fly" it stops at info and returns an empty string, leaving "fly" to CLI11. An
    // empty result means that there is nothing to complain about here.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A bare "--" ends the search, and the parser judges what follows.
        if (a == "--") return std::string();
        if (!a.empty() && a[0] == '-') {
            // Names the options of the program itself that take a separate value. A new one must
            // be added here, or its value would be reported as an unknown command. The form
            // --scene=room needs no skip, since it is a single argument, and the test on argc
            // leaves a missing value for CLI11 to report.
            if ((a == "--scene" || a == "--fault" || a == "--replay" || a == "--replay-pace") && i + 1 < argc)
                ++i; // the option's value
            continue;
        }
        // The first word decides, whether it is known or not; later words belong to the command.
        return commands.count(a) != 0 ? std::string() : a;
    }
    return std::string();
}

// Joins the names with commas. The set keeps them in alphabetical order, so the messages do not
// depend on the order in which the commands are declared.
std::string CommandList(const std::set<std::string> &commands)
{
    std::string list;
    for (const std::string &c : commands) list += (list.empty() ? "" : ", ") + c;
    return list;
}

} // namespace

// Works in stages: declare, look for an unknown command, parse, check combinations of options,
// run. CLI11 writes into the local variables through references kept by the options, so each
// variable must be declared in this scope and live until app.parse has returned.
static int RunCommand(int argc, const char *const *argv, std::ostream &out, std::ostream &err, bool progress)
{
    CLI::App app{"quorvan: drives the Quorvan USB depth and intensity sensor through Quorvandll.", "quorvan"};
    // At most one command; none is reported below, after --help and --version.
    app.require_subcommand(0, 1);
    // Lets the program's own options stand after the command too, as in "quorvan info --replay
    // FILE". Subcommands take this setting over when they are created, so it has to come before
    // the first add_subcommand.
    app.fallthrough();
    app.set_version_flag("--version", std::string("quorvan ") + QUORVAN_TOOL_VERSION);
#ifdef QUORVAN_TOOL_SIMULATOR
    app.footer("This build drives the built-in simulated sensor (QUORVAN_SIM_* variables apply; --scene and --fault "
               "come after them). The simulated sensor keeps its registers between runs, as a powered sensor does: "
               "see 'quorvan sim --help'.");
    std::string scene;
    std::vector<std::string> faults;
    app.add_option("--scene", scene, "Scene of the simulated sensor")->check(CLI::IsMember({"room", "ramp", "bars"}));
    app.add_option("--fault", faults,
                   "Fault of the simulated sensor, e.g. absent, untag=5, code=read-frame*3, "
                   "nowrite=0x7022 (the QUORVAN_SIM_FAULTS syntax; repeatable); "
                   "--fault help lists every item")
        ->type_name("SPEC")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // The word help passes the check so that parsing can succeed; it is answered after
                // the parse, before any command runs.
                if (text == "help") return std::string();
                // The plan filled here is thrown away: this call only tests the syntax, so that a
                // mistake is reported as a parse error. The machine gets its faults later, in
                // SetUpSimulator.
                qsim::FaultPlan scratch;
                std::string why;
                return qsim::parseFaults(text.c_str(), &scratch, &why) ? std::string() : why;
            },
            ""));
#else
    app.footer("This build drives the sensor through Quorvandll.dll. Put the simulated-sensor Quorvandll.dll beside "
               "quorvan.exe to run without hardware; QUORVAN_SIM_SCENE=room|ramp|bars then picks its scene.");
#endif

    // An empty path means that no recording was asked for, and the command uses the sensor.
    ReplaySetup replay;
    std::string replayPace = "recorded";
    app.add_option("--replay", replay.path, "Run the command on a recording (made with record) instead of the sensor")
        ->type_name("FILE");
    app.add_option("--replay-pace", replayPace,
                   "recorded: frames arrive at their recorded times; fast: each as soon "
                   "as the one before was read")
        ->check(CLI::IsMember({"recorded", "fast"}))
        ->capture_default_str();
    app.add_flag("--replay-loop", replay.loop, "Start the recording over after its last frame");

    CLI::App *info = app.add_subcommand("info", "Show the library version, the serial number and the sleep, speed "
                                                "and frequency modes");
    bool infoJson = false;
    info->add_flag("--json", infoJson, "Print one JSON object instead of the table");

    CLI::App *capture = app.add_subcommand(
        "capture", "Capture frames into a folder: PNG pictures to look at (K in false colour with its scale in cm, "
                   "N and H in grey), lossless 16-bit PNG files of the samples (*_raw16.png), the record of every "
                   "frame (frames.csv) and a summary (capture.json)");
    capture->footer(
        "One thread calls the library and hands each frame to the writer threads through a queue, so writing never "
        "delays a frame. The queue holds at most --queue-memory MiB (default 256: about 1,700 H, 3,500 K+N or 7,000 K "
        "frames, one, two or four minutes at 30 frames per second); when the writers fall so far behind that it "
        "is full, the frames that do not fit are recorded but not written, and the tool says so.\n\n"
        "frames.csv: one line a frame: index, result of the image call, status (written, failed, queue-full, "
        "write-failed), arrival in seconds since the capture started, wall-clock time (UTC), wait in ms.\n"
        "capture.json: versions, serial number, modes at the start, frames asked, complete and written, failures "
        "by result, the rate achieved, losses (exact on the simulated sensor: frames it replaced before they were "
        "read; otherwise arrival gaps over 1.5 frame periods, as suspected losses) and why the capture stopped.\n\n"
        "Ctrl-C (or SIGTERM) stops the capture: the queued frames are written, then the records and the summary; "
        "the exit status is then 130 (143 for SIGTERM). Every file is written under a temporary name and renamed "
        "when whole.");
    CaptureOptions options;
    options.progress = progress;
    std::string kindName = "kn", rangeText;
    // As text: CLI11 would read "010" as octal.
    std::string framesText = std::to_string(options.frames);
    // Two defaults are kept as text. Writers starts at "0", which the option's own check would
    // refuse, because CLI11 checks only what the user typed; 0 therefore stands for "not given"
    // and reaches options.writers as it is. The queue size is turned from bytes into MiB by the
    // shift by 20 and turned back after the parse.
    std::string writersText = "0", queueText = std::to_string(kDefaultQueueBytes >> 20);
    capture->add_option("-n,--frames", framesText, "Number of frames, 1..1000000")
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // ParseNumber sets only the upper limit, so zero has to be refused separately.
                // NumberUpTo would not do here, since it accepts 0.
                const auto n = ParseNumber(text, 1000000);
                return n && *n > 0 ? std::string() : "'" + text + "' is no number of frames (1..1000000)";
            },
            ""))
        ->capture_default_str();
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
                return IsPlainFileName(text) ? std::string()
                                             : "the prefix '" + text +
                                                   "' may hold only letters, digits, '-', '_' and '.', and may not "
                                                   "start with '.'";
            },
            ""));
    capture
        ->add_option("--range", rangeText,
                     "Depth scale of the K pictures in cm, e.g. 100:600 (default: the "
                     "first frame's depths)")
        ->type_name("MIN:MAX")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // Here the text is only tested. It is parsed again after the command line is
                // complete, when it is also known whether --kind allows a range at all.
                return ParseDepthRange(text) ? std::string()
                                             : "'" + text + "' is no depth range MIN:MAX with 0 <= MIN < MAX <= 1500";
            },
            ""));
    std::string outputsName = "all";
    capture
        ->add_option("--write", outputsName,
                     "What to write of each frame: all (pictures and samples), pictures "
                     "(PNG to look at) or samples (16-bit PNG, *_raw16.png)")
        ->check(CLI::IsMember({"all", "pictures", "samples"}))
        ->capture_default_str();
    capture->add_option("--writers", writersText, "Writer threads, 1..8 (default: one per core, at most 8)")
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                const auto n = ParseNumber(text, kMaxWriters);
                return n && *n > 0 ? std::string() : "'" + text + "' is no number of writer threads (1..8)";
            },
            ""));
    // Shared by capture and record, so both accept the same sizes. The lower limit of 16 needs its
    // own test, because ParseNumber knows only the upper one.
    const CLI::Validator queueMemory(
        [](std::string &text) -> std::string {
            const auto n = ParseNumber(text, 4096);
            return n && *n >= 16 ? std::string() : "'" + text + "' is no queue size in MiB (16..4096)";
        },
        "");
    capture->add_option("--queue-memory", queueText, "Memory the queue of frames may hold, in MiB, 16..4096")
        ->type_name("MIB")
        ->check(queueMemory)
        ->capture_default_str();
    capture->add_flag("-q,--quiet", options.quiet,
                      "No progress bar and no summary on stdout (warnings and errors "
                      "still go to stderr)");
    capture->add_flag("--json", options.json, "Print the summary as one JSON object (what capture.json holds)");

    CLI::App *record = app.add_subcommand(
        "record", "Record the sensor into one file: every frame as the driver delivered it, its arrival time, the "
                  "sensor's state and the setting changes made (Ctrl-C stops cleanly)");
    RecordOptions recordOptions;
    recordOptions.progress = progress;
    // Here 0 means no limit for frames and seconds, so these options use NumberUpTo, which accepts
    // it, unlike capture's --frames. The level is text as well and becomes a number only when the
    // command runs.
    std::string recordKind = "kn", recordFrames = "0", recordSeconds = "0", recordLevel = "6";
    std::vector<std::string> recordChanges;
    // Kept apart from recordOptions because it is consulted in one place only: the test for an
    // existing file before the recording starts.
    bool recordOverwrite = false;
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
    record->add_option("-n,--frames", recordFrames, "Frames to record, 0 for no limit")
        ->type_name("N")
        ->check(NumberUpTo(100000000, "a number of frames"))
        ->capture_default_str();
    record->add_option("-t,--seconds", recordSeconds, "Seconds to record, 0 for no limit")
        ->type_name("S")
        ->check(NumberUpTo(864000, "a number of seconds"))
        ->capture_default_str();
    record
        ->add_option("--change", recordChanges,
                     "A setting change before frame N, recorded with its result: "
                     "N:speed=15|20|25|30, N:freq=0|1|2, N:sleep=0|1 or N:defaults "
                     "(repeatable)")
        ->type_name("N:SETTING")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                return ParseChange(text) ? std::string() : "'" + text + "' is no setting change such as 100:speed=30";
            },
            ""));
    record->add_option("--compression", recordLevel, "zlib level, 1 (fast) to 9 (small)")
        ->check(CLI::IsMember({"1", "2", "3", "4", "5", "6", "7", "8", "9"}))
        ->capture_default_str();
    // Starts as a copy of capture's default, taken before parsing, so a --queue-memory given to
    // one command does not change the other's variable.
    std::string recordQueue = queueText;
    record
        ->add_option("--queue-memory", recordQueue,
                     "Memory the queue of frames to the file may hold, in MiB, 16..4096; when the disk falls so far "
                     "behind that it is full, the frames that do not fit are read but not recorded")
        ->type_name("MIB")
        ->check(queueMemory)
        ->capture_default_str();

    CLI::App *convert = app.add_subcommand(
        "convert", "Convert a recording: PNG pictures, 16-bit PNG samples, .npy stacks (k.npy, n.npy, h.npy) and "
                   "frames.csv, decoded by the library from the recorded frames");
    ConvertOptions convertOptions;
    convertOptions.progress = progress;
    // Holds the default list as text. It goes through SetConvertFormats when the command runs, so
    // the default and a list typed by the user take the same path.
    std::string convertFormats = "png,raw16,npy,csv", convertRange;
    convert->add_option("FILE", convertOptions.path, "The recording")->required();
    convert->add_option("-o,--out", convertOptions.outDir, "Folder for the files, created when missing")
        ->type_name("DIR")
        ->required();
    convert->add_option("--format", convertFormats, "What to write, a list of png, raw16, npy and csv")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // SetConvertFormats stores what it parses, so the check gives it a scratch object
                // and leaves convertOptions untouched until the command runs.
                ConvertOptions scratch;
                return SetConvertFormats(text, &scratch) ? std::string()
                                                         : "'" + text + "' is no list of png, raw16, npy and csv";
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
    convert->add_option("--range", convertRange, "Depth scale of the K pictures in cm, e.g. 100:600")
        ->type_name("MIN:MAX")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                return ParseDepthRange(text) ? std::string()
                                             : "'" + text + "' is no depth range MIN:MAX with 0 <= MIN < MAX <= 1500";
            },
            ""));

    CLI::App *set = app.add_subcommand("set", "Change the sleep, speed or frequency mode (written, then read back)");
    // Exactly one of sleep, speed and freq must follow, or the parse fails. The code that runs the
    // command relies on this: after testing for sleep and speed it takes freq as given.
    set->require_subcommand(1);
    std::string sleepValue, speedValue, freqValue;
    CLI::App *setSleep = set->add_subcommand("sleep", "Sleep mode: 0 (or awake), 1 (or asleep)");
    setSleep->add_option("VALUE", sleepValue, "0, 1, awake or asleep")
        ->required()
        ->check(CLI::IsMember({"0", "1", "awake", "asleep"}));
    CLI::App *setSpeed = set->add_subcommand("speed", "Speed mode: 15, 20, 25 or 30 frames per second");
    setSpeed->add_option("VALUE", speedValue, "15, 20, 25 or 30")
        ->required()
        ->check(CLI::IsMember({"15", "20", "25", "30"}));
    CLI::App *setFreq = set->add_subcommand("freq", "Frequency mode: 0, 1 or 2");
    setFreq->add_option("VALUE", freqValue, "0, 1 or 2")->required()->check(CLI::IsMember({"0", "1", "2"}));

    CLI::App *defaults = app.add_subcommand("defaults", "Load the default parameters: frequency mode 0, 20 frames "
                                                        "per second and the sensor's own sleep default");

    CLI::App *reg = app.add_subcommand("reg", "Read or write one sensor register (hexadecimal with 0x, or decimal)");
    reg->require_subcommand(1);
    std::string readTarget, readReg, writeTarget, writeReg, writeValue;
    CLI::App *regRead = reg->add_subcommand("read", "Read a register, e.g. reg read 0x51 0x7022");
    regRead->add_option("TARGET", readTarget, "Target, 0..0xFF (the sensor answers reads through 0x51)")
        ->type_name("")
        ->required()
        ->check(NumberUpTo(0xFF, "a target"));
    regRead->add_option("REG", readReg, "Register address, 0..0xFFFF")
        ->type_name("")
        ->required()
        ->check(NumberUpTo(0xFFFF, "a register address"));
    CLI::App *regWrite = reg->add_subcommand("write", "Write a register, e.g. reg write 0x50 0x7022 0x02");
    regWrite->add_option("TARGET", writeTarget, "Target, 0..0xFF (the sensor takes writes through 0x50)")
        ->type_name("")
        ->required()
        ->check(NumberUpTo(0xFF, "a target"));
    regWrite->add_option("REG", writeReg, "Register address, 0..0xFFFF")
        ->type_name("")
        ->required()
        ->check(NumberUpTo(0xFFFF, "a register address"));
    regWrite->add_option("VALUE", writeValue, "Byte, 0..0xFF")
        ->type_name("")
        ->required()
        ->check(NumberUpTo(0xFF, "a byte"));

    CLI::App *viewCmd = app.add_subcommand(
        "view", "See the sensor live in the browser: K in false colour with its scale, N and H, the depth and "
                "intensity under the mouse, the frame rate and failed frames; change the modes from the page");
    ViewOptions viewOptions;
    // The default port comes from ViewOptions, so it is stated in one place. Port 0 is valid and
    // asks for a free port, which is why the check is NumberUpTo.
    std::string portText = std::to_string(viewOptions.port), imagesName = "both";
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
        ->add_option("--images", imagesName,
                     "kn: K+N frames; h: H frames; both: the two in turn, each at half "
                     "the sensor's rate")
        ->check(CLI::IsMember({"kn", "h", "both"}))
        ->capture_default_str();

    CLI::App *sim = app.add_subcommand("sim", "The simulated sensor: it keeps its registers between runs in a "
                                              "state file of the user's, as a powered sensor does");
    sim->require_subcommand(1);
    sim->footer(SimStateHelp());
    CLI::App *simReset = sim->add_subcommand("reset", "Power the simulated sensor off and on: every register goes "
                                                      "back to its power-on value");
    CLI::App *simWhere = sim->add_subcommand("where", "Show the state file the simulated sensor uses");

    std::set<std::string> commands;
    // Passing an empty filter makes CLI11 return all declared subcommands, whereas the call
    // without arguments further down returns only those parsed. The list therefore follows the
    // declarations above, and a new command needs no entry here.
    for (const CLI::App *c : app.get_subcommands({})) commands.insert(c->get_name());
    // Done before the parse, because CLI11 would otherwise reject the word first with its own
    // wording and without the list of commands.
    const std::string unknown = UnknownCommand(argc, argv, commands);
    if (!unknown.empty()) {
        err << "quorvan: unknown command '" << unknown << "' (commands: " << CommandList(commands)
            << "; see quorvan --help)\n";
        return kExitUsage;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 also reports --help and --version by throwing, with exit code 0. In that case
        // app.exit prints the requested text and the run counts as successful.
        if (e.get_exit_code() == 0) return app.exit(e, out, err) == 0 ? kExitOk : kExitUsage;
        std::string where = "quorvan";
        // Follows the parsed commands down to the innermost, so the hint points to the right help:
        // for "quorvan reg read 0x51", where the register is missing, it becomes "quorvan reg read
        // --help". Taking the front is enough, as no level accepts more than one command.
        for (const CLI::App *c = &app; c != nullptr;) {
            const auto parsed = c->get_subcommands();
            c = parsed.empty() ? nullptr : parsed.front();
            if (c != nullptr) where += " " + c->get_name();
        }
        err << "quorvan: " << e.what() << " (see " << where << " --help)\n";
        return kExitUsage;
    }

#ifdef QUORVAN_TOOL_SIMULATOR
    // Comes before the test for a missing command, so "quorvan --fault help" works on its own, and
    // before SetUpSimulator, which would otherwise receive help as a fault.
    for (const std::string &f : faults) {
        if (f == "help") {
            out << qsim::faultHelp();
            return kExitOk;
        }
    }
#endif

    // Without arguments this returns the parsed commands, so an empty list means that none was
    // given. The help goes to out and the reason to err.
    if (app.get_subcommands().empty()) {
        out << app.help();
        err << "quorvan: a command is required: " << CommandList(commands) << "\n";
        return kExitUsage;
    }

    // Handles what a check on a single option cannot: the conversion into typed values and the
    // combinations that exclude each other. It stands outside the try block below, so it reports
    // and returns by itself; a UsageError thrown here would not be caught.
    if (capture->parsed()) {
        options.frames = Number(framesText, 1000000);
        options.kind = *KindFromName(kindName);
        options.outputs = *OutputsFromName(outputsName);
        options.writers = int(Number(writersText, kMaxWriters));
        // From MiB back to bytes: 256 becomes 268,435,456. The limit given to Number equals the
        // one in the queueMemory check.
        options.queueBytes = size_t(Number(queueText, 4096)) << 20;
        if (!rangeText.empty()) {
            // A range has no effect without K pictures, so the combination is refused rather than
            // silently ignored.
            if (options.kind == Kind::H) {
                err << "quorvan: --range sets the depth scale of K pictures, and --kind h captures none (see "
                       "quorvan capture --help)\n";
                return kExitUsage;
            }
            options.range = ParseDepthRange(rangeText);
        }
        if (options.overwrite && options.runFolder) {
            err << "quorvan: --overwrite and --run-folder exclude each other: a run folder is always new\n";
            return kExitUsage;
        }
    }

    try {
        // The two sim commands come first because they concern the stored state itself: they
        // return before the simulator is configured and before a session is opened.
        if (simReset->parsed()) {
            out << SimReset() << "\n";
            return kExitOk;
        }
        if (simWhere->parsed()) {
            out << SimWhere() << "\n";
            return kExitOk;
        }
        if (convert->parsed()) {
            // The recording is a positional argument here, so a --replay beside it would name a
            // second source; it is refused before anything is written.
            if (!replay.path.empty()) throw UsageError("convert takes the recording as its argument, not --replay");
            // The result is not tested, because the same text passed the same function in the
            // option's check, or is the built-in default.
            SetConvertFormats(convertFormats, &convertOptions);
            if (!convertRange.empty()) convertOptions.range = ParseDepthRange(convertRange);
            const ConvertSummary summary = Convert(convertOptions, err);
            out << "converted " << summary.frames << " frames (" << summary.complete << " complete): wrote "
                << summary.files << " files to " << convertOptions.outDir << "\n";
            return kExitOk;
        }
#ifdef QUORVAN_TOOL_SIMULATOR
        // Placed after the commands that need no sensor and before the first Session, so scene and
        // faults are already in force when the sensor is opened.
        SetUpSimulator(scene, faults);
#endif
        if (!replay.path.empty()) {
            std::error_code ec;
            // Compares the files themselves rather than the spelling of their paths, so a link or
            // a relative path to the same recording is found too. This holds even with
            // --overwrite. When the output does not exist yet, the call sets ec and returns false
            // instead of throwing, and the recording goes ahead.
            if (record->parsed() && std::filesystem::equivalent(recordOptions.path, replay.path, ec))
                throw UsageError("record would replace the recording it replays");
            replay.fast = replayPace == "fast";
            UseRecording(replay);
            CheckReplaying(replay.path);
        }
        if (info->parsed()) return Info(infoJson, out, err);

        if (capture->parsed()) return RunCapture(options, out, err);

        if (viewCmd->parsed()) {
            // The narrowing loses nothing, since the option's check allows at most 65535, the
            // largest value of the type.
            viewOptions.port = uint16_t(Number(portText, 65535));
            view::ImagesFromName(imagesName, &viewOptions.images);
            return RunView(viewOptions, out, err);
        }

        if (record->parsed()) {
            std::error_code ec;
            // symlink_status does not follow links, so a link whose target is missing also counts
            // as existing and is not written through unasked. A path that does not exist gives
            // false and no exception, because of the ec argument.
            if (!recordOverwrite && std::filesystem::exists(std::filesystem::symlink_status(recordOptions.path, ec)))
                throw UsageError(recordOptions.path + " exists: record does not replace a recording unless told "
                                                      "to (--overwrite)");
            // Both k and kn record KN frames: one such frame carries the words for the K and the N
            // image together, so there is no frame kind for K alone.
            recordOptions.kind = recordKind == "h" ? qrec::FrameKind::H : qrec::FrameKind::KN;
            recordOptions.frames = Number(recordFrames, 100000000);
            recordOptions.seconds = double(Number(recordSeconds, 864000));
            recordOptions.compression = int(Number(recordLevel, 9));
            recordOptions.queueBytes = size_t(Number(recordQueue, 4096)) << 20;
            for (const std::string &c : recordChanges) recordOptions.changes.push_back(*ParseChange(c));
            // Puts the changes in frame order, however they were typed. The sort is stable, so
            // changes for the same frame keep their order: 100:speed=30, 50:freq=1, 100:sleep=0
            // becomes 50:freq=1, 100:speed=30, 100:sleep=0.
            std::stable_sort(recordOptions.changes.begin(), recordOptions.changes.end(),
                             [](const ScheduledChange &a, const ScheduledChange &b) { return a.atFrame < b.atFrame; });
            recordOptions.recorder = std::string("quorvan ") + QUORVAN_TOOL_VERSION +
#ifdef _WIN32
                                     " (Windows)";
#else
                                     " (simulated sensor)";
#endif
            return RunRecord(recordOptions, out, err);
        }

        if (set->parsed()) {
            Session session;
            if (setSleep->parsed()) {
                // The check allows four words only, so whatever is neither "1" nor "asleep" must
                // be "0" or "awake".
                const int mode = (sleepValue == "1" || sleepValue == "asleep") ? 1 : 0;
                Change(ChangeSleep(mode), "ChangeSleep", "sleep mode");
                out << "sleep mode: " << SleepWords(mode) << "\n";
            } else if (setSpeed->parsed()) {
                const int mode = int(Number(speedValue, 30));
                Change(ChangeSpeed(mode), "ChangeSpeed", "speed mode");
                out << "speed mode: " << SpeedWords(mode) << "\n";
            } else {
                // Reached for freq only, because set requires one of its three subcommands and the
                // other two were tested above.
                const int mode = int(Number(freqValue, 2));
                Change(ChangeFreq(mode), "ChangeFreq", "frequency mode");
                out << "frequency mode: " << FrequencyWords(mode) << "\n";
            }
            session.close();
            return kExitOk;
        }

        if (defaults->parsed()) {
            Session session;
            Change(InitPara(), "InitPara", "default parameter set");
            // Asks the sensor for each mode after the load, so the line shows what is in force
            // now; set can print the requested mode, because Change has already confirmed it.
            out << "default parameters loaded: " << SpeedWords(Speedmode()) << ", frequency "
                << FrequencyWords(Freqmode()) << ", sleep mode " << SleepWords(Sleepmode()) << "\n";
            session.close();
            return kExitOk;
        }

        if (regRead->parsed()) {
            // The checks allow at most 0xFF and 0xFFFF, so neither conversion cuts anything off.
            const auto target = uint8_t(Number(readTarget, 0xFF));
            const auto address = uint16_t(Number(readReg, 0xFFFF));
            Session session;
            uint8_t value = 0;
            const int r = RegisterRead(target, address, &value);
            if (r != QV_REQUEST_OK)
                throw SensorError("the register " + Hex8(target) + ":" + Hex16(address) + " could not be read",
                                  "RegisterRead", r);
            // The cast to unsigned makes the stream print a number; a uint8_t would be written as
            // a character, so 0x41 would appear as "A" instead of 65. The value is printed only
            // after the result has been tested.
            out << Hex8(target) << ":" << Hex16(address) << " = " << Hex8(value) << " (" << unsigned(value) << ")\n";
            session.close();
            return kExitOk;
        }

        if (regWrite->parsed()) {
            const auto target = uint8_t(Number(writeTarget, 0xFF));
            const auto address = uint16_t(Number(writeReg, 0xFFFF));
            // All three numbers are converted before the session is opened, so the sensor is not
            // touched until the request is complete.
            const auto value = uint8_t(Number(writeValue, 0xFF));
            Session session;
            const int r = RegisterWrite(target, address, value);
            if (r != QV_REQUEST_OK)
                throw SensorError("the write of " + Hex8(value) + " to " + Hex8(target) + ":" + Hex16(address) +
                                      " was not accepted",
                                  "RegisterWrite", r);
            out << Hex8(target) << ":" << Hex16(address) << " <- " << Hex8(value) << "\n";
            session.close();
            return kExitOk;
        }
    } catch (const UsageError &e) {
        // This handler has to stand before the one for std::exception, from which UsageError
        // derives; in the other order a usage error would end with the failed status.
        err << "quorvan: " << e.what() << "\n";
        return kExitUsage;
    } catch (const std::exception &e) {
        err << "quorvan: " << e.what() << "\n";
        return kExitFailed;
    }
    // Each command handled above returns by itself, so this line is reached only by a command that
    // is declared but has no branch here.
    return kExitUsage;
}

int RunTool(int argc, const char *const *argv, std::ostream &out, std::ostream &err, bool progress)
{
    // RunCommand returns from many places; keeping it in a function of its own lets the report
    // below follow each of them. The status is fixed before the report, which therefore cannot
    // change it.
    const int status = RunCommand(argc, argv, out, err, progress);
    // A change the simulated sensor could not remember is one the next run
    // will not find: say so, with the system's reason.
    ReportSimulatorState(err);
    return status;
}

} // namespace quorvan
