/*
 * Steers the process-wide qsim::Machine: sets it up, changes scenes, adds and clears faults, and
 * reads its clock. Calls that take a Device first map it to a sensor index with DrivenSensor, and
 * the scene calls without one pass on Device::current(). The machine holds all the state, so a
 * change made here is seen by everything else that uses it.
 */
#include "tools/quorvan/simulator/controls.h"

#include "sim/sim.h"
#include "tools/quorvan/common/device.h"

namespace quorvan {

// The order matters: the reset comes first so that it cannot wipe what follows, and the command
// line comes after the environment so that its scene wins. The first problem ends the setup,
// leaving the steps before it in force.
std::string SetUpSimulator(const std::string &scene, const std::vector<std::string> &faults)
{
    qsim::Machine &m = qsim::machine();
    m.reset(qsim::ClockMode::Real);
    std::string why;
    if (!m.configureFromEnvironment(&why)) return why;
    if (!scene.empty()) {
        qsim::Scene s;
        qsim::sceneFromName(scene.c_str(), &s);
        m.setScene(s);
    }
    // Items may target one of several sensors (sensor1:absent).
    for (const std::string &f : faults)
        if (!m.addFaults(f, &why)) return why;
    return std::string();
}

std::string FaultTextProblem(const std::string &text)
{
    // Parsed into a throwaway plan, so checking a text leaves the machine's own faults alone.
    qsim::FaultPlan scratch;
    std::string why;
    return qsim::parseFaults(text.c_str(), &scratch, &why) ? std::string() : why;
}

std::string FaultHelp()
{
    return qsim::faultHelp();
}

int DrivenSensor()
{
    return DrivenSensor(Device::current());
}

// Compares device paths; a device without a path, or with one that no simulated sensor has, falls
// back to index 0.
int DrivenSensor(Device &device)
{
    const std::string path = device.path();
    if (path.empty()) return 0;
    qsim::Machine &m = qsim::machine();
    for (int i = 0; i < m.sensorCount(); ++i)
        if (m.sensor(i).devicePath() == path) return i;
    return 0;
}

uint64_t SimulatorNowUs()
{
    return qsim::machine().nowUs();
}

std::string SimulatorScene()
{
    return SimulatorScene(Device::current());
}

bool ShowScene(const std::string &name)
{
    return ShowScene(Device::current(), name);
}

std::string SimulatorScene(Device &device)
{
    return qsim::sceneName(qsim::machine().sensor(DrivenSensor(device)).scene());
}

bool ShowScene(Device &device, const std::string &name)
{
    qsim::Scene scene;
    // An unknown name returns here, before the sensor is touched, so the old scene stays.
    if (!qsim::sceneFromName(name.c_str(), &scene)) return false;
    qsim::machine().sensor(DrivenSensor(device)).setScene(scene);
    return true;
}

bool InjectFaults(const std::string &text, std::string *why)
{
    // Through the machine, so that an item for another sensor (sensor2:absent)
    // reaches that sensor rather than the default one, and one naming a
    // sensor not present is refused.
    return qsim::machine().addFaults(text, why);
}

void ClearFaults()
{
    qsim::Machine &m = qsim::machine();
    for (int i = 0; i < m.sensorCount(); ++i) {
        m.sensor(i).clearFaults();
        // Plugging in is a step of its own, because a fault may already have unplugged the sensor.
        m.sensor(i).attach(true);
    }
}

void ClearFaults(Device &device)
{
    qsim::SimulatedSensor s = qsim::machine().sensor(DrivenSensor(device));
    s.clearFaults();
    s.attach(true);
}

} // namespace quorvan
