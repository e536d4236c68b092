// The recording format's own facts: frame shapes, the registers it holds,
// the names of its codes.
#include "recording/recording.h"

namespace qrec {

// The live settings (sleep, the five speed registers, the six frequency
// registers) through the read target, then the sensor's own parameters
// (frequency base, sleep default, serial number high byte first) through the
// write target, where the sensor answers for them.
const RegisterAddress kStateRegisters[] = {
    {0x51, 0x7022}, {0x51, 0x0000}, {0x51, 0x148C}, {0x51, 0x145A}, {0x51, 0x145B}, {0x51, 0x1464},
    {0x51, 0x057C}, {0x51, 0x058E}, {0x51, 0x6008}, {0x51, 0x6009}, {0x51, 0x600C}, {0x51, 0x600D},
    {0x50, 0x2100}, {0x50, 0x2101}, {0x50, 0x2001}, {0x50, 0x2002}, {0x50, 0x2003},
};
const size_t kStateRegisterCount = sizeof(kStateRegisters) / sizeof(kStateRegisters[0]);

size_t frameWords(FrameKind kind)
{
    return kind == FrameKind::H ? kHFrameWords : kKNFrameWords;
}

const char *frameKindName(FrameKind kind)
{
    return kind == FrameKind::H ? "H" : "K/N";
}

bool frameKindFromCode(uint8_t code, FrameKind *kind)
{
    if (code != uint8_t(FrameKind::H) && code != uint8_t(FrameKind::KN)) return false;
    *kind = FrameKind(code);
    return true;
}

const char *settingCallName(SettingCall call)
{
    switch (call) {
    case SettingCall::ChangeSleep: return "ChangeSleep";
    case SettingCall::ChangeSpeed: return "ChangeSpeed";
    case SettingCall::ChangeFreq: return "ChangeFreq";
    case SettingCall::InitPara: return "InitPara";
    case SettingCall::RegisterWrite: return "RegisterWrite";
    }
    return "unknown";
}

const char *endReasonName(EndReason reason)
{
    switch (reason) {
    case EndReason::Done: return "done";
    case EndReason::Interrupted: return "interrupted";
    case EndReason::StreamLost: return "stream lost";
    }
    return "unknown";
}

} // namespace qrec
