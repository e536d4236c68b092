#include "tools/quorvan/cli/app.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Quorvandll.h"
#include "tools/quorvan/cli/command.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/exit_status.h"
#include "tools/quorvan/common/json.h"
#include "tools/quorvan/common/numbers.h"
#include "tools/quorvan/common/reasons.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/simulator/controls.h"
#include "tools/quorvan/simulator/replay.h"
#include "tools/quorvan/simulator/simulated.h"

#ifndef QUORVAN_TOOL_VERSION
#define QUORVAN_TOOL_VERSION "unknown"
#endif

namespace quorvan {

CLI::Validator NumberUpTo(uint32_t max, const std::string &what, bool offerHex)
{
    return CLI::Validator(
        [max, what, offerHex](std::string &text) -> std::string {
            if (ParseNumber(text, max)) return std::string();
            std::string range = "0.." + std::to_string(max);
            if (offerHex && max <= 0xFFFF) range += ", or hexadecimal 0x0.." + (max > 0xFF ? Hex16(max) : Hex8(max));
            return "'" + text + "' is not " + what + " (" + range + ")";
        },
        "");
}

uint32_t Number(const std::string &text, uint32_t max)
{
    return *ParseNumber(text, max); // checked by NumberUpTo while parsing
}

namespace {

// The options before the command's name.
void AddToolOptions(CLI::App &app, ToolOptions &tool)
{
#ifdef QUORVAN_TOOL_SIMULATOR
    app.footer("This build drives the built-in simulated sensor (QUORVAN_SIM_* variables apply; --scene and --fault "
               "come after them). The simulated sensor keeps its registers between runs, as a powered sensor does: "
               "see 'quorvan sim --help'.\n\n" +
               std::string(kExitStatusHelp));
    app.add_option("--scene", tool.scene, "Scene of the simulated sensor")
        ->check(CLI::IsMember({"room", "ramp", "bars", "plane", "checkerboard"}));
    app.add_option("--fault", tool.faults,
                   "Fault of the simulated sensor, e.g. absent, untag=5, code=read-frame*3, "
                   "nowrite=0x7022 (the QUORVAN_SIM_FAULTS syntax; repeatable); "
                   "--fault help lists every item")
        ->type_name("SPEC")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                if (text == "help") return std::string();
                return FaultTextProblem(text);
            },
            ""));
#else
    app.footer(
        "This build drives the sensor through Quorvandll.dll. Put the simulated-sensor Quorvandll.dll beside "
        "quorvan.exe to run without hardware; QUORVAN_SIM_SCENE=room|ramp|bars|plane|checkerboard then picks its scene "
        "(QUORVAN_SIM_PLANE=DIST_CM[:TILT_DEG] sets the plane). 'list' and "
        "--sensor go through quorvan.dll, loaded from beside quorvan.exe when they are used (the simulated-sensor "
        "one with the simulated Quorvandll.dll).\n\n" +
        std::string(kExitStatusHelp));
#endif
#ifdef QUORVAN_TOOL_HANDLES
    app.add_option("--sensor", tool.sensors,
                   std::string(SensorChoiceHelp()) +
                       ". Given more than once, or as 'all' (every sensor present), capture, record and view drive "
                       "several sensors at once (see their --help)")
        ->type_name("SERIAL|INDEX|all")
        ->allow_extra_args(false) // one value each time: "--sensor 1 capture" names one sensor
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                std::string why;
                return text == "all" || ParseSensorChoice(text, &why) ? std::string() : why;
            },
            ""));
    app.add_option("--network", tool.network,
                   "A sensor on the network by its serial number, or 'all' (every sensor published there): "
                   "capture, record and view take its frames from `quorvan publish` on this or another machine, "
                   "read only (see quorvan list --network). Given more than once or as 'all', several at once")
        ->type_name("SERIAL|all")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                return text == "all" || ParseRemoteSerial(text) ? std::string()
                                                                : "'" + text +
                                                                      "' is no serial number (1 to 6 hex digits) "
                                                                      "or 'all'";
            },
            ""));
    app.add_option("--interface", tool.netInterface,
                   "Where sensors on the network are published and looked for: loopback alone when not given, '*' "
                   "for every interface, or one interface's name or address. DDS without DDS-Security is readable "
                   "by anyone on that network")
        ->type_name("NAME|ADDRESS|*");
#endif

    app.add_option("--replay", tool.replay.path,
                   "Run the command on a recording (made with record) instead of the sensor")
        ->type_name("FILE");
    app.add_option("--replay-pace", tool.replayPace,
                   "recorded: frames arrive at their recorded times; fast: each as soon "
                   "as the one before was read")
        ->check(CLI::IsMember({"recorded", "fast"}))
        ->capture_default_str();
    app.add_flag("--replay-loop", tool.replay.loop, "Start the recording over after its last frame");
}

std::string NameList(const std::vector<const CLI::App *> &commands)
{
    std::string list;
    for (const CLI::App *c : commands) list += (list.empty() ? "" : ", ") + c->get_name();
    return list;
}

// The first word on the command line that is no option names the command,
// and for a command of commands (set, reg, sim) the next one names its own;
// CLI11 alone would call an unknown command "not expected" and an unknown
// subcommand a missing one. Returns what to say, or "".
std::string UnknownCommand(int argc, const char *const *argv, const CLI::App &app)
{
    const CLI::App *within = &app;
    std::string where = "quorvan";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") return std::string();
        if (!a.empty() && a[0] == '-') {
            // The tool's options fall through: they may follow a command's name.
            if ((a == "--scene" || a == "--fault" || a == "--sensor" || a == "--network" || a == "--interface" ||
                 a == "--replay" || a == "--replay-pace") &&
                i + 1 < argc)
                ++i; // the option's value
            continue;
        }
        const std::vector<const CLI::App *> subcommands = within->get_subcommands({});
        if (subcommands.empty()) return std::string(); // a value of the command
        const CLI::App *next = nullptr;
        for (const CLI::App *c : subcommands)
            if (c->get_name() == a) next = c;
        if (next == nullptr) {
            if (within == &app)
                return "unknown command '" + a + "' (commands: " + NameList(subcommands) + "; see quorvan --help)";
            return where.substr(std::string("quorvan ").size()) + " has no '" + a + "' (it takes " +
                   NameList(subcommands) + "; see " + where + " --help)";
        }
        within = next;
        where += " " + a;
    }
    return std::string();
}

// True when CLI11's message is about an option of the tool itself (it
// starts with the option's name: "--fault: bad fault item ...").
bool IsToolOptionError(const CLI::App &app, const std::string &what)
{
    for (const CLI::Option *o : app.get_options()) {
        for (const std::string &name : o->get_lnames())
            if (what.rfind("--" + name + ":", 0) == 0) return true;
    }
    return false;
}

#ifndef QUORVAN_TOOL_SIMULATOR
// The simulated build's options, given to a build that drives the DLL: named,
// rather than left to CLI11's "arguments were not expected".
std::string SimulatorOption(int argc, const char *const *argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        for (const char *option : {"--scene", "--fault"})
            if (a == option || a.rfind(std::string(option) + "=", 0) == 0) return option;
    }
    return std::string();
}
#endif

// True when the command line asks for JSON: then even a failure to parse it
// answers in JSON.
bool AsksForJson(int argc, const char *const *argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") return false;
        if (a == "--json") return true;
    }
    return false;
}

// A failure: "quorvan: <what>" on stderr, and with --json the same as one
// JSON object on stdout, for scripts that read stdout alone.
int Fail(bool json, const std::string &what, int status, std::ostream &out, std::ostream &err)
{
    err << "quorvan: " << what << "\n";
    if (json) out << nlohmann::ordered_json{{"error", what}, {"exit_status", status}}.dump() << "\n";
    return status;
}

// What a failure of the library says, with the way to a sensor the user may
// not have: the real Quorvandll.dll finds no sensor on a computer without
// one, and the simulated-sensor DLL is what runs the tool without hardware.
std::string FailureWords(const std::exception &e)
{
    std::string what = e.what();
    const auto *sensor = dynamic_cast<const SensorError *>(&e);
    if (sensor != nullptr && sensor->result() == QV_DRIVER_NOT_FOUND &&
        what.find("(InitImageDriver result") != std::string::npos && RealLibraryInUse())
        what += "; the Quorvandll.dll in use drives a real sensor: plug one in, or put the simulated-sensor "
                "Quorvandll.dll (the SDK's simulated folder) beside quorvan.exe to run without hardware";
    return what;
}

// --network: the sensors on the network, each once, in the order named,
// "all" adding every one published there; a command that changes settings
// is refused before anything is opened.
void SetUpRemoteSensors(const ToolOptions &tool, Command &command)
{
    if (!tool.sensors.empty())
        throw UsageError("--sensor and --network exclude each other: name local sensors or sensors on the network");
    if (!tool.replay.path.empty()) throw UsageError("--network and --replay exclude each other: a replay is no sensor");
    if (command.changesSettings())
        throw UsageError("'" + command.app->get_name() +
                         "' changes settings, and a sensor on the network is read only from here: change them on "
                         "its own machine, where it is published");
    std::vector<SensorEntry> chosen = ResolveRemoteSensors(tool.network, tool.netInterface);
    if (chosen.size() == 1) {
        Device::current().choose(ChoiceOf(chosen.front()));
        return;
    }
    if (!command.takesSeveralSensors())
        throw UsageError("'" + command.app->get_name() +
                         "' drives one sensor: only capture, record, view and settings take several (--network "
                         "more than once, or --network all)");
    Device::current().choose(std::nullopt);
    command.several = std::move(chosen);
}

// Sets up what a command on the sensor runs on: the built-in simulated
// sensor, then the recording it replays.
void SetUpSensor(const ToolOptions &tool, Command &command, std::ostream &err)
{
#ifdef QUORVAN_TOOL_SIMULATOR
    if (const std::string why = SetUpSimulator(tool.scene, tool.faults); !why.empty()) throw UsageError(why);
#endif
    // Every run chooses afresh: the tool's tests run many in one process.
    command.several.clear();
    std::vector<SensorChoice> choices;
    bool all = false;
    if (!tool.sensors.empty() && !tool.replay.path.empty())
        throw UsageError("--sensor and --replay exclude each other: a replay is no sensor");
    if (!tool.network.empty()) {
        SetUpRemoteSensors(tool, command);
        return;
    }
    for (const std::string &value : tool.sensors) {
        std::string why;
        const std::optional<SensorChoice> choice = value == "all" ? std::nullopt : ParseSensorChoice(value, &why);
        if (value == "all") all = true;
        else if (!choice) throw UsageError(why);
        else choices.push_back(*choice);
    }
    if (!all && choices.size() == 1 && choices[0].by == SensorChoice::By::Index && command.takesSeveralSensors() &&
        tool.replay.path.empty()) {
        // A run of frames names its sensor by serial from the start: an
        // index is a place in a list that moves when a sensor before it
        // leaves or comes, and the run must not go on with another sensor.
        for (const SensorEntry &e : Device::list()) {
            std::string why;
            if (e.index != choices[0].index || !ParseSensorChoice("serial:" + e.serial, &why)) continue;
            choices[0] = *ParseSensorChoice("serial:" + e.serial, &why);
            err << "quorvan: --sensor " << e.index << " is the sensor with serial " << e.serial
                << " (by its serial number from here on)\n";
        }
    }
    if (!all && choices.size() <= 1) {
        Device::current().choose(choices.empty() ? std::nullopt : std::optional<SensorChoice>(choices[0]));
    } else {
        if (!command.takesSeveralSensors())
            throw UsageError(
                "'" + command.app->get_name() +
                "' drives one sensor: only capture, record, view and settings take several (--sensor more than once, "
                "or --sensor all)");
        Device::current().choose(std::nullopt);
        // Every sensor named must be present before any is opened or any
        // file written.
        std::string repeated;
        std::vector<SensorEntry> sensors = ResolveSensors(choices, all, &repeated);
        if (!repeated.empty()) throw UsageError(repeated + " is named more than once (--sensor)");
        if (sensors.size() > 1) {
            command.several = std::move(sensors);
        } else {
            // All of one sensor: the one-sensor run, with its files as ever.
            Device::current().choose(ChoiceOf(sensors.front()));
        }
    }
    if (tool.replay.path.empty()) return;
    command.checkReplay(tool.replay);
    std::error_code ec;
    if (std::filesystem::is_directory(tool.replay.path, ec))
        throw std::runtime_error(tool.replay.path + ": a folder, not a recording (--replay takes a file made with "
                                                    "record)");
    ReplaySetup replay = tool.replay;
    replay.fast = tool.replayPace == "fast";
    UseRecording(replay);
    CheckReplaying(replay.path);
}

int RunCommand(int argc, const char *const *argv, std::ostream &out, std::ostream &err, bool progress)
{
    CLI::App app{"quorvan: drives the Quorvan USB depth and intensity sensor through Quorvandll.", "quorvan"};
    // Every option is a --word; a Windows-style "/x" would take a path such
    // as /tmp/walk.qvr (under Wine, or typed on Windows) for an option.
    app.allow_windows_style_options(false);
    // At most one command; none is reported below, after --help and --version.
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.set_version_flag("--version", std::string("quorvan ") + QUORVAN_TOOL_VERSION);
    ToolOptions tool;
    tool.progress = progress;
    AddToolOptions(app, tool);

    std::vector<std::unique_ptr<Command>> all;
    all.push_back(AddList(app));
    all.push_back(AddInfo(app));
    all.push_back(AddCapture(app, tool));
    all.push_back(AddRecord(app, tool));
    all.push_back(AddConvert(app, tool));
    all.push_back(AddSet(app));
    all.push_back(AddSettings(app));
    all.push_back(AddDefaults(app));
    all.push_back(AddReg(app));
    all.push_back(AddView(app));
    all.push_back(AddPublish(app, tool));
    all.push_back(AddSim(app));
    // A command takes the tool's footer, with the table, unless it has one
    // of its own; so do the commands of a command.
    std::vector<CLI::App *> helped = app.get_subcommands({});
    for (size_t i = 0; i < helped.size(); ++i) {
        const std::string footer = helped[i]->get_footer();
        if (footer.find(kExitStatusHelp) == std::string::npos)
            helped[i]->footer(footer + (footer.empty() ? "" : "\n\n") + kExitStatusHelp);
        for (CLI::App *sub : helped[i]->get_subcommands({})) helped.push_back(sub);
    }

    const bool json = AsksForJson(argc, argv);
    if (const std::string unknown = UnknownCommand(argc, argv, app); !unknown.empty())
        return Fail(json, unknown, kExitUsage, out, err);
#ifndef QUORVAN_TOOL_SIMULATOR
    if (const std::string option = SimulatorOption(argc, argv); !option.empty())
        return Fail(json,
                    option +
                        " is an option of the simulated sensor's build of the tool; this quorvan drives the "
                        "sensor through Quorvandll.dll: put the simulated-sensor Quorvandll.dll beside it and "
                        "set QUORVAN_SIM_" +
                        std::string(option == "--scene" ? "SCENE" : "FAULTS") + " instead",
                    kExitUsage, out, err);
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e, out, err) == 0 ? kExitOk : kExitUsage;
        // A bad value of one of the tool's own options is explained by the
        // tool's help, not by that of the command it came with.
        const std::string what = e.what();
        std::string where = "quorvan";
        if (!IsToolOptionError(app, what)) {
            for (const CLI::App *c = &app; c != nullptr;) {
                const auto parsed = c->get_subcommands();
                c = parsed.empty() ? nullptr : parsed.front();
                if (c != nullptr) where += " " + c->get_name();
            }
        }
        const std::string see = what.rfind("--fault:", 0) == 0 ? "quorvan --fault help" : where + " --help";
        return Fail(json, what + " (see " + see + ")", kExitUsage, out, err);
    }

#ifdef QUORVAN_TOOL_SIMULATOR
    for (const std::string &f : tool.faults) {
        if (f == "help") {
            out << FaultHelp();
            return kExitOk;
        }
    }
#endif

    Command *command = nullptr;
    for (const auto &c : all)
        if (c->parsed()) command = c.get();
    if (command == nullptr) {
        out << app.help();
        err << "quorvan: a command is required: " << NameList(std::as_const(app).get_subcommands({})) << "\n";
        return kExitUsage;
    }

    try {
        command->check(tool);
        if (command->usesSensor()) {
            SetUpSensor(tool, *command, err);
            if (!tool.replay.path.empty() && ReplayedCutShort())
                err << "quorvan: warning: " << tool.replay.path << ": " << ToolReasonText(Reason::CutShort) << "\n";
        }
        return command->run(out, err);
    } catch (const UsageError &e) {
        return Fail(json, e.what(), kExitUsage, out, err);
    } catch (const std::exception &e) {
        return Fail(json, FailureWords(e), kExitFailed, out, err);
    }
}

} // namespace

int RunTool(int argc, const char *const *argv, std::ostream &out, std::ostream &err, bool progress)
{
    const int status = RunCommand(argc, argv, out, err, progress);
    // A change the simulated sensor could not remember is one the next run
    // will not find: say so, with the system's reason.
    ReportSimulatorState(err);
    return status;
}

} // namespace quorvan
