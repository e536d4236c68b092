// The simulated sensor's memory between processes: a powered sensor keeps
// its registers whatever the applications that open and close it, so the
// simulator keeps the bytes that differ from their power-on values in a
// small state file of the user's.
//
// The file is written whole or not at all (a temporary file, flushed, then
// renamed over it) and only under a lock, so that two processes never mix
// their writes: each one merges the registers it changed into what the file
// holds at that moment.
//
// Plain C++ and the platform's file calls only; no simulated platform.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qsim {

// Where the state lives, from QUORVAN_SIM_STATE ("off", or a file),
// QUORVAN_SIM_NAME (one file per name) and the user's folders:
//   Linux    $XDG_STATE_HOME/quorvan/sim-NAME.state, else ~/.local/state/quorvan/sim-NAME.state
//   Windows  %LOCALAPPDATA%\Quorvan\sim-NAME.state
struct StatePlace {
    bool enabled = false;
    std::string path;  // when enabled
    std::string why;   // when not: in words
    std::string error; // a malformed variable, in words; "" when fine
};
StatePlace stateFromEnvironment();

// Register bytes by target (0x50 or 0x51) << 16 | register.
using RegisterBytes = std::map<uint32_t, uint8_t>;
inline uint32_t registerKey(uint8_t target, uint16_t reg)
{
    return (uint32_t(target) << 16) | reg;
}

// Reads the file; false (and nothing read) when it is missing or malformed.
bool loadState(const std::string &path, RegisterBytes *bytes);
// Under the lock: reads the file, sets the bytes in `changed` (those equal
// to their power-on value in `powerOn` are dropped), writes it whole.
// Creates the folder when missing. False when the file cannot be written.
bool mergeState(const std::string &path, const RegisterBytes &changed, const RegisterBytes &powerOn);
// Under the lock: removes the file (the sensor powers up anew). False when
// it exists but cannot be removed.
bool removeState(const std::string &path);

// The file's text for a set of bytes, and back (false when malformed).
std::string renderState(const RegisterBytes &bytes);
bool parseState(const std::string &text, RegisterBytes *bytes);

} // namespace qsim
