// Finding, opening and closing the sensor: Init, InitImageDriver, FreeImageDriver,
// and the default device they work on.
#include "usb_dll/link/device_state.h"

#include <cstring>

#include "Quorvandll.h"
#include "usb_dll/link/sensor_contract.h"

CDevice g_device;
HANDLE &g_hDevice = g_device.m_hDevice;
CProcTime &g_procTime = g_device.m_procTime;

namespace {

// SetupAPI refuses a record sized for the other bitness, so the sizes come
// from the platform's own types; these only guard against a header that
// disagrees with the process (28 and 5 bytes in 32-bit, 32 and 8 in 64-bit).
constexpr bool kWidePointers = sizeof(void *) == 8;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == (kWidePointers ? 32 : 28), "interface record of this bitness");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == (kWidePointers ? 8 : 5), "detail record of this bitness");
static_assert(kStreamSettleMs == QV_STREAM_SETTLE_MS, "the header states the settle pause");

// Fixed part of the detail record: the size field and the first path character.
constexpr DWORD kDetailFixedBytes = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);

// Largest detail record we accept from the size query. Real device paths are
// far shorter; the bound keeps a bogus size from reaching the heap. Paths that
// are merely too long for the open path buffer are caught after the query.
constexpr DWORD kDetailMaxBytes = 64 * 1024;

// Builds "<device path>\usbtest" in path, which holds kOpenPathBytes and is
// zero-filled. Returns false when the device path is not terminated within
// the detail record or does not fit.
bool BuildOpenPath(const SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail, DWORD detailBytes, char *path)
{
    const size_t room = detailBytes - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    const char *devicePath = detail->DevicePath;
    const void *end = std::memchr(devicePath, '\0', room);
    if (end == nullptr)
        return false;
    const size_t length = static_cast<size_t>(static_cast<const char *>(end) - devicePath);
    if (length > kMaxDevicePathChars)
        return false;
    std::memcpy(path, devicePath, length);
    path[length] = '\\';
    std::memcpy(path + length + 1, kOpenName, sizeof(kOpenName));
    return true;
}

} // namespace

int OpenInterface(CDevice &dev, DWORD index, bool open, char *devicePath, bool *interfaceAbsent)
{
    char path[kOpenPathBytes];
    std::memset(path, 0, sizeof(path));
    if (devicePath != nullptr)
        devicePath[0] = '\0';
    if (interfaceAbsent != nullptr)
        *interfaceAbsent = false;

    if (dev.m_hDevice != nullptr)
        return QV_INIT_ALREADY_OPEN;

    HDEVINFO set =
        SetupDiGetClassDevsA(&kSensorInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return QV_INIT_NOT_FOUND;

    SP_DEVICE_INTERFACE_DATA iface;
    std::memset(&iface, 0, sizeof(iface));
    iface.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kSensorInterfaceClass, index, &iface)) {
        SetupDiDestroyDeviceInfoList(set);
        if (interfaceAbsent != nullptr)
            *interfaceAbsent = true;
        return QV_INIT_NOT_FOUND;
    }

    // The first query fails by design and only reports the size it needs.
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &required, nullptr);
    if (required < kDetailFixedBytes || required > kDetailMaxBytes) {
        SetupDiDestroyDeviceInfoList(set);
        return QV_INIT_NOT_FOUND;
    }

    auto *detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(LocalAlloc(LMEM_FIXED, required));
    if (detail == nullptr) {
        SetupDiDestroyDeviceInfoList(set);
        return QV_INIT_NOT_FOUND;
    }
    detail->cbSize = kDetailFixedBytes;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, required, nullptr, nullptr)) {
        LocalFree(detail);
        SetupDiDestroyDeviceInfoList(set);
        return QV_INIT_NOT_FOUND;
    }

    // A path that does not fit is reported like a failed open: the interface
    // was found, but nothing can be opened at that name.
    dev.m_hDevice = nullptr;
    if (BuildOpenPath(detail, required, path)) {
        if (devicePath != nullptr) {
            const size_t length = std::strlen(path) - (sizeof(kOpenName) - 1) - 1;
            std::memcpy(devicePath, path, length);
            devicePath[length] = '\0';
        }
        if (open) {
            HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            dev.m_hDevice = (h == INVALID_HANDLE_VALUE) ? nullptr : h;
        }
    }

    LocalFree(detail);
    SetupDiDestroyDeviceInfoList(set);
    return dev.m_hDevice != nullptr ? QV_INIT_OPENED : QV_INIT_OPEN_FAILED;
}

int Init(CDevice &dev)
{
    return OpenInterface(dev, 0, true, nullptr, nullptr);
}

int InitImageDriver(CDevice &dev)
{
    return InitImageDriverAt(dev, 0, nullptr, nullptr);
}

int InitImageDriverAt(CDevice &dev, DWORD index, char *devicePath, bool *interfaceAbsent)
{
    switch (OpenInterface(dev, index, true, devicePath, interfaceAbsent)) {
    case QV_INIT_ALREADY_OPEN:
        return QV_DRIVER_READY;
    case QV_INIT_OPENED:
        if (IsoStreamStart(dev) == QV_REQUEST_OK) {
            Sleep(kStreamSettleMs);
            return QV_DRIVER_READY;
        }
        // No half-open device: drop the handle so the next call starts afresh.
        CloseHandle(dev.m_hDevice);
        dev.m_hDevice = nullptr;
        return QV_DRIVER_UNUSABLE;
    case QV_INIT_OPEN_FAILED:
        return QV_DRIVER_UNUSABLE;
    default:
        return QV_DRIVER_NOT_FOUND;
    }
}

int FreeImageDriver(CDevice &dev)
{
    if (dev.m_hDevice == nullptr)
        return QV_FREE_CLOSED;
    IsoStreamStop(dev); // the close follows whatever the driver answered
    if (CloseHandle(dev.m_hDevice)) {
        dev.m_hDevice = nullptr;
        return QV_FREE_CLOSED;
    }
    return QV_FREE_CLOSE_FAILED;
}

extern "C" int QV_CALL Init(void)
{
    return Init(g_device);
}

extern "C" int QV_CALL InitImageDriver(void)
{
    return InitImageDriver(g_device);
}

extern "C" int QV_CALL FreeImageDriver(void)
{
    return FreeImageDriver(g_device);
}
