// Default parameters: frequency mode 0, speed mode 20 and the sensor's own
// sleep default, written and proved in one transaction.
#include "Quorvandll.h"
#include "usb_dll/link/device_state.h"
#include "usb_dll/link/sensor_contract.h"
#include "usb_dll/settings/frequency.h"
#include "usb_dll/settings/register_tables.h"
#include "usb_dll/settings/transaction.h"

static_assert(kDefaultSpeedMode == QV_SPEED_DEFAULT && kDefaultFrequencyMode == QV_FREQ_DEFAULT,
              "the header states the default modes");

namespace {

// Slots of the default set, in write order: 0x058E goes first on its own,
// then the rest of the frequency row, the speed row, and the sleep register.
constexpr uint8_t kBaseSlot = 0;
constexpr uint8_t kFrequencyRestSlot = 1; // 0x057C, 0x6008, 0x6009, 0x600C, 0x600D
constexpr uint8_t kSpeedSlot = kFrequencyRestSlot + kFrequencyRegisterCount - 1;
constexpr uint8_t kSleepSlot = kSpeedSlot + kSpeedRegisterCount;
constexpr size_t kDefaultCount = kSleepSlot + 1;
static_assert(kDefaultCount == 12 && kDefaultCount <= kMaxSettingRegisters, "twelve default registers");

bool PrepareDefaults(CDevice &dev, int, RegisterValue *values)
{
    uint8_t base = 0;
    if (!RegisterRead(dev, kTargetWrite, reg::kFrequencyBase, &base))
        return false;
    RegisterValue frequency[kFrequencyRegisterCount];
    FillFrequencyRow(*FindFrequencyRow(kDefaultFrequencyMode), base, frequency);
    values[kBaseSlot] = frequency[kFrequencyBaseSlot];
    uint8_t slot = kFrequencyRestSlot;
    for (size_t i = 0; i < kFrequencyRegisterCount; ++i)
        if (i != kFrequencyBaseSlot)
            values[slot++] = frequency[i];
    const SpeedRow &speed = *FindSpeedRow(kDefaultSpeedMode);
    for (size_t i = 0; i < kSpeedRegisterCount; ++i)
        values[kSpeedSlot + i] = {kSpeedRegisters[i], speed.bytes[i]};
    values[kSleepSlot] = {reg::kSleep, 0}; // read from the sleep default in the write set
    return true;
}

constexpr WriteStep kDefaultWriteSet[] = {
    {StepKind::SingleWrite, kBaseSlot, 1, 0},
    {StepKind::BatchWrite, kFrequencyRestSlot, kSleepSlot - kFrequencyRestSlot, 0},
    {StepKind::ReadForLaterWrite, kSleepSlot, 1, reg::kSleepDefault},
    {StepKind::SingleWrite, kSleepSlot, 1, 0},
};

// Read back in the frequency table's order, then the sleep register, then
// the speed table's order.
constexpr uint8_t kDefaultReadBack[kDefaultCount] = {
    kFrequencyRestSlot,
    kBaseSlot,
    kFrequencyRestSlot + 1,
    kFrequencyRestSlot + 2,
    kFrequencyRestSlot + 3,
    kFrequencyRestSlot + 4,
    kSleepSlot,
    kSpeedSlot,
    kSpeedSlot + 1,
    kSpeedSlot + 2,
    kSpeedSlot + 3,
    kSpeedSlot + 4,
};

constexpr SettingOperation kInitPara = {
    nullptr, PrepareDefaults, kDefaultCount, kDefaultWriteSet, 4, kDefaultReadBack, kDefaultCount,
};

} // namespace

int InitPara(CDevice &dev)
{
    return RunSetting<kInitPara>(dev, 0);
}

extern "C" int QV_CALL InitPara(void)
{
    return InitPara(g_device);
}
