#include "usb_dll/settings/transaction.h"

#include "Quorvandll.h"
#include "usb_dll/link/device_state.h"
#include "usb_dll/link/proctime.h"
#include "usb_dll/link/sensor_contract.h"

namespace {

constexpr int64_t kReadyWaitMs = QV_HANDSHAKE_WAIT_MS;

// One poll of the handshake register. Only a read that succeeded and saw the
// ready value counts: a failed read leaves the byte of an earlier poll in
// place, which must not pass for the sensor's answer.
bool HandshakeReady(CDevice &dev, uint8_t &pollByte)
{
    return RegisterRead(dev, kTargetRead, reg::kHandshake, &pollByte) == QV_REQUEST_OK && pollByte == kHandshakeReady;
}

bool ReadyWait(CDevice &dev, uint8_t &pollByte)
{
    return BoundedWait(dev.m_procTime, nullptr, kReadyWaitMs, [&] { return HandshakeReady(dev, pollByte); });
}

// Asks the sensor to take the registers (write of the request value, whose
// result is not judged) and waits until it reports ready again.
bool HandshakeRequest(CDevice &dev, uint8_t &pollByte)
{
    RegisterWrite(dev, kTargetRead, reg::kHandshake, kHandshakeRequest);
    dev.m_procTime.SetStart();
    pollByte = 0;
    return PollUntil(dev.m_procTime, nullptr, kReadyWaitMs, [&] { return HandshakeReady(dev, pollByte); });
}

int WriteValues(CDevice &dev, const RegisterValue *values, size_t count)
{
    int ok = QV_REQUEST_OK;
    for (size_t i = 0; i < count; ++i)
        ok &= RegisterWrite(dev, kTargetWrite, values[i].reg, values[i].value);
    return ok;
}

bool RunWriteSet(CDevice &dev, const SettingOperation &op, RegisterValue *values)
{
    for (size_t s = 0; s < op.writeStepCount; ++s) {
        const WriteStep &step = op.writeSet[s];
        int ok = QV_REQUEST_FAILED;
        switch (step.kind) {
        case StepKind::SingleWrite:
            ok = WriteValues(dev, &values[step.first], 1);
            break;
        case StepKind::BatchWrite:
            ok = WriteValues(dev, &values[step.first], step.count);
            break;
        case StepKind::ReadForLaterWrite:
            ok = RegisterRead(dev, kTargetWrite, step.source, &values[step.first].value);
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

bool ReadBackMatches(CDevice &dev, const SettingOperation &op, const RegisterValue *values)
{
    uint8_t bytes[kMaxSettingRegisters] = {};
    uint16_t regs[kMaxSettingRegisters];
    for (size_t i = 0; i < op.readBackCount; ++i)
        regs[i] = values[op.readBackOrder[i]].reg;
    if (!ReadRegisters(dev, kTargetRead, regs, op.readBackCount, bytes))
        return false;
    for (size_t i = 0; i < op.readBackCount; ++i)
        if (bytes[i] != values[op.readBackOrder[i]].value)
            return false;
    return true;
}

} // namespace

int ReadRegisters(CDevice &dev, uint8_t target, const uint16_t *regs, size_t count, uint8_t *bytes)
{
    int ok = QV_REQUEST_OK;
    for (size_t i = 0; i < count; ++i)
        ok &= RegisterRead(dev, target, regs[i], &bytes[i]);
    return ok;
}

int RunSettingUpdate(CDevice &dev, const SettingOperation &op, int argument)
{
    if (dev.m_hDevice == nullptr)
        return QV_SETTING_FAILED;
    if (op.acceptArgument != nullptr && !op.acceptArgument(argument))
        return QV_SETTING_FAILED;

    // The bracket follows the sensor's state at entry for the whole call, even
    // when the write set itself changes the sleep register.
    const bool sleeping = Sleepmode(dev) == QV_SLEEP_ASLEEP;
    uint8_t pollByte = 0;

    for (int attempt = 0; attempt < kSettingAttempts; ++attempt) {
        if (sleeping && !(ReadyWait(dev, pollByte) && HandshakeRequest(dev, pollByte)))
            continue;
        RegisterValue values[kMaxSettingRegisters] = {};
        if (!op.prepareValues(dev, argument, values))
            continue;
        if (!RunWriteSet(dev, op, values))
            continue;
        if (sleeping && !HandshakeRequest(dev, pollByte))
            continue;
        if (ReadBackMatches(dev, op, values))
            return QV_SETTING_OK;
    }
    return QV_SETTING_FAILED;
}
