#include "tools/quorvan/common/reasons.h"

#include "Quorvandll.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/json.h"
#include "tools/quorvan/common/numbers.h"

namespace quorvan {

namespace {

// The words are the Python package's too: change both (the reasons test
// compares them).
const std::vector<ReasonEntry> kReasons = {
    {Reason::Asleep, "asleep", "the sensor is asleep: it sends no frames while its sleep mode is on",
     "wake it: set the sleep mode to awake"},
    {Reason::StreamStopped, "stream stopped", "the image stream is stopped", "start the image stream again"},
    {Reason::NoAnswer, "no answer", "the sensor does not answer register reads (its driver or its link failed)",
     "unplug the sensor and plug it in again, then open it anew"},
    {Reason::Unplugged, "unplugged", "the sensor is unplugged: the system lists it no more",
     "plug it in again, then open it anew"},
    {Reason::ModeNotInTable, "mode not in table",
     "the sensor answered, but its registers hold values that are in no row of the mode's table",
     "set the mode again, or load the default parameters"},
    {Reason::EndOfRecording, "end of recording", "the recording has no more frames: the replay reached its end",
     "ask for no more frames than it holds, or replay it in a loop"},
    {Reason::WrongKind, "wrong kind", "the recording holds no frames of the kind asked for",
     "ask for the kind of frames it holds"},
    {Reason::CutShort, "cut short",
     "the recording was cut short: it lacks its end record (a crash, a killed process, a full disk or a pulled "
     "cable)",
     "every whole frame before the cut reads as usual; record again for a complete file"},
};

// How the tool does each todo, in the order of the table; the Python package
// names its own calls.
const char *const kToolHints[] = {
    "quorvan set sleep awake",
    "",
    "",
    "",
    "quorvan set speed|freq|sleep, or quorvan defaults",
    "capture --frames, or --replay-loop",
    "capture --kind",
    "",
};
static_assert(sizeof kToolHints / sizeof kToolHints[0] == size_t(Reason::CutShort) + 1, "a hint for every reason");

// The registers each mode query reads, all through the live target.
constexpr uint8_t kLiveTarget = 0x51;
const std::vector<uint16_t> kSleepRegisters = {0x7022};
const std::vector<uint16_t> kSpeedRegisters = {0x0000, 0x148C, 0x145A, 0x145B, 0x1464};
const std::vector<uint16_t> kFreqRegisters = {0x057C, 0x058E, 0x6008, 0x6009, 0x600C, 0x600D};

// One register, with the library's number of attempts: a single failed
// transfer is no silence.
bool ReadLive(Device &device, uint16_t address, uint8_t *value)
{
    for (int attempt = 0; attempt < QV_SETTING_ATTEMPTS; ++attempt)
        if (device.readRegister(kLiveTarget, address, value) == QV_REQUEST_OK) return true;
    return false;
}

// The system lists the sensor no more: by its device path when the handle
// library drives it, else by its serial number. An entry whose serial could
// not be read may be this sensor, silent: it still counts as listed. Only the
// handle library lists; without it a silent sensor counts as listed.
bool Gone(Device &device, const std::string &serial)
{
    if (!Device::handlesAvailable()) return false;
    try {
        const std::string path = device.path();
        for (const SensorEntry &s : Device::list()) {
            if (!path.empty() ? s.path == path : (s.serial == serial || s.serial == QV_SERIAL_UNKNOWN)) return false;
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

Reason Silent(Device &device, const std::string &serial)
{
    return Gone(device, serial) ? Reason::Unplugged : Reason::NoAnswer;
}

} // namespace

const std::vector<ReasonEntry> &Reasons()
{
    return kReasons;
}

const ReasonEntry &ReasonOf(Reason reason)
{
    return kReasons[size_t(reason)];
}

std::string ReasonText(Reason reason)
{
    const ReasonEntry &e = ReasonOf(reason);
    return std::string(e.words) + "; " + e.todo;
}

std::string ToolReasonText(Reason reason)
{
    const std::string hint = kToolHints[size_t(reason)];
    return ReasonText(reason) + (hint.empty() ? "" : " (" + hint + ")");
}

std::string ReasonsJson()
{
    std::string out;
    for (const ReasonEntry &e : kReasons)
        out += nlohmann::ordered_json{{"key", e.key}, {"words", e.words}, {"todo", e.todo}}.dump() + "\n";
    return out;
}

std::optional<Reason> WhyNoFrames(const std::string &serial, Device &device)
{
    const int sleep = device.sleepMode();
    if (sleep == QV_SLEEP_ASLEEP) return Reason::Asleep;
    std::string detail;
    if (sleep != QV_SLEEP_AWAKE) return WhyModeUnknown(ModeQuery::Sleep, serial, &detail, device);
    // Awake, the sensor still sends nothing while its speed registers hold
    // no whole row of the speed table.
    if (device.speedMode() == QV_SPEED_UNKNOWN) return WhyModeUnknown(ModeQuery::Speed, serial, &detail, device);
    return std::nullopt;
}

Reason WhyModeUnknown(ModeQuery query, const std::string &serial, std::string *detail, Device &device)
{
    const std::vector<uint16_t> &registers = query == ModeQuery::Sleep   ? kSleepRegisters
                                             : query == ModeQuery::Speed ? kSpeedRegisters
                                                                         : kFreqRegisters;
    std::string values;
    for (const uint16_t address : registers) {
        uint8_t value = 0;
        if (!ReadLive(device, address, &value)) {
            *detail = "the register " + Hex8(kLiveTarget) + ":" + Hex16(address) + " could not be read";
            return Silent(device, serial);
        }
        values += (values.empty() ? "" : ", ") + Hex8(kLiveTarget) + ":" + Hex16(address) + " = " + Hex8(value);
    }
    *detail = values;
    return Reason::ModeNotInTable;
}

} // namespace quorvan
