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

// The file of sensor `sensor` when the default sensor's is `path`: path
// itself for sensor 0; for sensor i > 0, ".sensorI" before a final ".state"
// (sim-default.state -> sim-default.sensor1.state), else after the name.
std::string sensorStatePath(const std::string &path, int sensor);

// Register bytes by target (0x50 or 0x51) << 16 | register.
using RegisterBytes = std::map<uint32_t, uint8_t>;
inline uint32_t registerKey(uint8_t target, uint16_t reg)
{
    return (uint32_t(target) << 16) | reg;
}

// Whether the file keeps a register: every byte of both register files but
// the handshake register (0x51:FFFD) and the sensor's own parameters through
// the write target (serial number 0x2001..0x2003, frequency base 0x2100,
// sleep default 0x2101), which describe the sensor rather than its state.
bool isKeptRegister(uint8_t target, uint16_t reg);

// Reads the file; false (and nothing read) when it is missing, not a regular
// file (a FIFO, a device or a folder is refused without being read),
// malformed, or names a register the file does not keep. *why says why in
// words (the system's reason, or the line at fault), and stays empty for a
// file that is simply not there.
bool loadState(const std::string &path, RegisterBytes *bytes, std::string *why = nullptr);
// Under the lock: reads the file, sets the bytes in `changed` (those equal
// to their power-on value in `powerOn` are dropped), writes it whole.
// Creates the folder when missing. False, with the system's reason in *why,
// when the file cannot be written; a path that names anything but a regular
// file is never written over.
bool mergeState(const std::string &path, const RegisterBytes &changed, const RegisterBytes &powerOn,
                std::string *why = nullptr);
// Under the lock: removes the file (the sensor powers up anew). False when
// it exists but cannot be removed.
bool removeState(const std::string &path);

// The file's text for a set of bytes, and back (false when malformed or
// when a line names a register the file does not keep; *why says which).
std::string renderState(const RegisterBytes &bytes);
bool parseState(const std::string &text, RegisterBytes *bytes, std::string *why = nullptr);

} // namespace qsim
