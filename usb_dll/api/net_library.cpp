// Loading the network library beside this one. The system's own loader
// services, in every build (also where the sensor is simulated).
#include "usb_dll/api/net_library.h"

#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#if defined(_WIN32)
void *Open()
{
    // The full path beside this DLL, and the DDS DLL beside that one: no
    // other folder is searched, so no stray copy elsewhere can be loaded.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&NetLibrary), &self))
        return nullptr;
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    std::wstring file(path, length);
    const size_t slash = file.find_last_of(L"\\/");
    file = (slash == std::wstring::npos ? std::wstring() : file.substr(0, slash + 1)) + L"quorvan_net.dll";
    return reinterpret_cast<void *>(LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void *Symbol(void *library, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
void *Open()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&NetLibrary), &info) != 0 && info.dli_fname != nullptr) {
        std::string file = info.dli_fname;
        const size_t slash = file.find_last_of('/');
        const std::string dir = slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
        // Beside this library, or, where it is linked into a program in
        // bin/, in the lib/ beside that.
        for (const std::string &candidate : {dir + "libquorvan_net.so", dir + "../lib/libquorvan_net.so"})
            if (void *library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL))
                return library;
    }
    // A program that has this library linked in (rather than beside it)
    // finds the network library as it found its other libraries.
    return dlopen("libquorvan_net.so", RTLD_NOW | RTLD_LOCAL);
}

void *Symbol(void *library, const char *name)
{
    return dlsym(library, name);
}
#endif

template <typename F>
bool Bind(void *library, const char *name, F *slot)
{
    void *p = Symbol(library, name);
    if (p == nullptr)
        return false;
    std::memcpy(slot, &p, sizeof p);
    return true;
}

CNetLibrary Load(bool *ok)
{
    CNetLibrary lib{};
    void *library = Open();
    *ok = library != nullptr && Bind(library, "qnet_last_error", &lib.last_error) &&
          Bind(library, "qnet_discover", &lib.discover) && Bind(library, "qnet_subscribe", &lib.subscribe) &&
          Bind(library, "qnet_take", &lib.take) && Bind(library, "qnet_interrupt", &lib.interrupt) &&
          Bind(library, "qnet_subscription_counts", &lib.counts) &&
          Bind(library, "qnet_subscription_matched", &lib.matched) &&
          Bind(library, "qnet_unsubscribe", &lib.unsubscribe);
    return lib;
}

} // namespace

const CNetLibrary *NetLibrary()
{
    static bool s_bLoaded = false;
    static const CNetLibrary s_library = Load(&s_bLoaded);
    return s_bLoaded ? &s_library : nullptr;
}
