// Identity: the library's version text and the sensor's serial number.
#include <cstdio>

#include "Quorvandll.h"
#include "usb_dll/link/device_state.h"
#include "usb_dll/link/sensor_contract.h"
#include "usb_dll/settings/transaction.h"

#ifndef QUORVAN_VERSION_TEXT
#error "QUORVAN_VERSION_TEXT is set by the build from the project version"
#endif

namespace {

constexpr bool SameText(const char *a, const char *b)
{
    return *a == *b && (*a == '\0' || SameText(a + 1, b + 1));
}

// The build derives the text from the project version; an application sees it
// as QV_DLL_VERSION. A version bump that forgets the header stops here.
constexpr char kVersionText[] = QUORVAN_VERSION_TEXT;
static_assert(SameText(kVersionText, QV_DLL_VERSION), "project version and QV_DLL_VERSION differ");

constexpr char kNoSerialText[] = QV_SERIAL_UNKNOWN;
static_assert(sizeof(QV_SERIAL_UNKNOWN) == QV_SERIAL_CHARS + 1, "failure text as long as a serial number");
constexpr uint16_t kSerialRegisters[] = {reg::kSerialHigh, reg::kSerialMiddle, reg::kSerialLow};

} // namespace

extern "C" const char *QV_CALL GetDLLversion(void)
{
    return kVersionText;
}

const char *Serialnum(CDevice &dev)
{
    if (dev.m_hDevice == nullptr)
        return kNoSerialText;
    uint8_t bytes[3] = {};
    for (int attempt = 0; attempt < kSettingAttempts; ++attempt) {
        if (!ReadRegisters(dev, kTargetWrite, kSerialRegisters, 3, bytes))
            continue;
        const unsigned serial = (unsigned(bytes[0]) << 16) | (unsigned(bytes[1]) << 8) | bytes[2];
        std::snprintf(dev.m_szSerial, sizeof(dev.m_szSerial), "%06X", serial);
        return dev.m_szSerial;
    }
    return kNoSerialText;
}

extern "C" const char *QV_CALL Serialnum(void)
{
    return Serialnum(g_device);
}
