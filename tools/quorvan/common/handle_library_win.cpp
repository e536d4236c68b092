// quorvan.exe's handle library: quorvan.dll, loaded on first need from the
// program's own folder, its functions reached through forwarders of the same
// names, so that device.cpp calls quorvan_* on Windows as on Linux.
//
// The DLL is looked for by its full path in the program's folder alone: a
// bare LoadLibrary("quorvan.dll") would also search the working folder and
// PATH, and take whatever quorvan.dll stands there. It is never unloaded: a
// handle may be open until the process ends.
#include "tools/quorvan/common/handle_library.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <string>

// QUORVAN_BUILDING (set for this room on Windows) leaves QUORVAN_API empty:
// the declarations are the plain cdecl functions defined below, in this
// program, rather than imports of quorvan.dll.
#include "quorvan.h"
#include "tools/quorvan/common/sensor.h"

namespace quorvan {

namespace {

// The one list behind the enum, the exported names and the pointer table. An entry "list" gives
// k_list and "quorvan_list", both at position 3, so the three always agree. A new library function
// needs an entry here and a forwarder below; a listed name that the DLL does not export makes Load
// reject the whole DLL.
#define QUORVAN_HANDLE_FUNCTIONS(X)                                                                                    \
    X(version)                                                                                                         \
    X(result_text)                                                                                                     \
    X(clock_ns)                                                                                                        \
    X(list)                                                                                                            \
    X(open_index)                                                                                                      \
    X(open_serial)                                                                                                     \
    X(open_path)                                                                                                       \
    X(close)                                                                                                           \
    X(serial)                                                                                                          \
    X(path)                                                                                                            \
    X(start)                                                                                                           \
    X(stop)                                                                                                            \
    X(grab_kn)                                                                                                         \
    X(grab_h)                                                                                                          \
    X(read_raw)                                                                                                        \
    X(default_intrinsics)                                                                                              \
    X(deproject_k)                                                                                                     \
    X(filter_defaults)                                                                                                 \
    X(filter_clip)                                                                                                     \
    X(filter_flying_pixels)                                                                                            \
    X(filter_spatial)                                                                                                  \
    X(filter_temporal)                                                                                                 \
    X(filter_fill_holes)                                                                                               \
    X(read_register)                                                                                                   \
    X(write_register)                                                                                                  \
    X(sleep_mode)                                                                                                      \
    X(speed_mode)                                                                                                      \
    X(frequency_mode)                                                                                                  \
    X(set_sleep_mode)                                                                                                  \
    X(set_speed_mode)                                                                                                  \
    X(set_frequency_mode)                                                                                              \
    X(load_defaults)                                                                                                   \
    X(list_remote)                                                                                                     \
    X(open_remote)                                                                                                     \
    X(remote_counts)

// The values count up from 0 in list order, so kFunctions, placed last, equals the number of
// entries (35) and sizes the arrays.
enum Function : int {
#define QUORVAN_ENUM(name) k_##name,
    QUORVAN_HANDLE_FUNCTIONS(QUORVAN_ENUM)
#undef QUORVAN_ENUM
        kFunctions
};

const char *const kNames[kFunctions] = {
#define QUORVAN_NAME(name) "quorvan_" #name,
    QUORVAN_HANDLE_FUNCTIONS(QUORVAN_NAME)
#undef QUORVAN_NAME
};

const wchar_t kDllName[] = L"quorvan.dll";

// UTF-16 to UTF-8 in two calls: the first asks for the length, the second fills the string. The
// size is passed explicitly, so no terminating zero is counted or written. Empty input returns
// early because the system call treats a length of 0 as an error. A failed conversion gives an
// empty string.
std::string Narrow(const std::wstring &w)
{
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The system's text for an error code, or "system error N" when it has none. The final line break,
// full stop and spaces are cut off so that the text can end a longer message.
std::string SystemWords(DWORD code)
{
    char *text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text itself and stores its address through the
    // pointer argument, hence the cast; the buffer must go back through LocalFree. IGNORE_INSERTS
    // is needed because no arguments are passed for placeholders such as %1 in a system message.
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string words = n != 0 && text != nullptr ? std::string(text, n) : "system error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!words.empty() &&
           (words.back() == '\n' || words.back() == '\r' || words.back() == '.' || words.back() == ' '))
        words.pop_back();
    return words;
}

// The program's own folder (with its final backslash) and file name.
struct Program {
    // Empty means that the folder could not be found out; Load and HandleLibraryBeside both test
    // for that before they build a path.
    std::wstring folder;
    std::string name = "quorvan.exe";
};

// Splits the running program's full path into folder and file name. On failure it returns the
// defaults: an empty folder and the name "quorvan.exe", which the messages can still use.
Program ThisProgram()
{
    Program p;
    // Paths may be longer than MAX_PATH; the call truncates silently and
    // says so only through the length it returns.
    std::wstring path(MAX_PATH, L'\0');
    // The buffer doubles until the path fits: 260, 520, 1040 and so on. The loop gives up after a
    // try with at least 32768 characters, about the longest path Windows supports, so it cannot
    // run for ever.
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return p;
        // A returned length below the buffer size means the whole path fitted. A truncated path
        // returns exactly the buffer size, so equality has to count as too small.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        if (path.size() >= 32768) return p;
        path.resize(path.size() * 2);
    }
    // For C:\sdk\view.exe the last separator is at 6: the folder is the first 7 characters,
    // C:\sdk\, and the name is view.exe. Keeping the separator lets callers append a file name
    // directly.
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return p;
    p.folder = path.substr(0, slash + 1);
    p.name = Narrow(path.substr(slash + 1));
    return p;
}

// True for a file only: a folder of that name does not count, nor does a path whose attributes
// cannot be read.
bool Exists(const std::wstring &file)
{
    const DWORD a = GetFileAttributesW(file.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The outcome of the one load attempt, good or bad. Either problem is empty and each entry of
// procs is set, or problem holds a message and all entries are null. The module can be non-null in
// the second case too, when the DLL loaded but lacked a function.
struct Library {
    HMODULE module = nullptr;
    FARPROC procs[kFunctions] = {};
    // Empty once every function was found; else what is wrong, for SensorError.
    std::string problem;
    // The system call that failed and its error code, passed on to SensorError beside the message.
    // They mean something only while problem is not empty.
    const char *call = "";
    int code = 0;
};

// Finds the DLL, loads it and looks up its functions, in that order, and stops at the first step
// that fails. A failure is recorded in the result rather than thrown: a static whose initializer
// throws is initialized again at the next call, while a recorded failure is kept and reported the
// same way each time.
Library Load()
{
    Library lib;
    const Program program = ThisProgram();
    const std::string beside = "quorvan.dll beside " + program.name;
    if (program.folder.empty()) {
        lib.problem = beside + " cannot be looked for: the program's own folder is unknown";
        lib.call = "GetModuleFileNameW";
        lib.code = static_cast<int>(GetLastError());
        return lib;
    }
    const std::wstring file = program.folder + kDllName;
    const std::string missing = "quorvan.dll was not found beside " + program.name +
                                "; it comes with the SDK, in the same folder; the simulated-sensor one is in "
                                "simulated/";
    // Tested before loading so that a missing file gets its own message, saying where the DLL
    // comes from. No load was tried at this point, so the error code is filled in by hand with the
    // one LoadLibraryExW gives for a module that is not found.
    if (!Exists(file)) {
        lib.problem = missing;
        lib.call = "LoadLibraryExW";
        lib.code = ERROR_MOD_NOT_FOUND;
        return lib;
    }
    // No dialog box about a broken or foreign file: the message below says it.
    DWORD oldMode = 0;
    // The mode is changed for this thread alone, so other threads keep theirs. The old mode is put
    // back below, but only if this call succeeded, since otherwise oldMode was never filled in.
    const BOOL modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    // Its own dependencies, if any, are then looked for in its folder first.
    lib.module = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // Read straight after the load: the call that restores the error mode could overwrite the
    // thread's last error.
    const DWORD error = GetLastError();
    if (modeSet) SetThreadErrorMode(oldMode, nullptr);
    if (lib.module == nullptr) {
        lib.call = "LoadLibraryExW";
        lib.code = static_cast<int>(error);
        // This code usually means a 32-bit program met a 64-bit DLL or the reverse, so the message
        // names the program's own width, taken from its pointer size: 8 bytes is 64-bit.
        if (error == ERROR_BAD_EXE_FORMAT)
            lib.problem = beside + " is not a DLL for this " + (sizeof(void *) == 8 ? "64" : "32") +
                          "-bit program: take the one from the same folder of the SDK as " + program.name;
        else lib.problem = beside + " could not be loaded: " + SystemWords(error);
        return lib;
    }
    // All names are looked up now, so a DLL that lacks one is refused at load time and not in the
    // middle of a capture. On the first miss the pointers already found are cleared too; otherwise
    // some forwarders would reach the DLL while others gave their fallback answers.
    for (int i = 0; i < kFunctions; ++i) {
        lib.procs[i] = GetProcAddress(lib.module, kNames[i]);
        if (lib.procs[i] == nullptr) {
            lib.problem = beside + " lacks " + kNames[i] +
                          ": it is no handle library of this SDK; take the one from the same folder as " + program.name;
            lib.call = "GetProcAddress";
            lib.code = static_cast<int>(GetLastError());
            for (FARPROC &p : lib.procs) p = nullptr; // all or none
            return lib;
        }
    }
    return lib;
}

// The language makes other threads wait while the first one loads. The result is const and lives
// until the program ends, so it can be read without a lock. A failed load is kept as well: putting
// the DLL in place later helps only after a restart.
const Library &TheLibrary()
{
    static const Library lib = Load(); // once, whichever thread asks first
    return lib;
}

// The loaded function, or null when the library is not usable; a forwarder
// then answers as the library does when the system fails it.
template <typename F>
F Resolved(Function which)
{
    // The first forwarder called triggers the load if RequireHandleLibrary has not done so. The
    // reason for a failure is then not reported here; the caller sees just the forwarder's
    // fallback.
    const FARPROC proc = TheLibrary().procs[which];
    F f = nullptr;
    static_assert(sizeof f == sizeof proc, "function pointers of one size");
    // Copies the pointer's bits into the exact function type F, so the call is made with the
    // declared parameters and calling convention. This is why the two sizes must match.
    if (proc != nullptr) std::memcpy(&f, &proc, sizeof f);
    return f;
}

} // namespace

// Looks at the disk on each call and loads nothing. True therefore promises only that the file is
// there: it may still be for the other bitness or lack a function, which RequireHandleLibrary
// finds out.
bool HandleLibraryBeside()
{
    const Program program = ThisProgram();
    return !program.folder.empty() && Exists(program.folder + kDllName);
}

// Call this before the first quorvan_* call: it is the one place where the stored reason becomes
// an exception. After a good load it costs one check; after a failed one it throws the same error
// each time.
void RequireHandleLibrary()
{
    const Library &lib = TheLibrary();
    if (!lib.problem.empty()) throw SensorError(lib.problem, lib.call, lib.code);
}

} // namespace quorvan

using quorvan::Resolved;

extern "C" {

// The forwarders all follow this pattern. The decltype of the function's own declaration gives
// Resolved its type, so a changed signature in quorvan.h carries over to the pointer. The k_ name
// picks the slot and must match the function: a wrong one would still compile and call another
// function through the wrong type.
const char *QUORVAN_CALL quorvan_version(void)
{
    const auto f = Resolved<decltype(&quorvan_version)>(quorvan::k_version);
    return f ? f() : "";
}
// Without the DLL the answer is the same for each result code, so a message built from a fallback
// error still says what is wrong.
const char *QUORVAN_CALL quorvan_result_text(int result)
{
    const auto f = Resolved<decltype(&quorvan_result_text)>(quorvan::k_result_text);
    return f ? f(result) : "quorvan.dll is not loaded";
}
// A 0 here stands for no clock, not for a time.
int64_t QUORVAN_CALL quorvan_clock_ns(void)
{
    const auto f = Resolved<decltype(&quorvan_clock_ns)>(quorvan::k_clock_ns);
    return f ? f() : 0;
}
// The fallback leaves infos and count as they were, so the caller must check the result before
// reading either.
int QUORVAN_CALL quorvan_list(quorvan_sensor_info *infos, int capacity, int *count)
{
    const auto f = Resolved<decltype(&quorvan_list)>(quorvan::k_list);
    return f ? f(infos, capacity, count) : QUORVAN_ERROR_SYSTEM;
}
// The fallback does not write *sensor, here or in the other open calls, so the handle may be used
// only after a good result.
int QUORVAN_CALL quorvan_open_index(int index, quorvan_sensor **sensor)
{
    const auto f = Resolved<decltype(&quorvan_open_index)>(quorvan::k_open_index);
    return f ? f(index, sensor) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_open_serial(const char *serial, quorvan_sensor **sensor)
{
    const auto f = Resolved<decltype(&quorvan_open_serial)>(quorvan::k_open_serial);
    return f ? f(serial, sensor) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_open_path(const char *path, quorvan_sensor **sensor)
{
    const auto f = Resolved<decltype(&quorvan_open_path)>(quorvan::k_open_path);
    return f ? f(path, sensor) : QUORVAN_ERROR_SYSTEM;
}
// Without the DLL no open call can have given out a handle, so the fallback has nothing to
// release.
int QUORVAN_CALL quorvan_close(quorvan_sensor *sensor)
{
    const auto f = Resolved<decltype(&quorvan_close)>(quorvan::k_close);
    return f ? f(sensor) : QUORVAN_ERROR_SYSTEM;
}
// The fallback is a string and not null, so the caller can print it without a test.
const char *QUORVAN_CALL quorvan_serial(quorvan_sensor *sensor)
{
    const auto f = Resolved<decltype(&quorvan_serial)>(quorvan::k_serial);
    return f ? f(sensor) : "------";
}
const char *QUORVAN_CALL quorvan_path(quorvan_sensor *sensor)
{
    const auto f = Resolved<decltype(&quorvan_path)>(quorvan::k_path);
    return f ? f(sensor) : "";
}
int QUORVAN_CALL quorvan_start(quorvan_sensor *sensor)
{
    const auto f = Resolved<decltype(&quorvan_start)>(quorvan::k_start);
    return f ? f(sensor) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_stop(quorvan_sensor *sensor)
{
    const auto f = Resolved<decltype(&quorvan_stop)>(quorvan::k_stop);
    return f ? f(sensor) : QUORVAN_ERROR_SYSTEM;
}
// When the fallback answers, k, n and frame keep their old contents; a caller that reuses its
// buffers must go by the result, or it would take the previous frame for a new one.
int QUORVAN_CALL quorvan_grab_kn(quorvan_sensor *sensor, uint16_t *k, uint16_t *n, uint32_t samples,
                                 quorvan_frame *frame)
{
    const auto f = Resolved<decltype(&quorvan_grab_kn)>(quorvan::k_grab_kn);
    return f ? f(sensor, k, n, samples, frame) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_grab_h(quorvan_sensor *sensor, uint16_t *h, uint32_t samples, quorvan_frame *frame)
{
    const auto f = Resolved<decltype(&quorvan_grab_h)>(quorvan::k_grab_h);
    return f ? f(sensor, h, samples, frame) : QUORVAN_ERROR_SYSTEM;
}
// The fallback leaves count unwritten too, so it does not read as 0 words delivered.
int QUORVAN_CALL quorvan_read_raw(quorvan_sensor *sensor, int32_t width, int32_t height, void *buffer, uint32_t bytes,
                                  uint32_t *count)
{
    const auto f = Resolved<decltype(&quorvan_read_raw)>(quorvan::k_read_raw);
    return f ? f(sensor, width, height, buffer, bytes, count) : QUORVAN_ERROR_SYSTEM;
}
// Takes no sensor, yet still needs the DLL: the values come from the library and are not repeated
// in this program.
int QUORVAN_CALL quorvan_default_intrinsics(int32_t kind, quorvan_intrinsics *intrinsics)
{
    const auto f = Resolved<decltype(&quorvan_default_intrinsics)>(quorvan::k_default_intrinsics);
    return f ? f(kind, intrinsics) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_deproject_k(const uint16_t *k, uint32_t samples, const quorvan_intrinsics *intrinsics,
                                     float *xyz, uint32_t *valid_count)
{
    const auto f = Resolved<decltype(&quorvan_deproject_k)>(quorvan::k_deproject_k);
    return f ? f(k, samples, intrinsics, xyz, valid_count) : QUORVAN_ERROR_SYSTEM;
}
// The DepthFilters constructor calls RequireHandleLibrary before it asks for the defaults, so a
// missing DLL is reported there with its full reason and not as this bare error code.
int QUORVAN_CALL quorvan_filter_defaults(quorvan_filter_params *params)
{
    const auto f = Resolved<decltype(&quorvan_filter_defaults)>(quorvan::k_filter_defaults);
    return f ? f(params) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_filter_clip(const uint16_t *in, uint16_t *out, uint32_t samples,
                                     const quorvan_clip_params *params)
{
    const auto f = Resolved<decltype(&quorvan_filter_clip)>(quorvan::k_filter_clip);
    return f ? f(in, out, samples, params) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_filter_flying_pixels(const uint16_t *in, uint16_t *out, uint32_t samples,
                                              const quorvan_flying_params *params)
{
    const auto f = Resolved<decltype(&quorvan_filter_flying_pixels)>(quorvan::k_filter_flying_pixels);
    return f ? f(in, out, samples, params) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_filter_spatial(const uint16_t *in, uint16_t *out, uint32_t samples,
                                        const quorvan_spatial_params *params)
{
    const auto f = Resolved<decltype(&quorvan_filter_spatial)>(quorvan::k_filter_spatial);
    return f ? f(in, out, samples, params) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_filter_fill_holes(const uint16_t *in, uint16_t *out, uint32_t samples,
                                           const quorvan_hole_fill_params *params)
{
    const auto f = Resolved<decltype(&quorvan_filter_fill_holes)>(quorvan::k_filter_fill_holes);
    return f ? f(in, out, samples, params) : QUORVAN_ERROR_SYSTEM;
}
// The state belongs to the caller and is only passed through; nothing is remembered here between
// frames. This function comes after quorvan_filter_fill_holes but before it in the list above,
// which does no harm because the slot is chosen by name.
int QUORVAN_CALL quorvan_filter_temporal(const uint16_t *in, uint16_t *out, uint32_t samples,
                                         const quorvan_temporal_params *params, quorvan_temporal_state *state)
{
    const auto f = Resolved<decltype(&quorvan_filter_temporal)>(quorvan::k_filter_temporal);
    return f ? f(in, out, samples, params, state) : QUORVAN_ERROR_SYSTEM;
}
// The register's content comes back through value and the return is only the status; the fallback
// leaves value untouched.
int QUORVAN_CALL quorvan_read_register(quorvan_sensor *sensor, uint8_t target, uint16_t reg, uint8_t *value)
{
    const auto f = Resolved<decltype(&quorvan_read_register)>(quorvan::k_read_register);
    return f ? f(sensor, target, reg, value) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_write_register(quorvan_sensor *sensor, uint8_t target, uint16_t reg, uint8_t value)
{
    const auto f = Resolved<decltype(&quorvan_write_register)>(quorvan::k_write_register);
    return f ? f(sensor, target, reg, value) : QUORVAN_ERROR_SYSTEM;
}
// The mode, too, comes back through the pointer, so the returned number must not be taken for the
// mode.
int QUORVAN_CALL quorvan_sleep_mode(quorvan_sensor *sensor, int *mode)
{
    const auto f = Resolved<decltype(&quorvan_sleep_mode)>(quorvan::k_sleep_mode);
    return f ? f(sensor, mode) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_speed_mode(quorvan_sensor *sensor, int *mode)
{
    const auto f = Resolved<decltype(&quorvan_speed_mode)>(quorvan::k_speed_mode);
    return f ? f(sensor, mode) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_frequency_mode(quorvan_sensor *sensor, int *mode)
{
    const auto f = Resolved<decltype(&quorvan_frequency_mode)>(quorvan::k_frequency_mode);
    return f ? f(sensor, mode) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_set_sleep_mode(quorvan_sensor *sensor, int mode)
{
    const auto f = Resolved<decltype(&quorvan_set_sleep_mode)>(quorvan::k_set_sleep_mode);
    return f ? f(sensor, mode) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_set_speed_mode(quorvan_sensor *sensor, int mode)
{
    const auto f = Resolved<decltype(&quorvan_set_speed_mode)>(quorvan::k_set_speed_mode);
    return f ? f(sensor, mode) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_set_frequency_mode(quorvan_sensor *sensor, int mode)
{
    const auto f = Resolved<decltype(&quorvan_set_frequency_mode)>(quorvan::k_set_frequency_mode);
    return f ? f(sensor, mode) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_load_defaults(quorvan_sensor *sensor)
{
    const auto f = Resolved<decltype(&quorvan_load_defaults)>(quorvan::k_load_defaults);
    return f ? f(sensor) : QUORVAN_ERROR_SYSTEM;
}
// As with quorvan_list, infos and count stay unwritten when the fallback answers.
int QUORVAN_CALL quorvan_list_remote(const char *network, uint32_t wait_ms, quorvan_remote_info *infos, int capacity,
                                     int *count)
{
    const auto f = Resolved<decltype(&quorvan_list_remote)>(quorvan::k_list_remote);
    return f ? f(network, wait_ms, infos, capacity, count) : QUORVAN_ERROR_SYSTEM;
}
int QUORVAN_CALL quorvan_open_remote(const char *serial, const char *network, quorvan_sensor **sensor)
{
    const auto f = Resolved<decltype(&quorvan_open_remote)>(quorvan::k_open_remote);
    return f ? f(serial, network, sensor) : QUORVAN_ERROR_SYSTEM;
}
// The fallback does not zero the three counters: start them at 0 or check the result before adding
// them up.
int QUORVAN_CALL quorvan_remote_counts(quorvan_sensor *sensor, uint64_t *received, uint64_t *malformed, uint64_t *lost)
{
    const auto f = Resolved<decltype(&quorvan_remote_counts)>(quorvan::k_remote_counts);
    return f ? f(sensor, received, malformed, lost) : QUORVAN_ERROR_SYSTEM;
}

} // extern "C"
