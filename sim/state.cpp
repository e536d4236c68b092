#include "sim/state.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qsim {

namespace {

constexpr char kHeader[] = "# quorvan simulated sensor: registers that differ from their power-on values";
constexpr size_t kMaxStateBytes = 4u << 20; // far above 2 x 65,536 lines

const char *env(const char *name)
{
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool plainName(const std::string &name)
{
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

std::string folderOf(const std::string &path)
{
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Creates the folder and its parents, private to the user where that means anything.
bool makeFolders(const std::string &folder)
{
    if (folder.empty()) return true;
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::string parent = folderOf(folder);
    if (!parent.empty() && parent != folder && parent.back() != ':' && !makeFolders(parent)) return false;
    return CreateDirectoryA(folder.c_str(), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
#else
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string parent = folderOf(folder);
    if (!parent.empty() && parent != folder && !makeFolders(parent)) return false;
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
#endif
}

// An exclusive lock on PATH.lock for as long as it lives; waits for another
// process that holds it.
class FileLock {
public:
    explicit FileLock(const std::string &path)
    {
        const std::string lock = path + ".lock";
#ifdef _WIN32
        handle_ = CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) return;
        OVERLAPPED whole{};
        held_ = LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole) != 0;
#else
        fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        int r;
        do r = flock(fd_, LOCK_EX);
        while (r != 0 && errno == EINTR);
        held_ = r == 0;
#endif
    }
    ~FileLock()
    {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) {
            if (held_) {
                OVERLAPPED whole{};
                UnlockFileEx(handle_, 0, 1, 0, &whole);
            }
            CloseHandle(handle_);
        }
#else
        if (fd_ >= 0) close(fd_); // releases the lock
#endif
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool held() const
    {
        return held_;
    }

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

bool readText(const std::string &path, std::string *text)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    text->clear();
    char chunk[4096];
    size_t n;
    bool ok = true;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        text->append(chunk, n);
        if (text->size() > kMaxStateBytes) {
            ok = false;
            break;
        }
    }
    ok = ok && !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Whole or not at all: a temporary beside it, flushed to the disk, renamed over it.
bool writeWhole(const std::string &path, const std::string &text)
{
#ifdef _WIN32
    const std::string temporary = path + ".tmp-" + std::to_string(GetCurrentProcessId());
#else
    const std::string temporary = path + ".tmp-" + std::to_string(getpid());
#endif
    std::FILE *f = std::fopen(temporary.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
#ifndef _WIN32
    ok = ok && fsync(fileno(f)) == 0;
#endif
    ok = std::fclose(f) == 0 && ok;
#ifdef _WIN32
    ok = ok && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
#endif
    if (!ok) std::remove(temporary.c_str());
    return ok;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool hexField(const std::string &line, size_t at, size_t digits, uint32_t *value)
{
    if (at + digits > line.size()) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int d = hexDigit(line[at + i]);
        if (d < 0) return false;
        v = v * 16 + uint32_t(d);
    }
    *value = v;
    return true;
}

} // namespace

StatePlace stateFromEnvironment()
{
    StatePlace place;
    if (const char *state = env("QUORVAN_SIM_STATE")) {
        const std::string s(state);
        if (s == "off") {
            place.why = "QUORVAN_SIM_STATE=off: every process powers up a new simulated sensor";
            return place;
        }
        place.enabled = true;
        place.path = s;
        return place;
    }
    std::string name = "default";
    if (const char *n = env("QUORVAN_SIM_NAME")) {
        if (!plainName(n)) {
            place.error = "QUORVAN_SIM_NAME: expected letters, digits, '-' and '_' (at most 64)";
            place.why = "QUORVAN_SIM_NAME is malformed";
            return place;
        }
        name = n;
    }
    std::string folder;
#ifdef _WIN32
    if (const char *local = env("LOCALAPPDATA")) folder = std::string(local) + "\\Quorvan";
    else if (const char *profile = env("USERPROFILE")) folder = std::string(profile) + "\\AppData\\Local\\Quorvan";
#else
    const char *xdg = env("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') folder = std::string(xdg) + "/quorvan";
    else if (const char *home = env("HOME")) folder = std::string(home) + "/.local/state/quorvan";
#endif
    if (folder.empty()) {
        place.why = "the user has no home folder to keep it in";
        return place;
    }
    place.enabled = true;
    place.path = folder + kSeparator + "sim-" + name + ".state";
    return place;
}

std::string renderState(const RegisterBytes &bytes)
{
    std::string text = kHeader;
    text += "\n";
    char line[16];
    for (const auto &[key, value] : bytes) {
        std::snprintf(line, sizeof line, "%02X:%04X=%02X\n", unsigned(key >> 16), unsigned(key & 0xFFFF),
                      unsigned(value));
        text += line;
    }
    return text;
}

bool parseState(const std::string &text, RegisterBytes *bytes)
{
    RegisterBytes read;
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) return false; // cut short: not written whole
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (line != kHeader) return false;
            first = false;
            continue;
        }
        uint32_t target, reg, value;
        if (line.size() != 10 || line[2] != ':' || line[7] != '=' || !hexField(line, 0, 2, &target) ||
            !hexField(line, 3, 4, &reg) || !hexField(line, 8, 2, &value))
            return false;
        if (target != 0x50 && target != 0x51) return false;
        read[registerKey(uint8_t(target), uint16_t(reg))] = uint8_t(value);
    }
    if (first) return false;
    *bytes = std::move(read);
    return true;
}

bool loadState(const std::string &path, RegisterBytes *bytes)
{
    FileLock lock(path);
    std::string text;
    return readText(path, &text) && parseState(text, bytes);
}

bool mergeState(const std::string &path, const RegisterBytes &changed, const RegisterBytes &powerOn)
{
    if (!makeFolders(folderOf(path))) return false;
    FileLock lock(path);
    if (!lock.held()) return false;
    RegisterBytes bytes;
    std::string text;
    if (readText(path, &text)) parseState(text, &bytes); // a malformed file is replaced
    for (const auto &[key, value] : changed) {
        const auto it = powerOn.find(key);
        const uint8_t initial = it == powerOn.end() ? 0 : it->second;
        if (value == initial) bytes.erase(key);
        else bytes[key] = value;
    }
    return writeWhole(path, renderState(bytes));
}

bool removeState(const std::string &path)
{
    FileLock lock(path);
    return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

} // namespace qsim
