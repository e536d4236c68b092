// Fixture of the simulator's own tests: a freshly powered machine on the
// virtual clock, driven through its platform entry points the way the library
// (or any other client of the driver) drives it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/driver_interface.h"
#include "sim/sensor_facts.h"
#include "sim/sim.h"

namespace simtest {

using namespace qsim;

// What a Windows client passes, written out as the platform defines it.
constexpr uint32_t DIGCF_PRESENT = 0x02;
constexpr uint32_t DIGCF_DEVICEINTERFACE = 0x10;
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t OPEN_EXISTING = 3;

inline constexpr const qdriver::InterfaceClass &kSensorInterfaceClass = qdriver::kInterfaceClass;
constexpr uint32_t IOCTL_ISO_STREAM_STOP = qdriver::kIoctlStreamStop;
constexpr uint32_t IOCTL_ISO_STREAM_START = qdriver::kIoctlStreamStart;
constexpr uint32_t IOCTL_READ_ISO_PIC = qdriver::kIoctlReadFrame;
constexpr uint32_t IOCTL_REGISTER_REQUEST = qdriver::kIoctlRegisterRequest;
constexpr uint32_t IOCTL_REGISTER_RESULT = qdriver::kIoctlRegisterResult;

// SetupAPI's record sizes in a process of this build's bitness, stated here
// and not taken from the platform's types, so that a wrong layout there fails:
// the interface record and the fixed part of the detail record (its cbSize)
// are 28 and 5 bytes in a 32-bit process, 32 and 8 in a 64-bit one.
constexpr bool kWidePointers = sizeof(void *) == 8;
constexpr uint32_t kInterfaceRecordBytes = kWidePointers ? 32 : 28;
constexpr uint32_t kDetailCbSize = kWidePointers ? 8 : 5;
// The same records as the other bitness sizes them.
constexpr uint32_t kOtherInterfaceRecordBytes = kWidePointers ? 28 : 32;
constexpr uint32_t kOtherDetailCbSize = kWidePointers ? 5 : 8;

// A detail record on the simulated heap, as a client allocates it: size bytes
// with this bitness's cbSize set; fill sets the other bytes.
class DetailBlock {
public:
    explicit DetailBlock(uint32_t size, uint32_t cbSize = kDetailCbSize, uint8_t fill = 0xEE)
        : bytes_(static_cast<uint8_t *>(qsim::machine().alloc(0, size)))
    {
        std::memset(bytes_, fill, size);
        if (size >= 4) std::memcpy(bytes_, &cbSize, 4);
    }
    ~DetailBlock() { qsim::machine().free(bytes_); }
    DetailBlock(const DetailBlock &) = delete;
    DetailBlock &operator=(const DetailBlock &) = delete;
    uint8_t *data() const { return bytes_; }
    uint8_t &operator[](size_t i) const { return bytes_[i]; }

private:
    uint8_t *bytes_;
};

// The interface record of the enumeration, as raw bytes, with its cbSize set.
struct InterfaceRecord {
    uint8_t bytes[kInterfaceRecordBytes] = {};
    explicit InterfaceRecord(uint32_t cbSize = kInterfaceRecordBytes) { std::memcpy(bytes, &cbSize, sizeof(cbSize)); }
};

// Tests never share the simulated sensor's memory between processes (nor
// touch the user's): a test that wants it names a file of its own.
inline void KeepNoSimulatorState()
{
#ifdef _WIN32
    _putenv_s("QUORVAN_SIM_STATE", "off");
#else
    setenv("QUORVAN_SIM_STATE", "off", 1);
#endif
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KeepNoSimulatorState();
        sim().reset(qsim::ClockMode::Virtual);
    }
    void TearDown() override { sim().reset(qsim::ClockMode::Virtual); }

    static qsim::Machine &sim() { return qsim::machine(); }

    static uint32_t presentFlags() { return DIGCF_PRESENT | DIGCF_DEVICEINTERFACE; }

    // Enumerates the first interface and returns its device path ("" if none).
    static std::string enumeratePath()
    {
        void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
        if (set == nullptr) return "";
        std::string path;
        InterfaceRecord rec;
        uint32_t required = 0;
        if (sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 0, rec.bytes) &&
            !sim().interfaceDetail(set, rec.bytes, nullptr, 0, &required, nullptr) && required > 5) {
            DetailBlock detail(required);
            if (sim().interfaceDetail(set, rec.bytes, detail.data(), required, nullptr, nullptr))
                path = reinterpret_cast<const char *>(detail.data() + 4);
        }
        sim().destroySet(set);
        return path;
    }

    // Every interface the enumeration lists, in order, by its device path.
    static std::vector<std::string> enumerateAll()
    {
        std::vector<std::string> paths;
        void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
        for (uint32_t i = 0;; ++i) {
            InterfaceRecord rec;
            if (!sim().enumInterface(set, nullptr, &kSensorInterfaceClass, i, rec.bytes)) break;
            uint32_t required = 0;
            sim().interfaceDetail(set, rec.bytes, nullptr, 0, &required, nullptr);
            DetailBlock detail(required);
            if (!sim().interfaceDetail(set, rec.bytes, detail.data(), required, nullptr, nullptr)) break;
            paths.emplace_back(reinterpret_cast<const char *>(detail.data() + 4));
        }
        sim().destroySet(set);
        return paths;
    }

    static void *openSensor(int i)
    {
        const std::string path = sim().sensor(i).devicePath() + "\\" + kOpenName;
        return sim().open(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                          0);
    }

    static void *openDevice()
    {
        const std::string path = sim().devicePath() + "\\" + kOpenName;
        return sim().open(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                          0);
    }

    // The driver requests, one each, as a client sends them.
    bool transfer(void *h, uint8_t target, bool write, uint16_t r, uint8_t data)
    {
        uint8_t packet[4] = {static_cast<uint8_t>(target * 2 + (write ? 1 : 0)), static_cast<uint8_t>(r & 0xFF),
                             static_cast<uint8_t>(r >> 8), data};
        uint32_t returned = 0;
        return sim().ioctl(h, IOCTL_REGISTER_REQUEST, packet, 4, nullptr, 0, &returned);
    }

    bool result(void *h, uint8_t *byte)
    {
        uint8_t packet[4] = {0, 0, 0, *byte};
        uint32_t returned = 0;
        const bool ok = sim().ioctl(h, IOCTL_REGISTER_RESULT, nullptr, 0, packet, 4, &returned);
        *byte = packet[3];
        return ok;
    }

    // Transfer and result back to back; -1 when either failed.
    int readRegister(void *h, uint8_t target, uint16_t r)
    {
        uint8_t byte = 0;
        if (!transfer(h, target, false, r, 0) || !result(h, &byte)) return -1;
        return byte;
    }

    bool writeRegister(void *h, uint8_t target, uint16_t r, uint8_t v) { return transfer(h, target, true, r, v); }

    bool stream(void *h, bool start)
    {
        uint8_t ignored[4] = {};
        uint32_t returned = 0;
        return sim().ioctl(h, start ? IOCTL_ISO_STREAM_START : IOCTL_ISO_STREAM_STOP, ignored, 4, nullptr, 0,
                           &returned);
    }

    // Reads one frame of the given kind into words; returns the bytes written, -1 on failure.
    long readFrame(void *h, qsim::FrameKind kind, std::vector<uint16_t> &words)
    {
        words.assign(qsim::frameWords(kind), 0);
        uint32_t returned = 0;
        const bool ok = sim().ioctl(h, IOCTL_READ_ISO_PIC, nullptr, 0, words.data(),
                                    static_cast<uint32_t>(words.size() * 2), &returned);
        return ok ? static_cast<long>(returned) : -1;
    }

    static std::string trace() { return qsim::renderTrace(sim().log()); }
};

// The same with the device opened through the driver and the log cleared.
class OpenSimTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        h_ = openDevice();
        ASSERT_NE(h_, nullptr);
        sim().clearLog();
    }

    void *h_ = nullptr;
};

} // namespace simtest
