/*
 * Finds the network library at run time and turns its exported names into a table of function
 * pointers. LoadNetPublishing runs Load once; Load calls Open for the library, then Bind for one
 * name after another, while Open and Symbol hide the difference between Windows and the dlopen
 * systems. The library handle is never released here, so the pointers stay good for the life of
 * the process.
 */
#include "tools/quorvan/publish/net_publisher.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace quorvan {
namespace {

#if defined(_WIN32)
constexpr char kLibrary[] = "quorvan_net.dll";

void *Open(std::string *tried)
{
    // Beside quorvan.exe, by its full path, and DDS beside it: no other
    // folder is searched.
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut off. `tried` is still empty then, so Load's
    // message falls back to the bare library name.
    if (length == 0 || length >= MAX_PATH) return nullptr;
    const std::filesystem::path file = std::filesystem::path(std::wstring(path, length)).parent_path() / kLibrary;
    *tried = file.string();
    // The altered search path makes Windows look for the library's own dependencies in the
    // library's folder; the flag needs an absolute path.
    return reinterpret_cast<void *>(LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void *Symbol(void *library, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
constexpr char kLibrary[] = "libquorvan_net.so";

void *Open(std::string *tried)
{
    // Beside the handle library as it is installed (../lib from bin/) or as
    // the build leaves it, then as the program found its other libraries.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        for (const std::filesystem::path &dir : {self.parent_path(), self.parent_path().parent_path() / "lib"}) {
            const std::filesystem::path file = dir / kLibrary;
            if (!std::filesystem::exists(file, ec)) continue;
            *tried = file.string();
            // A file that exists but does not load is passed over for the next place. RTLD_NOW
            // makes unresolved functions fail here rather than at a first call.
            if (void *library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
        }
    *tried = kLibrary;
    return dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
}

void *Symbol(void *library, const char *name)
{
    return dlsym(library, name);
}
#endif

template <typename F>
bool Bind(void *library, const char *name, F *slot)
{
    void *p = library != nullptr ? Symbol(library, name) : nullptr;
    if (p == nullptr) return false;
    // Copies the pointer's bytes, because standard C++ does not guarantee a cast from an object
    // pointer to a function pointer.
    std::memcpy(slot, &p, sizeof p);
    return true;
}

NetPublishing Load(std::string *error)
{
    NetPublishing n{};
    std::string tried;
    void *library = Open(&tried);
    // The chain stops at the first name that is missing, and that counts as a failed load just as
    // a missing library does.
    const bool ok = Bind(library, "qnet_last_error", &n.lastError) && Bind(library, "qnet_publisher_open", &n.open) &&
                    Bind(library, "qnet_publisher_add", &n.add) && Bind(library, "qnet_publish", &n.publish) &&
                    Bind(library, "qnet_publisher_matched", &n.matched) &&
                    Bind(library, "qnet_publisher_close", &n.close);
    if (!ok)
        *error = std::string("the network library could not be loaded (") + (tried.empty() ? kLibrary : tried) +
                 "): it must stand beside quorvan, with the DDS library";
    return n;
}

} // namespace

const NetPublishing &LoadNetPublishing()
{
    static std::string error;
    // Initialised once, even with several threads calling. `error` must be declared before it
    // because Load writes there; after a failure each later call throws the same text without
    // trying again.
    static const NetPublishing calls = Load(&error);
    if (!error.empty()) throw std::runtime_error(error);
    return calls;
}

} // namespace quorvan
