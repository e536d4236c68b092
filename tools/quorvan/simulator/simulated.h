// The simulated sensor as the tool sees it: its own count of its frames, so
// that a capture on it can report exact losses (a real sensor has no such
// count: there the tool reports arrival gaps as suspected losses), and the
// state file in which it keeps its registers between runs.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace quorvan {

struct StreamCounters {
    uint64_t produced = 0;           // frames the sensor finished
    uint64_t read = 0;               // frames a frame read took from the driver
    uint64_t replaced = 0;           // frames a newer one replaced before they were read
    uint64_t lastRead = 0;           // the sensor's own number of the frame the last read took
    uint64_t replacedByLastRead = 0; // `replaced` as that read found it
};

// The counts of the simulated sensor this process drives, or nothing on a
// real sensor. On Linux the tool always drives the built-in simulated
// sensor; on Windows the simulated-sensor DLL publishes them for its
// process (a named memory block), the real DLL does not.
std::optional<StreamCounters> SimulatorCounters();
// The same of one of several sensors the tool drives at once: each counts
// its own frames. (The simulated-sensor DLL publishes one sensor's only.)
class Device;
std::optional<StreamCounters> SimulatorCounters(Device &device);

// A clock for arrival times, in µs: the simulated sensor's own where the
// tool has it built in (so that times on its virtual clock are exact), the
// system's monotonic clock otherwise.
uint64_t ToolClockUs();
// Whether ToolClockUs() follows the sensor's time. Not with the
// simulated-sensor DLL on its virtual clock (QUORVAN_SIM_CLOCK=virtual),
// whose pauses take no time on the system's clock: the tool then cannot
// tell when a frame arrived, nor whether a call waited for it.
bool ToolClockFollowsSensor();
// True when the Quorvandll.dll loaded on Windows is the real one, which
// carries none of the simulator's QUORVAN_SIM_* settings; false on Linux,
// where the simulated sensor is built in, and when it cannot be told.
bool RealLibraryInUse();

// `quorvan sim reset`: powers the simulated sensor off and on (its state
// file is removed); returns what was done, in words.
std::string SimReset();
// `quorvan sim where`: the state file in use, or why there is none.
std::string SimWhere();
// Prints "quorvan: " and each simulated sensor's state problem (a state
// file refused, or one that could not be saved, with the system's reason);
// nothing on a real sensor.
void ReportSimulatorState(std::ostream &err);
// Where the state is kept and how to change that, for --help.
std::string SimStateHelp();

} // namespace quorvan
