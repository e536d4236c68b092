// The built-in simulated sensor's controls, for the command line and the
// viewer. Only this room sees the simulator itself; the rest of the tool
// reaches it through these calls. Linux builds only (QUORVAN_TOOL_SIMULATOR):
// on Windows the simulated-sensor DLL takes its settings from QUORVAN_SIM_*.
#pragma once

#ifdef QUORVAN_TOOL_SIMULATOR

#include <cstdint>
#include <string>
#include <vector>

namespace quorvan {

// Powers the simulated sensor on afresh with QUORVAN_SIM_* first, then the
// scene and faults of the command line. Returns why a QUORVAN_SIM_* variable
// or a fault is wrong (e.g. it names a sensor that is not present), or nothing.
std::string SetUpSimulator(const std::string &scene, const std::vector<std::string> &faults);

// Why a fault text (the QUORVAN_SIM_FAULTS syntax) is wrong, or nothing.
std::string FaultTextProblem(const std::string &text);
// Every item of the fault syntax, for --fault help.
std::string FaultHelp();

class Device;

// The simulated sensor the tool drives: the one --sensor opened (found by
// its device path), else the default one, 0; or the one a Device of several
// drives.
int DrivenSensor();
int DrivenSensor(Device &device);

// The simulated sensor's clock, in microseconds.
uint64_t SimulatorNowUs();

// The scene the driven sensor shows; shows another (false: no such scene).
std::string SimulatorScene();
bool ShowScene(const std::string &name);
// The same of one of several sensors the tool drives at once.
std::string SimulatorScene(Device &device);
bool ShowScene(Device &device, const std::string &name);

// Adds the faults of a text to those in force (false, with the reason, when
// the text is wrong); a fault that unplugs the device unplugs it now.
bool InjectFaults(const std::string &text, std::string *why);
// No faults any more on any sensor, and every sensor plugged in.
void ClearFaults();
// The same of one of several sensors the tool drives at once.
void ClearFaults(Device &device);

} // namespace quorvan

#endif
