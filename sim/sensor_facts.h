// The sensor and its driver as the sensor knows itself: register targets,
// the register map, the mode tables behind the speed and frequency registers,
// the frame layout, and the name its driver opens under.
//
// Written out here from the sensor's side, never taken from the library's
// headers: the simulator and its tests must hold the library to the device,
// so a wrong constant in the library has to disagree with this file. Only the
// driver's public interface (protocol/driver_interface.h) is shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/driver_interface.h"

namespace qsim {

// --- driver

// The name below the interface's device path under which the driver opens:
// "<device path>\usbtest".
constexpr char kOpenName[] = "usbtest";

// Register transfer request and result, stream start and stop: 4 bytes each.
constexpr uint32_t kRegisterPacketBytes = 4;
constexpr uint32_t kStreamPacketBytes = 4;

// Largest frame read the driver takes, in bytes (25 H frames).
constexpr uint32_t kMaxFrameBytes = 3840000;

// --- registers

// The bus addresses of the two register files. A transfer's first byte is
// the target shifted left by one, with bit 0 set for a write.
constexpr uint8_t kTargetWrite = 0x50; // settings written here; the sensor's parameters live here
constexpr uint8_t kTargetRead = 0x51;  // live settings, and the handshake

namespace reg {
constexpr uint16_t kHandshake = 0xFFFD;
constexpr uint16_t kSleep = 0x7022;
constexpr uint16_t kFrequencyBase = 0x2100;
constexpr uint16_t kSleepDefault = 0x2101;
constexpr uint16_t kSerialHigh = 0x2001;
constexpr uint16_t kSerialMiddle = 0x2002;
constexpr uint16_t kSerialLow = 0x2003;
} // namespace reg

constexpr uint8_t kHandshakeRequest = 0xAA; // written: take a request; read: still busy
constexpr uint8_t kHandshakeReady = 0x55;

constexpr uint8_t kSleepOn = 1;
constexpr uint8_t kSleepOff = 2;

// Speed mode: five registers that together select the frame rate.
constexpr size_t kSpeedRegisterCount = 5;
constexpr uint16_t kSpeedRegisters[kSpeedRegisterCount] = {0x0000, 0x148C, 0x145A, 0x145B, 0x1464};

struct SpeedRow {
    int mode; // frames per second
    uint8_t bytes[kSpeedRegisterCount];
};

constexpr SpeedRow kSpeedTable[] = {
    {15, {0x60, 0x17, 0x80, 0x3A, 0x19}},
    {20, {0x60, 0x13, 0x87, 0x3A, 0x0B}},
    {25, {0x60, 0x0F, 0xEE, 0x39, 0x06}},
    {30, {0x60, 0x0B, 0x32, 0x3D, 0x05}},
};

// Frequency mode: six registers; 0x058E holds the sensor's frequency base
// (register 0x2100) plus the mode's offset.
constexpr size_t kFrequencyRegisterCount = 6;
constexpr uint16_t kFrequencyRegisters[kFrequencyRegisterCount] = {0x057C, 0x058E, 0x6008, 0x6009, 0x600C, 0x600D};
constexpr size_t kFrequencyBaseSlot = 1;

struct FrequencyRow {
    int mode;
    uint8_t bytes[kFrequencyRegisterCount]; // slot kFrequencyBaseSlot unused
    int baseOffset;
};

constexpr FrequencyRow kFrequencyTable[] = {
    {0, {0x00, 0, 0x00, 0x00, 0x52, 0x00}, 0},
    {1, {0x01, 0, 0x3F, 0x00, 0x64, 0x00}, +3},
    {2, {0x02, 0, 0x00, 0x00, 0xDC, 0x00}, -2},
};

constexpr const SpeedRow *FindSpeedRow(int mode)
{
    for (const SpeedRow &row : kSpeedTable)
        if (row.mode == mode) return &row;
    return nullptr;
}

constexpr const FrequencyRow *FindFrequencyRow(int mode)
{
    for (const FrequencyRow &row : kFrequencyTable)
        if (row.mode == mode) return &row;
    return nullptr;
}

// The modes the sensor powers up in.
constexpr int kDefaultSpeedMode = 20;
constexpr int kDefaultFrequencyMode = 0;

// --- frames

// Words are 16 bits, little-endian, in row order. An H frame is 320 x 240
// words; a K/N frame is 160 x 240 words: 120 rows of K, then 120 rows of N.
constexpr int kHFrameWidth = 320;
constexpr int kHFrameHeight = 240;
constexpr size_t kHFrameWords = 76800;
constexpr size_t kKNFrameWords = 38400;
constexpr size_t kKImageWidth = 160;
constexpr size_t kKImageSamples = 19200;

// Tag bit and value bits of each kind of word.
constexpr uint16_t kHTag = 0x4000;
constexpr uint16_t kHValueMask = 0x03FF;
constexpr uint16_t kKTag = 0x8000;
constexpr uint16_t kKValueMask = 0x07FF;
constexpr uint16_t kNTag = 0x2000;
constexpr uint16_t kNValueMask = 0x00FF;

// Ranges of the decoded samples the scenes aim at.
constexpr int kKMax = 1500;
constexpr int kNMax = 255;

} // namespace qsim
