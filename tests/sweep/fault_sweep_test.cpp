// Every export, failed at each request of its trace in turn (the setting calls
// also at pairs of requests), must end exactly as the reference model says:
// the same result, requests, pauses, clock, registers, caller buffers and
// resources, and a clean call afterwards must find the handle where the model
// finds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Quorvandll.h"
#include "sim/sim.h"
#include "tests/support/sensor_facts.h"
#include "tests/sweep/reference_device.h"
#include "usb_dll/link/device.h" // the library's device handle, to compare with what is open

namespace {

using namespace sensor;

// The longest device path whose open path still fits its 1024 bytes.
constexpr size_t kMaxDevicePathChars = 1015;

// The library runs and the model runs share this one machine, so they must go one after the other,
// and Run resets it at the start of each.
qsim::Machine &sim()
{
    return qsim::machine();
}

// The library's exports behind the model's interface.
class Library final : public qref::Exports {
public:
    // The leading :: is needed in these forwarders: inside the class the plain name finds the
    // member itself, and the call would recurse without end.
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
    std::string GetDLLversion() override { return ::GetDLLversion(); }
    // Reads the library's own global handle, so that Holding can compare it with the handles the
    // simulator counts as open.
    void *heldHandle() const override { return g_hDevice; }

    // The text lives in one library buffer: every success returns the same
    // pointer, and a failure leaves the last serial text where it was.
    std::string Serialnum() override
    {
        const char *text = ::Serialnum();
        std::string result = text;
        // These are static because RunLibrary builds a new Library for each run, and the pointer
        // and text have to be remembered from one run to the next.
        static const char *lastPointer = nullptr;
        static std::string lastText;
        // Six dashes are the failure text. The remembered pointer is then read again, and its
        // characters must still spell the last successful serial. The model's answer carries no
        // such suffix, so adding one makes the results differ and the case is reported.
        if (result == "------") {
            if (lastPointer != nullptr && lastText != lastPointer) result += " (last serial text overwritten)";
        } else {
            // On success the address is compared, not the text, since scenarios set different
            // serials and the text may rightly change between runs.
            if (lastPointer != nullptr && text != lastPointer) result += " (serial text moved)";
            lastPointer = text;
            lastText = result;
        }
        return result;
    }
};

// ---------------------------------------------------------------- caller buffers

// A caller buffer between two guard zones; the body starts out as a sentinel
// so that a buffer the call must not touch shows it.
constexpr size_t kGuardWords = 32;
constexpr uint16_t kGuardWord = 0xA5A5;
// No decoded image word can equal this sentinel: H values end at 0x03FF, K at 1500 and N at 255.
// An image word that still reads 0xBEEF was therefore not written by the call.
constexpr uint16_t kUntouchedWord = 0xBEEF;
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint8_t kCallerByte = 0x3C;
// Far above the driver's limit of 3840000 bytes for a frame read, so it cannot be mistaken for a
// real byte count.
constexpr uint32_t kUntouchedCount = 0xDEADBEEF;

class Guarded {
public:
    // Fills the whole vector with the sentinel and then overwrites both ends. A K image of 19200
    // words thus takes 19264, with the body starting at element 32.
    explicit Guarded(size_t words) : words_(words + 2 * kGuardWords, kUntouchedWord)
    {
        std::fill(words_.begin(), words_.begin() + kGuardWords, kGuardWord);
        std::fill(words_.end() - kGuardWords, words_.end(), kGuardWord);
    }
    // Points past the front guard, so a write at index -1 or at the first index after the body
    // lands in a guard and not in foreign memory. A stray write more than 32 words away is beyond
    // what the guards can catch.
    uint16_t *data() { return words_.data() + kGuardWords; }
    bool guardsIntact() const
    {
        auto isGuard = [](uint16_t w) { return w == kGuardWord; };
        return std::all_of(words_.begin(), words_.begin() + kGuardWords, isGuard) &&
               std::all_of(words_.end() - kGuardWords, words_.end(), isGuard);
    }
    // Guards included, so an index into this vector is 32 higher than the caller's index;
    // FirstWordDifference takes that off again.
    const std::vector<uint16_t> &all() const { return words_; }

private:
    std::vector<uint16_t> words_;
};

// Each Outcome holds its own set, so the library's and the model's buffers both outlive their runs
// and can be compared word by word. The frame buffer is sized for a K/N frame of 160 x 240 words,
// the size Calls asks ReadIsoPic for.
struct Buffers {
    Guarded h{kHWords};
    Guarded k{kKSamples};
    Guarded n{kKSamples};
    Guarded frame{kKNWords};
    // The callee is given the address of the middle byte; the bytes on either side are guards like
    // those around the word buffers.
    uint8_t value[3] = {kGuardByte, kCallerByte, kGuardByte}; // RegisterRead's byte
    uint32_t count = kUntouchedCount;                         // ReadIsoPic's byte count

    bool guardsIntact() const
    {
        return h.guardsIntact() && k.guardsIntact() && n.guardsIntact() && frame.guardsIntact() &&
               value[0] == kGuardByte && value[2] == kGuardByte;
    }
};

// ---------------------------------------------------------------- scenarios

enum class Start {
    Closed,    // no device open
    Opened,    // Init only: open, no stream
    Streaming, // InitImageDriver
};

using Setup = std::function<void(qsim::Machine &, qsim::FaultPlan &)>;
using Prelude = std::function<void(qref::Exports &)>;
using Call = std::function<std::string(qref::Exports &, Buffers &)>;

struct Scenario {
    std::string name;       // also the test's name
    std::string exportName; // for the summary
    Start start = Start::Streaming;
    Setup setup;     // sensor state and standing faults, before the device is opened
    Prelude prelude; // calls made before the request log restarts
    Call call;
    bool pairs = false;    // also fail every pair of requests
    bool platform = false; // also fail SetupAPI, open, close and the heap
};

// By name alone: gtest would otherwise print the bytes of the std::function
// members, padding included, which memcheck rightly calls uninitialised.
void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

// ---------------------------------------------------------------- one run

struct Fault {
    // Indices into the log as it stands when the scenario's call begins, so 0 is the call's own
    // first request and not one from opening the device.
    std::set<uint64_t> requests;
    std::string platformName;
    // Applied to the plan after the scenario's setup has filled it, so it adds to the setup's
    // faults and wins where both set the same entry. It is empty for plain request faults.
    std::function<void(qsim::FaultPlan &)> platform;

    std::string describe() const
    {
        std::string text = "requests {";
        // The comma is left out while the text still ends in the opening brace, so requests 3 and
        // 5 give "requests {3,5}".
        for (uint64_t i : requests) text += (text.back() == '{' ? "" : ",") + std::to_string(i);
        text += "}";
        if (!platformName.empty()) text += " + " + platformName;
        return text;
    }
};

// The strings are compared between library and model as they stand. Most of the numbers are there
// for checks that must hold for the library whatever the model did, and requestCount tells the
// sweep how many requests there are to fail.
struct Outcome {
    std::string result;
    std::string trace;
    std::string requests;
    std::string clock;
    std::string registers;
    std::string resources;
    std::string holding;
    std::string followUp;
    Buffers buffers;
    uint64_t requestCount = 0;
    int liveSets = 0;   // after the call
    int blocksKept = 0; // after the call
    int handlesAfterClose = 0;
    uint64_t badReleases = 0; // by the end of the follow-up
    std::string holdingAfterClose;
};

// The digits are a minimum width, zero padded: Hex(0xA, 6) gives 00000A. A 32-bit value needs at
// most eight digits, and the widths used here stay at six or below, so 16 characters are enough.
std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%0*X", digits, value);
    return text;
}

// The request log in full. The data byte of a register read carries no
// meaning for the driver and is only fixed for the handshake polls and for
// the sleep-mode reads that open a call, so it is left out everywhere else.
std::string RenderRequests(const std::vector<qsim::Request> &log)
{
    std::string out;
    // Stays true while the log has held nothing but sleep-register reads through 0x51 and register
    // results. The first other request clears it for good, so later sleep reads get their data
    // byte masked.
    bool opening = true;
    for (const qsim::Request &rq : log) {
        // The size is tested as well as the code, because the bytes are read as target and
        // register below, and that reading holds for a four-byte packet alone.
        const bool transfer = rq.code == kRegisterTransfer && rq.inSize == kPacketBytes;
        const bool read = transfer && (rq.in[0] & 1) == 0;
        // The register travels low byte first: a read of 0x7022 through 0x51 starts A2 22 70,
        // which gives r = 0x7022 here and prints as A22270 followed by the data byte or two dots.
        const uint16_t r = static_cast<uint16_t>(rq.in[1] | (rq.in[2] << 8));
        const bool sleepRead = read && (rq.in[0] >> 1) == kReadTarget && r == kSleepRegister;
        if (!sleepRead && rq.code != kRegisterResult) opening = false;
        // Writes and requests that are not register transfers have read false, so their fourth
        // byte is always shown and compared.
        const bool dataFixed = !read || r == kHandshakeRegister || (opening && sleepRead);
        out += std::to_string(rq.timeMs) + ":" + Hex(rq.code, 6) + "/";
        for (int b = 0; b < 3; ++b) out += Hex(rq.in[b], 2);
        out += dataFixed ? Hex(rq.in[3], 2) : "..";
        out += "/" + std::to_string(rq.inSize) + "/" + std::to_string(rq.outSize) + (rq.ok ? "" : "!") + " ";
    }
    return out;
}

// Takes twelve registers (sleep, five for speed, six for frequency) through both targets and
// prints them as written/live, so a setting that reached one side but not the other shows. The
// handshake register is added through 0x51, the target it is used with.
std::string Registers(qsim::Machine &m)
{
    std::vector<uint16_t> regs = {kSleepRegister};
    regs.insert(regs.end(), std::begin(kSpeedRegisters), std::end(kSpeedRegisters));
    regs.insert(regs.end(), std::begin(kFrequencyRegisters), std::end(kFrequencyRegisters));
    std::string out;
    for (uint16_t r : regs)
        out += Hex(r, 4) + "=" + Hex(m.peek(kWriteTarget, r), 2) + "/" + Hex(m.peek(kReadTarget, r), 2) + " ";
    out += "FFFD=" + Hex(m.peek(kReadTarget, kHandshakeRegister), 2);
    out += m.streaming() ? " streaming" : " stopped";
    return out;
}

// Blocks are counted relative to blocksBefore, so heap blocks alive before the run are not charged
// to it. Pauses appear as number and total, so two sleeps of 5 ms (2/10ms) do not pass for one of
// 10 ms (1/10ms).
std::string Resources(const qsim::Accounting &a, int blocksBefore)
{
    std::ostringstream os;
    os << "sets " << a.liveSets << " handles " << a.openHandles << " blocks " << (a.liveBlocks - blocksBefore)
       << " queries " << a.classQueries << " opens " << a.opens << " allocs " << a.allocations << " sleeps "
       << a.sleepCalls << "/" << a.sleptMs << "ms"
       << " bad releases " << a.badCloses << "/" << a.badFrees << "/" << a.badSetReleases;
    return os.str();
}

uint64_t BadReleases(const qsim::Accounting &a)
{
    return a.badCloses + a.badFrees + a.badSetReleases;
}

// What is open must be what the caller holds, plus handles it let go of after
// their close failed; anything else is a handle lost or a close forgotten.
std::string Holding(qsim::Machine &m, const qref::Exports &dev)
{
    // Differences searches the text built here for the words "nobody" and "closed", so rewording
    // these phrases would silently disable that check.
    void *held = dev.heldHandle();
    const bool open = held != nullptr && m.handleOpen(held);
    // With two handles open, one of them held and none left from a failed close, 2 - 1 - 0 leaves
    // one stray. The held handle is passed to the last count because the middle term has already
    // accounted for it.
    const int stray = m.accounting().openHandles - (open ? 1 : 0) - m.openHandlesAfterFailedClose(held);
    std::string out = held == nullptr ? "holds none" : open ? "holds an open handle" : "holds a closed handle";
    if (stray != 0) out += ", " + std::to_string(stray) + " open handles nobody holds";
    return out;
}

// Puts either implementation through the same steps, so that any difference in the Outcome comes
// from the implementation. The order matters: state first, then opening, then the prelude, and
// only after that a fresh log and the fault plan, so that faults strike the call under test and
// not its preparation.
Outcome Run(const Scenario &sc, qref::Exports &dev, const Fault &fault)
{
    qsim::Machine &m = sim();
    m.reset(qsim::ClockMode::Virtual);
    // Taken after the reset and before the device is opened, so blocks that opening leaves behind
    // are counted against the run.
    const int blocksBefore = m.accounting().liveBlocks;
    qsim::FaultPlan plan;
    // The setup changes the machine at once but merely fills in the plan. Those faults take effect
    // at setFaults below, so the device still opens normally.
    if (sc.setup) sc.setup(m, plan);
    if (sc.start == Start::Streaming) {
        // The two opening calls report success differently: InitImageDriver with 0, Init with 1.
        EXPECT_EQ(dev.InitImageDriver(), 0) << sc.name;
    } else if (sc.start == Start::Opened) {
        EXPECT_EQ(dev.Init(), 1) << sc.name;
    }
    if (sc.prelude) sc.prelude(dev);
    // Clearing restarts request indices at 0, which is what the indices in fault.requests count
    // from. Without it they would point into the opening requests.
    m.clearLog();
    plan.failRequests = fault.requests;
    if (fault.platform) fault.platform(plan);
    m.setFaults(plan);
    // Read after opening and prelude, so the clock field holds the time the call itself took.
    const uint64_t startMs = m.nowMs();

    Outcome o;
    o.result = sc.call(dev, o.buffers);
    // A copy, because the follow-up clears the log. The accounting below is copied for the same
    // reason: its counters go on changing during the follow-up.
    const std::vector<qsim::Request> log = m.log();
    o.trace = qsim::renderTrace(log);
    o.requests = RenderRequests(log);
    o.requestCount = m.requestCount();
    o.clock = std::to_string(m.nowMs() - startMs) + " ms";
    o.registers = Registers(m);
    const qsim::Accounting afterCall = m.accounting();
    o.resources = Resources(afterCall, blocksBefore);
    o.holding = Holding(m, dev);
    o.liveSets = afterCall.liveSets;
    o.blocksKept = afterCall.liveBlocks - blocksBefore;

    // A clean call afterwards must find the handle as the call left it, and
    // closing must leave nothing behind.
    m.clearFaults();
    // Leaves the follow-up trace with nothing but the requests of the next two calls.
    m.clearLog();
    // Sleepmode goes first because it needs the handle: its result and requests show whether the
    // call left the device usable. FreeImageDriver would destroy that evidence. They are separate
    // statements so that the order is fixed.
    const int sleepMode = dev.Sleepmode();
    const int freed = dev.FreeImageDriver();
    o.followUp = "Sleepmode " + std::to_string(sleepMode) + ", FreeImageDriver " + std::to_string(freed) + ": " +
                 qsim::renderTrace(m.log()) + " | " + Resources(m.accounting(), blocksBefore);
    o.handlesAfterClose = m.accounting().openHandles;
    o.badReleases = BadReleases(m.accounting());
    o.holdingAfterClose = Holding(m, dev);
    return o;
}

// Faults left over from the previous run are lifted before the handle is closed, otherwise a
// standing close fault could make this tidying fail and carry a stale handle into the next run.
Outcome RunLibrary(const Scenario &sc, const Fault &fault)
{
    // The library's handle outlives a simulator reset: close it while the
    // simulator still knows it.
    sim().clearFaults();
    ::FreeImageDriver();
    Library lib;
    return Run(sc, lib, fault);
}

// The model is built anew for each run and so starts with no memory of earlier ones, and it works
// on the same simulator as the library.
Outcome RunModel(const Scenario &sc, const Fault &fault)
{
    qref::ReferenceDevice model(sim());
    return Run(sc, model, fault);
}

// Where two renderings part, with some context.
std::string Parting(const std::string &lib, const std::string &model)
{
    // p stops at the first differing character or at the end of the shorter text, so it never
    // exceeds either length and both substr calls below stay in range. If the texts part at
    // character 500, the excerpt starts at 380 and shows up to 300 characters.
    size_t p = 0;
    while (p < lib.size() && p < model.size() && lib[p] == model[p]) ++p;
    const size_t from = p > 120 ? p - 120 : 0;
    return "\n    library: ..." + lib.substr(from, 300) + "\n    model:   ..." + model.substr(from, 300);
}

std::string FirstWordDifference(const char *name, const std::vector<uint16_t> &lib, const std::vector<uint16_t> &model)
{
    for (size_t i = 0; i < lib.size(); ++i)
        if (lib[i] != model[i]) {
            // Turns the vector index into the caller's index, signed because a difference may lie
            // in the front guard: element 32 is reported as [0] and element 31 as [-1].
            const long index = static_cast<long>(i) - static_cast<long>(kGuardWords);
            return std::string("  ") + name + "[" + std::to_string(index) + "]: library " + Hex(lib[i], 4) +
                   ", model " + Hex(model[i], 4) + "\n";
        }
    return "";
}

// Returns an empty string when the run passes. The first part compares library and model; the
// later checks hold the library to fixed rules, so a leak or a stray write is reported even if the
// model's outcome matches.
std::string Differences(const Outcome &lib, const Outcome &model)
{
    std::string out;
    auto field = [&](const char *name, const std::string &a, const std::string &b) {
        if (a != b) out += std::string("  ") + name + ":" + Parting(a, b) + "\n";
    };
    field("result", lib.result, model.result);
    field("trace", lib.trace, model.trace);
    field("requests", lib.requests, model.requests);
    field("clock", lib.clock, model.clock);
    field("registers", lib.registers, model.registers);
    field("resources", lib.resources, model.resources);
    field("holding", lib.holding, model.holding);
    field("follow-up", lib.followUp, model.followUp);
    field("holding after close", lib.holdingAfterClose, model.holdingAfterClose);
    out += FirstWordDifference("H", lib.buffers.h.all(), model.buffers.h.all());
    out += FirstWordDifference("K", lib.buffers.k.all(), model.buffers.k.all());
    out += FirstWordDifference("N", lib.buffers.n.all(), model.buffers.n.all());
    out += FirstWordDifference("frame", lib.buffers.frame.all(), model.buffers.frame.all());
    // All three bytes are compared, so a damaged guard also counts, though the message prints the
    // middle one.
    if (!std::equal(std::begin(lib.buffers.value), std::end(lib.buffers.value), std::begin(model.buffers.value)))
        out += "  RegisterRead byte: library " + Hex(lib.buffers.value[1], 2) + ", model " +
               Hex(model.buffers.value[1], 2) + "\n";
    if (lib.buffers.count != model.buffers.count)
        out += "  ReadIsoPic count: library " + std::to_string(lib.buffers.count) + ", model " +
               std::to_string(model.buffers.count) + "\n";
    if (!lib.buffers.guardsIntact()) out += "  library wrote outside a caller buffer\n";
    if (lib.liveSets != 0) out += "  library kept a device information set\n";
    if (lib.blocksKept != 0) out += "  library kept a heap block\n";
    // The model is the measure here and not zero, because a handle whose close failed during the
    // call may rightly still be open at the end.
    if (lib.handlesAfterClose > model.handlesAfterClose) out += "  library kept a handle after FreeImageDriver\n";
    if (lib.badReleases != 0) out += "  library released a handle, block or set that was not live\n";
    if (lib.holding.find("nobody") != std::string::npos || lib.holding.find("closed") != std::string::npos)
        out += "  library: " + lib.holding + "\n";
    return out;
}

// ---------------------------------------------------------------- summary

struct Tally {
    uint64_t cases = 0;
    uint64_t differences = 0;
};

// A local static is built on first use, so the map exists no matter which test asks first.
// Scenarios of the same export add to one entry, and the map's ordering prints the exports by
// name.
std::map<std::string, Tally> &Summary()
{
    static std::map<std::string, Tally> summary;
    return summary;
}

class SummaryPrinter : public ::testing::Environment {
public:
    // Runs once after all tests have finished, when the tallies of every scenario that ran are in.
    void TearDown() override
    {
        Tally total;
        for (const auto &[name, t] : Summary()) {
            std::printf("  %-16s %6llu cases, %llu differences\n", name.c_str(),
                        static_cast<unsigned long long>(t.cases), static_cast<unsigned long long>(t.differences));
            total.cases += t.cases;
            total.differences += t.differences;
        }
        std::printf("fault sweep: %llu cases, %llu differences\n", static_cast<unsigned long long>(total.cases),
                    static_cast<unsigned long long>(total.differences));
    }
};

// Initialising this at namespace scope registers the printer before main runs the tests.
// GoogleTest takes ownership of the environment and deletes it, so it is created with plain new
// and not freed here.
const auto *const kSummaryPrinter = ::testing::AddGlobalTestEnvironment(new SummaryPrinter);

// ---------------------------------------------------------------- the table

Call Result(std::function<int(qref::Exports &)> f)
{
    // Renders the return code as decimal text, so calls that return a number and calls that return
    // a string fit the same Call type and are compared in one way. The buffers go unused by calls
    // wrapped like this.
    return [f](qref::Exports &d, Buffers &) { return std::to_string(f(d)); };
}

Call Text(std::function<std::string(qref::Exports &)> f)
{
    return [f](qref::Exports &d, Buffers &) { return f(d); };
}

// Sets both targets, so the value as written and the live value agree, as they would after a
// setting that had taken effect.
void Poke(qsim::Machine &m, uint16_t r, uint8_t value)
{
    m.poke(kWriteTarget, r, value);
    m.poke(kReadTarget, r, value);
}

void Asleep(qsim::Machine &m, qsim::FaultPlan &)
{
    Poke(m, kSleepRegister, kSleepOn);
}

void Ramp(qsim::Machine &m, qsim::FaultPlan &)
{
    m.setScene(qsim::Scene::Ramp);
}

// Runs a before b, so b sees the state a made and wins where both set the same thing. Both are
// captured by value because the scenario outlives the arguments.
Setup Both(Setup a, Setup b)
{
    return [a, b](qsim::Machine &m, qsim::FaultPlan &p) {
        a(m, p);
        b(m, p);
    };
}

void PokeSpeedRow(qsim::Machine &m, int mode)
{
    // FindSpeed gives null for a speed outside the table and the result is used unchecked, so the
    // mode must be 15, 20, 25 or 30. PokeFrequencyRow likewise needs a mode from 0 to 2.
    const SpeedMode &row = *FindSpeed(mode);
    for (size_t i = 0; i < std::size(kSpeedRegisters); ++i) Poke(m, kSpeedRegisters[i], row.bytes[i]);
}

void PokeFrequencyRow(qsim::Machine &m, int mode)
{
    const FrequencyMode &row = *FindFrequency(mode);
    // The base is read from the machine at this moment, so a setup that changes it has to run
    // first. Slot 1 takes base plus offset instead of the table's placeholder: with base 100, mode
    // 1 puts 103 in 0x058E.
    const int base = m.peek(kWriteTarget, kFrequencyBaseRegister);
    for (size_t i = 0; i < std::size(kFrequencyRegisters); ++i)
        Poke(m, kFrequencyRegisters[i],
             static_cast<uint8_t>(i == kFrequencyBaseSlot ? base + row.baseOffset : row.bytes[i]));
}

struct NamedCall {
    std::string exportName;
    std::string label; // export and argument, name-safe
    Call call;
    // Marks calls that change the sensor's settings. Scenarios then runs them awake and asleep,
    // and Make also gives them pairs of faults when they start out streaming.
    bool setting = false;
};

std::vector<NamedCall> Calls()
{
    // A new export has to be entered here to be swept at all; the entry gives it a run with no
    // device, and a setting also gets its awake and asleep runs from it.
    std::vector<NamedCall> calls = {
        {"Init", "Init", Result([](qref::Exports &d) { return d.Init(); })},
        {"InitImageDriver", "InitImageDriver", Result([](qref::Exports &d) { return d.InitImageDriver(); })},
        {"FreeImageDriver", "FreeImageDriver", Result([](qref::Exports &d) { return d.FreeImageDriver(); })},
        {"RegisterRead", "RegisterRead",
         [](qref::Exports &d, Buffers &b) {
             return std::to_string(d.RegisterRead(kReadTarget, kSleepRegister, &b.value[1]));
         }},
        {"RegisterWrite", "RegisterWrite",
         Result([](qref::Exports &d) { return d.RegisterWrite(kWriteTarget, kSpeedRegisters[1], 0x17); })},
        {"WaitSleep", "WaitSleep", Result([](qref::Exports &d) { return d.WaitSleep(); })},
        {"IsoStreamStart", "IsoStreamStart", Result([](qref::Exports &d) { return d.IsoStreamStart(); })},
        {"IsoStreamStop", "IsoStreamStop", Result([](qref::Exports &d) { return d.IsoStreamStop(); })},
        {"ReadIsoPic", "ReadIsoPic",
         [](qref::Exports &d, Buffers &b) {
             return std::to_string(d.ReadIsoPic(kKNWidth, kKNHeight, b.frame.data(), &b.count));
         }},
        {"GetImageH", "GetImageH",
         [](qref::Exports &d, Buffers &b) { return std::to_string(d.GetImageH(b.h.data())); }},
        {"GetImageK", "GetImageK",
         [](qref::Exports &d, Buffers &b) { return std::to_string(d.GetImageK(b.k.data())); }},
        {"GetImageKN", "GetImageKN",
         [](qref::Exports &d, Buffers &b) { return std::to_string(d.GetImageKN(b.k.data(), b.n.data())); }},
        {"Sleepmode", "Sleepmode", Result([](qref::Exports &d) { return d.Sleepmode(); })},
        {"Speedmode", "Speedmode", Result([](qref::Exports &d) { return d.Speedmode(); })},
        {"Freqmode", "Freqmode", Result([](qref::Exports &d) { return d.Freqmode(); })},
        {"Serialnum", "Serialnum", Text([](qref::Exports &d) { return d.Serialnum(); })},
        {"GetDLLversion", "GetDLLversion", Text([](qref::Exports &d) { return d.GetDLLversion(); })},
        {"InitPara", "InitPara", Result([](qref::Exports &d) { return d.InitPara(); }), true},
    };
    // One entry per mode: two for sleep, four for speed and three for frequency, which with
    // InitPara makes ten setting calls. The lambdas copy the mode, since they run long after these
    // loops have ended.
    for (int mode : {0, 1})
        calls.push_back({"ChangeSleep", "ChangeSleep" + std::to_string(mode),
                         Result([mode](qref::Exports &d) { return d.ChangeSleep(mode); }), true});
    for (const SpeedMode &row : kSpeedModes)
        calls.push_back({"ChangeSpeed", "ChangeSpeed" + std::to_string(row.framesPerSecond),
                         Result([mode = row.framesPerSecond](qref::Exports &d) { return d.ChangeSpeed(mode); }), true});
    for (const FrequencyMode &row : kFrequencyModes)
        calls.push_back({"ChangeFreq", "ChangeFreq" + std::to_string(row.mode),
                         Result([mode = row.mode](qref::Exports &d) { return d.ChangeFreq(mode); }), true});
    return calls;
}

const NamedCall &CallNamed(const std::string &label)
{
    // Built once and kept, so the references returned stay valid for the rest of the program.
    static const std::vector<NamedCall> calls = Calls();
    for (const NamedCall &c : calls)
        if (c.label == label) return c;
    // A mistyped label is reported, and the first entry is returned because a reference must refer
    // to something.
    ADD_FAILURE() << "no call " << label;
    return calls.front();
}

Scenario Make(const std::string &label, const std::string &state, Start start, Setup setup = nullptr,
              Prelude prelude = nullptr)
{
    const NamedCall &c = CallNamed(label);
    Scenario s;
    // The name becomes the test's name, so label and state together must be unique and made of
    // letters, digits and underscores, or GoogleTest rejects the suite.
    s.name = c.label + "_" + state;
    s.exportName = c.exportName;
    s.start = start;
    s.setup = std::move(setup);
    s.prelude = std::move(prelude);
    s.call = c.call;
    // Pairs for every call whose trace is worth it: the setting calls, the
    // queries and the serial number (short traces with retries) and the image
    // calls (a retry loop of their own).
    static const std::set<std::string> kPaired = {"Sleepmode", "Speedmode", "Freqmode",  "Serialnum",
                                                  "GetImageH", "GetImageK", "GetImageKN"};
    // Pairs also require a streaming start: with no device the calls are refused before any
    // request, leaving nothing to pair. GetImageH_FrameReady gets pairs, GetImageH_NoDevice does
    // not.
    s.pairs = (c.setting || kPaired.count(c.exportName) != 0) && start == Start::Streaming;
    return s;
}

Scenario WithPlatformFaults(Scenario s)
{
    s.platform = true;
    return s;
}

std::vector<Scenario> Scenarios()
{
    std::vector<Scenario> all;
    // Every export with no device open: refused before any request.
    for (const NamedCall &c : Calls()) all.push_back(Make(c.label, "NoDevice", Start::Closed));

    // Connection: from closed also under SetupAPI, open and heap faults.
    for (Scenario &s : all)
        if (s.exportName == "Init" || s.exportName == "InitImageDriver") {
            // At this point the list holds just the no-device entries, so this renames
            // Init_NoDevice to Init_Closed and does the same for InitImageDriver. Run after the
            // later additions, it would give several scenarios the same name.
            s.name = s.exportName + "_Closed";
            s.platform = true;
        }
    // Opening a device that is already open, once from each kind of start. The third variant below
    // has the handle but no stream, so InitImageDriver meets a device that is only half set up.
    all.push_back(Make("Init", "AlreadyOpen", Start::Opened));
    all.push_back(Make("InitImageDriver", "AlreadyOpen", Start::Streaming));
    all.push_back(WithPlatformFaults(Make("FreeImageDriver", "Open", Start::Streaming)));
    all.push_back(Make("InitImageDriver", "OpenedWithoutStream", Start::Opened));

    // Driver requests.
    for (const char *label : {"RegisterRead", "RegisterWrite", "IsoStreamStart", "IsoStreamStop", "ReadIsoPic"})
        all.push_back(Make(label, "Open", Start::Streaming));

    // Images: a frame at once, one that comes later, none at all, a word
    // without its tag, a frame that arrives short.
    const Prelude restart = [](qref::Exports &d) { d.IsoStreamStart(); };
    const Prelude stop = [](qref::Exports &d) { d.IsoStreamStop(); };
    // The short frame of 30000 words is below both frame sizes. For K/N frames it is also past the
    // 19200 K words, so the K image is complete and the first word without its tag lies among the
    // N words.
    for (const char *label : {"GetImageH", "GetImageK", "GetImageKN"}) {
        all.push_back(Make(label, "FrameReady", Start::Streaming, Ramp));
        all.push_back(Make(label, "FrameLater", Start::Streaming, Ramp, restart));
        all.push_back(Make(label, "NoFrame", Start::Streaming, Ramp, stop));
        all.push_back(Make(label, "ShortFrame", Start::Streaming,
                           Both(Ramp, [](qsim::Machine &, qsim::FaultPlan &p) { p.shortFrameWords = 30000; })));
    }
    // Untagged words are placed to reach different branches of decoding: index 100 in an H frame,
    // 7 among the K words, and 38399, the very last N word. In that last case everything before it
    // has been decoded by the time the call fails.
    all.push_back(Make("GetImageH", "UntaggedWord", Start::Streaming,
                       Both(Ramp, [](qsim::Machine &, qsim::FaultPlan &p) { p.untaggedWords = {100}; })));
    all.push_back(Make("GetImageK", "UntaggedKWord", Start::Streaming,
                       Both(Ramp, [](qsim::Machine &, qsim::FaultPlan &p) { p.untaggedWords = {7}; })));
    // GetImageK has no N image to fill but still tests the N tags, so a bad last word must fail
    // this call too.
    all.push_back(Make("GetImageK", "UntaggedLastNWord", Start::Streaming,
                       Both(Ramp, [](qsim::Machine &, qsim::FaultPlan &p) { p.untaggedWords = {kKNWords - 1}; })));
    all.push_back(Make("GetImageKN", "UntaggedLastNWord", Start::Streaming,
                       Both(Ramp, [](qsim::Machine &, qsim::FaultPlan &p) { p.untaggedWords = {kKNWords - 1}; })));

    // Queries, awake and asleep, and registers that spell no mode.
    for (const char *label : {"Sleepmode", "Speedmode", "Freqmode", "Serialnum"}) {
        all.push_back(Make(label, "Awake", Start::Streaming));
        all.push_back(Make(label, "Asleep", Start::Streaming, Asleep));
    }
    // The first serial has leading zeros that the text must keep; the second has three different
    // bytes, so exchanging any two of them would show.
    for (uint32_t serial : {0x00000Au, 0xABCDEFu})
        all.push_back(Make("Serialnum", "Serial" + Hex(serial, 6), Start::Streaming,
                           [serial](qsim::Machine &m, qsim::FaultPlan &) { m.setSerial(serial); }));
    // Zero is neither of the two sleep values, 1 for on and 2 for off.
    all.push_back(Make("Sleepmode", "NotAMode", Start::Streaming,
                       [](qsim::Machine &m, qsim::FaultPlan &) { Poke(m, kSleepRegister, 0); }));
    all.push_back(
        Make("Speedmode", "Row25", Start::Streaming, [](qsim::Machine &m, qsim::FaultPlan &) { PokeSpeedRow(m, 25); }));
    // All four speed rows have 0x60 in the first register, so 0x61 rules out every one of them
    // whatever the other registers hold.
    all.push_back(Make("Speedmode", "NoRow", Start::Streaming,
                       [](qsim::Machine &m, qsim::FaultPlan &) { Poke(m, kSpeedRegisters[0], 0x61); }));
    all.push_back(Make("Freqmode", "Mode1", Start::Streaming,
                       [](qsim::Machine &m, qsim::FaultPlan &) { PokeFrequencyRow(m, 1); }));
    // Register 0x057C holds the mode number itself, and the table ends at 2.
    all.push_back(Make("Freqmode", "NotAMode", Start::Streaming,
                       [](qsim::Machine &m, qsim::FaultPlan &) { Poke(m, kFrequencyRegisters[0], 3); }));
    // The modes hold 0x52, 0x64 and 0xDC in this register, so 0x53 fits none of them, while 0x057C
    // still names a valid mode.
    all.push_back(Make("Freqmode", "Mismatch", Start::Streaming,
                       [](qsim::Machine &m, qsim::FaultPlan &) { Poke(m, 0x600C, 0x53); }));

    // Settings: every mode, awake and asleep, pairs included.
    for (const NamedCall &c : Calls()) {
        if (!c.setting) continue;
        all.push_back(Make(c.label, "Awake", Start::Streaming));
        all.push_back(Make(c.label, "Asleep", Start::Streaming, Asleep));
    }
    all.push_back(Make("ChangeSleep0", "AsleepHandshakeStopsWhenAwake", Start::Streaming,
                       Both(Asleep, [](qsim::Machine &, qsim::FaultPlan &p) { p.handshakeStopsWhenAwake = true; })));
    all.push_back(Make("ChangeSpeed20", "AsleepHandshakeNeverReady", Start::Streaming,
                       Both(Asleep, [](qsim::Machine &, qsim::FaultPlan &p) { p.handshakeNeverReady = true; })));
    all.push_back(Make("ChangeSleep1", "AsleepHandshakeTooSlow", Start::Streaming,
                       Both(Asleep, [](qsim::Machine &m, qsim::FaultPlan &) { m.setHandshakeLatency(70); })));
    all.push_back(Make("ChangeFreq0", "AsleepWriteIgnored", Start::Streaming,
                       Both(Asleep, [](qsim::Machine &, qsim::FaultPlan &p) { p.ignoreWrites = {0x600C}; })));
    // The last speed register always reads back as 0x06, the byte of 25 frames per second, while
    // mode 30 calls for 0x05, so the readback cannot match.
    all.push_back(Make("ChangeSpeed30", "ReadbackDiffers", Start::Streaming,
                       [](qsim::Machine &, qsim::FaultPlan &p) { p.fixedReadback[kSpeedRegisters[4]] = 0x06; }));
    // One past the limit of mode 1, whose base may be at most 124: 125 + 3 would give 128.
    all.push_back(Make("ChangeFreq1", "Base125", Start::Streaming,
                       [](qsim::Machine &m, qsim::FaultPlan &) { m.setFrequencyBase(125); }));
    // One below the limit of mode 2, whose base must be at least 2: 1 - 2 would be negative and
    // not fit a byte.
    all.push_back(Make("ChangeFreq2", "Base1", Start::Streaming,
                       [](qsim::Machine &m, qsim::FaultPlan &) { m.setFrequencyBase(1); }));
    all.push_back(Make("InitPara", "SleepDefault1", Start::Streaming,
                       [](qsim::Machine &m, qsim::FaultPlan &) { m.setSleepDefault(kSleepOn); }));
    // The sensor's stored sleep default is 0 here, neither on nor off, so InitPara reads a default
    // that is no valid sleep mode.
    all.push_back(Make("InitPara", "AsleepSleepDefault0", Start::Streaming,
                       Both(Asleep, [](qsim::Machine &m, qsim::FaultPlan &) { m.setSleepDefault(0); })));
    // Waits run on the monotonic counter: local time stepping back an hour at
    // every pause changes nothing.
    const Setup clockStepsBack = [](qsim::Machine &m, qsim::FaultPlan &) {
        // The hook runs at each pause and takes 3600 * 1000 ms, one hour, off local time.
        // Capturing the machine by reference is sound because it is the shared one, which outlives
        // the scenario.
        m.setSleepHook([&m](uint64_t, uint32_t) { m.stepLocalTime(-3600 * 1000); });
    };
    all.push_back(
        Make("GetImageKN", "FrameLaterClockStepsBack", Start::Streaming, Both(Ramp, clockStepsBack), restart));
    all.push_back(Make("ChangeSleep0", "AsleepClockStepsBack", Start::Streaming, Both(Asleep, clockStepsBack)));
    // Device paths about the open path's bound (the longest that fits, one
    // more, far more, and more than the detail record the library believes),
    // and size queries that report no usable size.
    for (auto [name, chars] :
         std::vector<std::pair<std::string, size_t>>{{"LongestDevicePath", kMaxDevicePathChars},
                                                     {"DevicePathOneTooLong", kMaxDevicePathChars + 1},
                                                     {"DevicePathFarTooLong", 5000},
                                                     {"DevicePathBeyondDetailBound", 70000}})
        all.push_back(
            WithPlatformFaults(Make("Init", name, Start::Closed, [chars = chars](qsim::Machine &m, qsim::FaultPlan &) {
                // Pads the present path with x up to the wanted length, so chars must not be below
                // the present length or the unsigned subtraction wraps. The capture is written
                // chars = chars because C++17 does not let a lambda capture a structured binding
                // directly.
                m.setDevicePath(m.devicePath().append(chars - m.devicePath().size(), 'x'));
            })));
    all.push_back(
        WithPlatformFaults(Make("Init", "SizeQueryNoSize", Start::Closed,
                                [](qsim::Machine &, qsim::FaultPlan &p) { p.sizeQuery = qsim::SizeQuery::NoSize; })));
    // Sizes too small to hold a path: nothing, less than the detail record's four-byte size field,
    // and that field alone.
    for (uint32_t size : {0u, 3u, 4u})
        all.push_back(Make("Init", "SizeQueryReports" + std::to_string(size), Start::Closed,
                           [size](qsim::Machine &, qsim::FaultPlan &p) {
                               p.sizeQuery = qsim::SizeQuery::TooSmall;
                               p.tooSmallSize = size;
                           }));

    // Arguments that are refused before any request.
    for (auto [label, call] : std::vector<std::pair<std::string, std::function<int(qref::Exports &)>>>{
             {"ChangeSleep_2", [](qref::Exports &d) { return d.ChangeSleep(2); }},
             {"ChangeSpeed_16", [](qref::Exports &d) { return d.ChangeSpeed(16); }},
             {"ChangeFreq_3", [](qref::Exports &d) { return d.ChangeFreq(3); }},
             {"ReadIsoPic_Minus320", [](qref::Exports &d) {
                  // One word is enough here because the negative width must be refused before
                  // anything is read into the buffer.
                  uint16_t word = 0;
                  uint32_t count = 0;
                  return d.ReadIsoPic(-kHWidth, kHHeight, &word, &count);
              }}}) {
        // Keeps the default streaming start, so the refusal comes from the argument and not from a
        // closed device.
        Scenario s;
        s.name = label + "_Refused";
        // The part before the underscore is the export: ReadIsoPic_Minus320 is tallied under
        // ReadIsoPic.
        s.exportName = label.substr(0, label.find('_'));
        s.call = Result(call);
        all.push_back(s);
    }
    return all;
}

// SetupAPI, open, close and heap faults for the connection calls.
std::vector<Fault> PlatformFaults()
{
    using P = qsim::FaultPlan;
    // A count of 1 fails the next such operation and lets later ones through. The request sets
    // stay empty so that the sweep can run each fault alone and then together with every single
    // request failure.
    return {
        {{}, "class query fails", [](P &p) { p.failClassQuery = 1; }},
        {{}, "enumeration fails", [](P &p) { p.failEnumeration = 1; }},
        {{}, "detail fails", [](P &p) { p.failDetail = 1; }},
        {{}, "allocation fails", [](P &p) { p.failAlloc = 1; }},
        {{}, "open fails", [](P &p) { p.failOpen = 1; }},
        {{}, "close fails", [](P &p) { p.failClose = 1; }},
        {{}, "device absent", [](P &p) { p.deviceAbsent = true; }},
    };
}

// Standing faults for every scenario: each control code and each register
// target failing always, and the next 1, 2 and 3 times, so that every attempt
// of a retried call fails, or all but the last.
std::vector<Fault> StandingFaults()
{
    using P = qsim::FaultPlan;
    // Four counts times five control codes and two targets give 28 faults, and the three short
    // returns make 31 per scenario. The odd 1001 bytes end a frame in the middle of a word.
    std::vector<Fault> out;
    const std::pair<const char *, uint32_t> codes[] = {{"stream stop", kStreamStop},
                                                       {"stream start", kStreamStart},
                                                       {"frame read", kFrameRead},
                                                       {"register transfer", kRegisterTransfer},
                                                       {"register result", kRegisterResult}};
    for (int count : {qsim::kAlways, 1, 2, 3}) {
        const std::string times = count == qsim::kAlways ? " always" : " " + std::to_string(count) + "x";
        // The pair's members are copied into named captures, since the faults are applied after
        // this loop and its bindings are gone.
        for (const auto &[name, code] : codes)
            out.push_back({{}, std::string(name) + times, [code = code, count](P &p) { p.failCodes[code] = count; }});
        for (uint8_t target : {kWriteTarget, kReadTarget})
            out.push_back(
                {{}, "target " + Hex(target, 2) + times, [target, count](P &p) { p.failTargets[target] = count; }});
    }
    // Requests that succeed with fewer bytes than asked: a register result
    // without its data byte or with nothing at all, a frame cut short.
    for (const auto &[name, code, bytes] :
         std::vector<std::tuple<const char *, uint32_t, uint32_t>>{{"register result of 3 bytes", kRegisterResult, 3},
                                                                   {"register result of 0 bytes", kRegisterResult, 0},
                                                                   {"frame read of 1001 bytes", kFrameRead, 1001}})
        out.push_back({{}, name, [code = code, bytes = bytes](P &p) { p.shortReturns[code] = bytes; }});
    return out;
}

// Pairs grow with the square of the trace. Today every scenario's pairs run
// but those of an image call that waits out its 200 polls for no frame (some
// 20,000, where every other request fails anyway); beyond this many a fixed
// stride picks them, so that a longer trace keeps the sweep in seconds.
constexpr size_t kMaxPairsPerScenario = 4000;

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, MatchesReferenceModel)
{
    const Scenario &sc = GetParam();
    Tally tally;
    int reported = 0;
    // Runs one fault against both sides and compares them. It returns the longer of the two
    // traces, so that if one side makes extra requests the sweep goes on to fail those as well.
    auto check = [&](const Fault &fault) {
        const Outcome lib = RunLibrary(sc, fault);
        const Outcome model = RunModel(sc, fault);
        ++tally.cases;
        EXPECT_TRUE(model.buffers.guardsIntact()) << "model wrote outside a caller buffer";
        const std::string diff = Differences(lib, model);
        if (!diff.empty()) {
            ++tally.differences;
            // Details are printed for the first three differences of a scenario. Later ones are
            // still counted and still fail the test through the expectation at the end.
            if (reported++ < 3) ADD_FAILURE() << sc.name << " with " << fault.describe() << ":\n" << diff;
        }
        return std::max(lib.requestCount, model.requestCount);
    };

    // The run without faults is a case of its own, and its length bounds the loops below. A call
    // refused before any request gives 0, so no single-request faults are tried, while the
    // standing faults still run.
    const uint64_t clean = check(Fault{});
    if (std::getenv("QUORVAN_SWEEP_VERBOSE") != nullptr) {
        // The listing shows the model's run; it is not a comparison and does not count as a case.
        const Outcome o = RunModel(sc, Fault{});
        std::printf("%s -> %s: %s\n", sc.name.c_str(), o.result.c_str(), o.trace.c_str());
    }
    std::vector<uint64_t> lengths;
    // lengths[i] is the trace length once request i has failed, which may exceed the clean one
    // when the failure causes retries. The pair loop needs it.
    for (uint64_t i = 0; i < clean; ++i) lengths.push_back(check(Fault{{i}, "", nullptr}));

    if (sc.platform)
        for (const Fault &pf : PlatformFaults()) {
            check(pf);
            // A platform fault may change how many requests are made, but the clean length is used
            // for all of them; an index beyond the end of the trace merely fails nothing.
            for (uint64_t i = 0; i < clean; ++i) check(Fault{{i}, pf.platformName, pf.platform});
        }

    for (const Fault &sf : StandingFaults()) check(sf);

    if (sc.pairs) {
        // The second fault ranges over the trace that the first one leads to,
        // so it also reaches the retries that the first one caused.
        std::vector<std::pair<uint64_t, uint64_t>> pairs;
        // With a clean length of 4 and lengths 6, 4, 4, 4, the first request pairs with 1 to 5,
        // the second with 2 and 3, the third with 3 and the last with none, 8 pairs in all. Taking
        // the larger bound keeps the range from shrinking when the first fault ends the call
        // early.
        for (uint64_t i = 0; i < clean; ++i)
            for (uint64_t j = i + 1; j < std::max(clean, lengths[i]); ++j) pairs.emplace_back(i, j);
        // Division rounded up: 4000 pairs give stride 1, 4001 give 2 and 20000 give 5, so no more
        // than 4000 pairs run. With no pairs at all it gives 0, which is why 1 is the minimum
        // wherever the stride is used.
        const size_t stride = (pairs.size() + kMaxPairsPerScenario - 1) / kMaxPairsPerScenario;
        for (size_t p = 0; p < pairs.size(); p += std::max<size_t>(stride, 1))
            check(Fault{{pairs[p].first, pairs[p].second}, "", nullptr});
        RecordProperty("pairs", std::to_string(pairs.size()));
        RecordProperty("pairStride", std::to_string(std::max<size_t>(stride, 1)));
    }

    // Added under the export's name, so all scenarios of one export end up in a single line of the
    // summary.
    Tally &total = Summary()[sc.exportName];
    total.cases += tally.cases;
    total.differences += tally.differences;
    RecordProperty("cases", std::to_string(tally.cases));
    RecordProperty("requests", std::to_string(clean));
    // This decides the test: it fails on any difference, including those whose details were held
    // back.
    EXPECT_EQ(tally.differences, 0u) << tally.cases << " cases, trace of " << clean << " requests";
}

// Takes each test's name from its scenario instead of a running number, so a failing case can be
// selected by name and keeps that name when scenarios are added before it.
INSTANTIATE_TEST_SUITE_P(Exports, FaultSweep, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &param) { return param.param.name; });

} // namespace
