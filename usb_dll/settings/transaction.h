// The setting update transaction: every call that changes sensor registers
// runs it, and differs from the others only in its hooks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Quorvandll.h"

// One register and its byte: what a write set writes and the read-back expects.
struct RegisterValue {
    uint16_t reg;
    uint8_t value;
};

constexpr size_t kMaxSettingRegisters = 12;

// Setting updates, mode queries and the serial number each give up after
// this many attempts, with no pause between them.
constexpr int kSettingAttempts = QV_SETTING_ATTEMPTS;

enum class StepKind : uint8_t {
    SingleWrite,       // one write of values[first]
    BatchWrite,        // writes of values[first .. first+count), all sent, judged together
    ReadForLaterWrite, // read `source` through target 0x50 into values[first].value
};

struct WriteStep {
    StepKind kind;
    uint8_t first;
    uint8_t count;
    uint16_t source;
};

struct CDevice;

// Prepare values: fills values[0 .. valueCount) for this attempt; false fails
// the attempt before anything is written. A hook that reads the sensor
// (through target 0x50) takes the device; one that only computes does not.
class PrepareHook {
public:
    using Plain = bool (*)(int argument, RegisterValue *values);
    using OnDevice = bool (*)(CDevice &dev, int argument, RegisterValue *values);

    // Implicit by design: an operation's table names its hook, or nullptr.
    // cppcheck-suppress noExplicitConstructor
    constexpr PrepareHook(std::nullptr_t) {}
    // cppcheck-suppress noExplicitConstructor
    constexpr PrepareHook(Plain plain) : m_pfnPlain(plain) {}
    // cppcheck-suppress noExplicitConstructor
    constexpr PrepareHook(OnDevice onDevice) : m_pfnOnDevice(onDevice) {}

    constexpr bool Empty() const { return m_pfnPlain == nullptr && m_pfnOnDevice == nullptr; }
    bool operator()(CDevice &dev, int argument, RegisterValue *values) const
    {
        return m_pfnOnDevice != nullptr ? m_pfnOnDevice(dev, argument, values) : m_pfnPlain(argument, values);
    }

private:
    Plain m_pfnPlain = nullptr;
    OnDevice m_pfnOnDevice = nullptr;
};

struct SettingOperation {
    // Argument check; null when the operation takes no argument.
    bool (*acceptArgument)(int argument);
    PrepareHook prepareValues;
    size_t valueCount;
    // Write set, through target 0x50, in order; the first failing step ends it.
    const WriteStep *writeSet;
    size_t writeStepCount;
    // Read-back check: indexes into values, read through target 0x51 in this order.
    const uint8_t *readBackOrder;
    size_t readBackCount;
};

// Whether an operation fits the transaction's fixed arrays of
// kMaxSettingRegisters values and every index it holds stays inside its own
// values: the write steps, the read-back order and their counts.
constexpr bool FitsTransaction(const SettingOperation &op)
{
    if (op.prepareValues.Empty() || op.valueCount == 0 || op.valueCount > kMaxSettingRegisters)
        return false;
    if (op.readBackOrder == nullptr || op.readBackCount == 0 || op.readBackCount > kMaxSettingRegisters)
        return false;
    for (size_t i = 0; i < op.readBackCount; ++i)
        if (op.readBackOrder[i] >= op.valueCount)
            return false;
    if (op.writeSet == nullptr || op.writeStepCount == 0)
        return false;
    for (size_t s = 0; s < op.writeStepCount; ++s) {
        const WriteStep &step = op.writeSet[s];
        const size_t count = step.kind == StepKind::BatchWrite ? step.count : 1;
        if (count == 0 || step.first >= op.valueCount || count > op.valueCount - step.first)
            return false;
    }
    return true;
}

// Runs the transaction; 0 once an attempt's read-back matched, 1 otherwise.
// Call it through RunSetting, which proves the operation fits at compile time.
int RunSettingUpdate(CDevice &dev, const SettingOperation &operation, int argument);

template <const SettingOperation &Operation>
int RunSetting(CDevice &dev, int argument)
{
    static_assert(FitsTransaction(Operation), "setting operation overruns the transaction's arrays");
    return RunSettingUpdate(dev, Operation, argument);
}

// Reads count registers through target, every one even after a failure, into
// bytes (which carry their current values as the request's data byte).
// Returns 1 when every read succeeded, else 0.
int ReadRegisters(CDevice &dev, uint8_t target, const uint16_t *regs, size_t count, uint8_t *bytes);
