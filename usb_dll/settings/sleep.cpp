// Sleep mode: the sleep register 0x7022 (1 asleep, 2 awake).
#include "Quorvandll.h"
#include "usb_dll/link/device_state.h"
#include "usb_dll/link/sensor_contract.h"
#include "usb_dll/settings/transaction.h"

namespace {

constexpr int kModeOff = QV_SLEEP_AWAKE;
constexpr int kModeOn = QV_SLEEP_ASLEEP;
constexpr int kModeUnknown = QV_SLEEP_UNKNOWN;

// RunSettingUpdate calls this before it touches the sensor, so kModeUnknown, which a query may
// return, can't be passed back in as a setting.
bool AcceptSleepMode(int mode)
{
    return mode == kModeOff || mode == kModeOn;
}

bool PrepareSleepValue(int mode, RegisterValue *values)
{
    // Anything but kModeOn becomes kSleepOff here, which is only right because AcceptSleepMode has
    // already turned other arguments away.
    values[0] = {reg::kSleep, mode == kModeOn ? kSleepOn : kSleepOff};
    return true;
}

constexpr WriteStep kSleepWriteSet[] = {{StepKind::SingleWrite, 0, 1, 0}};
constexpr uint8_t kSleepReadBack[] = {0};

constexpr SettingOperation kChangeSleep = {
    AcceptSleepMode, PrepareSleepValue, 1, kSleepWriteSet, 1, kSleepReadBack, 1,
};

} // namespace

int Sleepmode(CDevice &dev, bool *answered)
{
    if (dev.m_hDevice == nullptr)
        return kModeUnknown;
    uint8_t value = 0;
    for (int attempt = 0; attempt < kSettingAttempts; ++attempt) {
        if (!RegisterRead(dev, kTargetRead, reg::kSleep, &value))
            continue;
        // The flag is set on a successful read but not cleared on failure, so the caller must
        // start it at false. It tells an unrecognised byte from no answer, as both return
        // kModeUnknown.
        if (answered != nullptr)
            *answered = true;
        if (value == kSleepOff)
            return kModeOff;
        if (value == kSleepOn)
            return kModeOn;
        // An unrecognised byte is still an answer, so it ends the query; only failed reads use up
        // further attempts.
        return kModeUnknown;
    }
    return kModeUnknown;
}

int ChangeSleep(CDevice &dev, int mode)
{
    return RunSetting<kChangeSleep>(dev, mode);
}

extern "C" int QV_CALL Sleepmode(void)
{
    return Sleepmode(g_device);
}

extern "C" int QV_CALL ChangeSleep(int mode)
{
    return ChangeSleep(g_device, mode);
}
