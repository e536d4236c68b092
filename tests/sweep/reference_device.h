// A second, deliberately plain rendering of what each export does at the
// request level, driving the simulated platform (qsim::Machine) directly. The
// fault sweep runs the library and this model on the same simulator state with
// the same faults and demands the same requests, pauses, results, buffers and
// register contents.
//
// Each function reads top to bottom like the behaviour it models; the rule that
// a failure follows is stated where it applies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/support/reference_decoder.h"

namespace qref {

// The exports, as one interface, so the sweep can drive the library and the
// model through the same scenario code.
class Exports {
public:
    virtual ~Exports() = default;

    virtual int Init() = 0;
    virtual int InitImageDriver() = 0;
    virtual int FreeImageDriver() = 0;

    virtual int RegisterRead(uint8_t target, uint16_t reg, uint8_t *value) = 0;
    virtual int RegisterWrite(uint8_t target, uint16_t reg, uint8_t value) = 0;
    virtual int WaitSleep() = 0;
    virtual int IsoStreamStart() = 0;
    virtual int IsoStreamStop() = 0;
    virtual int ReadIsoPic(int32_t width, int32_t height, void *buffer, uint32_t *count) = 0;

    virtual int GetImageH(uint16_t *h) = 0;
    virtual int GetImageK(uint16_t *k) = 0;
    virtual int GetImageKN(uint16_t *k, uint16_t *n) = 0;

    virtual int Sleepmode() = 0;
    virtual int ChangeSleep(int mode) = 0;
    virtual int Speedmode() = 0;
    virtual int ChangeSpeed(int mode) = 0;
    virtual int Freqmode() = 0;
    virtual int ChangeFreq(int mode) = 0;
    virtual int InitPara() = 0;

    virtual std::string Serialnum() = 0; // the text returned
    virtual std::string GetDLLversion() = 0;

    // The device handle held now (null for none).
    virtual void *heldHandle() const = 0;
};

class ReferenceDevice final : public Exports {
public:
    // Starts with no device open, like a freshly loaded library.
    explicit ReferenceDevice(qsim::Machine &machine);
    ~ReferenceDevice() override;
    ReferenceDevice(const ReferenceDevice &) = delete;
    ReferenceDevice &operator=(const ReferenceDevice &) = delete;

    bool opened() const { return handle_ != nullptr; }
    void *heldHandle() const override { return handle_; }

    int Init() override;
    int InitImageDriver() override;
    int FreeImageDriver() override;

    int RegisterRead(uint8_t target, uint16_t reg, uint8_t *value) override;
    int RegisterWrite(uint8_t target, uint16_t reg, uint8_t value) override;
    int WaitSleep() override;
    int IsoStreamStart() override;
    int IsoStreamStop() override;
    int ReadIsoPic(int32_t width, int32_t height, void *buffer, uint32_t *count) override;

    int GetImageH(uint16_t *h) override;
    int GetImageK(uint16_t *k) override;
    int GetImageKN(uint16_t *k, uint16_t *n) override;

    int Sleepmode() override;
    int ChangeSleep(int mode) override;
    int Speedmode() override;
    int ChangeSpeed(int mode) override;
    int Freqmode() override;
    int ChangeFreq(int mode) override;
    int InitPara() override;

    std::string Serialnum() override;
    std::string GetDLLversion() override;

private:
    // The hooks of the verified setting update; each returns false to fail
    // the attempt.
    struct Setting {
        std::function<bool()> prepare;
        std::function<bool()> writeSet;
        std::function<bool()> readBack;
    };
    int Update(bool argumentAccepted, const Setting &setting);

    void Pause(int times);
    void StartClock();
    int64_t ElapsedMs();
    bool FrameWait(int32_t width, int32_t height, uint16_t *frame);
    int Image(ImageCall which, uint16_t *h, uint16_t *k, uint16_t *n);
    bool Polls(uint8_t &pollByte);
    bool ReadyWait(uint8_t &pollByte);
    bool HandshakeRequest(uint8_t &pollByte);

    qsim::Machine &m_;
    void *handle_ = nullptr;
    int64_t start_ = 0;
    std::string serial_ = "000000";
    std::vector<uint16_t> frame_; // kept between calls, so that fuzzing does not allocate it each time
};

} // namespace qref
