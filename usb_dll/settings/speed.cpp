// Speed mode: the combination of five registers given by the speed table.
#include <cstring>

#include "Quorvandll.h"
#include "usb_dll/link/device_state.h"
#include "usb_dll/link/sensor_contract.h"
#include "usb_dll/settings/register_tables.h"
#include "usb_dll/settings/transaction.h"

namespace {

constexpr int kSpeedUnknown = QV_SPEED_UNKNOWN;

// Ties the header's mode constants to the row order of the table, so reordering rows or changing a
// mode on one side alone stops the build.
static_assert(kSpeedTable[0].mode == QV_SPEED_15 && kSpeedTable[1].mode == QV_SPEED_20 &&
                  kSpeedTable[2].mode == QV_SPEED_25 && kSpeedTable[3].mode == QV_SPEED_30,
              "the header names the speed table's modes");

bool AcceptSpeedMode(int mode)
{
    return FindSpeedRow(mode) != nullptr;
}

bool PrepareSpeedValues(int mode, RegisterValue *values)
{
    // The row is used without a null check because AcceptSpeedMode made the same lookup first, and
    // RunSettingUpdate stops when that fails.
    const SpeedRow *row = FindSpeedRow(mode);
    for (size_t i = 0; i < kSpeedRegisterCount; ++i)
        values[i] = {kSpeedRegisters[i], row->bytes[i]};
    return true;
}

// As a batch, the writes are all sent even if one fails; a single failure then fails the attempt,
// and the next one sends the whole set again.
constexpr WriteStep kSpeedWriteSet[] = {{StepKind::BatchWrite, 0, kSpeedRegisterCount, 0}};
// The indexes are written out by hand. If kSpeedRegisterCount grew, the added entries would
// default to 0 and recheck the first register instead of the new one.
constexpr uint8_t kSpeedReadBack[kSpeedRegisterCount] = {0, 1, 2, 3, 4};

constexpr SettingOperation kChangeSpeed = {
    AcceptSpeedMode, PrepareSpeedValues, kSpeedRegisterCount, kSpeedWriteSet, 1, kSpeedReadBack, kSpeedRegisterCount,
};

} // namespace

int Speedmode(CDevice &dev, bool *answered)
{
    if (dev.m_hDevice == nullptr)
        return kSpeedUnknown;
    uint8_t bytes[kSpeedRegisterCount] = {};
    for (int attempt = 0; attempt < kSettingAttempts; ++attempt) {
        // A speed is only meaningful as a full combination, so one failed register read discards
        // the attempt and all registers are read again.
        if (!ReadRegisters(dev, kTargetRead, kSpeedRegisters, kSpeedRegisterCount, bytes))
            continue;
        if (answered != nullptr)
            *answered = true;
        // A complete read that matches no row is final.
        for (const SpeedRow &row : kSpeedTable)
            if (std::memcmp(row.bytes, bytes, kSpeedRegisterCount) == 0)
                return row.mode;
        return kSpeedUnknown;
    }
    return kSpeedUnknown;
}

int ChangeSpeed(CDevice &dev, int mode)
{
    return RunSetting<kChangeSpeed>(dev, mode);
}

extern "C" int QV_CALL Speedmode(void)
{
    return Speedmode(g_device);
}

extern "C" int QV_CALL ChangeSpeed(int mode)
{
    return ChangeSpeed(g_device, mode);
}
