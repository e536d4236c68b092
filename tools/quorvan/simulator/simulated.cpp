/*
 * Gives the rest of the tool one view of the simulated sensor, whether it is built in or sits in a
 * separate DLL. Frame counts and time come from the built-in simulator, or else from published
 * counts and the system's steady clock. ToolClockFollowsSensor tells callers whether those times
 * can be set against the sensor's. The reset and where commands do not touch a running sensor:
 * both ask stateFromEnvironment for the state file and work on that path.
 */
#include "tools/quorvan/simulator/simulated.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "sim/published.h"
#include "sim/sim.h"
#include "sim/state.h"
#include "tools/quorvan/common/device.h"

#ifdef QUORVAN_TOOL_SIMULATOR
#include "sim/qsim_c.h"
#include "tools/quorvan/simulator/controls.h"
#elif defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace quorvan {

std::optional<StreamCounters> SimulatorCounters()
{
    return SimulatorCounters(Device::current());
}

std::optional<StreamCounters> SimulatorCounters(Device &device)
{
#ifdef QUORVAN_TOOL_SIMULATOR
    // The sensor the tool drives, which --sensor may have made another than the default.
    const int s = DrivenSensor(device);
    StreamCounters c;
    c.produced = qsim_sensor_frames_produced(s);
    c.read = qsim_sensor_frames_read(s);
    c.replaced = qsim_sensor_frames_replaced(s);
    c.lastRead = qsim_sensor_last_frame_read(s);
    c.replacedByLastRead = qsim_sensor_replaced_by_last_read(s);
    return c;
#else
    // The simulated DLLs publish the counts of their first sensor alone, and
    // quorvan.dll's and Quorvandll.dll's under the same name: of a sensor
    // chosen with --sensor they may be another sensor's, so none are claimed.
    if (device.chosen()) return std::nullopt;
    StreamCounters c;
    // No published counts means no simulated sensor to ask, so the caller gets nothing rather than
    // zeros that would read as a real count.
    if (!qsim::readPublishedFrameCounts(&c.produced, &c.read, &c.replaced, &c.lastRead, &c.replacedByLastRead))
        return std::nullopt;
    return c;
#endif
}

uint64_t ToolClockUs()
{
#ifdef QUORVAN_TOOL_SIMULATOR
    return SimulatorNowUs();
#else
    using Clock = std::chrono::steady_clock;
    // A steady clock does not jump when the system time is set, so differences between two
    // readings stay valid; its zero point has no calendar meaning.
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
#endif
}

bool ToolClockFollowsSensor()
{
#ifdef QUORVAN_TOOL_SIMULATOR
    return true;
#else
    const char *clock = std::getenv("QUORVAN_SIM_CLOCK");
    // The variable alone is not enough, as it may be set while no simulated library publishes
    // counts. Only both together make the answer false.
    return !(clock != nullptr && std::string(clock) == "virtual" && SimulatorCounters().has_value());
#endif
}

bool RealLibraryInUse()
{
#if defined(_WIN32) && !defined(QUORVAN_TOOL_SIMULATOR)
    // Both DLLs export the same 21 functions; only the simulated one reads
    // the QUORVAN_SIM_* variables, so only its file holds their names. Read
    // from the file the process loaded, on a failure path alone.
    HMODULE module = GetModuleHandleW(L"Quorvandll.dll");
    // Here and below, whatever prevents a look at the file gives false, so true is returned only
    // after its bytes were searched.
    if (module == nullptr) return false;
    std::vector<wchar_t> name(32768);
    const DWORD n = GetModuleFileNameW(module, name.data(), DWORD(name.size()));
    // The call returns 0 on failure and the full buffer size when the path was cut off, so a
    // shortened path is never opened.
    if (n == 0 || n >= name.size()) return false;
    std::ifstream file(std::filesystem::path(std::wstring(name.data(), n)), std::ios::binary);
    if (!file) return false;
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An empty read also lacks the text, so it is ruled out first rather than taken for the real
    // library.
    return !bytes.empty() && bytes.find("QUORVAN_SIM_") == std::string::npos;
#else
    return false;
#endif
}

void ReportSimulatorState(std::ostream &err)
{
#ifdef QUORVAN_TOOL_SIMULATOR
    for (int i = 0; i < qsim_sensor_count(); ++i) {
        // The first call passes no buffer and only asks for the length; 0 means that this sensor
        // has no problem.
        std::string problem(qsim_sensor_state_problem(i, nullptr, 0), '\0');
        if (problem.empty()) continue;
        // The size passed is one more than the length, to make room for the terminating null,
        // which the string already has storage for.
        qsim_sensor_state_problem(i, problem.data(), problem.size() + 1);
        err << "quorvan: " << problem << "\n";
    }
#else
    (void)err;
#endif
}

// Throws when the environment's settings are wrong or a file cannot be removed. In the second case
// the files of lower-numbered sensors are already gone.
std::string SimReset()
{
    const qsim::StatePlace place = qsim::stateFromEnvironment();
    if (!place.error.empty()) throw std::runtime_error(place.error);
    if (!place.enabled) return "nothing to reset: " + place.why;
    // Sensor 0's file, and that of every further sensor that has one.
    std::string removed;
    int count = 0;
    for (int i = 0; i < qsim::kMaxSensors; ++i) {
        const std::string path = qsim::sensorStatePath(place.path, i);
        std::error_code ec;
        // Sensor 0 is handled whether or not its file exists, so count is at least 1 afterwards.
        // symlink_status looks at a link itself, so a link whose target is gone still counts as
        // present and is removed.
        if (i > 0 && !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
        if (!qsim::removeState(path)) throw std::runtime_error("the state file " + path + " cannot be removed");
        // The separator goes before each path but the first: two files give "A, B", and count = 2
        // then selects the plural wording below.
        removed += (count++ ? ", " : "") + path;
    }
    const bool several = count > 1;
    return std::string(several ? "the simulated sensors were" : "the simulated sensor was") +
           " powered off and on: " + (several ? "their" : "its") + " registers hold their power-on values (" + removed +
           " removed)";
}

// An error in the settings throws, while a state that is merely switched off is a normal answer
// that carries its reason.
std::string SimWhere()
{
    const qsim::StatePlace place = qsim::stateFromEnvironment();
    if (!place.error.empty()) throw std::runtime_error(place.error);
    return place.enabled ? place.path : "none: " + place.why;
}

// One string literal joined from pieces, with the platform's path chosen by the preprocessor. Keep
// it in step with the rules in stateFromEnvironment, which does not read this text.
std::string SimStateHelp()
{
    return "A powered sensor keeps its registers, so the simulated one does too: the registers that differ from "
           "their power-on values are kept in a small file of the user's, written whole or not at all and under a "
           "lock, so that `quorvan set speed 30` and then `quorvan info` agree. The file is "
#ifdef _WIN32
           "%LOCALAPPDATA%\\Quorvan\\sim-NAME.state"
#else
           "$XDG_STATE_HOME/quorvan/sim-NAME.state (or ~/.local/state/quorvan/sim-NAME.state)"
#endif
           ", NAME being QUORVAN_SIM_NAME (default: default), one simulated sensor per name. "
           "QUORVAN_SIM_STATE=FILE keeps it in FILE instead; QUORVAN_SIM_STATE=off keeps nothing (every run powers "
           "up a new sensor; the test command runs so)."
#ifdef _WIN32
           " The simulated-sensor Quorvandll.dll uses the same file."
#endif
        ;
}

} // namespace quorvan
