// stdcall adapters with the real Windows signatures, in front of the
// simulated machine. Each one does what the simulated platform (simwin/) does
// for the same call, so a test sees the same device whether it links the
// library on the simulated platform or runs the real DLL under Wine.
#include "winshim/winshim.h"

#include <setupapi.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "sim/sim.h"
#include "winshim/iat_patch.h"

namespace {

qsim::Machine &Machine()
{
    qsim::Machine &m = qsim::machine();
    m.configureOnFirstUse();
    return m;
}

// Handles and heap blocks that came from the simulator. The DLL's own runtime
// (statically linked winpthread and libstdc++) shares the patched table, so
// anything else it closes or frees goes to the system as before.
std::mutex g_issuedLock;
std::set<void *> g_simHandles;
std::set<void *> g_simBlocks;

void Remember(std::set<void *> &issued, void *p)
{
    std::lock_guard<std::mutex> lock(g_issuedLock);
    issued.insert(p);
}

bool Issued(const std::set<void *> &issued, void *p)
{
    std::lock_guard<std::mutex> lock(g_issuedLock);
    return issued.count(p) != 0;
}

void Forget(std::set<void *> &issued, void *p)
{
    std::lock_guard<std::mutex> lock(g_issuedLock);
    issued.erase(p);
}

HDEVINFO WINAPI ShimSetupDiGetClassDevsA(const GUID *classGuid, PCSTR enumerator, HWND window, DWORD flags)
{
    void *set = Machine().classDevs(classGuid, flags, enumerator, window);
    return set != nullptr ? set : INVALID_HANDLE_VALUE;
}

BOOL WINAPI ShimSetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID *classGuid, DWORD index,
                                            PSP_DEVICE_INTERFACE_DATA record)
{
    return Machine().enumInterface(set, devInfo, classGuid, index, record) ? TRUE : FALSE;
}

BOOL WINAPI ShimSetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA record,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                                 PSP_DEVINFO_DATA devInfo)
{
    // DWORD is unsigned long here, uint32_t unsigned int: same width, other type.
    uint32_t need = required != nullptr ? static_cast<uint32_t>(*required) : 0;
    const bool ok =
        Machine().interfaceDetail(set, record, detail, size, required != nullptr ? &need : nullptr, devInfo);
    if (required != nullptr) *required = need;
    return ok ? TRUE : FALSE;
}

BOOL WINAPI ShimSetupDiDestroyDeviceInfoList(HDEVINFO set)
{
    return Machine().destroySet(set) ? TRUE : FALSE;
}

HANDLE WINAPI ShimCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                              DWORD flags, HANDLE templateFile)
{
    void *h = Machine().open(path, access, share, disposition, flags, security, templateFile);
    if (h == nullptr) return INVALID_HANDLE_VALUE;
    Remember(g_simHandles, h);
    return h;
}

BOOL WINAPI ShimCloseHandle(HANDLE h)
{
    // A simulator handle stays the simulator's after it is closed, so a
    // second close fails there and never reaches a system handle.
    if (Issued(g_simHandles, h)) return Machine().close(h) ? TRUE : FALSE;
    return CloseHandle(h);
}

BOOL WINAPI ShimDeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPDWORD returned, LPOVERLAPPED)
{
    uint32_t count = returned != nullptr ? static_cast<uint32_t>(*returned) : 0;
    const bool ok = Machine().ioctl(h, code, in, inSize, out, outSize, returned != nullptr ? &count : nullptr);
    if (returned != nullptr) *returned = count;
    return ok ? TRUE : FALSE;
}

HLOCAL WINAPI ShimLocalAlloc(UINT flags, SIZE_T bytes)
{
    void *block = Machine().alloc(flags, bytes);
    if (block != nullptr) Remember(g_simBlocks, block);
    return block;
}

HLOCAL WINAPI ShimLocalFree(HLOCAL block)
{
    if (!Issued(g_simBlocks, block)) return LocalFree(block);
    void *left = Machine().free(block);
    if (left == nullptr) Forget(g_simBlocks, block);
    return left;
}

void WINAPI ShimSleep(DWORD ms)
{
    Machine().sleep(ms);
}

BOOL WINAPI ShimQueryPerformanceCounter(LARGE_INTEGER *count)
{
    int64_t value = 0;
    if (!Machine().queryCounter(&value)) return FALSE;
    count->QuadPart = value;
    return TRUE;
}

BOOL WINAPI ShimQueryPerformanceFrequency(LARGE_INTEGER *frequency)
{
    int64_t value = 0;
    if (!Machine().queryFrequency(&value)) return FALSE;
    frequency->QuadPart = value;
    return TRUE;
}

void WINAPI ShimGetLocalTime(LPSYSTEMTIME st)
{
    qsim::toSystemTime(Machine().localTime(), st);
}

template <typename F>
void *Fn(F *f)
{
    return reinterpret_cast<void *>(f);
}

// What the DLL must import for every path to the device and every wait to end
// in the simulator; GetLocalTime is patched when the DLL uses it.
std::vector<winshim::ImportPatch> PatchTable()
{
    return {
        {"SetupDiGetClassDevsA", Fn(ShimSetupDiGetClassDevsA), true, nullptr},
        {"SetupDiEnumDeviceInterfaces", Fn(ShimSetupDiEnumDeviceInterfaces), true, nullptr},
        {"SetupDiGetDeviceInterfaceDetailA", Fn(ShimSetupDiGetDeviceInterfaceDetailA), true, nullptr},
        {"SetupDiDestroyDeviceInfoList", Fn(ShimSetupDiDestroyDeviceInfoList), true, nullptr},
        {"CreateFileA", Fn(ShimCreateFileA), true, nullptr},
        {"CloseHandle", Fn(ShimCloseHandle), true, nullptr},
        {"DeviceIoControl", Fn(ShimDeviceIoControl), true, nullptr},
        {"LocalAlloc", Fn(ShimLocalAlloc), true, nullptr},
        {"LocalFree", Fn(ShimLocalFree), true, nullptr},
        {"Sleep", Fn(ShimSleep), true, nullptr},
        {"QueryPerformanceCounter", Fn(ShimQueryPerformanceCounter), true, nullptr},
        {"QueryPerformanceFrequency", Fn(ShimQueryPerformanceFrequency), true, nullptr},
        {"GetLocalTime", Fn(ShimGetLocalTime), false, nullptr},
    };
}

std::mutex g_attachLock;
std::map<HMODULE, std::vector<winshim::ImportPatch>> g_attached;

} // namespace

bool quorvan_attach_simulator(HMODULE dll)
{
    std::lock_guard<std::mutex> lock(g_attachLock);
    if (g_attached.count(dll) != 0) return true;
    std::vector<winshim::ImportPatch> patches = PatchTable();
    const char *missing = nullptr;
    if (!winshim::PatchImports(dll, patches.data(), patches.size(), &missing)) {
        if (missing != nullptr) std::fprintf(stderr, "winshim: the module does not import %s\n", missing);
        else std::fprintf(stderr, "winshim: the module's import table cannot be patched\n");
        return false;
    }
    g_attached.emplace(dll, std::move(patches));
    return true;
}

bool quorvan_detach_simulator(HMODULE dll)
{
    std::lock_guard<std::mutex> lock(g_attachLock);
    auto it = g_attached.find(dll);
    if (it == g_attached.end()) return false;
    const bool ok = winshim::RestoreImports(dll, it->second.data(), it->second.size());
    g_attached.erase(it);
    return ok;
}
