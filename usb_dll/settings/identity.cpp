// Identity: the library's version text and the sensor's serial number.
#include <cstdio>

#include "Quorvandll.h"
#include "usb_dll/link/device.h"
#include "usb_dll/link/sensor_contract.h"
#include "usb_dll/settings/transaction.h"

namespace {

constexpr char kVersionText[] = "01.00.0E";
constexpr char kNoSerialText[] = "------";
constexpr uint16_t kSerialRegisters[] = {reg::kSerialHigh, reg::kSerialMiddle, reg::kSerialLow};

} // namespace

// Six hex digits and the terminator; overwritten by each successful Serialnum.
char g_szSerial[7];

extern "C" const char *QV_CALL GetDLLversion(void)
{
    return kVersionText;
}

extern "C" const char *QV_CALL Serialnum(void)
{
    if (g_hDevice == nullptr)
        return kNoSerialText;
    uint8_t bytes[3] = {};
    for (int attempt = 0; attempt < kSettingAttempts; ++attempt) {
        if (!ReadRegisters(kTargetWrite, kSerialRegisters, 3, bytes))
            continue;
        const unsigned serial = (unsigned(bytes[0]) << 16) | (unsigned(bytes[1]) << 8) | bytes[2];
        std::snprintf(g_szSerial, sizeof(g_szSerial), "%06X", serial);
        return g_szSerial;
    }
    return kNoSerialText;
}
