// What the library relies on from the sensor's driver and the sensor: the
// interface class, the open name, the register targets and the registers.
// The simulated sensor binds itself to these same constants.
#pragma once

#include <cstdint>

#include "usb_dll/platform.h"

// Device-interface class registered by the sensor's kernel-mode driver.
// {5E4C1B7A-3D92-4F0E-A6B1-2C8D9F07E361}
constexpr GUID kSensorInterfaceClass = {0x5E4C1B7A, 0x3D92, 0x4F0E, {0xA6, 0xB1, 0x2C, 0x8D, 0x9F, 0x07, 0xE3, 0x61}};

// The open path is the interface's device path, a backslash and this name,
// built in a buffer of kOpenPathBytes including the terminating zero.
constexpr char kOpenName[] = "usbtest";
constexpr size_t kOpenPathBytes = 1024;
constexpr size_t kMaxDevicePathChars = kOpenPathBytes - 1 - (sizeof(kOpenName) - 1) - 1; // 1015

// Pause after a stream start made by InitImageDriver, in ms.
constexpr DWORD kStreamSettleMs = 200;

// Register targets: settings are written through 0x50 and read back through
// 0x51; the sensor's own parameters are read through 0x50.
constexpr uint8_t kTargetWrite = 0x50;
constexpr uint8_t kTargetRead = 0x51;

namespace reg {
constexpr uint16_t kHandshake = 0xFFFD;     // through kTargetRead, both ways
constexpr uint16_t kSleep = 0x7022;         // 1 asleep, 2 awake
constexpr uint16_t kFrequencyBase = 0x2100; // read through kTargetWrite
constexpr uint16_t kSleepDefault = 0x2101;  // read through kTargetWrite
constexpr uint16_t kSerialHigh = 0x2001;    // serial number, high byte first,
constexpr uint16_t kSerialMiddle = 0x2002;  // read through kTargetWrite
constexpr uint16_t kSerialLow = 0x2003;
} // namespace reg

// Handshake register values.
constexpr uint8_t kHandshakeRequest = 0xAA;
constexpr uint8_t kHandshakeReady = 0x55;

// Sleep register values.
constexpr uint8_t kSleepOn = 1;
constexpr uint8_t kSleepOff = 2;

// Frames: words are 16 bits, little-endian, in row order.
constexpr int32_t kHFrameWidth = 320;
constexpr int32_t kHFrameHeight = 240;
constexpr int32_t kKNFrameWidth = 160;
constexpr int32_t kKNFrameHeight = 240;                               // 120 rows of K words, then 120 rows of N words
constexpr size_t kHFrameWords = size_t(kHFrameWidth) * kHFrameHeight; // 76,800
constexpr size_t kKNFrameWords = size_t(kKNFrameWidth) * kKNFrameHeight; // 38,400
constexpr size_t kKImageWidth = 160;
constexpr size_t kKImageSamples = kKNFrameWords / 2; // 19,200
constexpr size_t kHImageSamples = kHFrameWords;

// Largest frame read, in bytes (25 H frames).
constexpr uint32_t kMaxFrameBytes = 3840000;

// Tag bits and value masks of the frame words.
constexpr uint16_t kHTag = 0x4000;
constexpr uint16_t kHValueMask = 0x03FF;
constexpr uint16_t kKTag = 0x8000;
constexpr uint16_t kKValueMask = 0x07FF;
constexpr uint16_t kNTag = 0x2000;
constexpr uint16_t kNValueMask = 0x00FF;

// Sample ranges.
constexpr int32_t kKMax = 1500;
constexpr int32_t kNMax = 255;
