// Why a call failed, in one table for every command, the viewer's page and
// the Python package (python/quorvan/_reasons.py mirrors it word for word;
// `quorvan sim reasons` prints it for the test that compares the two).
// Each reason is found from what the sensor, the system or the recording
// says, never guessed from a result code alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvan/common/device.h"

namespace quorvan {

enum class Reason {
    Asleep,         // the sleep register says asleep: the sensor sends no frames
    StreamStopped,  // the image stream was stopped by the program
    NoAnswer,       // register reads fail, and the sensor is still listed (or no list can tell)
    Unplugged,      // register reads fail and the system lists the sensor no more
    ModeNotInTable, // the registers answer, with values in no row of the mode's table
    EndOfRecording, // a replay served its last frame
    WrongKind,      // a replay asked for frames of a kind the recording does not hold
    CutShort,       // a recording without its end record
};

struct ReasonEntry {
    Reason reason;
    const char *key;   // the short name the Python package's errors carry as `reason`
    const char *words; // what happened
    const char *todo;  // what to do about it
};

// Every reason, in the order of the enum.
const std::vector<ReasonEntry> &Reasons();
const ReasonEntry &ReasonOf(Reason reason);
// "words; todo", the sentence every command prints.
std::string ReasonText(Reason reason);
// The sentence with the tool's own way to do it, for the tool's messages:
// "the sensor is asleep: ...; wake it: ... (quorvan set sleep awake)".
std::string ToolReasonText(Reason reason);
// The table as JSON lines, one object a reason: key, words, todo.
std::string ReasonsJson();

// Why frames stopped coming, from the sensor: its sleep register, whether it
// answers a register read, and whether the system still lists it (by the
// device path, or the serial number read when it was opened). Nothing
// when the sensor is awake and answers. Makes register reads: call between
// image calls, on the thread that makes them.
std::optional<Reason> WhyNoFrames(const std::string &serial, Device &device = Device::current());

// Why a mode query found no mode (after it returned its failure value):
// ModeNotInTable when every register it reads answers, NoAnswer or
// Unplugged when one does not. `detail` gets the registers and their values.
enum class ModeQuery { Sleep, Speed, Freq };
Reason WhyModeUnknown(ModeQuery query, const std::string &serial, std::string *detail,
                      Device &device = Device::current());

} // namespace quorvan
