// The shipping Quorvandll.dll as an application meets it, with nothing
// redirected: Wine's own SetupAPI and kernel32 underneath, no sensor present.
//   - every export resolves under its decorated name and under its ordinal,
//     to the same address;
//   - every export, called through a raw push/call, removes exactly its
//     argument bytes from the stack (stdcall), and answers with its no-device
//     result;
//   - Init finds no device (3) and releases what it obtained, and the DLL
//     unloads cleanly.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Export {
    const char *name; // decorated name in the export table
    WORD ordinal;
    int argBytes;
};

// Alphabetical order of the decorated names gives the ordinals.
const Export kExports[] = {
    {"_ChangeFreq@4", 1, 4},      {"_ChangeSleep@4", 2, 4},     {"_ChangeSpeed@4", 3, 4},
    {"_FreeImageDriver@0", 4, 0}, {"_Freqmode@0", 5, 0},        {"_GetDLLversion@0", 6, 0},
    {"_GetImageH@4", 7, 4},       {"_GetImageK@4", 8, 4},       {"_GetImageKN@8", 9, 8},
    {"_Init@0", 10, 0},           {"_InitImageDriver@0", 11, 0}, {"_InitPara@0", 12, 0},
    {"_IsoStreamStart@0", 13, 0}, {"_IsoStreamStop@0", 14, 0},  {"_ReadIsoPic@16", 15, 16},
    {"_RegisterRead@12", 16, 12}, {"_RegisterWrite@12", 17, 12}, {"_Serialnum@0", 18, 0},
    {"_Sleepmode@0", 19, 0},      {"_Speedmode@0", 20, 0},      {"_WaitSleep@0", 21, 0},
};

// Pushes count 4-byte arguments right to left, calls fn, and reports how many
// bytes the callee left on the stack (0 for a correct stdcall callee).
__attribute__((noinline)) uint32_t RawCall(void *fn, const uint32_t *args, uint32_t count, int32_t *leftOnStack)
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
        if (dll_ != nullptr)
            EXPECT_TRUE(FreeLibrary(dll_));
    }
    void *Resolve(const char *name) { return reinterpret_cast<void *>(GetProcAddress(dll_, name)); }
    void *Resolve(WORD ordinal)
    {
        return reinterpret_cast<void *>(GetProcAddress(dll_, MAKEINTRESOURCEA(ordinal)));
    }

    HMODULE dll_ = nullptr;
};

TEST_F(AbiTest, EveryExportResolvesByNameAndByOrdinalToTheSameFunction)
{
    for (const Export &e : kExports) {
        void *byName = Resolve(e.name);
        EXPECT_NE(byName, nullptr) << e.name;
        EXPECT_EQ(byName, Resolve(e.ordinal)) << e.name << " @" << e.ordinal;
    }
    EXPECT_EQ(Resolve(WORD{22}), nullptr) << "nothing beyond ordinal 21";
    EXPECT_EQ(Resolve("Init"), nullptr) << "no undecorated names";
}

// With no device open every export answers at once without touching the
// device, so each can be called with harmless arguments.
TEST_F(AbiTest, EveryExportRemovesItsArgumentsFromTheStack)
{
    static uint16_t h[320 * 240], k[160 * 120], n[160 * 120];
    static uint8_t frame[16], value = 0x5A;
    static uint32_t count = 0;
    struct Call {
        const char *name;
        uint32_t args[4];
        uint32_t expected; // the no-device result
    };
    const Call calls[] = {
        {"_ChangeFreq@4", {0}, 1},
        {"_ChangeSleep@4", {1}, 1},
        {"_ChangeSpeed@4", {20}, 1},
        {"_FreeImageDriver@0", {}, 0},
        {"_Freqmode@0", {}, 4},
        {"_GetImageH@4", {reinterpret_cast<uintptr_t>(h)}, 2},
        {"_GetImageK@4", {reinterpret_cast<uintptr_t>(k)}, 2},
        {"_GetImageKN@8", {reinterpret_cast<uintptr_t>(k), reinterpret_cast<uintptr_t>(n)}, 2},
        {"_InitPara@0", {}, 1},
        {"_IsoStreamStart@0", {}, 0},
        {"_IsoStreamStop@0", {}, 0},
        {"_ReadIsoPic@16", {2, 2, reinterpret_cast<uintptr_t>(frame), reinterpret_cast<uintptr_t>(&count)}, 0},
        {"_RegisterRead@12", {0x51, 0x7022, reinterpret_cast<uintptr_t>(&value)}, 0},
        {"_RegisterWrite@12", {0x50, 0x7022, 1}, 0},
        {"_Sleepmode@0", {}, 4},
        {"_Speedmode@0", {}, 99},
        {"_WaitSleep@0", {}, 0},
    };
    for (const Call &c : calls) {
        void *fn = Resolve(c.name);
        ASSERT_NE(fn, nullptr) << c.name;
        const Export *e = nullptr;
        for (const Export &x : kExports)
            if (std::strcmp(x.name, c.name) == 0)
                e = &x;
        ASSERT_NE(e, nullptr);
        int32_t left = -1;
        const uint32_t result = RawCall(fn, c.args, static_cast<uint32_t>(e->argBytes / 4), &left);
        EXPECT_EQ(left, 0) << c.name << " left " << left << " bytes on the stack";
        EXPECT_EQ(result, c.expected) << c.name;
    }
    EXPECT_EQ(value, 0x5A) << "RegisterRead with no device leaves the caller's byte";

    for (const char *name : {"_GetDLLversion@0", "_Serialnum@0"}) {
        int32_t left = -1;
        const uint32_t text = RawCall(Resolve(name), nullptr, 0, &left);
        EXPECT_EQ(left, 0) << name;
        ASSERT_NE(text, 0u) << name;
        EXPECT_STREQ(reinterpret_cast<const char *>(static_cast<uintptr_t>(text)),
                     std::strcmp(name, "_Serialnum@0") == 0 ? "------" : "01.00.0E");
    }
}

// Wine has no such device interface: the class query yields an empty set.
TEST_F(AbiTest, InitThroughTheSystemSetupApiFindsNoDevice)
{
    int32_t left = -1;
    EXPECT_EQ(RawCall(Resolve("_Init@0"), nullptr, 0, &left), 3u);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(RawCall(Resolve("_InitImageDriver@0"), nullptr, 0, &left), 2u);
    EXPECT_EQ(left, 0);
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
