// libFuzzer target: the whole library through its exports, on the simulated
// driver and sensor, with the sensor's registers, its frames, the device path
// and the driver's faults chosen by the input.
//
// The input is a program: a sequence of operations, each an opcode byte and
// its argument bytes (missing bytes read as zero). Opcodes 0-20 call an
// export, the others set up the simulator. Every run starts from a freshly
// powered sensor on the virtual clock, so nothing really waits.
//
// Checked after every call:
//   - the result lies in the call's documented set;
//   - every SetupAPI set and LocalAlloc block is released again, and at most
//     one handle is open;
//   - caller buffers are not written outside their documented size (guard
//     zones around each), left untouched without a device, zeroed on a
//     timeout, and hold only samples in range on success;
//   - no call waits longer than any bounded wait of the library allows;
//   - with the input's frames in place of the scene, the images and the
//     result agree with the reference model of tests/support.
// At the end of a run, FreeImageDriver must leave nothing open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Quorvandll.h"
#include "sim/sim.h"
#include "tests/support/reference_decoder.h"
#include "usb_dll/link/control_codes.h"
#include "usb_dll/link/sensor_contract.h"
#include "usb_dll/settings/register_tables.h"

namespace {

// Longest a single export may take on the virtual clock. The longest waits
// are a handful of 200 ms frame waits and 60 ms handshakes; an unbounded loop
// runs far past this.
constexpr uint64_t kMaxCallMs = 20000;

// Longest device path the input may ask for: well past the library's open
// path buffer and its bound on the detail record.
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
    std::vector<uint8_t> bytes(size_t n)
    {
        const size_t take = n < size_ - pos_ ? n : size_ - pos_;
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + take);
        pos_ += take;
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

[[noreturn]] void Fail(const char *what, long long got)
{
    std::fprintf(stderr, "library fuzzer: %s (got %lld)\n", what, got);
    std::abort();
}

void Expect(bool ok, const char *what, long long got)
{
    if (!ok)
        Fail(what, got);
}

bool OneOf(int v, std::initializer_list<int> set)
{
    for (int s : set)
        if (v == s)
            return true;
    return false;
}

// LIBRARY_FUZZER_TRACE=1 prints every call, its result and its requests,
// to read a crashing input.
bool Tracing()
{
    static const bool on = std::getenv("LIBRARY_FUZZER_TRACE") != nullptr;
    return on;
}

qsim::Machine &sim()
{
    return qsim::machine();
}

// A caller buffer of `words` 16-bit elements with guard zones on both sides.
class Guarded {
public:
    explicit Guarded(size_t words) : words_(words), store_(words + 2 * kGuardWords, kGuardWord) {}
    uint16_t *data() { return store_.data() + kGuardWords; }
    size_t size() const { return words_; }
    void fill(uint16_t v) { std::fill(store_.begin(), store_.end(), v); }
    void checkGuards(const char *call) const
    {
        for (size_t i = 0; i < kGuardWords; ++i)
            if (store_[i] != kGuardWord || store_[kGuardWords + words_ + i] != kGuardWord)
                Fail(call, static_cast<long long>(i));
    }
    bool all(uint16_t v) const
    {
        for (size_t i = 0; i < words_; ++i)
            if (store_[kGuardWords + i] != v)
                return false;
        return true;
    }
    bool allAtMost(uint16_t max) const
    {
        for (size_t i = 0; i < words_; ++i)
            if (store_[kGuardWords + i] > max)
                return false;
        return true;
    }

private:
    size_t words_;
    std::vector<uint16_t> store_;
};

struct Images {
    Guarded h{kHImageSamples};
    Guarded k{kKImageSamples};
    Guarded n{kKImageSamples};
};

Images &images()
{
    static Images im;
    return im;
}

// The frames the input asks for, kept here so the frame source outlives the
// operation that set it.
struct FrameInput {
    bool active = false; // the simulator's frame source is FillFrame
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
            const size_t more = f.words.size() < count - done ? f.words.size() : count - done;
            std::memcpy(out + done, f.words.data(), more * sizeof(uint16_t));
            done += more;
        }
    }
    if (!f.forceTags)
        return;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t tag = kind == qsim::FrameKind::H ? kHTag : (i < kKImageSamples ? kKTag : kNTag);
        out[i] = static_cast<uint16_t>(out[i] | tag);
    }
}

// Set once the input has made a close fail. InitImageDriver drops the handle
// when its stream start fails whatever the close answered, so from then on a
// handle may stay open that the library no longer holds.
bool &closeFailed()
{
    static bool failed = false;
    return failed;
}

// Accounting after every export: SetupAPI sets and heap blocks never outlive
// a call, and the library holds at most its one device handle.
void CheckResources(const char *call)
{
    const qsim::Accounting a = sim().accounting();
    if (a.liveSets != 0)
        Fail(call, a.liveSets);
    if (a.liveBlocks != 0)
        Fail(call, a.liveBlocks);
    if (a.openHandles < 0 || (a.openHandles > 1 && !closeFailed()))
        Fail(call, a.openHandles);
}

uint16_t PickRegister(Input &in)
{
    static constexpr uint16_t kKnown[] = {
        reg::kHandshake,     reg::kSleep,        reg::kFrequencyBase, reg::kSleepDefault,  reg::kSerialHigh,
        reg::kSerialMiddle,  reg::kSerialLow,    kSpeedRegisters[0],  kSpeedRegisters[1],  kSpeedRegisters[2],
        kSpeedRegisters[3],  kSpeedRegisters[4], kFrequencyRegisters[0], kFrequencyRegisters[1],
        kFrequencyRegisters[2], kFrequencyRegisters[3], kFrequencyRegisters[4], kFrequencyRegisters[5],
    };
    constexpr size_t kCount = sizeof(kKnown) / sizeof(kKnown[0]);
    const uint8_t sel = in.u8();
    return sel < kCount ? kKnown[sel] : in.u16();
}

uint8_t PickTarget(Input &in)
{
    const uint8_t sel = in.u8();
    if (sel < 0x80)
        return (sel & 1) ? kTargetRead : kTargetWrite;
    return static_cast<uint8_t>(sel & 0x7F);
}

int PickMode(Input &in)
{
    static constexpr int kValues[] = {0, 1, 2, 3, 4, 15, 20, 25, 30, 99, -1,
                                      std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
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
    static constexpr uint32_t kCodes[] = {IOCTL_ISO_STREAM_STOP, IOCTL_ISO_STREAM_START, IOCTL_READ_ISO_PIC,
                                          IOCTL_REGISTER_REQUEST, IOCTL_REGISTER_RESULT};
    return kCodes[in.u8() % 5];
}

void CheckImageCall(const char *call, int result, Images &im, bool h, bool k, bool n)
{
    Expect(result >= QV_IMAGE_OK && result <= QV_IMAGE_BAD_WORD, call, result);
    Guarded *bufs[3] = {h ? &im.h : nullptr, k ? &im.k : nullptr, n ? &im.n : nullptr};
    const uint16_t max[3] = {1023, static_cast<uint16_t>(kKMax), static_cast<uint16_t>(kNMax)};
    for (size_t i = 0; i < 3; ++i) {
        if (bufs[i] == nullptr)
            continue;
        bufs[i]->checkGuards(call);
        if (result == QV_IMAGE_NO_DEVICE)
            Expect(bufs[i]->all(kGuardWord), "image written without a device", result);
        else if (result == QV_IMAGE_TIMEOUT)
            Expect(bufs[i]->all(0), "image not cleared on a timeout", result);
        else
            Expect(bufs[i]->allAtMost(max[i]), "sample out of range", result);
    }
}

// With the input's frames in place of the scene, a frame that was read is
// known exactly: the frame source's words with the fault plan's untagged words
// and short read applied, zero where a short read left the library's cleared
// buffer alone. The call must then agree with the reference model in its
// result and in every sample.
void CheckAgainstReference(const char *call, int result, Images &im, qref::ImageCall which)
{
    if (!frameInput().active || (result != QV_IMAGE_OK && result != QV_IMAGE_BAD_WORD))
        return;
    const qsim::FrameKind kind = which == qref::ImageCall::H ? qsim::FrameKind::H : qsim::FrameKind::KN;
    const size_t words = qsim::frameWords(kind);
    static std::vector<uint16_t> frame;
    frame.assign(words, 0);
    FillFrame(kind, 0, frame.data(), words);
    const qsim::FaultPlan plan = sim().faults();
    for (size_t i : plan.untaggedWords) {
        if (i >= words)
            continue;
        const uint16_t tag = kind == qsim::FrameKind::H ? kHTag : (i < kKImageSamples ? kKTag : kNTag);
        frame[i] = static_cast<uint16_t>(frame[i] & ~tag);
    }
    for (size_t i = plan.shortFrameWords; i < words; ++i)
        frame[i] = 0;

    static Images ref;
    ref.h.fill(kGuardWord);
    ref.k.fill(kGuardWord);
    ref.n.fill(kGuardWord);
    const int want = qref::ReferenceImageCall(which, true, frame.data(), ref.h.data(), ref.k.data(), ref.n.data());
    Expect(result == want, call, result);
    const bool h = which == qref::ImageCall::H;
    const bool n = which == qref::ImageCall::KN;
    const size_t samples = h ? kHImageSamples : kKImageSamples;
    const uint16_t *got[2] = {h ? im.h.data() : im.k.data(), n ? im.n.data() : nullptr};
    const uint16_t *exp[2] = {h ? ref.h.data() : ref.k.data(), n ? ref.n.data() : nullptr};
    for (size_t b = 0; b < 2; ++b)
        if (got[b] != nullptr && std::memcmp(got[b], exp[b], samples * sizeof(uint16_t)) != 0)
            Fail("image differs from the reference model", static_cast<long long>(b));
}

bool IsSerialText(const char *s)
{
    if (s == nullptr)
        return false;
    if (std::strcmp(s, "------") == 0)
        return true;
    for (int i = 0; i < 6; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F')))
            return false;
    return s[6] == '\0';
}

void ReadIsoPicOp(Input &in)
{
    int32_t width;
    int32_t height;
    switch (in.u8() % 3) {
    case 0:
        width = kHFrameWidth;
        height = kHFrameHeight;
        break;
    case 1:
        width = kKNFrameWidth;
        height = kKNFrameHeight;
        break;
    default:
        width = static_cast<int32_t>(in.u32());
        height = static_cast<int32_t>(in.u32());
        break;
    }
    // The caller's buffer holds the byte count the library asks the driver
    // for, or nothing where the library must refuse the size.
    const uint32_t bytes = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 2u;
    const size_t room = bytes <= kMaxFrameBytes ? bytes : 0;
    std::vector<uint8_t> buffer(room + 2 * kGuardWords, kGuardByte);
    uint32_t count[3] = {0xA5A5A5A5u, 0, 0xA5A5A5A5u};
    const int r = ReadIsoPic(width, height, buffer.data() + kGuardWords, &count[1]);
    Expect(r == 0 || r == 1, "ReadIsoPic result", r);
    Expect(r == 0 || room != 0, "ReadIsoPic succeeded on a refused size", static_cast<long long>(bytes));
    Expect(count[0] == 0xA5A5A5A5u && count[2] == 0xA5A5A5A5u, "ReadIsoPic count guard", 0);
    for (size_t i = 0; i < kGuardWords; ++i)
        if (buffer[i] != kGuardByte || buffer[kGuardWords + room + i] != kGuardByte)
            Fail("ReadIsoPic wrote outside its buffer", static_cast<long long>(i));
    Expect(r == 0 || count[1] <= room, "ReadIsoPic count above the buffer", count[1]);
}

void CallExport(uint8_t op, Input &in)
{
    Images &im = images();
    int r = 0;
    const char *call = "?";
    switch (op) {
    case 0:
        call = "Init";
        r = Init();
        Expect(r >= 0 && r <= 3, call, r);
        break;
    case 1:
        call = "InitImageDriver";
        r = InitImageDriver();
        Expect(r >= 0 && r <= 2, call, r);
        break;
    case 2:
        call = "FreeImageDriver";
        r = FreeImageDriver();
        Expect(r == 0 || r == 1, call, r);
        break;
    case 3: {
        call = "RegisterRead";
        const uint8_t target = PickTarget(in);
        const uint16_t reg = PickRegister(in);
        uint8_t value[3] = {kGuardByte, in.u8(), kGuardByte};
        r = RegisterRead(target, reg, &value[1]);
        Expect(r == 0 || r == 1, call, r);
        Expect(value[0] == kGuardByte && value[2] == kGuardByte, "RegisterRead wrote past its byte", 0);
        break;
    }
    case 4: {
        call = "RegisterWrite";
        const uint8_t target = PickTarget(in);
        const uint16_t reg = PickRegister(in);
        r = RegisterWrite(target, reg, in.u8());
        Expect(r == 0 || r == 1, call, r);
        break;
    }
    case 5:
        call = "WaitSleep";
        r = WaitSleep();
        Expect(r == 0, call, r);
        break;
    case 6:
        call = "IsoStreamStart";
        r = IsoStreamStart();
        Expect(r == 0 || r == 1, call, r);
        break;
    case 7:
        call = "IsoStreamStop";
        r = IsoStreamStop();
        Expect(r == 0 || r == 1, call, r);
        break;
    case 8:
        call = "ReadIsoPic";
        ReadIsoPicOp(in);
        break;
    case 9:
        call = "GetImageH";
        im.h.fill(kGuardWord);
        r = GetImageH(im.h.data());
        CheckImageCall(call, r, im, true, false, false);
        CheckAgainstReference(call, r, im, qref::ImageCall::H);
        break;
    case 10:
        call = "GetImageK";
        im.k.fill(kGuardWord);
        r = GetImageK(im.k.data());
        CheckImageCall(call, r, im, false, true, false);
        CheckAgainstReference(call, r, im, qref::ImageCall::K);
        break;
    case 11:
        call = "GetImageKN";
        im.k.fill(kGuardWord);
        im.n.fill(kGuardWord);
        r = GetImageKN(im.k.data(), im.n.data());
        CheckImageCall(call, r, im, false, true, true);
        CheckAgainstReference(call, r, im, qref::ImageCall::KN);
        break;
    case 12:
        call = "Sleepmode";
        r = Sleepmode();
        Expect(OneOf(r, {0, 1, 4}), call, r);
        break;
    case 13:
        call = "ChangeSleep";
        r = ChangeSleep(PickMode(in));
        Expect(r == 0 || r == 1, call, r);
        break;
    case 14:
        call = "Speedmode";
        r = Speedmode();
        Expect(OneOf(r, {15, 20, 25, 30, 99}), call, r);
        break;
    case 15:
        call = "ChangeSpeed";
        r = ChangeSpeed(PickMode(in));
        Expect(r == 0 || r == 1, call, r);
        break;
    case 16:
        call = "Freqmode";
        r = Freqmode();
        Expect(OneOf(r, {0, 1, 2, 4}), call, r);
        break;
    case 17:
        call = "ChangeFreq";
        r = ChangeFreq(PickMode(in));
        Expect(r == 0 || r == 1, call, r);
        break;
    case 18:
        call = "InitPara";
        r = InitPara();
        Expect(r == 0 || r == 1, call, r);
        break;
    case 19:
        call = "Serialnum";
        Expect(IsSerialText(Serialnum()), call, 0);
        break;
    default:
        call = "GetDLLversion";
        Expect(std::strcmp(GetDLLversion(), "01.00.0E") == 0, call, 0);
        break;
    }
    if (Tracing()) {
        const qsim::Accounting a = sim().accounting();
        std::fprintf(stderr, "%s -> %d  handles %d sets %d blocks %d  %s\n", call, r, a.openHandles, a.liveSets,
                     a.liveBlocks, qsim::renderTrace(sim().log()).c_str());
        sim().clearLog();
    }
    CheckResources(call);
}

void ApplyFaults(const qsim::FaultPlan &plan)
{
    sim().setFaults(plan);
}

void SetupOp(uint8_t op, Input &in)
{
    qsim::FaultPlan plan = sim().faults();
    switch (op) {
    case 21: {
        const uint8_t target = in.u8() & 1 ? kTargetRead : kTargetWrite;
        const uint16_t reg = PickRegister(in);
        sim().poke(target, reg, in.u8());
        break;
    }
    case 22: {
        FrameInput &f = frameInput();
        f.forceTags = (in.u8() & 1) != 0;
        const std::vector<uint8_t> raw = in.bytes(size_t{2} * in.u16());
        f.words.assign(raw.size() / 2, 0);
        if (!f.words.empty())
            std::memcpy(f.words.data(), raw.data(), f.words.size() * sizeof(uint16_t));
        sim().setFrameSource(FillFrame);
        f.active = true;
        break;
    }
    case 23: {
        // A length from 0 to well past every bound, filled with the input's
        // bytes (any byte value, zero included) repeated.
        const size_t length = (size_t{in.u8()} << 9 | in.u16()) % (kMaxPathChars + 1);
        const std::vector<uint8_t> pattern = in.bytes(1 + in.u8() % 32);
        std::string path(length, 'x');
        if (!pattern.empty())
            for (size_t i = 0; i < length; ++i)
                path[i] = static_cast<char>(pattern[i % pattern.size()]);
        sim().setDevicePath(path);
        break;
    }
    case 24:
        plan.failRequests.insert(sim().requestCount() + in.u8());
        ApplyFaults(plan);
        break;
    case 25: {
        const uint32_t code = PickCode(in);
        plan.failCodes[code] = PickCount(in);
        ApplyFaults(plan);
        break;
    }
    case 26: {
        const uint8_t which = in.u8();
        if (which & 1)
            plan.failTargets[PickTarget(in)] = PickCount(in);
        else
            plan.failRegisters[PickRegister(in)] = PickCount(in);
        ApplyFaults(plan);
        break;
    }
    case 27: {
        const uint8_t which = in.u8();
        if (which & 1)
            plan.untaggedWords.insert(in.u32() % kHFrameWords);
        else
            plan.shortFrameWords = (which & 2) ? SIZE_MAX : in.u32() % (kHFrameWords + 1);
        ApplyFaults(plan);
        break;
    }
    case 28: {
        const uint8_t which = in.u8();
        plan.handshakeNeverReady = (which & 1) != 0;
        plan.handshakeStopsWhenAwake = (which & 2) != 0;
        if (which & 4)
            plan.ignoreWrites.insert(PickRegister(in));
        if (which & 8) {
            const uint16_t reg = PickRegister(in);
            plan.fixedReadback[reg] = in.u8();
        }
        ApplyFaults(plan);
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
        case 6:
            plan.failClose = count;
            closeFailed() = closeFailed() || count != 0;
            break;
        case 7: plan.failAlloc = count; break;
        case 8: sim().attach((in.u8() & 1) != 0); break;
        default: plan.sizeQuery = qsim::SizeQuery::Normal; break;
        }
        ApplyFaults(plan);
        break;
    }
    case 30:
        sim().makeFrameReady();
        break;
    case 31: {
        const uint8_t which = in.u8();
        switch (which % 5) {
        case 0: sim().advance(in.u16()); break;
        case 1: sim().setHandshakeLatency(in.u8()); break;
        case 2: sim().setScene(static_cast<qsim::Scene>(in.u8() % 3)); break;
        case 3: sim().stepLocalTime(static_cast<int16_t>(in.u16())); break;
        default:
            sim().setFrameSource(nullptr);
            frameInput().active = false;
            break;
        }
        break;
    }
    default:
        sim().clearFaults();
        break;
    }
}

constexpr uint8_t kOpCount = 33;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // As the export tests: close what the last run left open while the
    // simulator still knows the handle, then power the sensor afresh.
    sim().clearFaults();
    FreeImageDriver();
    sim().reset(qsim::ClockMode::Virtual);
    frameInput() = FrameInput{};
    closeFailed() = false;

    Input in(data, size);
    while (!in.empty()) {
        const uint8_t op = static_cast<uint8_t>(in.u8() % kOpCount);
        if (op <= 20) {
            const uint64_t start = sim().nowMs();
            CallExport(op, in);
            const uint64_t took = sim().nowMs() - start;
            Expect(took <= kMaxCallMs, "a call waited too long (ms)", static_cast<long long>(took));
        } else {
            SetupOp(op, in);
        }
    }

    sim().clearFaults();
    Expect(FreeImageDriver() == 0, "FreeImageDriver at the end", 1);
    const qsim::Accounting a = sim().accounting();
    Expect(a.openHandles == 0 || closeFailed(), "handles open after FreeImageDriver", a.openHandles);
    Expect(a.liveSets == 0, "sets live after FreeImageDriver", a.liveSets);
    Expect(a.liveBlocks == 0, "blocks live after FreeImageDriver", a.liveBlocks);
    return 0;
}
