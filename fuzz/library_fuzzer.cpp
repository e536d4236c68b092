// libFuzzer target: the whole library through its exports, on the simulated
// driver and sensor, against the fault sweep's reference model.
//
// The input is a program: a sequence of operations, each an opcode byte and
// its argument bytes (missing bytes read as zero). Opcodes 0-20 call an
// export, the others set up the simulator: registers, frames, the device
// path, and faults of every kind, many at once, so that faults land inside
// retries and waits. The program runs twice, each time on a freshly powered
// sensor on the virtual clock: once against the library, once against the
// reference model (tests/sweep/reference_device.cpp). The two runs must agree
// call by call in everything the sweep compares: results and texts, the
// requests sent (with their bytes, sizes and times), the clock, the sensor's
// registers, the caller's buffers with their guard zones, and the resources
// (sets, handles, blocks, releases).
//
// Checked besides, on each run after every call: the result lies in the
// call's documented set; no SetupAPI set or heap block outlives the call; no
// release of an object that is not live; what is open is the handle the
// caller holds plus handles it let go after a failed close; guard zones are
// intact; a call ends within a bound on the virtual clock. At the end,
// FreeImageDriver must leave nothing open but handles lost to failed closes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "Quorvandll.h"
#include "sim/sim.h"
#include "tests/support/sensor_facts.h"
#include "tests/sweep/reference_device.h"
#include "usb_dll/link/device.h" // the library's device handle

namespace {

using namespace sensor;

// Longest a single export may take on the virtual clock: the slowest legal
// call (InitPara asleep, every handshake timing out) takes under 1.5 s.
constexpr uint64_t kMaxCallMs = 5000;

// Longest device path the input may ask for: well past the open path's
// buffer and the library's bound on the detail record.
constexpr size_t kMaxPathChars = 70000;

constexpr size_t kGuardWords = 64;
constexpr uint16_t kGuardWord = 0xA5A5; // above every H, K and N sample
constexpr uint8_t kGuardByte = 0xA5;

class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16()
    {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | u8() << 8);
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | uint32_t{u16()} << 16;
    }
    // Up to n bytes, fewer at the end of the input.
    std::string_view bytes(size_t n)
    {
        const size_t take = std::min(n, size_ - pos_);
        const std::string_view out(reinterpret_cast<const char *>(data_ + pos_), take);
        pos_ += take;
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

const char *g_side = "library"; // which run a failure belongs to

[[noreturn]] void Fail(const char *what, long long got)
{
    std::fprintf(stderr, "library fuzzer (%s run): %s (got %lld)\n", g_side, what, got);
    std::abort();
}

void Expect(bool ok, const char *what, long long got)
{
    if (!ok) Fail(what, got);
}

bool OneOf(int v, std::initializer_list<int> set)
{
    return std::find(set.begin(), set.end(), v) != set.end();
}

// LIBRARY_FUZZER_TRACE=1 prints every call of both runs with its result, the
// accounting and its requests: the way to read a failing input.
bool Tracing()
{
    static const bool on = std::getenv("LIBRARY_FUZZER_TRACE") != nullptr;
    return on;
}

qsim::Machine &sim()
{
    return qsim::machine();
}

uint64_t Hash(const void *data, size_t bytes)
{
    return std::hash<std::string_view>{}(std::string_view(static_cast<const char *>(data), bytes));
}

// Whole-buffer patterns to compare against, as large as the largest image.
const uint16_t *Pattern(uint16_t word)
{
    static const std::vector<uint16_t> guard(kHWords + 2 * kGuardWords, kGuardWord);
    static const std::vector<uint16_t> zero(kHWords + 2 * kGuardWords, 0);
    return word == 0 ? zero.data() : guard.data();
}

static_assert((kGuardWord >> 8) == (kGuardWord & 0xFF), "the guard word is one byte repeated, for memset");

// A caller buffer of 16-bit elements with guard zones on both sides. Filled
// and checked with whole-buffer operations: an image call is over 150 KB.
class Guarded {
public:
    explicit Guarded(size_t words) : words_(words), store_(words + 2 * kGuardWords, kGuardWord) {}
    uint16_t *data() { return store_.data() + kGuardWords; }
    void reset() { std::memset(store_.data(), kGuardByte, store_.size() * sizeof(uint16_t)); }
    bool guardsIntact() const
    {
        const size_t bytes = kGuardWords * sizeof(uint16_t);
        return std::memcmp(store_.data(), Pattern(kGuardWord), bytes) == 0 &&
               std::memcmp(store_.data() + kGuardWords + words_, Pattern(kGuardWord), bytes) == 0;
    }
    // The body holds only `word` (the guard word or 0).
    bool bodyIs(uint16_t word) const
    {
        return std::memcmp(store_.data() + kGuardWords, Pattern(word), words_ * sizeof(uint16_t)) == 0;
    }
    uint64_t hash() const { return Hash(store_.data(), store_.size() * sizeof(uint16_t)); }

private:
    size_t words_;
    std::vector<uint16_t> store_;
};

struct Images {
    Guarded h{kHWords};
    Guarded k{kKSamples};
    Guarded n{kKSamples};
};

// The library's exports behind the model's interface.
class Library final : public qref::Exports {
public:
    int Init() override { return ::Init(); }
    int InitImageDriver() override { return ::InitImageDriver(); }
    int FreeImageDriver() override { return ::FreeImageDriver(); }
    int RegisterRead(uint8_t t, uint16_t r, uint8_t *v) override { return ::RegisterRead(t, r, v); }
    int RegisterWrite(uint8_t t, uint16_t r, uint8_t v) override { return ::RegisterWrite(t, r, v); }
    int WaitSleep() override { return ::WaitSleep(); }
    int IsoStreamStart() override { return ::IsoStreamStart(); }
    int IsoStreamStop() override { return ::IsoStreamStop(); }
    int ReadIsoPic(int32_t w, int32_t h, void *b, uint32_t *c) override { return ::ReadIsoPic(w, h, b, c); }
    int GetImageH(uint16_t *h) override { return ::GetImageH(h); }
    int GetImageK(uint16_t *k) override { return ::GetImageK(k); }
    int GetImageKN(uint16_t *k, uint16_t *n) override { return ::GetImageKN(k, n); }
    int Sleepmode() override { return ::Sleepmode(); }
    int ChangeSleep(int m) override { return ::ChangeSleep(m); }
    int Speedmode() override { return ::Speedmode(); }
    int ChangeSpeed(int m) override { return ::ChangeSpeed(m); }
    int Freqmode() override { return ::Freqmode(); }
    int ChangeFreq(int m) override { return ::ChangeFreq(m); }
    int InitPara() override { return ::InitPara(); }
    std::string Serialnum() override { return ::Serialnum(); }
    std::string GetDLLversion() override { return ::GetDLLversion(); }
    void *heldHandle() const override { return g_hDevice; }
};

// ---------------------------------------------------------------- frames

// The frames the input asks for, kept here so the frame source outlives the
// operation that set it.
struct FrameInput {
    std::vector<uint16_t> words;
    bool forceTags = false;
};

FrameInput &frameInput()
{
    static FrameInput f;
    return f;
}

void FillFrame(qsim::FrameKind kind, uint64_t /*index*/, uint16_t *out, size_t count)
{
    const FrameInput &f = frameInput();
    if (!f.words.empty()) {
        for (size_t done = 0; done < count;) {
            const size_t more = std::min(f.words.size(), count - done);
            std::memcpy(out + done, f.words.data(), more * sizeof(uint16_t));
            done += more;
        }
    }
    if (!f.forceTags) return;
    if (kind == qsim::FrameKind::H) {
        std::transform(out, out + count, out, [](uint16_t w) { return static_cast<uint16_t>(w | kHTag); });
    } else {
        const size_t k = std::min(count, kKSamples);
        std::transform(out, out + k, out, [](uint16_t w) { return static_cast<uint16_t>(w | kKTag); });
        std::transform(out + k, out + count, out + k, [](uint16_t w) { return static_cast<uint16_t>(w | kNTag); });
    }
}

// Each scene as a still picture, rendered once per process: the frames are
// there for their words, and rendering a moving scene for every frame read
// would cost more than the rest of a run.
const qsim::FrameSource &StillScene(qsim::Scene scene)
{
    static const qsim::FrameSource sources[3] = {qsim::stillFrameSource(qsim::Scene::Room),
                                                 qsim::stillFrameSource(qsim::Scene::Ramp),
                                                 qsim::stillFrameSource(qsim::Scene::Bars)};
    return sources[static_cast<size_t>(scene) % 3];
}

// ---------------------------------------------------------------- one run

// The registers whose contents are compared after every call.
constexpr uint16_t kKnownRegisters[] = {
    kHandshakeRegister,     kSleepRegister,         kFrequencyBaseRegister, kSleepDefaultRegister,
    kSerialRegisters[0],    kSerialRegisters[1],    kSerialRegisters[2],    kSpeedRegisters[0],
    kSpeedRegisters[1],     kSpeedRegisters[2],     kSpeedRegisters[3],     kSpeedRegisters[4],
    kFrequencyRegisters[0], kFrequencyRegisters[1], kFrequencyRegisters[2], kFrequencyRegisters[3],
    kFrequencyRegisters[4], kFrequencyRegisters[5],
};
constexpr size_t kKnownCount = sizeof(kKnownRegisters) / sizeof(kKnownRegisters[0]);

// What one export call left behind.
struct CallRecord {
    uint8_t op = 0;
    int result = 0;
    std::string text;
    uint64_t endUs = 0;
    uint64_t requests = 0; // request count at the end of the call
    uint64_t buffers = 0;  // hash of the caller's buffers, guards included
    std::array<uint8_t, 2 * kKnownCount> registers{};
    bool streaming = false;
    qsim::Accounting accounting;
    bool holds = false;
    int lostHandles = 0;
};

struct Transcript {
    std::vector<CallRecord> calls;
    std::vector<qsim::Request> log;
};

uint16_t PickRegister(Input &in)
{
    const uint8_t sel = in.u8();
    return sel < kKnownCount ? kKnownRegisters[sel] : in.u16();
}

uint8_t PickTarget(Input &in)
{
    const uint8_t sel = in.u8();
    if (sel < 0x80) return (sel & 1) ? kReadTarget : kWriteTarget;
    return static_cast<uint8_t>(sel & 0x7F);
}

int PickMode(Input &in)
{
    static constexpr int kValues[] = {
        0, 1, 2, 3, 4, 15, 20, 25, 30, 99, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
    constexpr size_t kCount = sizeof(kValues) / sizeof(kValues[0]);
    const uint8_t sel = in.u8();
    return sel < kCount ? kValues[sel] : static_cast<int>(in.u32());
}

int PickCount(Input &in)
{
    const uint8_t c = in.u8() & 7;
    return c == 7 ? qsim::kAlways : c;
}

uint32_t PickCode(Input &in)
{
    static constexpr uint32_t kCodes[] = {kStreamStop, kStreamStart, kFrameRead, kRegisterTransfer, kRegisterResult};
    return kCodes[in.u8() % 5];
}

bool IsSerialText(const std::string &s)
{
    if (s == "------") return true;
    return s.size() == 6 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

class Run {
public:
    Run(qref::Exports &dev, Transcript &out, Images &images) : dev_(dev), out_(out), images_(images) {}

    void operator()(const uint8_t *data, size_t size)
    {
        Input in(data, size);
        while (!in.empty()) {
            const uint8_t op = static_cast<uint8_t>(in.u8() % kOpCount);
            if (op <= 20) Call(op, in);
            else Setup(op, in);
        }
        sim().clearFaults();
        Expect(dev_.FreeImageDriver() == 0, "FreeImageDriver at the end", 1);
        const qsim::Accounting a = sim().accounting();
        Expect(a.openHandles == sim().openHandlesAfterFailedClose(), "handles open after FreeImageDriver",
               a.openHandles);
        Expect(a.liveSets == 0, "sets live after FreeImageDriver", a.liveSets);
        Expect(a.liveBlocks == 0, "blocks live after FreeImageDriver", a.liveBlocks);
        sim().logSince(0, &out_.log);
    }

private:
    static constexpr uint8_t kOpCount = 34;

    void Call(uint8_t op, Input &in)
    {
        CallRecord rec;
        rec.op = op;
        const uint64_t startUs = sim().nowUs();
        const char *call = Export(op, in, rec);
        rec.endUs = sim().nowUs();
        Expect(rec.endUs - startUs <= kMaxCallMs * 1000, "a call waited too long (us)",
               static_cast<long long>(rec.endUs - startUs));
        rec.requests = sim().requestCount();
        for (size_t i = 0; i < kKnownCount; ++i) {
            rec.registers[2 * i] = sim().peek(kWriteTarget, kKnownRegisters[i]);
            rec.registers[2 * i + 1] = sim().peek(kReadTarget, kKnownRegisters[i]);
        }
        rec.streaming = sim().streaming();
        rec.accounting = sim().accounting();
        CheckResources(call, rec);
        if (Tracing()) {
            std::vector<qsim::Request> log;
            sim().logSince(traced_, &log);
            traced_ = rec.requests;
            const qsim::Accounting &a = rec.accounting;
            std::fprintf(stderr, "%s: %s -> %d%s%s  t=%llu us handles %d sets %d blocks %d bad %llu/%llu/%llu  %s\n",
                         g_side, call, rec.result, rec.text.empty() ? "" : " ", rec.text.c_str(),
                         static_cast<unsigned long long>(rec.endUs), a.openHandles, a.liveSets, a.liveBlocks,
                         static_cast<unsigned long long>(a.badCloses), static_cast<unsigned long long>(a.badFrees),
                         static_cast<unsigned long long>(a.badSetReleases), qsim::renderTrace(log).c_str());
        }
        out_.calls.push_back(std::move(rec));
    }

    // Sets and blocks never outlive a call, nothing is released twice, and
    // what is open is what the caller holds plus what it lost to failed closes.
    void CheckResources(const char *call, CallRecord &rec)
    {
        const qsim::Accounting &a = rec.accounting;
        Expect(a.liveSets == 0, call, a.liveSets);
        Expect(a.liveBlocks == 0, call, a.liveBlocks);
        Expect(a.badCloses == 0, "a close of a handle that is not open", static_cast<long long>(a.badCloses));
        Expect(a.badFrees == 0, "a free of a block that is not live", static_cast<long long>(a.badFrees));
        Expect(a.badSetReleases == 0, "a set released twice", static_cast<long long>(a.badSetReleases));
        void *held = dev_.heldHandle();
        rec.holds = held != nullptr;
        Expect(held == nullptr || sim().handleOpen(held), "the handle held is not open", 0);
        rec.lostHandles = sim().openHandlesAfterFailedClose(held);
        Expect(a.openHandles == (rec.holds ? 1 : 0) + rec.lostHandles, "open handles nobody holds", a.openHandles);
    }

    void CheckImages(const char *call, int result, bool h, bool k, bool n)
    {
        Expect(result >= 0 && result <= 3, call, result);
        Guarded *bufs[3] = {h ? &images_.h : nullptr, k ? &images_.k : nullptr, n ? &images_.n : nullptr};
        for (size_t i = 0; i < 3; ++i) {
            if (bufs[i] == nullptr) continue;
            Expect(bufs[i]->guardsIntact(), "image written outside its buffer", result);
            if (result == 2) Expect(bufs[i]->bodyIs(kGuardWord), "image written without a device", result);
            else if (result == 1) Expect(bufs[i]->bodyIs(0), "image not cleared on a timeout", result);
            // A complete image equals the reference model's, whose samples
            // lie in range by construction; no need to scan it here.
        }
    }

    void ReadIsoPicOp(Input &in, CallRecord &rec)
    {
        int32_t width;
        int32_t height;
        switch (in.u8() % 3) {
        case 0:
            width = kHWidth;
            height = kHHeight;
            break;
        case 1:
            width = kKNWidth;
            height = kKNHeight;
            break;
        default:
            width = static_cast<int32_t>(in.u32());
            height = static_cast<int32_t>(in.u32());
            break;
        }
        // The caller's buffer holds the byte count the library asks the
        // driver for, or nothing where the library must refuse the size.
        const uint32_t bytes = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 2u;
        const size_t room = bytes <= kMaxFrameBytes ? bytes : 0;
        buffer_.resize(room + 2 * kGuardWords);
        std::memset(buffer_.data(), kGuardByte, buffer_.size());
        uint32_t count[3] = {0xA5A5A5A5u, 0xDEADBEEFu, 0xA5A5A5A5u};
        rec.result = dev_.ReadIsoPic(width, height, buffer_.data() + kGuardWords, &count[1]);
        Expect(rec.result == 0 || rec.result == 1, "ReadIsoPic result", rec.result);
        Expect(rec.result == 0 || room != 0, "ReadIsoPic succeeded on a refused size", static_cast<long long>(bytes));
        Expect(count[0] == 0xA5A5A5A5u && count[2] == 0xA5A5A5A5u, "ReadIsoPic count guard", 0);
        Expect(std::memcmp(buffer_.data(), Pattern(kGuardWord), kGuardWords) == 0 &&
                   std::memcmp(buffer_.data() + kGuardWords + room, Pattern(kGuardWord), kGuardWords) == 0,
               "ReadIsoPic wrote outside its buffer", 0);
        Expect(rec.result == 0 || count[1] <= room, "ReadIsoPic count above the buffer", count[1]);
        rec.buffers = Hash(buffer_.data(), buffer_.size()) ^ (uint64_t{count[1]} << 1);
    }

    const char *Export(uint8_t op, Input &in, CallRecord &rec)
    {
        int &r = rec.result;
        switch (op) {
        case 0:
            r = dev_.Init();
            Expect(r >= 0 && r <= 3, "Init", r);
            return "Init";
        case 1:
            r = dev_.InitImageDriver();
            Expect(r >= 0 && r <= 2, "InitImageDriver", r);
            return "InitImageDriver";
        case 2:
            r = dev_.FreeImageDriver();
            Expect(r == 0 || r == 1, "FreeImageDriver", r);
            return "FreeImageDriver";
        case 3: {
            const uint8_t target = PickTarget(in);
            const uint16_t reg = PickRegister(in);
            uint8_t value[3] = {kGuardByte, in.u8(), kGuardByte};
            r = dev_.RegisterRead(target, reg, &value[1]);
            Expect(r == 0 || r == 1, "RegisterRead", r);
            Expect(value[0] == kGuardByte && value[2] == kGuardByte, "RegisterRead wrote past its byte", 0);
            rec.buffers = value[1];
            return "RegisterRead";
        }
        case 4: {
            const uint8_t target = PickTarget(in);
            const uint16_t reg = PickRegister(in);
            r = dev_.RegisterWrite(target, reg, in.u8());
            Expect(r == 0 || r == 1, "RegisterWrite", r);
            return "RegisterWrite";
        }
        case 5:
            r = dev_.WaitSleep();
            Expect(r == 0, "WaitSleep", r);
            return "WaitSleep";
        case 6:
            r = dev_.IsoStreamStart();
            Expect(r == 0 || r == 1, "IsoStreamStart", r);
            return "IsoStreamStart";
        case 7:
            r = dev_.IsoStreamStop();
            Expect(r == 0 || r == 1, "IsoStreamStop", r);
            return "IsoStreamStop";
        case 8: ReadIsoPicOp(in, rec); return "ReadIsoPic";
        case 9:
            images_.h.reset();
            r = dev_.GetImageH(images_.h.data());
            CheckImages("GetImageH", r, true, false, false);
            rec.buffers = images_.h.hash();
            return "GetImageH";
        case 10:
            images_.k.reset();
            r = dev_.GetImageK(images_.k.data());
            CheckImages("GetImageK", r, false, true, false);
            rec.buffers = images_.k.hash();
            return "GetImageK";
        case 11:
            images_.k.reset();
            images_.n.reset();
            r = dev_.GetImageKN(images_.k.data(), images_.n.data());
            CheckImages("GetImageKN", r, false, true, true);
            rec.buffers = images_.k.hash() ^ (images_.n.hash() << 1);
            return "GetImageKN";
        case 12:
            r = dev_.Sleepmode();
            Expect(OneOf(r, {0, 1, 4}), "Sleepmode", r);
            return "Sleepmode";
        case 13:
            r = dev_.ChangeSleep(PickMode(in));
            Expect(r == 0 || r == 1, "ChangeSleep", r);
            return "ChangeSleep";
        case 14:
            r = dev_.Speedmode();
            Expect(OneOf(r, {15, 20, 25, 30, 99}), "Speedmode", r);
            return "Speedmode";
        case 15:
            r = dev_.ChangeSpeed(PickMode(in));
            Expect(r == 0 || r == 1, "ChangeSpeed", r);
            return "ChangeSpeed";
        case 16:
            r = dev_.Freqmode();
            Expect(OneOf(r, {0, 1, 2, 4}), "Freqmode", r);
            return "Freqmode";
        case 17:
            r = dev_.ChangeFreq(PickMode(in));
            Expect(r == 0 || r == 1, "ChangeFreq", r);
            return "ChangeFreq";
        case 18:
            r = dev_.InitPara();
            Expect(r == 0 || r == 1, "InitPara", r);
            return "InitPara";
        case 19:
            rec.text = dev_.Serialnum();
            Expect(IsSerialText(rec.text), "Serialnum", 0);
            return "Serialnum";
        default:
            rec.text = dev_.GetDLLversion();
            Expect(rec.text == "01.00.0E", "GetDLLversion", 0);
            return "GetDLLversion";
        }
    }

    void Setup(uint8_t op, Input &in)
    {
        qsim::FaultPlan plan = sim().faults();
        switch (op) {
        case 21: {
            const uint8_t target = in.u8() & 1 ? kReadTarget : kWriteTarget;
            const uint16_t reg = PickRegister(in);
            sim().poke(target, reg, in.u8());
            return;
        }
        case 22: {
            FrameInput &f = frameInput();
            f.forceTags = (in.u8() & 1) != 0;
            const std::string_view raw = in.bytes(size_t{2} * in.u16());
            f.words.assign(raw.size() / 2, 0);
            if (!f.words.empty()) std::memcpy(f.words.data(), raw.data(), f.words.size() * sizeof(uint16_t));
            sim().setFrameSource(FillFrame);
            return;
        }
        case 23: {
            // A length from 0 to well past every bound, filled with the
            // input's bytes (any byte value, zero included) repeated.
            const size_t length = (size_t{in.u8()} << 9 | in.u16()) % (kMaxPathChars + 1);
            const std::string_view pattern = in.bytes(1 + in.u8() % 32);
            std::string path(length, 'x');
            if (!pattern.empty())
                for (size_t i = 0; i < length; ++i) path[i] = pattern[i % pattern.size()];
            sim().setDevicePath(path);
            return;
        }
        case 24: plan.failRequests.insert(sim().requestCount() + in.u8()); break;
        case 25: {
            const uint32_t code = PickCode(in);
            plan.failCodes[code] = PickCount(in);
            break;
        }
        case 26: {
            const uint8_t which = in.u8();
            if (which & 1) plan.failTargets[PickTarget(in)] = PickCount(in);
            else plan.failRegisters[PickRegister(in)] = PickCount(in);
            break;
        }
        case 27: {
            const uint8_t which = in.u8();
            if (which & 1) plan.untaggedWords.insert(in.u32() % kHWords);
            else plan.shortFrameWords = (which & 2) ? SIZE_MAX : in.u32() % (kHWords + 1);
            break;
        }
        case 28: {
            const uint8_t which = in.u8();
            plan.handshakeNeverReady = (which & 1) != 0;
            plan.handshakeStopsWhenAwake = (which & 2) != 0;
            if (which & 4) plan.ignoreWrites.insert(PickRegister(in));
            if (which & 8) {
                const uint16_t reg = PickRegister(in);
                plan.fixedReadback[reg] = in.u8();
            }
            break;
        }
        case 29: {
            const uint8_t which = in.u8();
            const int count = PickCount(in);
            switch (which % 10) {
            case 0: plan.failClassQuery = count; break;
            case 1: plan.failEnumeration = count; break;
            case 2: plan.failDetail = count; break;
            case 3: plan.sizeQuery = qsim::SizeQuery::NoSize; break;
            case 4:
                plan.sizeQuery = qsim::SizeQuery::TooSmall;
                plan.tooSmallSize = in.u32();
                break;
            case 5: plan.failOpen = count; break;
            case 6: plan.failClose = count; break;
            case 7: plan.failAlloc = count; break;
            case 8: sim().attach((in.u8() & 1) != 0); break;
            default: plan.sizeQuery = qsim::SizeQuery::Normal; break;
            }
            break;
        }
        case 30: sim().makeFrameReady(); return;
        case 31: {
            const uint8_t which = in.u8();
            switch (which % 5) {
            case 0: sim().advance(in.u16()); break;
            case 1: sim().setHandshakeLatency(in.u8()); break;
            case 2: sim().setFrameSource(StillScene(static_cast<qsim::Scene>(in.u8() % 3))); break;
            case 3: sim().stepLocalTime(static_cast<int16_t>(in.u16())); break;
            default: sim().setFrameSource(StillScene(qsim::Scene::Room)); break;
            }
            return;
        }
        case 33: {
            // A request that succeeds with fewer bytes than it asked for.
            const uint32_t code = PickCode(in);
            plan.shortReturns[code] = code == kFrameRead ? in.u32() % (2 * kHWords + 1) : in.u8() % 5;
            break;
        }
        default: sim().clearFaults(); return;
        }
        sim().setFaults(plan);
    }

    qref::Exports &dev_;
    Transcript &out_;
    uint64_t traced_ = 0;
    std::vector<uint8_t> buffer_;
    Images &images_;
};

void PowerOn()
{
    // Close what the last run left open while the simulator still knows the
    // handle, then power the sensor afresh.
    sim().clearFaults();
    FreeImageDriver();
    sim().reset(qsim::ClockMode::Virtual);
    sim().setFrameSource(StillScene(qsim::Scene::Room));
    frameInput() = FrameInput{};
}

// The data byte of a register read carries no meaning for the driver and is
// the caller's choice, except in the handshake polls.
bool SameRequest(const qsim::Request &a, const qsim::Request &b)
{
    const bool read = a.code == kRegisterTransfer && a.inSize == kPacketBytes && (a.in[0] & 1) == 0;
    const bool handshake = read && a.in[1] == (kHandshakeRegister & 0xFF) && a.in[2] == (kHandshakeRegister >> 8);
    const size_t inBytes = read && !handshake ? 3 : 4;
    return a.index == b.index && a.timeMs == b.timeMs && a.code == b.code && a.inSize == b.inSize &&
           a.outSize == b.outSize && a.returned == b.returned && a.ok == b.ok &&
           std::memcmp(a.in, b.in, inBytes) == 0 && std::memcmp(a.out, b.out, sizeof(a.out)) == 0;
}

[[noreturn]] void Differs(size_t call, const char *what, long long lib, long long model)
{
    std::fprintf(stderr, "library fuzzer: call %zu differs from the reference model in %s: library %lld, model %lld\n",
                 call, what, lib, model);
    std::fprintf(stderr, "(LIBRARY_FUZZER_TRACE=1 prints both runs)\n");
    std::abort();
}

void Compare(const Transcript &lib, const Transcript &model)
{
    const size_t calls = std::min(lib.calls.size(), model.calls.size());
    for (size_t i = 0; i < calls; ++i) {
        const CallRecord &a = lib.calls[i];
        const CallRecord &b = model.calls[i];
        if (a.result != b.result) Differs(i, "the result", a.result, b.result);
        if (a.text != b.text) Differs(i, "the text", static_cast<long long>(a.text.size()), 0);
        if (a.requests != b.requests)
            Differs(i, "the number of requests", static_cast<long long>(a.requests),
                    static_cast<long long>(b.requests));
        if (a.endUs != b.endUs)
            Differs(i, "the clock (us)", static_cast<long long>(a.endUs), static_cast<long long>(b.endUs));
        if (a.buffers != b.buffers) Differs(i, "the caller's buffers (hash)", 0, 0);
        for (size_t r = 0; r < a.registers.size(); ++r)
            if (a.registers[r] != b.registers[r])
                Differs(i, r % 2 ? "a register through 0x51" : "a register through 0x50", a.registers[r],
                        b.registers[r]);
        if (a.streaming != b.streaming) Differs(i, "the stream", a.streaming, b.streaming);
        const qsim::Accounting &x = a.accounting;
        const qsim::Accounting &y = b.accounting;
        if (x.openHandles != y.openHandles) Differs(i, "open handles", x.openHandles, y.openHandles);
        if (x.classQueries != y.classQueries)
            Differs(i, "class queries", static_cast<long long>(x.classQueries), static_cast<long long>(y.classQueries));
        if (x.opens != y.opens) Differs(i, "opens", static_cast<long long>(x.opens), static_cast<long long>(y.opens));
        if (x.allocations != y.allocations)
            Differs(i, "allocations", static_cast<long long>(x.allocations), static_cast<long long>(y.allocations));
        if (x.failedCloses != y.failedCloses)
            Differs(i, "failed closes", static_cast<long long>(x.failedCloses), static_cast<long long>(y.failedCloses));
        if (x.sleepCalls != y.sleepCalls || x.sleptMs != y.sleptMs)
            Differs(i, "pauses", static_cast<long long>(x.sleepCalls), static_cast<long long>(y.sleepCalls));
        if (a.holds != b.holds) Differs(i, "holding a handle", a.holds, b.holds);
    }
    if (lib.calls.size() != model.calls.size())
        Differs(calls, "the number of calls", static_cast<long long>(lib.calls.size()),
                static_cast<long long>(model.calls.size()));
    if (lib.log.size() != model.log.size())
        Differs(calls, "the request log's length", static_cast<long long>(lib.log.size()),
                static_cast<long long>(model.log.size()));
    for (size_t i = 0; i < lib.log.size(); ++i)
        if (!SameRequest(lib.log[i], model.log[i]))
            Differs(calls, "request (index)", static_cast<long long>(lib.log[i].index),
                    static_cast<long long>(model.log[i].index));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Transcript lib;
    static Transcript model;
    lib.calls.clear();
    lib.log.clear();
    model.calls.clear();
    model.log.clear();

    // Kept across runs, as the library's own state is: every run ends with
    // the device closed, so each starts from nothing open.
    static Library library;
    static qref::ReferenceDevice reference(sim());
    static Images libImages;
    static Images modelImages;

    g_side = "library";
    PowerOn();
    Run(library, lib, libImages)(data, size);

    g_side = "model";
    PowerOn();
    Expect(!reference.opened(), "the model starts with a device open", 1);
    Run(reference, model, modelImages)(data, size);

    Compare(lib, model);
    return 0;
}
