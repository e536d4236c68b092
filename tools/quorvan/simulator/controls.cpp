#include "tools/quorvan/simulator/controls.h"

#include "sim/sim.h"

namespace quorvan {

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
    qsim::FaultPlan scratch;
    std::string why;
    return qsim::parseFaults(text.c_str(), &scratch, &why) ? std::string() : why;
}

std::string FaultHelp()
{
    return qsim::faultHelp();
}

uint64_t SimulatorNowUs()
{
    return qsim::machine().nowUs();
}

std::string SimulatorScene()
{
    return qsim::sceneName(qsim::machine().scene());
}

bool ShowScene(const std::string &name)
{
    qsim::Scene scene;
    if (!qsim::sceneFromName(name.c_str(), &scene)) return false;
    qsim::machine().setScene(scene);
    return true;
}

bool InjectFaults(const std::string &text, std::string *why)
{
    qsim::FaultPlan plan = qsim::machine().faults();
    if (!qsim::parseFaults(text.c_str(), &plan, why)) return false;
    qsim::machine().setFaults(plan);
    if (plan.deviceAbsent) qsim::machine().attach(false);
    return true;
}

void ClearFaults()
{
    qsim::machine().clearFaults();
    qsim::machine().attach(true);
}

} // namespace quorvan
