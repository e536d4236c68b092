// The reference model of the exports. Written from the device's documented
// behaviour, not from the library, so that the two can catch each other out:
// what it knows of the sensor comes from tests/support/sensor_facts.h and of
// the platform from the few values below, never from the library's headers.
#include "tests/sweep/reference_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/support/reference_decoder.h"
#include "tests/support/sensor_facts.h"

namespace qref {

namespace {

constexpr char kFailureText[] = "------";
constexpr char kVersionText[] = "01.00.0E";

constexpr int kAttempts = 3;
constexpr int64_t kFrameWaitMs = 200;
constexpr int64_t kReadyWaitMs = 60;
constexpr uint32_t kStreamSettleMs = 200;

// The open path is built in 1024 bytes: the device path, a backslash, the
// open name and a zero.
constexpr size_t kOpenPathBytes = 1024;
constexpr size_t kMaxDevicePathChars = kOpenPathBytes - 1 - (sizeof(sensor::kOpenName) - 1) - 1; // 1015
// The library's own bound on the detail record that it allocates; a size
// query that reports more counts as no interface.
constexpr uint32_t kDetailMaxBytes = 64 * 1024;

// The platform's records and flags, as SetupAPI, the file API and the local
// heap define them for a process of this build's bitness: SetupAPI packs its
// records in a 32-bit process and aligns them naturally in a 64-bit one.
constexpr bool kWidePointers = sizeof(void *) == 8;
constexpr uint32_t kInterfaceRecordBytes = kWidePointers ? 32 : 28; // SP_DEVICE_INTERFACE_DATA
constexpr uint32_t kDetailFixedBytes = kWidePointers ? 8 : 5; // SP_DEVICE_INTERFACE_DETAIL_DATA_A: cbSize and one char
constexpr size_t kDetailPathOffset = 4;
constexpr uint32_t kPresentInterfaces = 0x02 | 0x10;       // DIGCF_PRESENT | DIGCF_DEVICEINTERFACE
constexpr uint32_t kReadWrite = 0x80000000u | 0x40000000u; // GENERIC_READ | GENERIC_WRITE
constexpr uint32_t kShareReadWrite = 0x1 | 0x2;            // FILE_SHARE_READ | FILE_SHARE_WRITE
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kFixedBlock = 0; // LMEM_FIXED

using namespace sensor;

} // namespace

ReferenceDevice::ReferenceDevice(qsim::Machine &machine) : m_(machine) {}

ReferenceDevice::~ReferenceDevice() = default;

// ---------------------------------------------------------------- connection

int ReferenceDevice::Init()
{
    if (handle_ != nullptr) return 0; // already open: no SetupAPI call at all

    void *set = m_.classDevs(kInterfaceClass, kPresentInterfaces);
    if (set == nullptr) return 3; // nothing obtained, nothing to release

    uint8_t iface[kInterfaceRecordBytes] = {};
    std::memcpy(iface, &kInterfaceRecordBytes, sizeof(uint32_t));
    if (!m_.enumInterface(set, nullptr, kInterfaceClass, 0, iface)) {
        m_.destroySet(set);
        return 3;
    }

    // The size query's own result is not examined; only the size counts.
    uint32_t required = 0;
    m_.interfaceDetail(set, iface, nullptr, 0, &required, nullptr);
    // A size below the record's fixed part (or none at all) cannot hold a
    // path, and one beyond any real path is not believed: nothing is
    // allocated from it and the interface counts as not obtained.
    if (required < kDetailFixedBytes || required > kDetailMaxBytes) {
        m_.destroySet(set);
        return 3;
    }

    void *block = m_.alloc(kFixedBlock, required);
    if (block == nullptr) {
        m_.destroySet(set);
        return 3;
    }
    std::memcpy(block, &kDetailFixedBytes, sizeof(uint32_t));
    if (!m_.interfaceDetail(set, iface, block, required, nullptr, nullptr)) {
        m_.free(block);
        m_.destroySet(set);
        return 3;
    }

    // A path that is not terminated within the record, or too long for the
    // open path, is reported like a failed open: nothing is opened.
    const char *devicePath = static_cast<const char *>(block) + kDetailPathOffset;
    const size_t room = required - kDetailPathOffset;
    const size_t length = static_cast<size_t>(std::find(devicePath, devicePath + room, '\0') - devicePath);
    if (length < room && length <= kMaxDevicePathChars) {
        const std::string path = std::string(devicePath, length) + "\\" + kOpenName;
        handle_ = m_.open(path.c_str(), kReadWrite, kShareReadWrite, kOpenExisting, 0); // a failed open stores null
    }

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
    IsoStreamStop();                  // not examined: the close follows in any case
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
    if (!m_.ioctl(handle_, kRegisterTransfer, packet, kPacketBytes, nullptr, 0, &returned)) return 0;
    Pause(1);
    const bool answered = m_.ioctl(handle_, kRegisterResult, nullptr, 0, packet, kPacketBytes, &returned);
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
    const bool taken = m_.ioctl(handle_, kRegisterTransfer, packet, kPacketBytes, nullptr, 0, &returned);
    Pause(5); // a failed write pauses all the same
    return taken ? 1 : 0;
}

int ReferenceDevice::IsoStreamStart()
{
    if (handle_ == nullptr) return 0;
    uint8_t packet[4] = {};
    uint32_t returned = 0;
    return m_.ioctl(handle_, kStreamStart, packet, kPacketBytes, nullptr, 0, &returned) ? 1 : 0;
}

int ReferenceDevice::IsoStreamStop()
{
    if (handle_ == nullptr) return 0;
    uint8_t packet[4] = {};
    uint32_t returned = 0;
    return m_.ioctl(handle_, kStreamStop, packet, kPacketBytes, nullptr, 0, &returned) ? 1 : 0;
}

int ReferenceDevice::ReadIsoPic(int32_t width, int32_t height, void *buffer, uint32_t *count)
{
    // Taken modulo 2^32, so negative sizes come out huge and are refused.
    const uint32_t bytes = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 2u;
    if (handle_ == nullptr || bytes == 0 || bytes > kMaxFrameBytes) return 0;
    return m_.ioctl(handle_, kFrameRead, nullptr, 0, buffer, bytes, count) ? 1 : 0;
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

// The frame buffer starts zeroed, so words a short read leaves out stay zero;
// decoding is the one reference decoder's.
int ReferenceDevice::Image(ImageCall which, uint16_t *h, uint16_t *k, uint16_t *n)
{
    if (handle_ == nullptr) return ReferenceImageCall(which, false, nullptr, h, k, n); // buffers untouched
    const bool hFrame = which == ImageCall::H;
    frame_.resize(hFrame ? kHWords : kKNWords);
    std::memset(frame_.data(), 0, frame_.size() * sizeof(uint16_t));
    ReferenceImageCall(which, true, nullptr, h, k, n); // cleared before the wait
    if (!FrameWait(hFrame ? kHWidth : kKNWidth, hFrame ? kHHeight : kKNHeight, frame_.data())) return kTimeout;
    return ReferenceImageCall(which, true, frame_.data(), h, k, n);
}

int ReferenceDevice::GetImageH(uint16_t *h)
{
    return Image(ImageCall::H, h, nullptr, nullptr);
}

int ReferenceDevice::GetImageK(uint16_t *k)
{
    return Image(ImageCall::K, nullptr, k, nullptr);
}

int ReferenceDevice::GetImageKN(uint16_t *k, uint16_t *n)
{
    return Image(ImageCall::KN, nullptr, k, n);
}

// ---------------------------------------------------------------- queries

int ReferenceDevice::Sleepmode()
{
    if (handle_ == nullptr) return 4;
    uint8_t value = 0; // every read of the call carries 0
    for (int i = 0; i < kAttempts; ++i) {
        if (!RegisterRead(kReadTarget, kSleepRegister, &value)) continue; // retried at once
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
        uint8_t bytes[std::size(kSpeedRegisters)] = {};
        int ok = 1;
        for (size_t i = 0; i < std::size(kSpeedRegisters); ++i)
            ok &= RegisterRead(kReadTarget, kSpeedRegisters[i], &bytes[i]);
        if (!ok) continue;
        for (const SpeedMode &row : kSpeedModes)
            if (std::memcmp(row.bytes, bytes, std::size(kSpeedRegisters)) == 0) return row.framesPerSecond;
        return 99; // a complete read that matches no row is final
    }
    return 99;
}

int ReferenceDevice::Freqmode()
{
    if (handle_ == nullptr) return 4;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        uint8_t bytes[std::size(kFrequencyRegisters)] = {};
        uint8_t base = 0;
        int ok = 1;
        for (size_t i = 0; i < std::size(kFrequencyRegisters); ++i)
            ok &= RegisterRead(kReadTarget, kFrequencyRegisters[i], &bytes[i]);
        ok &= RegisterRead(kWriteTarget, kFrequencyBaseRegister, &base);
        if (!ok) continue;
        const FrequencyMode *row = FindFrequency(bytes[0]);
        if (row == nullptr) return 4; // not a mode: final, no further attempt
        bool match = true;
        for (size_t i = 1; i < std::size(kFrequencyRegisters); ++i) {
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
        int ok = RegisterRead(kWriteTarget, kSerialRegisters[0], &high);
        ok &= RegisterRead(kWriteTarget, kSerialRegisters[1], &middle); // sent after a failure too
        ok &= RegisterRead(kWriteTarget, kSerialRegisters[2], &low);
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
        const int ok = RegisterRead(kReadTarget, kHandshakeRegister, &pollByte);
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
    RegisterWrite(kReadTarget, kHandshakeRegister, kHandshakeRequest);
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
    s.writeSet = [&] { return RegisterWrite(kWriteTarget, kSleepRegister, value) != 0; };
    s.readBack = [&] {
        uint8_t back = 0;
        const int ok = RegisterRead(kReadTarget, kSleepRegister, &back);
        return ok && back == value;
    };
    return Update(mode == 0 || mode == 1, s);
}

int ReferenceDevice::ChangeSpeed(int mode)
{
    const SpeedMode *row = FindSpeed(mode);
    Setting s;
    s.prepare = [] { return true; };
    // A batch: every write is sent, and one failure fails the step.
    s.writeSet = [&] {
        int ok = 1;
        for (size_t i = 0; i < std::size(kSpeedRegisters); ++i)
            ok &= RegisterWrite(kWriteTarget, kSpeedRegisters[i], row->bytes[i]);
        return ok != 0;
    };
    // Every register is read back, also after a failed read, then judged as a whole.
    s.readBack = [&] {
        int ok = 1;
        bool equal = true;
        for (size_t i = 0; i < std::size(kSpeedRegisters); ++i) {
            uint8_t back = 0;
            ok &= RegisterRead(kReadTarget, kSpeedRegisters[i], &back);
            equal = equal && back == row->bytes[i];
        }
        return ok && equal;
    };
    return Update(row != nullptr, s);
}

int ReferenceDevice::ChangeFreq(int mode)
{
    const FrequencyMode *row = FindFrequency(mode);
    uint8_t bytes[std::size(kFrequencyRegisters)] = {};
    Setting s;
    // The base is read anew in every attempt; out of range for the mode costs the attempt.
    s.prepare = [&] {
        uint8_t base = 0;
        if (!RegisterRead(kWriteTarget, kFrequencyBaseRegister, &base)) return false;
        if (base < row->minBase || base > row->maxBase) return false;
        std::memcpy(bytes, row->bytes, std::size(kFrequencyRegisters));
        bytes[kFrequencyBaseSlot] = static_cast<uint8_t>(base + row->baseOffset); // fits within the limits
        return true;
    };
    s.writeSet = [&] {
        int ok = 1;
        for (size_t i = 0; i < std::size(kFrequencyRegisters); ++i)
            ok &= RegisterWrite(kWriteTarget, kFrequencyRegisters[i], bytes[i]);
        return ok != 0;
    };
    s.readBack = [&] {
        int ok = 1;
        bool equal = true;
        for (size_t i = 0; i < std::size(kFrequencyRegisters); ++i) {
            uint8_t back = 0;
            ok &= RegisterRead(kReadTarget, kFrequencyRegisters[i], &back);
            equal = equal && back == bytes[i];
        }
        return ok && equal;
    };
    return Update(row != nullptr, s);
}

int ReferenceDevice::InitPara()
{
    const FrequencyMode &freq = *FindFrequency(kDefaultFrequency);
    const SpeedMode &speed = *FindSpeed(kDefaultSpeed);
    const uint16_t baseRegister = kFrequencyRegisters[kFrequencyBaseSlot];
    uint8_t base = 0;
    uint8_t sleepDefault = 0;

    // The ten constant registers, in the order they are written.
    struct Entry {
        uint16_t reg;
        uint8_t value;
    };
    std::vector<Entry> batch;
    for (size_t i = 0; i < std::size(kFrequencyRegisters); ++i)
        if (i != kFrequencyBaseSlot) batch.push_back({kFrequencyRegisters[i], freq.bytes[i]});
    for (size_t i = 0; i < std::size(kSpeedRegisters); ++i) batch.push_back({kSpeedRegisters[i], speed.bytes[i]});

    Setting s;
    s.prepare = [&] { return RegisterRead(kWriteTarget, kFrequencyBaseRegister, &base) != 0; }; // no range applies
    // Four steps; each runs only when the ones before it succeeded.
    s.writeSet = [&] {
        if (!RegisterWrite(kWriteTarget, baseRegister, base)) return false;
        int ok = 1;
        for (const Entry &e : batch) ok &= RegisterWrite(kWriteTarget, e.reg, e.value);
        if (!ok) return false;
        if (!RegisterRead(kWriteTarget, kSleepDefaultRegister, &sleepDefault)) return false;
        return RegisterWrite(kWriteTarget, kSleepRegister, sleepDefault) != 0; // copied untranslated
    };
    s.readBack = [&] {
        std::vector<Entry> expected;
        for (size_t i = 0; i < std::size(kFrequencyRegisters); ++i)
            expected.push_back({kFrequencyRegisters[i], i == kFrequencyBaseSlot ? base : freq.bytes[i]});
        expected.push_back({kSleepRegister, sleepDefault});
        for (size_t i = 0; i < std::size(kSpeedRegisters); ++i)
            expected.push_back({kSpeedRegisters[i], speed.bytes[i]});
        int ok = 1;
        bool equal = true;
        for (const Entry &e : expected) {
            uint8_t back = 0;
            ok &= RegisterRead(kReadTarget, e.reg, &back);
            equal = equal && back == e.value;
        }
        return ok && equal;
    };
    return Update(true, s);
}

} // namespace qref
