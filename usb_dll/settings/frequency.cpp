// Frequency mode: six registers, one of them derived from the sensor's
// frequency base.
#include "usb_dll/settings/frequency.h"
#include "Quorvandll.h"
#include "usb_dll/link/device_state.h"
#include "usb_dll/link/sensor_contract.h"
#include "usb_dll/settings/register_tables.h"
#include "usb_dll/settings/transaction.h"

namespace {

// A mode change hands RunSetting a constant description of the operation: which modes are
// accepted, how the six values are prepared, and how they are written and read back. A mode query
// goes the other way and matches the registers it reads against the table. Both read the frequency
// base from the sensor afresh, because the value of 0x058E depends on it.
constexpr int kFrequencyUnknown = QV_FREQ_UNKNOWN;

static_assert(kFrequencyTable[0].mode == QV_FREQ_0 && kFrequencyTable[1].mode == QV_FREQ_1 &&
                  kFrequencyTable[2].mode == QV_FREQ_2,
              "the header names the frequency table's modes");

bool AcceptFrequencyMode(int mode)
{
    return FindFrequencyRow(mode) != nullptr;
}

bool PrepareFrequencyValues(CDevice &dev, int mode, RegisterValue *values)
{
    uint8_t base = 0;
    if (!RegisterRead(dev, kTargetWrite, reg::kFrequencyBase, &base))
        return false;
    // The dereference relies on the mode having a table row, which is what AcceptFrequencyMode
    // tests.
    const FrequencyRow &row = *FindFrequencyRow(mode);
    // The limits keep the derived byte from wrapping: mode 2 subtracts 2, so a base of 1 would
    // become 255 and is refused before anything is filled in.
    if (base < row.minBase || base > row.maxBase)
        return false;
    FillFrequencyRow(row, base, values);
    return true;
}

constexpr WriteStep kFrequencyWriteSet[] = {{StepKind::BatchWrite, 0, kFrequencyRegisterCount, 0}};
constexpr uint8_t kFrequencyReadBack[kFrequencyRegisterCount] = {0, 1, 2, 3, 4, 5};

constexpr SettingOperation kChangeFrequency = {
    AcceptFrequencyMode, PrepareFrequencyValues,  kFrequencyRegisterCount, kFrequencyWriteSet, 1,
    kFrequencyReadBack,  kFrequencyRegisterCount,
};

} // namespace

void FillFrequencyRow(const FrequencyRow &row, uint8_t base, RegisterValue *values)
{
    for (size_t i = 0; i < kFrequencyRegisterCount; ++i) {
        const uint8_t byte = i == kFrequencyBaseSlot ? static_cast<uint8_t>(base + row.baseOffset) : row.bytes[i];
        values[i] = {kFrequencyRegisters[i], byte};
    }
}

int Freqmode(CDevice &dev, bool *answered)
{
    if (dev.m_hDevice == nullptr)
        return kFrequencyUnknown;
    uint8_t bytes[kFrequencyRegisterCount] = {};
    uint8_t base = 0;
    for (int attempt = 0; attempt < kSettingAttempts; ++attempt) {
        int ok = ReadRegisters(dev, kTargetRead, kFrequencyRegisters, kFrequencyRegisterCount, bytes);
        // The base is read even when the first read failed; a failure of either one discards the
        // attempt.
        ok &= RegisterRead(dev, kTargetWrite, reg::kFrequencyBase, &base);
        if (!ok)
            continue;
        // The flag is only ever set to true, so the caller must clear it beforehand.
        if (answered != nullptr)
            *answered = true;
        // An unlisted mode byte ends the query at once, whereas a mismatch in the other registers
        // leads to another attempt.
        const FrequencyRow *row = FindFrequencyRow(bytes[0]);
        if (row == nullptr)
            return kFrequencyUnknown;
        // The derived byte is compared as a plain number: a base whose sum or
        // difference leaves the byte range can never match.
        bool match = true;
        // Slot 0 already chose the row. In mode 1 a base of 100 requires 103 in slot 1, while a
        // base of 254 gives 257, which no byte equals.
        for (size_t i = 1; i < kFrequencyRegisterCount; ++i) {
            const int expected = i == kFrequencyBaseSlot ? base + row->baseOffset : row->bytes[i];
            match = match && bytes[i] == expected;
        }
        if (match)
            return row->mode;
    }
    return kFrequencyUnknown;
}

int ChangeFreq(CDevice &dev, int mode)
{
    return RunSetting<kChangeFrequency>(dev, mode);
}

extern "C" int QV_CALL Freqmode(void)
{
    return Freqmode(g_device);
}

extern "C" int QV_CALL ChangeFreq(int mode)
{
    return ChangeFreq(g_device, mode);
}
