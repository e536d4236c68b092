// The sensor and its driver as the test models know them: written out from the
// sensor's side, never taken from the library's headers, so that a wrong
// register, table byte, target, tag or open name in the library shows up as a
// difference against the models instead of being copied into them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/driver_interface.h"

namespace sensor {

// ---------------------------------------------------------------- driver

// The driver's control codes and interface class are its public header's,
// the one thing the test models share with the library.
constexpr uint32_t kStreamStop = qdriver::kIoctlStreamStop;
constexpr uint32_t kStreamStart = qdriver::kIoctlStreamStart;
constexpr uint32_t kFrameRead = qdriver::kIoctlReadFrame;
constexpr uint32_t kRegisterTransfer = qdriver::kIoctlRegisterRequest;
constexpr uint32_t kRegisterResult = qdriver::kIoctlRegisterResult;
constexpr const qdriver::InterfaceClass *kInterfaceClass = &qdriver::kInterfaceClass;

// The driver opens its interface at the device path, a backslash and this name.
constexpr char kOpenName[] = "usbtest";

// Every input of a register transfer and of the stream requests, and the
// register result, is four bytes.
constexpr uint32_t kPacketBytes = 4;

// The driver refuses frame reads above this many bytes.
constexpr uint32_t kMaxFrameBytes = 3840000;

// ---------------------------------------------------------------- registers

// Targets on the sensor's bus, as the first byte of a transfer carries them
// (doubled, with bit 0 set for a write).
constexpr uint8_t kWriteTarget = 0x50; // the settings as written, and the sensor's own parameters
constexpr uint8_t kReadTarget = 0x51;  // the live settings

constexpr uint16_t kHandshakeRegister = 0xFFFD; // through 0x51
constexpr uint8_t kHandshakeRequest = 0xAA;
constexpr uint8_t kHandshakeReady = 0x55;

constexpr uint16_t kSleepRegister = 0x7022;
constexpr uint8_t kSleepOn = 1;
constexpr uint8_t kSleepOff = 2;

constexpr uint16_t kFrequencyBaseRegister = 0x2100;                // through 0x50, read only
constexpr uint16_t kSleepDefaultRegister = 0x2101;                 // through 0x50, read only
constexpr uint16_t kSerialRegisters[3] = {0x2001, 0x2002, 0x2003}; // high byte first, through 0x50

// Speed mode: five live registers, and the byte each holds in each mode.
constexpr uint16_t kSpeedRegisters[5] = {0x0000, 0x148C, 0x145A, 0x145B, 0x1464};
struct SpeedMode {
    int framesPerSecond;
    uint8_t bytes[5];
};
constexpr SpeedMode kSpeedModes[4] = {
    {15, {0x60, 0x17, 0x80, 0x3A, 0x19}},
    {20, {0x60, 0x13, 0x87, 0x3A, 0x0B}},
    {25, {0x60, 0x0F, 0xEE, 0x39, 0x06}},
    {30, {0x60, 0x0B, 0x32, 0x3D, 0x05}},
};

// Frequency mode: six live registers. The second one, 0x058E, holds the
// frequency base plus the mode's offset; a mode may only be set while that
// sum stays a byte the sensor accepts (the base within minBase..maxBase).
constexpr uint16_t kFrequencyRegisters[6] = {0x057C, 0x058E, 0x6008, 0x6009, 0x600C, 0x600D};
constexpr size_t kFrequencyBaseSlot = 1;
struct FrequencyMode {
    int mode;         // also the byte of 0x057C
    uint8_t bytes[6]; // slot kFrequencyBaseSlot: see baseOffset
    int baseOffset;
    int minBase;
    int maxBase;
};
constexpr FrequencyMode kFrequencyModes[3] = {
    {0, {0x00, 0, 0x00, 0x00, 0x52, 0x00}, 0, 0, 255},
    {1, {0x01, 0, 0x3F, 0x00, 0x64, 0x00}, 3, 0, 124},
    {2, {0x02, 0, 0x00, 0x00, 0xDC, 0x00}, -2, 2, 255},
};

// The default parameter set: speed 20, frequency 0, sleep from 0x2101.
constexpr int kDefaultSpeed = 20;
constexpr int kDefaultFrequency = 0;

constexpr const SpeedMode *FindSpeed(int fps)
{
    for (const SpeedMode &m : kSpeedModes)
        if (m.framesPerSecond == fps) return &m;
    return nullptr;
}

constexpr const FrequencyMode *FindFrequency(int mode)
{
    for (const FrequencyMode &m : kFrequencyModes)
        if (m.mode == mode) return &m;
    return nullptr;
}

// ---------------------------------------------------------------- frames

// H frame: 320 x 240 words, tag bit 14, 10-bit value.
constexpr int32_t kHWidth = 320;
constexpr int32_t kHHeight = 240;
constexpr size_t kHWords = 76800;
constexpr uint16_t kHTag = 0x4000;
constexpr uint16_t kHValue = 0x03FF;

// K/N frame: 160 x 240 words; 120 rows of K words (tag bit 15, 11-bit value),
// then 120 rows of N words (tag bit 13, 8-bit value).
constexpr int32_t kKNWidth = 160;
constexpr int32_t kKNHeight = 240;
constexpr size_t kKNWords = 38400;
constexpr size_t kKWidth = 160;
constexpr size_t kKSamples = 19200;
constexpr uint16_t kKTag = 0x8000;
constexpr uint16_t kKValue = 0x07FF;
constexpr uint16_t kNTag = 0x2000;
constexpr uint16_t kNValue = 0x00FF;

// What the images hold: K in 0..1500 (K units), N in 0..255.
constexpr int32_t kKMax = 1500;
constexpr int32_t kNMax = 255;

} // namespace sensor
