// The driver requests and their exports. Nothing is retried here; the callers
// own the retries and time limits.
#include <cstring>

#include "Quorvandll.h"
#include "usb_dll/link/control_codes.h"
#include "usb_dll/link/device_state.h"
#include "usb_dll/link/sensor_contract.h"

// Each request goes to the driver as a synchronous DeviceIoControl call on the device's handle,
// and is refused without a call while that handle is null. A register read takes two requests, one
// that names the register and one that fetches the answer; a write takes a single request. Both
// end in pauses that space out the bus traffic. The exports run the same functions on g_device.
static_assert(kMaxFrameBytes == QV_MAX_FRAME_BYTES, "the header states the frame limit");

namespace {

// Register transfers pace the sensor's register bus: 1 ms between a read's two
// requests, and five pauses of 1 ms per transfer in all.
constexpr int kPausesAfterResult = 4;
constexpr int kPausesAfterWrite = 5;

void Pause(int times)
{
    for (int i = 0; i < times; ++i)
        WaitSleep();
}

// Byte 0 is the target shifted left by one with the write flag in bit 0, and the register follows
// low byte first. Writing 0x02 to register 0x7022 through target 0x50 gives A1 22 70 02; a read
// through target 0x51 starts with A2.
void BuildTransfer(BYTE packet[kRegisterPacketBytes], uint8_t target, bool write, uint16_t reg, uint8_t data)
{
    packet[0] = static_cast<BYTE>((target << 1) | (write ? 1 : 0));
    packet[1] = static_cast<BYTE>(reg & 0xFF);
    packet[2] = static_cast<BYTE>(reg >> 8);
    packet[3] = data;
}

int SendStreamRequest(CDevice &dev, DWORD code)
{
    if (dev.m_hDevice == nullptr)
        return QV_REQUEST_FAILED;
    BYTE ignored[kStreamPacketBytes] = {};
    DWORD returned = 0;
    return DeviceIoControl(dev.m_hDevice, code, ignored, sizeof(ignored), nullptr, 0, &returned, nullptr)
               ? QV_REQUEST_OK
               : QV_REQUEST_FAILED;
}

} // namespace

extern "C" int QV_CALL WaitSleep(void)
{
    Sleep(1);
    return QV_WAIT_SLEEP_RESULT;
}

int RegisterRead(CDevice &dev, uint8_t target, uint16_t reg, uint8_t *value)
{
    if (dev.m_hDevice == nullptr)
        return QV_REQUEST_FAILED;
    BYTE packet[kRegisterPacketBytes];
    // The caller's byte travels in the request, so *value must be initialised even for a read.
    BuildTransfer(packet, target, false, reg, *value);
    DWORD returned = 0;
    // A refused request returns before any pause and leaves *value as it was.
    if (!DeviceIoControl(dev.m_hDevice, IOCTL_REGISTER_REQUEST, packet, sizeof(packet), nullptr, 0, &returned, nullptr))
        return QV_REQUEST_FAILED;
    WaitSleep();
    const BOOL ok =
        DeviceIoControl(dev.m_hDevice, IOCTL_REGISTER_RESULT, nullptr, 0, packet, sizeof(packet), &returned, nullptr);
    // The pauses run whether or not the result arrived, so a caller that retries at once still
    // leaves the bus its gap.
    Pause(kPausesAfterResult);
    // Byte 3 still holds the caller's byte if the driver returned nothing.
    *value = packet[3];
    return ok ? QV_REQUEST_OK : QV_REQUEST_FAILED;
}

int RegisterWrite(CDevice &dev, uint8_t target, uint16_t reg, uint8_t value)
{
    if (dev.m_hDevice == nullptr)
        return QV_REQUEST_FAILED;
    BYTE packet[kRegisterPacketBytes];
    BuildTransfer(packet, target, true, reg, value);
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(dev.m_hDevice, IOCTL_REGISTER_REQUEST, packet, sizeof(packet), nullptr, 0, &returned, nullptr);
    // A failed write pauses as long as a successful one, for the same reason as in RegisterRead.
    Pause(kPausesAfterWrite);
    return ok ? QV_REQUEST_OK : QV_REQUEST_FAILED;
}

int IsoStreamStart(CDevice &dev)
{
    return SendStreamRequest(dev, IOCTL_ISO_STREAM_START);
}

int IsoStreamStop(CDevice &dev)
{
    return SendStreamRequest(dev, IOCTL_ISO_STREAM_STOP);
}

int ReadIsoPic(CDevice &dev, int32_t width, int32_t height, void *buffer, uint32_t *count)
{
    // Modulo 2^32, like the driver's own byte count: a negative size wraps
    // far above the limit and is refused.
    const uint32_t bytes = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 2u;
    // A 320 by 240 frame is 153,600 bytes, and exactly kMaxFrameBytes is still accepted. A refusal
    // here leaves both buffer and *count untouched.
    if (dev.m_hDevice == nullptr || bytes == 0 || bytes > kMaxFrameBytes)
        return QV_REQUEST_FAILED;
    static_assert(sizeof(DWORD) == sizeof(uint32_t), "byte count is 32 bits");
    // The buffer must hold all the computed bytes, because only the size is checked. With no
    // OVERLAPPED structure the byte count pointer is required, so count must not be null.
    return DeviceIoControl(dev.m_hDevice, IOCTL_READ_ISO_PIC, nullptr, 0, buffer, bytes,
                           reinterpret_cast<LPDWORD>(count), nullptr)
               ? QV_REQUEST_OK
               : QV_REQUEST_FAILED;
}

extern "C" int QV_CALL RegisterRead(uint8_t target, uint16_t reg, uint8_t *value)
{
    return RegisterRead(g_device, target, reg, value);
}

extern "C" int QV_CALL RegisterWrite(uint8_t target, uint16_t reg, uint8_t value)
{
    return RegisterWrite(g_device, target, reg, value);
}

extern "C" int QV_CALL IsoStreamStart(void)
{
    return IsoStreamStart(g_device);
}

extern "C" int QV_CALL IsoStreamStop(void)
{
    return IsoStreamStop(g_device);
}

extern "C" int QV_CALL ReadIsoPic(int32_t width, int32_t height, void *buffer, uint32_t *count)
{
    return ReadIsoPic(g_device, width, height, buffer, count);
}
