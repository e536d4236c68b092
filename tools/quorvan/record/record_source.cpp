/*
 * Turns a sensor reached through a Device into the parts of a recording: its starting state, raw
 * frames and setting changes. ReadSensorState and MakeChange both gather registers through
 * ReadStateRegisters, so the values at the start and after a change can be compared. A change's
 * text goes through ParseChange, which touches no device, and its result through MakeChange, which
 * does. Nothing is kept between calls; the caller supplies buffers, times and frame counts.
 */
#include "tools/quorvan/record/record_source.h"

#include <chrono>
#include <cstring>

#include "Quorvandll.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/numbers.h"

#include "tools/quorvan/simulator/simulated.h"

namespace quorvan {

uint64_t MonotonicUs()
{
    return ToolClockUs();
}

// The result follows the order of kStateRegisters but may be shorter, so find an entry by its
// target and address, not by its index.
std::vector<qrec::Register> ReadStateRegisters(Device &device)
{
    std::vector<qrec::Register> registers;
    for (size_t i = 0; i < qrec::kStateRegisterCount; ++i) {
        const qrec::RegisterAddress &a = qrec::kStateRegisters[i];
        for (int attempt = 0; attempt < QV_SETTING_ATTEMPTS; ++attempt) {
            uint8_t value = 0;
            if (device.readRegister(a.target, a.address, &value) == QV_REQUEST_OK) {
                registers.push_back({a.target, a.address, value});
                break;
            }
        }
    }
    return registers;
}

qrec::State ReadSensorState(const std::string &recorder, Device &device)
{
    qrec::State s;
    // Wall-clock time, read before the device queries so that register retries do not delay it.
    s.startUnixMs = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    s.serial = device.serial();
    s.libraryVersion = device.libraryVersion();
    s.sleepMode = device.sleepMode();
    s.speedMode = device.speedMode();
    s.frequencyMode = device.freqMode();
    s.recorder = recorder;
    s.registers = ReadStateRegisters(device);
    return s;
}

// The caller's words must have room for frameWords(kind) values, since all of them are cleared
// before the first read.
int ReadRawFrame(qrec::FrameKind kind, uint16_t *words, uint32_t *returned, Device &device)
{
    const size_t count = qrec::frameWords(kind);
    const int32_t width = kind == qrec::FrameKind::H ? 320 : 160;
    const int32_t height = 240;
    std::memset(words, 0, count * sizeof(uint16_t));
    // Bounded both by the monotonic clock and by the pauses made, so that
    // the wait also ends on a clock that only pauses move on.
    const uint64_t start = MonotonicUs();
    for (int pauses = 0;; ++pauses) {
        *returned = 0;
        if (device.readFrame(width, height, words, returned) == QV_REQUEST_OK) return QV_IMAGE_OK;
        // Checked only after a failed read, so at least one read is made. With N for
        // QV_FRAME_WAIT_MS, the loop makes at most N pauses and N + 1 reads; the factor 1000 turns
        // milliseconds into the clock's microseconds.
        if (MonotonicUs() - start > uint64_t(QV_FRAME_WAIT_MS) * 1000u || pauses >= QV_FRAME_WAIT_MS)
            return QV_IMAGE_TIMEOUT;
        device.waitSleep();
    }
}

// "120:speed=25" splits at the colon into frame 120 and "speed=25", then at the equals sign,
// giving ChangeSpeed with value 25. "120:speed=22" names a known setting but no allowed value, so
// it gives nothing.
std::optional<ScheduledChange> ParseChange(const std::string &text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto frame = ParseNumber(text.substr(0, colon), 0xFFFFFFFFu);
    if (!frame) return std::nullopt;
    ScheduledChange c;
    c.atFrame = *frame;
    const std::string what = text.substr(colon + 1);
    // Tested before the search for an equals sign, which this form lacks; value keeps its default
    // 0.
    if (what == "defaults") {
        c.call = qrec::SettingCall::InitPara;
        return c;
    }
    const size_t eq = what.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string name = what.substr(0, eq), value = what.substr(eq + 1);
    // 30 is the largest value that a setting below accepts.
    const auto v = ParseNumber(value, 30);
    if (!v) return std::nullopt;
    c.value = int32_t(*v);
    if (name == "sleep" && (*v == 0 || *v == 1)) c.call = qrec::SettingCall::ChangeSleep;
    else if (name == "speed" && (*v == 15 || *v == 20 || *v == 25 || *v == 30)) c.call = qrec::SettingCall::ChangeSpeed;
    else if (name == "freq" && *v <= 2) c.call = qrec::SettingCall::ChangeFreq;
    else return std::nullopt;
    return c;
}

// A call that fails still yields an entry: its result is stored and the registers are read back
// all the same.
qrec::SettingChange MakeChange(const ScheduledChange &change, uint64_t timeUs, uint32_t framesBefore, Device &device)
{
    qrec::SettingChange s;
    s.timeUs = timeUs;
    s.framesBefore = framesBefore;
    s.call = change.call;
    s.argument = change.value;
    switch (change.call) {
    case qrec::SettingCall::ChangeSleep: s.result = device.changeSleep(change.value); break;
    case qrec::SettingCall::ChangeSpeed: s.result = device.changeSpeed(change.value); break;
    case qrec::SettingCall::ChangeFreq: s.result = device.changeFreq(change.value); break;
    case qrec::SettingCall::InitPara:
        s.argument = 0;
        s.result = device.loadDefaults();
        break;
    case qrec::SettingCall::RegisterWrite: break; // not scheduled from the command line
    }
    s.registers = ReadStateRegisters(device);
    return s;
}

} // namespace quorvan
