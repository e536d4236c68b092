// The public face of the sensor's kernel-mode driver: the device-interface
// class it registers and the control codes of its five requests.
//
// This is all that the library and the simulated driver share, as a driver's
// public header is shared in practice. Everything else about the sensor
// (registers, tables, frame layout, the open name) each side states for
// itself, so that a mistake on one side shows up as a failing test. Plain
// types only: no platform header, usable next to <windows.h> or without it.
#pragma once

#include <cstdint>

namespace qdriver {

// Same layout as a Windows GUID (16 bytes, fields little-endian).
struct InterfaceClass {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(InterfaceClass) == 16, "a GUID is 16 bytes");

// {5E4C1B7A-3D92-4F0E-A6B1-2C8D9F07E361}
constexpr InterfaceClass kInterfaceClass = {
    0x5E4C1B7A, 0x3D92, 0x4F0E, {0xA6, 0xB1, 0x2C, 0x8D, 0x9F, 0x07, 0xE3, 0x61}};

// Buffered, any-access requests of device type FILE_DEVICE_UNKNOWN (0x22),
// functions 0x807, 0x808, 0x80A, 0x80B, 0x80C.
constexpr uint32_t kIoctlStreamStop = 0x0022201C;
constexpr uint32_t kIoctlStreamStart = 0x00222020;
constexpr uint32_t kIoctlReadFrame = 0x00222028;
constexpr uint32_t kIoctlRegisterRequest = 0x0022202C;
constexpr uint32_t kIoctlRegisterResult = 0x00222030;

} // namespace qdriver
