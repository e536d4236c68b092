/*
 * Copies the built-in simulator's counts of produced, read and replaced frames into one
 * StreamCounters; a build without the simulator gets an empty optional instead.
 */
#include "tools/quorvan/simulated.h"

#ifdef QUORVAN_TOOL_SIMULATOR
#include "sim/qsim_c.h"
#endif

namespace quorvan {

std::optional<StreamCounters> SimulatorCounters()
{
#ifdef QUORVAN_TOOL_SIMULATOR
    StreamCounters c;
    c.produced = qsim_frames_produced();
    c.read = qsim_frames_read();
    c.replaced = qsim_frames_replaced();
    return c;
#else
    return std::nullopt;
#endif
}

std::string SimReset()
{
    return "not yet";
}

std::string SimWhere()
{
    return "not yet";
}

std::string SimStateHelp()
{
    return "";
}

} // namespace quorvan
