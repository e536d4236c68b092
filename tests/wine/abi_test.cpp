// The shipping Quorvandll.dll as an application meets it, with nothing
// redirected: Wine's own SetupAPI and kernel32 underneath, no sensor present.
//   - every export resolves under its exported name (decorated in the 32-bit
//     DLL, plain in the 64-bit one) and under its ordinal, to the same address,
//     and under no other spelling;
//   - every export, called through a raw call, answers with its no-device
//     result and honours the calling convention of its bitness: on x86 it
//     removes exactly its argument bytes from the stack (stdcall); on x86-64
//     it gives back the stack pointer and every register the Microsoft x64
//     convention makes it preserve (rbx, rbp, rdi, rsi, r12-r15, xmm6-xmm15);
//   - Init finds no device (3) and releases what it obtained, and the DLL
//     unloads cleanly.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Export {
    const char *name; // the function's name in the header
    WORD ordinal;
    int argBytes; // 4 per argument: the stdcall decoration of the 32-bit DLL
};

// Alphabetical order of the names gives the ordinals, in both bitnesses.
const Export kExports[] = {
    {"ChangeFreq", 1, 4},      {"ChangeSleep", 2, 4},    {"ChangeSpeed", 3, 4},      {"FreeImageDriver", 4, 0},
    {"Freqmode", 5, 0},        {"GetDLLversion", 6, 0},  {"GetImageH", 7, 4},        {"GetImageK", 8, 4},
    {"GetImageKN", 9, 8},      {"Init", 10, 0},          {"InitImageDriver", 11, 0}, {"InitPara", 12, 0},
    {"IsoStreamStart", 13, 0}, {"IsoStreamStop", 14, 0}, {"ReadIsoPic", 15, 16},     {"RegisterRead", 16, 12},
    {"RegisterWrite", 17, 12}, {"Serialnum", 18, 0},     {"Sleepmode", 19, 0},       {"Speedmode", 20, 0},
    {"WaitSleep", 21, 0},
};

std::string Decorated(const Export &e)
{
    return "_" + std::string(e.name) + "@" + std::to_string(e.argBytes);
}

#if defined(_WIN64)
constexpr bool kDecorated = false;
#else
constexpr bool kDecorated = true;
#endif

// The name under which this bitness's DLL exports e, and the one it must not.
std::string ExportName(const Export &e)
{
    return kDecorated ? Decorated(e) : e.name;
}
std::string OtherName(const Export &e)
{
    return kDecorated ? e.name : Decorated(e);
}

const Export &Find(const char *name)
{
    for (const Export &e : kExports)
        if (std::strcmp(e.name, name) == 0) return e;
    ADD_FAILURE() << "no export " << name;
    return kExports[0];
}

#if defined(_WIN64)
// What a checked call saw: the nonvolatile registers after the call, which
// must still hold the values set before it, and the stack pointer around it.
struct Nonvolatile {
    uint64_t gpr[8]; // rbx, rbp, rdi, rsi, r12, r13, r14, r15
    uint64_t xmm[10][2];
    uint64_t rspBefore;
    uint64_t rspAfter;
};
static_assert(sizeof(Nonvolatile) == 64 + 160 + 16, "layout the assembly writes");

// Value placed in general register i (and both halves of xmm6 + i) before the call.
constexpr uint64_t GprCanary(int i)
{
    return 0x0F1E2D3C4B5A6978ull ^ (0x0101010101010101ull * static_cast<uint64_t>(i + 1));
}
constexpr uint64_t XmmCanary(int i)
{
    return 0x7A6B5C4D3E2F1001ull ^ (0x1111111111111111ull * static_cast<uint64_t>(i + 1));
}

// uint64_t CheckedCall(void *fn, const uint64_t args[4], Nonvolatile *seen)
// Passes args in rcx, rdx, r8, r9 with 32 bytes of home space on a 16-byte
// aligned stack, with canaries in every nonvolatile register; records them
// after the call, then restores the caller's registers.
extern "C" uint64_t CheckedCall(void *fn, const uint64_t *args, Nonvolatile *seen);
__asm__(".text\n"
        ".globl CheckedCall\n"
        "CheckedCall:\n"
        "  pushq %rbx\n  pushq %rbp\n  pushq %rdi\n  pushq %rsi\n"
        "  pushq %r12\n  pushq %r13\n  pushq %r14\n  pushq %r15\n"
        "  subq $200, %rsp\n" // home space 32, xmm6-15 at 32..191, seen at 192
        "  movdqu %xmm6, 32(%rsp)\n  movdqu %xmm7, 48(%rsp)\n  movdqu %xmm8, 64(%rsp)\n"
        "  movdqu %xmm9, 80(%rsp)\n  movdqu %xmm10, 96(%rsp)\n  movdqu %xmm11, 112(%rsp)\n"
        "  movdqu %xmm12, 128(%rsp)\n  movdqu %xmm13, 144(%rsp)\n  movdqu %xmm14, 160(%rsp)\n"
        "  movdqu %xmm15, 176(%rsp)\n"
        "  movq %r8, 192(%rsp)\n"
        "  movq %rsp, 224(%r8)\n"
        "  movq %rcx, %rax\n"
        "  movq %rdx, %r10\n"
        "  leaq canaries(%rip), %r11\n"
        "  movq 0(%r11), %rbx\n  movq 8(%r11), %rbp\n  movq 16(%r11), %rdi\n  movq 24(%r11), %rsi\n"
        "  movq 32(%r11), %r12\n  movq 40(%r11), %r13\n  movq 48(%r11), %r14\n  movq 56(%r11), %r15\n"
        "  movdqu 64(%r11), %xmm6\n  movdqu 80(%r11), %xmm7\n  movdqu 96(%r11), %xmm8\n"
        "  movdqu 112(%r11), %xmm9\n  movdqu 128(%r11), %xmm10\n  movdqu 144(%r11), %xmm11\n"
        "  movdqu 160(%r11), %xmm12\n  movdqu 176(%r11), %xmm13\n  movdqu 192(%r11), %xmm14\n"
        "  movdqu 208(%r11), %xmm15\n"
        "  movq 0(%r10), %rcx\n  movq 8(%r10), %rdx\n  movq 16(%r10), %r8\n  movq 24(%r10), %r9\n"
        "  callq *%rax\n"
        "  movq 192(%rsp), %r10\n"
        "  movq %rsp, 232(%r10)\n"
        "  movq %rbx, 0(%r10)\n  movq %rbp, 8(%r10)\n  movq %rdi, 16(%r10)\n  movq %rsi, 24(%r10)\n"
        "  movq %r12, 32(%r10)\n  movq %r13, 40(%r10)\n  movq %r14, 48(%r10)\n  movq %r15, 56(%r10)\n"
        "  movdqu %xmm6, 64(%r10)\n  movdqu %xmm7, 80(%r10)\n  movdqu %xmm8, 96(%r10)\n"
        "  movdqu %xmm9, 112(%r10)\n  movdqu %xmm10, 128(%r10)\n  movdqu %xmm11, 144(%r10)\n"
        "  movdqu %xmm12, 160(%r10)\n  movdqu %xmm13, 176(%r10)\n  movdqu %xmm14, 192(%r10)\n"
        "  movdqu %xmm15, 208(%r10)\n"
        "  movdqu 32(%rsp), %xmm6\n  movdqu 48(%rsp), %xmm7\n  movdqu 64(%rsp), %xmm8\n"
        "  movdqu 80(%rsp), %xmm9\n  movdqu 96(%rsp), %xmm10\n  movdqu 112(%rsp), %xmm11\n"
        "  movdqu 128(%rsp), %xmm12\n  movdqu 144(%rsp), %xmm13\n  movdqu 160(%rsp), %xmm14\n"
        "  movdqu 176(%rsp), %xmm15\n"
        "  addq $200, %rsp\n"
        "  popq %r15\n  popq %r14\n  popq %r13\n  popq %r12\n"
        "  popq %rsi\n  popq %rdi\n  popq %rbp\n  popq %rbx\n"
        "  retq\n");

// The canaries the assembly loads, in the layout of Nonvolatile's registers.
extern "C" const uint64_t canaries[8 + 20] = {
    GprCanary(0), GprCanary(1), GprCanary(2), GprCanary(3), GprCanary(4), GprCanary(5), GprCanary(6),
    GprCanary(7), XmmCanary(0), XmmCanary(0), XmmCanary(1), XmmCanary(1), XmmCanary(2), XmmCanary(2),
    XmmCanary(3), XmmCanary(3), XmmCanary(4), XmmCanary(4), XmmCanary(5), XmmCanary(5), XmmCanary(6),
    XmmCanary(6), XmmCanary(7), XmmCanary(7), XmmCanary(8), XmmCanary(8), XmmCanary(9), XmmCanary(9),
};

// Calls fn with up to four arguments; reports what the convention demands.
uint64_t RawCall(void *fn, const uintptr_t *args, uint32_t count, std::string *broken)
{
    uint64_t regs[4] = {};
    for (uint32_t i = 0; i < count && i < 4; ++i) regs[i] = args[i];
    Nonvolatile seen{};
    const uint64_t result = CheckedCall(fn, regs, &seen);
    static const char *const kGprNames[8] = {"rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15"};
    broken->clear();
    for (int i = 0; i < 8; ++i)
        if (seen.gpr[i] != GprCanary(i)) *broken += std::string(" ") + kGprNames[i];
    for (int i = 0; i < 10; ++i)
        if (seen.xmm[i][0] != XmmCanary(i) || seen.xmm[i][1] != XmmCanary(i)) *broken += " xmm" + std::to_string(6 + i);
    if (seen.rspAfter != seen.rspBefore) *broken += " rsp";
    return result;
}
#else
// Pushes count 4-byte arguments right to left, calls fn, and reports how many
// bytes the callee left on the stack (0 for a correct stdcall callee).
__attribute__((noinline)) uint32_t StdcallCall(void *fn, const uint32_t *args, uint32_t count, int32_t *leftOnStack)
{
    uint32_t result;
    int32_t left;
    __asm__ volatile("movl %%esp, %%edi\n\t"
                     "movl %[count], %%ecx\n\t"
                     "1:\n\t"
                     "testl %%ecx, %%ecx\n\t"
                     "jz 2f\n\t"
                     "pushl -4(%[args],%%ecx,4)\n\t"
                     "decl %%ecx\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     "call *%[fn]\n\t"
                     "movl %%edi, %%edx\n\t"
                     "subl %%esp, %%edx\n\t"
                     "movl %%edi, %%esp\n\t"
                     : "=a"(result), "=d"(left)
                     : [fn] "b"(fn), [args] "S"(args), [count] "c"(count)
                     : "edi", "memory", "cc");
    *leftOnStack = left;
    return result;
}

// Calls fn with count arguments of 4 bytes; reports a stack left unbalanced.
uint32_t RawCall(void *fn, const uintptr_t *args, uint32_t count, std::string *broken)
{
    uint32_t words[4] = {};
    for (uint32_t i = 0; i < count && i < 4; ++i) words[i] = args[i];
    int32_t left = -1;
    const uint32_t result = StdcallCall(fn, words, count, &left);
    broken->clear();
    if (left != 0) *broken = " left " + std::to_string(left) + " bytes on the stack";
    return result;
}
#endif

std::string DllPath()
{
    char exe[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string path(exe, n);
    return path.substr(0, path.find_last_of("\\/") + 1) + "Quorvandll.dll";
}

class AbiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dll_ = LoadLibraryA(DllPath().c_str());
        ASSERT_NE(dll_, nullptr) << DllPath();
    }
    void TearDown() override
    {
        if (dll_ != nullptr) EXPECT_TRUE(FreeLibrary(dll_));
    }
    void *Resolve(const std::string &name) { return reinterpret_cast<void *>(GetProcAddress(dll_, name.c_str())); }
    void *Resolve(WORD ordinal) { return reinterpret_cast<void *>(GetProcAddress(dll_, MAKEINTRESOURCEA(ordinal))); }
    // Calls the export with the header name, with its argument count; broken
    // names what the callee failed to preserve, or stays empty.
    uintptr_t Call(const char *name, const uintptr_t *args, std::string *broken)
    {
        const Export &e = Find(name);
        void *fn = Resolve(ExportName(e));
        if (fn == nullptr) {
            ADD_FAILURE() << ExportName(e) << " is not exported";
            return ~uintptr_t{0};
        }
        return static_cast<uintptr_t>(RawCall(fn, args, static_cast<uint32_t>(e.argBytes / 4), broken));
    }

    HMODULE dll_ = nullptr;
};

TEST_F(AbiTest, EveryExportResolvesByNameAndByOrdinalToTheSameFunction)
{
    for (const Export &e : kExports) {
        void *byName = Resolve(ExportName(e));
        EXPECT_NE(byName, nullptr) << ExportName(e);
        EXPECT_EQ(byName, Resolve(e.ordinal)) << ExportName(e) << " @" << e.ordinal;
        EXPECT_EQ(Resolve(OtherName(e)), nullptr) << OtherName(e) << " is not this bitness's name";
    }
    EXPECT_EQ(Resolve(WORD{22}), nullptr) << "nothing beyond ordinal 21";
}

// With no device open every export answers at once without touching the
// device, so each can be called with harmless arguments.
TEST_F(AbiTest, EveryExportKeepsTheCallingConventionAndAnswersWithoutDevice)
{
    static uint16_t h[320 * 240], k[160 * 120], n[160 * 120];
    static uint8_t frame[16], value = 0x5A;
    static uint32_t count = 0;
    const auto at = [](const void *p) { return reinterpret_cast<uintptr_t>(p); };
    struct Case {
        const char *name;
        uintptr_t args[4];
        uintptr_t expected; // the no-device result
    };
    const Case cases[] = {
        {"ChangeFreq", {0}, 1},
        {"ChangeSleep", {1}, 1},
        {"ChangeSpeed", {20}, 1},
        {"FreeImageDriver", {}, 0},
        {"Freqmode", {}, 4},
        {"GetImageH", {at(h)}, 2},
        {"GetImageK", {at(k)}, 2},
        {"GetImageKN", {at(k), at(n)}, 2},
        {"InitPara", {}, 1},
        {"IsoStreamStart", {}, 0},
        {"IsoStreamStop", {}, 0},
        {"ReadIsoPic", {2, 2, at(frame), at(&count)}, 0},
        {"RegisterRead", {0x51, 0x7022, at(&value)}, 0},
        {"RegisterWrite", {0x50, 0x7022, 1}, 0},
        {"Sleepmode", {}, 4},
        {"Speedmode", {}, 99},
        {"WaitSleep", {}, 0},
    };
    std::string broken;
    for (const Case &c : cases) {
        // int results: the upper half of rax is not part of the answer.
        const uint32_t result = static_cast<uint32_t>(Call(c.name, c.args, &broken));
        EXPECT_EQ(broken, "") << c.name;
        EXPECT_EQ(result, c.expected) << c.name;
    }
    EXPECT_EQ(value, 0x5A) << "RegisterRead with no device leaves the caller's byte";

    for (const char *name : {"GetDLLversion", "Serialnum"}) {
        const uintptr_t text = Call(name, nullptr, &broken);
        EXPECT_EQ(broken, "") << name;
        ASSERT_NE(text, 0u) << name;
        EXPECT_STREQ(reinterpret_cast<const char *>(text), std::strcmp(name, "Serialnum") == 0 ? "------" : "01.00.0E");
    }
}

// Wine has no such device interface: the class query yields an empty set.
TEST_F(AbiTest, InitThroughTheSystemSetupApiFindsNoDevice)
{
    std::string broken;
    EXPECT_EQ(static_cast<uint32_t>(Call("Init", nullptr, &broken)), 3u);
    EXPECT_EQ(broken, "");
    EXPECT_EQ(static_cast<uint32_t>(Call("InitImageDriver", nullptr, &broken)), 2u);
    EXPECT_EQ(broken, "");
}

TEST(AbiLoad, TheDllLoadsAndUnloadsRepeatedly)
{
    for (int i = 0; i < 3; ++i) {
        HMODULE dll = LoadLibraryA(DllPath().c_str());
        ASSERT_NE(dll, nullptr);
        EXPECT_TRUE(FreeLibrary(dll));
    }
    EXPECT_EQ(GetModuleHandleA("Quorvandll.dll"), nullptr) << "unloaded after the last FreeLibrary";
}

} // namespace
