// The commands of the command line. Each is a pair: AddX(app, ...) declares
// its options on the parser and returns the command, whose run() turns the
// parsed text into the options of its room and runs it there.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/quorvan/cli/cli11.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/simulator/replay.h"

namespace quorvan {

// A usage error found after parsing (e.g. a malformed QUORVAN_SIM_* variable):
// reported as "quorvan: <what>", exit status kExitUsage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The options before the command's name, which every command may use.
struct ToolOptions {
    bool progress = false; // stderr is a terminal: progress bars allowed
    std::string scene;     // of the built-in simulated sensor (Linux)
    std::vector<std::string> faults;
    // --sensor: the sensors chosen (device.h's rule, or "all"); none: the
    // first, via the exports.
    std::vector<std::string> sensors;
    // --network: sensors on the network by serial, or "all" (none: local
    // sensors); --interface: where DDS talks ("" loopback alone, "*" every
    // interface, or one by name or address), for these and for publish.
    std::vector<std::string> network;
    std::string netInterface;
    ReplaySetup replay;
    std::string replayPace = "recorded";
};

class Command {
public:
    virtual ~Command() = default;
    bool parsed() const { return app != nullptr && app->parsed(); }
    // False for the commands that run without the sensor: then neither the
    // simulated sensor nor a replay is set up for them.
    virtual bool usesSensor() const { return true; }
    // The checks CLI11 cannot make, right after parsing (throw UsageError).
    virtual void check(const ToolOptions &) {}
    // Before the replay of `replay` is set up (throw UsageError).
    virtual void checkReplay(const ReplaySetup &) {}
    // Whether it drives several sensors at once (--sensor more than once,
    // or all); they are then in `several`, each with a Device of its own.
    virtual bool takesSeveralSensors() const { return false; }
    // Whether it changes the sensor's settings, which a sensor on the
    // network (--network) never lets a handle do: refused before it starts.
    virtual bool changesSettings() const { return false; }
    // Runs it; returns the exit status (exit_status.h).
    virtual int run(std::ostream &out, std::ostream &err) = 0;

    CLI::App *app = nullptr;
    std::vector<SensorEntry> several; // more than one, or none
};

// In the order of the help.
std::unique_ptr<Command> AddList(CLI::App &app);
std::unique_ptr<Command> AddInfo(CLI::App &app);
std::unique_ptr<Command> AddCapture(CLI::App &app, const ToolOptions &tool);
std::unique_ptr<Command> AddRecord(CLI::App &app, const ToolOptions &tool);
std::unique_ptr<Command> AddConvert(CLI::App &app, const ToolOptions &tool);
std::unique_ptr<Command> AddSet(CLI::App &app);
std::unique_ptr<Command> AddSettings(CLI::App &app);
std::unique_ptr<Command> AddDefaults(CLI::App &app);
std::unique_ptr<Command> AddReg(CLI::App &app);
std::unique_ptr<Command> AddView(CLI::App &app);
std::unique_ptr<Command> AddPublish(CLI::App &app, const ToolOptions &tool);
std::unique_ptr<Command> AddSim(CLI::App &app);

// A number option of at most `max`, decimal or 0x-hexadecimal (never octal);
// its error offers the hexadecimal range only for values that are read in
// hexadecimal (targets, registers, bytes), of at most 0xFFFF.
CLI::Validator NumberUpTo(uint32_t max, const std::string &what, bool offerHex = false);
// The value of a number option its validator has checked.
uint32_t Number(const std::string &text, uint32_t max);

} // namespace quorvan
