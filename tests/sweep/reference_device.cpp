// The reference model of the exports. Written from the device's documented
// behaviour, not from the library, so that the two can catch each other out.
#include "tests/sweep/reference_device.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "usb_dll/link/control_codes.h"
#include "usb_dll/link/sensor_contract.h"
#include "usb_dll/settings/register_tables.h"

namespace qref {

namespace {

constexpr char kFailureText[] = "------";
constexpr char kVersionText[] = "01.00.0E";

constexpr int kAttempts = 3;
constexpr int64_t kFrameWaitMs = 200;
constexpr int64_t kReadyWaitMs = 60;

// Column correction of the K samples: 10 for column 0, then 9 - col / 8.
int32_t ColumnOffset(size_t col)
{
    return col == 0 ? 10 : 9 - static_cast<int32_t>(col / 8);
}

} // namespace

ReferenceDevice::ReferenceDevice(qsim::Machine &machine) : m_(machine) {}

ReferenceDevice::~ReferenceDevice() = default;

// ---------------------------------------------------------------- connection

int ReferenceDevice::Init()
{
    if (handle_ != nullptr) return 0; // already open: no SetupAPI call at all

    void *set = m_.classDevs(&kSensorInterfaceClass, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == nullptr) return 3; // nothing obtained, nothing to release

    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    if (!m_.enumInterface(set, nullptr, &kSensorInterfaceClass, 0, &iface)) {
        m_.destroySet(set);
        return 3;
    }

    // The size query's own result is not examined; only the size counts.
    uint32_t required = 0;
    m_.interfaceDetail(set, &iface, nullptr, 0, &required, nullptr);
    // A size below the record's fixed part (or none at all) cannot hold a path:
    // nothing is allocated from it and the interface counts as not obtained.
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        m_.destroySet(set);
        return 3;
    }

    void *block = m_.alloc(LMEM_FIXED, required);
    if (block == nullptr) {
        m_.destroySet(set);
        return 3;
    }
    const DWORD fixedPart = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    std::memcpy(block, &fixedPart, sizeof(fixedPart));
    if (!m_.interfaceDetail(set, &iface, block, required, nullptr, nullptr)) {
        m_.free(block);
        m_.destroySet(set);
        return 3;
    }

    const char *devicePath = static_cast<const char *>(block) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    const std::string path = std::string(devicePath) + "\\" + kOpenName;
    handle_ = m_.open(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                      0); // a failed open stores null

    m_.free(block);
    m_.destroySet(set);
    return handle_ != nullptr ? 1 : 2;
}

int ReferenceDevice::InitImageDriver()
{
    switch (Init()) {
    case 0: return 0; // already open: no start, no pause
    case 1:
        if (IsoStreamStart()) {
            m_.sleep(kStreamSettleMs);
            return 0;
        }
        // A failed start leaves no half-open device; no stop is sent.
        m_.close(handle_);
        handle_ = nullptr;
        return 1;
    case 2: return 1;
    default: return 2;
    }
}

int ReferenceDevice::FreeImageDriver()
{
    if (handle_ == nullptr) return 0;
    IsoStreamStop(); // not examined: the close follows in any case
    if (!m_.close(handle_)) return 1; // the handle stays, the device still counts as open
    handle_ = nullptr;
    return 0;
}

// ---------------------------------------------------------------- driver requests

void ReferenceDevice::Pause(int times)
{
    for (int i = 0; i < times; ++i) WaitSleep();
}

int ReferenceDevice::WaitSleep()
{
    m_.sleep(1);
    return 0;
}

int ReferenceDevice::RegisterRead(uint8_t target, uint16_t reg, uint8_t *value)
{
    if (handle_ == nullptr) return 0;
    uint8_t packet[4] = {static_cast<uint8_t>(target * 2), static_cast<uint8_t>(reg & 0xFF),
                         static_cast<uint8_t>(reg >> 8), *value};
    uint32_t returned = 0;
    // A refused transfer returns at once: no pause, the caller's byte untouched.
    if (!m_.ioctl(handle_, IOCTL_REGISTER_REQUEST, packet, kRegisterPacketBytes, nullptr, 0, &returned)) return 0;
    Pause(1);
    const bool answered = m_.ioctl(handle_, IOCTL_REGISTER_RESULT, nullptr, 0, packet, kRegisterPacketBytes, &returned);
    Pause(4);
    // Copied also when the result failed: byte 3 then still holds the caller's own byte.
    *value = packet[3];
    return answered ? 1 : 0;
}

int ReferenceDevice::RegisterWrite(uint8_t target, uint16_t reg, uint8_t value)
{
    if (handle_ == nullptr) return 0;
    uint8_t packet[4] = {static_cast<uint8_t>(target * 2 + 1), static_cast<uint8_t>(reg & 0xFF),
                         static_cast<uint8_t>(reg >> 8), value};
    uint32_t returned = 0;
    const bool taken = m_.ioctl(handle_, IOCTL_REGISTER_REQUEST, packet, kRegisterPacketBytes, nullptr, 0, &returned);
    Pause(5); // a failed write pauses all the same
    return taken ? 1 : 0;
}

int ReferenceDevice::IsoStreamStart()
{
    if (handle_ == nullptr) return 0;
    uint8_t packet[4] = {};
    uint32_t returned = 0;
    return m_.ioctl(handle_, IOCTL_ISO_STREAM_START, packet, kStreamPacketBytes, nullptr, 0, &returned) ? 1 : 0;
}

int ReferenceDevice::IsoStreamStop()
{
    if (handle_ == nullptr) return 0;
    uint8_t packet[4] = {};
    uint32_t returned = 0;
    return m_.ioctl(handle_, IOCTL_ISO_STREAM_STOP, packet, kStreamPacketBytes, nullptr, 0, &returned) ? 1 : 0;
}

int ReferenceDevice::ReadIsoPic(int32_t width, int32_t height, void *buffer, uint32_t *count)
{
    // Taken modulo 2^32, so negative sizes come out huge and are refused.
    const uint32_t bytes = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 2u;
    if (handle_ == nullptr || bytes == 0 || bytes > kMaxFrameBytes) return 0;
    return m_.ioctl(handle_, IOCTL_READ_ISO_PIC, nullptr, 0, buffer, bytes, count) ? 1 : 0;
}

// ---------------------------------------------------------------- stopwatch

// Elapsed time runs on the monotonic counter.
void ReferenceDevice::StartClock()
{
    start_ = m_.counter();
}

int64_t ReferenceDevice::ElapsedMs()
{
    return (m_.counter() - start_) * 1000 / m_.frequency();
}

// ---------------------------------------------------------------- images

// A successful read ends the wait however long it took; the clock is only
// asked after a failed read, and exactly the limit still goes on.
bool ReferenceDevice::FrameWait(int32_t width, int32_t height, uint16_t *frame)
{
    StartClock();
    for (;;) {
        uint32_t count = 0;
        if (ReadIsoPic(width, height, frame, &count)) return true;
        const int64_t elapsed = ElapsedMs();
        if (elapsed > kFrameWaitMs || elapsed < 0) return false;
        m_.sleep(1);
    }
}

int ReferenceDevice::GetImageH(uint16_t *h)
{
    if (handle_ == nullptr) return 2; // buffers untouched
    std::fill(h, h + kHImageSamples, uint16_t{0});
    std::vector<uint16_t> frame(kHFrameWords, 0); // words a short frame leaves out stay zero
    if (!FrameWait(kHFrameWidth, kHFrameHeight, frame.data())) return 1;
    for (size_t i = 0; i < kHFrameWords; ++i) {
        if ((frame[i] & kHTag) == 0) return 3; // decoded so far stays, the rest stays zero
        h[i] = static_cast<uint16_t>(frame[i] & kHValueMask);
    }
    return 0;
}

int ReferenceDevice::GetImageK(uint16_t *k)
{
    if (handle_ == nullptr) return 2;
    std::fill(k, k + kKImageSamples, uint16_t{0});
    std::vector<uint16_t> frame(kKNFrameWords, 0);
    if (!FrameWait(kKNFrameWidth, kKNFrameHeight, frame.data())) return 1;
    for (size_t i = 0; i < kKNFrameWords; ++i) {
        const uint16_t word = frame[i];
        if (i < kKImageSamples) {
            if ((word & kKTag) == 0) return 3;
            const int32_t v = kKMax - static_cast<int32_t>(word & kKValueMask) - ColumnOffset(i % kKImageWidth);
            k[i] = static_cast<uint16_t>(v < 0 ? 0 : (v > kKMax ? kKMax : v));
        } else if ((word & kNTag) == 0) {
            return 3; // N words are only checked for their tag
        }
    }
    return 0;
}

int ReferenceDevice::GetImageKN(uint16_t *k, uint16_t *n)
{
    if (handle_ == nullptr) return 2;
    std::fill(k, k + kKImageSamples, uint16_t{0});
    std::fill(n, n + kKImageSamples, uint16_t{0});
    std::vector<uint16_t> frame(kKNFrameWords, 0);
    if (!FrameWait(kKNFrameWidth, kKNFrameHeight, frame.data())) return 1;
    for (size_t i = 0; i < kKNFrameWords; ++i) {
        const uint16_t word = frame[i];
        if (i < kKImageSamples) {
            if ((word & kKTag) == 0) return 3; // bit 13 of a K word plays no part
            const int32_t v = kKMax - static_cast<int32_t>(word & kKValueMask) - ColumnOffset(i % kKImageWidth);
            k[i] = static_cast<uint16_t>(v < 0 ? 0 : (v > kKMax ? kKMax : v));
        } else {
            if ((word & kNTag) == 0) return 3; // bit 15 of an N word plays no part
            const int32_t v = static_cast<int32_t>(word & kNValueMask) * 2;
            n[i - kKImageSamples] = static_cast<uint16_t>(v > kNMax ? kNMax : v);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- queries

int ReferenceDevice::Sleepmode()
{
    if (handle_ == nullptr) return 4;
    uint8_t value = 0; // every read of the call carries 0
    for (int i = 0; i < kAttempts; ++i) {
        if (!RegisterRead(kTargetRead, reg::kSleep, &value)) continue; // retried at once
        // The first readable value decides.
        if (value == kSleepOff) return 0;
        if (value == kSleepOn) return 1;
        return 4;
    }
    return 4;
}

int ReferenceDevice::Speedmode()
{
    if (handle_ == nullptr) return 99;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // All five are read, also after one failed; the attempt needs all five.
        uint8_t bytes[kSpeedRegisterCount] = {};
        int ok = 1;
        for (size_t i = 0; i < kSpeedRegisterCount; ++i) ok &= RegisterRead(kTargetRead, kSpeedRegisters[i], &bytes[i]);
        if (!ok) continue;
        for (const SpeedRow &row : kSpeedTable)
            if (std::memcmp(row.bytes, bytes, kSpeedRegisterCount) == 0) return row.mode;
        return 99; // a complete read that matches no row is final
    }
    return 99;
}

int ReferenceDevice::Freqmode()
{
    if (handle_ == nullptr) return 4;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        uint8_t bytes[kFrequencyRegisterCount] = {};
        uint8_t base = 0;
        int ok = 1;
        for (size_t i = 0; i < kFrequencyRegisterCount; ++i)
            ok &= RegisterRead(kTargetRead, kFrequencyRegisters[i], &bytes[i]);
        ok &= RegisterRead(kTargetWrite, reg::kFrequencyBase, &base);
        if (!ok) continue;
        const FrequencyRow *row = FindFrequencyRow(bytes[0]);
        if (row == nullptr) return 4; // not a mode: final, no further attempt
        bool match = true;
        for (size_t i = 1; i < kFrequencyRegisterCount; ++i) {
            // The derived register is compared as a plain integer, never reduced to a byte.
            const int expected = i == kFrequencyBaseSlot ? base + row->baseOffset : row->bytes[i];
            match = match && bytes[i] == expected;
        }
        if (match) return row->mode;
        // A mismatch is read again, unlike the speed mode.
    }
    return 4;
}

std::string ReferenceDevice::Serialnum()
{
    if (handle_ == nullptr) return kFailureText;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        uint8_t high = 0, middle = 0, low = 0;
        int ok = RegisterRead(kTargetWrite, reg::kSerialHigh, &high);
        ok &= RegisterRead(kTargetWrite, reg::kSerialMiddle, &middle); // sent after a failure too
        ok &= RegisterRead(kTargetWrite, reg::kSerialLow, &low);
        if (!ok) continue;
        char text[8];
        std::snprintf(text, sizeof(text), "%06X", (unsigned(high) << 16) + (unsigned(middle) << 8) + unsigned(low));
        serial_ = text;
        return serial_;
    }
    return kFailureText; // the last serial text is left as it was
}

std::string ReferenceDevice::GetDLLversion()
{
    return kVersionText;
}

// ---------------------------------------------------------------- setting update

// One poll per cycle. Ready means the read succeeded and its byte is the ready
// value; a failed read leaves the poll byte as it was and never counts.
bool ReferenceDevice::Polls(uint8_t &pollByte)
{
    for (;;) {
        const int ok = RegisterRead(kTargetRead, reg::kHandshake, &pollByte);
        if (ok && pollByte == kHandshakeReady) return true;
        const int64_t elapsed = ElapsedMs();
        if (elapsed > kReadyWaitMs || elapsed < 0) return false;
        m_.sleep(1);
    }
}

// Does not clear the poll byte: a later attempt starts from what the last poll left.
bool ReferenceDevice::ReadyWait(uint8_t &pollByte)
{
    StartClock();
    return Polls(pollByte);
}

// The write's own result is not looked at; only the wait after it counts.
bool ReferenceDevice::HandshakeRequest(uint8_t &pollByte)
{
    RegisterWrite(kTargetRead, reg::kHandshake, kHandshakeRequest);
    StartClock();
    pollByte = 0;
    return Polls(pollByte);
}

int ReferenceDevice::Update(bool argumentAccepted, const Setting &setting)
{
    if (handle_ == nullptr) return 1;
    if (!argumentAccepted) return 1; // before any request, the sleep probe included
    // Taken once at entry; a write set that changes the sleep mode keeps the bracket.
    const bool sleeping = Sleepmode() == 1;
    uint8_t pollByte = 0;
    // Every failure costs its attempt at once; nothing is undone.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (sleeping && !(ReadyWait(pollByte) && HandshakeRequest(pollByte))) continue;
        if (!setting.prepare()) continue;  // nothing is written in that attempt
        if (!setting.writeSet()) continue; // no later step, no closing handshake, no read-back
        if (sleeping && !HandshakeRequest(pollByte)) continue;
        if (setting.readBack()) return 0;
    }
    return 1;
}

int ReferenceDevice::ChangeSleep(int mode)
{
    const uint8_t value = mode == 1 ? kSleepOn : kSleepOff;
    Setting s;
    s.prepare = [] { return true; };
    s.writeSet = [&] { return RegisterWrite(kTargetWrite, reg::kSleep, value) != 0; };
    s.readBack = [&] {
        uint8_t back = 0;
        const int ok = RegisterRead(kTargetRead, reg::kSleep, &back);
        return ok && back == value;
    };
    return Update(mode == 0 || mode == 1, s);
}

int ReferenceDevice::ChangeSpeed(int mode)
{
    const SpeedRow *row = FindSpeedRow(mode);
    Setting s;
    s.prepare = [] { return true; };
    // A batch: every write is sent, and one failure fails the step.
    s.writeSet = [&] {
        int ok = 1;
        for (size_t i = 0; i < kSpeedRegisterCount; ++i) ok &= RegisterWrite(kTargetWrite, kSpeedRegisters[i], row->bytes[i]);
        return ok != 0;
    };
    // Every register is read back, also after a failed read, then judged as a whole.
    s.readBack = [&] {
        int ok = 1;
        bool equal = true;
        for (size_t i = 0; i < kSpeedRegisterCount; ++i) {
            uint8_t back = 0;
            ok &= RegisterRead(kTargetRead, kSpeedRegisters[i], &back);
            equal = equal && back == row->bytes[i];
        }
        return ok && equal;
    };
    return Update(row != nullptr, s);
}

int ReferenceDevice::ChangeFreq(int mode)
{
    const FrequencyRow *row = FindFrequencyRow(mode);
    uint8_t bytes[kFrequencyRegisterCount] = {};
    Setting s;
    // The base is read anew in every attempt; out of range for the mode costs the attempt.
    s.prepare = [&] {
        uint8_t base = 0;
        if (!RegisterRead(kTargetWrite, reg::kFrequencyBase, &base)) return false;
        if (base < row->minBase || base > row->maxBase) return false;
        std::memcpy(bytes, row->bytes, kFrequencyRegisterCount);
        bytes[kFrequencyBaseSlot] = static_cast<uint8_t>(base + row->baseOffset); // fits within the limits
        return true;
    };
    s.writeSet = [&] {
        int ok = 1;
        for (size_t i = 0; i < kFrequencyRegisterCount; ++i) ok &= RegisterWrite(kTargetWrite, kFrequencyRegisters[i], bytes[i]);
        return ok != 0;
    };
    s.readBack = [&] {
        int ok = 1;
        bool equal = true;
        for (size_t i = 0; i < kFrequencyRegisterCount; ++i) {
            uint8_t back = 0;
            ok &= RegisterRead(kTargetRead, kFrequencyRegisters[i], &back);
            equal = equal && back == bytes[i];
        }
        return ok && equal;
    };
    return Update(row != nullptr, s);
}

int ReferenceDevice::InitPara()
{
    const FrequencyRow &freq = *FindFrequencyRow(kDefaultFrequencyMode);
    const SpeedRow &speed = *FindSpeedRow(kDefaultSpeedMode);
    const uint16_t baseRegister = kFrequencyRegisters[kFrequencyBaseSlot];
    uint8_t base = 0;
    uint8_t sleepDefault = 0;

    // The ten constant registers, in the order they are written.
    struct Entry {
        uint16_t reg;
        uint8_t value;
    };
    std::vector<Entry> batch;
    for (size_t i = 0; i < kFrequencyRegisterCount; ++i)
        if (i != kFrequencyBaseSlot) batch.push_back({kFrequencyRegisters[i], freq.bytes[i]});
    for (size_t i = 0; i < kSpeedRegisterCount; ++i) batch.push_back({kSpeedRegisters[i], speed.bytes[i]});

    Setting s;
    s.prepare = [&] { return RegisterRead(kTargetWrite, reg::kFrequencyBase, &base) != 0; }; // no range applies
    // Four steps; each runs only when the ones before it succeeded.
    s.writeSet = [&] {
        if (!RegisterWrite(kTargetWrite, baseRegister, base)) return false;
        int ok = 1;
        for (const Entry &e : batch) ok &= RegisterWrite(kTargetWrite, e.reg, e.value);
        if (!ok) return false;
        if (!RegisterRead(kTargetWrite, reg::kSleepDefault, &sleepDefault)) return false;
        return RegisterWrite(kTargetWrite, reg::kSleep, sleepDefault) != 0; // copied untranslated
    };
    s.readBack = [&] {
        std::vector<Entry> expected;
        for (size_t i = 0; i < kFrequencyRegisterCount; ++i)
            expected.push_back({kFrequencyRegisters[i], i == kFrequencyBaseSlot ? base : freq.bytes[i]});
        expected.push_back({reg::kSleep, sleepDefault});
        for (size_t i = 0; i < kSpeedRegisterCount; ++i) expected.push_back({kSpeedRegisters[i], speed.bytes[i]});
        int ok = 1;
        bool equal = true;
        for (const Entry &e : expected) {
            uint8_t back = 0;
            ok &= RegisterRead(kTargetRead, e.reg, &back);
            equal = equal && back == e.value;
        }
        return ok && equal;
    };
    return Update(true, s);
}

} // namespace qref
