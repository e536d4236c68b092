// Register tables of the speed and frequency modes, shared by the mode queries,
// the mode changes and the default parameters.
#pragma once

#include <cstddef>
#include <cstdint>

// Speed mode: five registers, written through target 0x50 and read through
// target 0x51 in this order.
constexpr size_t kSpeedRegisterCount = 5;
constexpr uint16_t kSpeedRegisters[kSpeedRegisterCount] = {0x0000, 0x148C, 0x145A, 0x145B, 0x1464};

struct SpeedRow {
    int mode; // frames per second
    uint8_t bytes[kSpeedRegisterCount];
};

constexpr size_t kSpeedModeCount = 4;
constexpr SpeedRow kSpeedTable[kSpeedModeCount] = {
    {15, {0x60, 0x17, 0x80, 0x3A, 0x19}},
    {20, {0x60, 0x13, 0x87, 0x3A, 0x0B}},
    {25, {0x60, 0x0F, 0xEE, 0x39, 0x06}},
    {30, {0x60, 0x0B, 0x32, 0x3D, 0x05}},
};

// Returns the row of a speed mode, or nullptr for any other number.
constexpr const SpeedRow *FindSpeedRow(int mode)
{
    for (const SpeedRow &row : kSpeedTable)
        if (row.mode == mode)
            return &row;
    return nullptr;
}

// The default speed mode loaded with the default parameters.
constexpr int kDefaultSpeedMode = 20;

// Frequency mode: six registers, written through target 0x50 and read through
// target 0x51 in this order. Register 0x058E is not a constant: it is the
// sensor's frequency base plus the row's offset.
constexpr size_t kFrequencyRegisterCount = 6;
constexpr uint16_t kFrequencyRegisters[kFrequencyRegisterCount] = {0x057C, 0x058E, 0x6008, 0x6009, 0x600C, 0x600D};
constexpr size_t kFrequencyBaseSlot = 1; // index of 0x058E

struct FrequencyRow {
    int mode;                               // also the byte of register 0x057C
    uint8_t bytes[kFrequencyRegisterCount]; // slot kFrequencyBaseSlot unused
    int baseOffset;                         // 0x058E = frequency base + baseOffset
    int minBase;                            // bases for which the mode may be written
    int maxBase;
};

constexpr size_t kFrequencyModeCount = 3;
constexpr FrequencyRow kFrequencyTable[kFrequencyModeCount] = {
    {0, {0x00, 0, 0x00, 0x00, 0x52, 0x00}, 0, 0, 255},
    {1, {0x01, 0, 0x3F, 0x00, 0x64, 0x00}, +3, 0, 124},
    {2, {0x02, 0, 0x00, 0x00, 0xDC, 0x00}, -2, 2, 255},
};

constexpr const FrequencyRow *FindFrequencyRow(int mode)
{
    for (const FrequencyRow &row : kFrequencyTable)
        if (row.mode == mode)
            return &row;
    return nullptr;
}

constexpr int kDefaultFrequencyMode = 0;
