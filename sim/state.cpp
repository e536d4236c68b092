/*
 * Keeps register bytes in a small text file that outlives the process, and works out where that
 * file lives. stateFromEnvironment picks the path and sensorStatePath derives one per sensor from
 * it. loadState passes the text from readText to parseState; mergeState does the same, folds the
 * caller's changes in, and sends what renderState makes of them through writeWhole. mergeState
 * goes on only once it holds the FileLock, so two merging processes cannot lose each other's
 * registers. A step that fails hands its reason in words up to loadState or mergeState, which then
 * answer false.
 */
#include "sim/state.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "sim/sensor_facts.h"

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

// Written by renderState as the first line and compared whole by parseState, so changing a single
// character makes existing files malformed, and the next merge replaces them.
constexpr char kHeader[] = "# quorvan simulated sensor: registers that differ from their power-on values";
// 4,194,304 bytes. A full file needs 131,072 lines of 11 bytes, about 1.4 million, plus the
// header.
constexpr size_t kMaxStateBytes = 4u << 20; // far above 2 x 65,536 lines

// A variable set to nothing counts as unset, so callers need only one null test. The text belongs
// to the environment; callers copy it into a string.
const char *env(const char *name)
{
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The name becomes part of a file name, so separators and dots are kept out and it cannot lead to
// another folder. 64 characters pass, 65 do not.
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

// Cuts at the last separator of either kind. A bare file name gives "", and so does a file
// directly under the root, such as "/x.state"; makeFolders takes "" as nothing to create.
std::string folderOf(const std::string &path)
{
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The system's words for an errno value.
std::string errnoText(int error)
{
    return std::generic_category().message(error);
}

// Creates the folder and its parents, private to the user where that means
// anything. On failure *why names the folder at fault and the reason.
bool makeFolders(const std::string &folder, std::string *why)
{
    if (folder.empty()) return true;
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
        *why = "its folder " + folder + " is a file";
        return false;
    }
    // Recursion climbs until it meets a folder that exists, then creates the missing ones on the
    // way back. A parent ending in ':' is a bare drive, which cannot be created.
    const std::string parent = folderOf(folder);
    if (!parent.empty() && parent != folder && parent.back() != ':' && !makeFolders(parent, why)) return false;
    // Another process may create the folder between the check above and this call, so "already
    // exists" counts as success.
    if (CreateDirectoryA(folder.c_str(), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    *why = std::system_category().message(static_cast<int>(GetLastError())) + " (creating its folder " + folder + ")";
    return false;
#else
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        *why = errnoText(ENOTDIR) + " (its folder " + folder + " is not one)";
        return false;
    }
    const std::string parent = folderOf(folder);
    // With only /home/u present, a request for /home/u/a/b first recurses for /home/u/a, and mkdir
    // for b follows once that has succeeded.
    if (!parent.empty() && parent != folder && !makeFolders(parent, why)) return false;
    if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
    *why = errnoText(errno) + " (creating its folder " + folder + ")";
    return false;
#endif
}

// An exclusive lock on PATH.lock for as long as it lives; waits for another
// process that holds it.
class FileLock {
public:
    explicit FileLock(const std::string &path)
    {
        // The lock sits on a file of its own because writeWhole replaces the state file by
        // renaming: a lock on the old file would not hold back a process that opens the new one.
        const std::string lock = path + ".lock";
#ifdef _WIN32
        // Sharing lets other processes open the lock file too, so that they wait in LockFileEx
        // instead of failing here.
        handle_ = CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            why_ = std::system_category().message(static_cast<int>(GetLastError()));
            return;
        }
        // A zeroed OVERLAPPED means offset 0, and a single byte is locked. The destructor must
        // unlock the same range.
        OVERLAPPED whole{};
        held_ = LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole) != 0;
        if (!held_) why_ = std::system_category().message(static_cast<int>(GetLastError()));
#else
        // Not blocking on the open: a FIFO of that name must not hang us.
        fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd_ < 0) {
            why_ = errnoText(errno);
            return;
        }
        int r;
        // A signal can interrupt the wait for the lock; that is no failure, so the call is
        // repeated.
        do r = flock(fd_, LOCK_EX);
        while (r != 0 && errno == EINTR);
        held_ = r == 0;
        if (!held_) why_ = errnoText(errno);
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
    // A copy would close the same handle a second time and end the lock while the other object
    // still counts on it.
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    // The constructor does not throw when locking fails, so a caller that depends on the lock has
    // to ask here first; why() then holds the system's reason.
    bool held() const
    {
        return held_;
    }
    const std::string &why() const
    {
        return why_;
    }

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    bool held_ = false;
    std::string why_;
};

// Missing and Refused are kept apart because mergeState starts a new file for the first and leaves
// the path alone for the second.
enum class ReadResult { Ok, Missing, Refused };

// Reads a regular file of at most kMaxStateBytes. Anything else is refused
// before a byte is read: a FIFO would block the reader until some writer
// came, a device may never end. *why says why a file there was refused.
ReadResult readText(const std::string &path, std::string *text, std::string *why)
{
    text->clear();
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ReadResult::Missing;
        *why = std::system_category().message(static_cast<int>(error));
        return ReadResult::Refused;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        *why = "it is a folder, not a regular file";
        return ReadResult::Refused;
    }
    // Sharing deletion as well lets another process rename over or remove the file while it is
    // open here.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = std::system_category().message(static_cast<int>(GetLastError()));
        return ReadResult::Refused;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        *why = "it is a device or a pipe, not a regular file";
        return ReadResult::Refused;
    }
    char chunk[4096];
    DWORD n = 0;
    bool ok = true;
    // At the end of the file ReadFile succeeds with n at 0, whereas an error makes ok false, so
    // the two ways out of the loop can be told apart afterwards.
    while ((ok = ReadFile(h, chunk, sizeof chunk, &n, nullptr) != 0) && n > 0) {
        text->append(chunk, n);
        if (text->size() > kMaxStateBytes) break;
    }
    if (!ok) *why = std::system_category().message(static_cast<int>(GetLastError()));
    CloseHandle(h);
#else
    // O_NONBLOCK makes opening a FIFO return at once, so that the type can be checked on the open
    // descriptor; O_NOCTTY keeps a terminal from becoming the process's controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::Missing;
        *why = errnoText(errno);
        return ReadResult::Refused;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Saved before close, which may set errno itself. If fstat failed, st is still all zero,
        // none of the type tests below match, and this value gives the reason.
        const int error = errno;
        close(fd);
        if (S_ISFIFO(st.st_mode)) *why = "it is a FIFO, not a regular file";
        else if (S_ISDIR(st.st_mode)) *why = "it is a folder, not a regular file";
        else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) *why = "it is a device, not a regular file";
        else if (S_ISSOCK(st.st_mode)) *why = "it is a socket, not a regular file";
        else *why = errnoText(error);
        return ReadResult::Refused;
    }
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = errnoText(errno);
            ok = false;
        }
        if (n <= 0) break;
        text->append(chunk, static_cast<size_t>(n));
        // Stops at the first chunk that passes the limit, so at most 4,096 bytes beyond it are
        // held; the size check below then refuses the file.
        if (text->size() > kMaxStateBytes) break;
    }
    close(fd);
#endif
    if (!ok) return ReadResult::Refused;
    if (text->size() > kMaxStateBytes) {
        *why = "it is larger than any state file (" + std::to_string(kMaxStateBytes) + " bytes)";
        return ReadResult::Refused;
    }
    return ReadResult::Ok;
}

// Whole or not at all: a temporary beside it, flushed to the disk, renamed over it.
bool writeWhole(const std::string &path, const std::string &text, std::string *why)
{
#ifdef _WIN32
    const std::string temporary = path + ".tmp-" + std::to_string(GetCurrentProcessId());
#else
    // The process id keeps the temporaries of different processes apart, and being in the same
    // folder keeps the rename within one file system.
    const std::string temporary = path + ".tmp-" + std::to_string(getpid());
#endif
    std::FILE *f = std::fopen(temporary.c_str(), "wb");
    if (f == nullptr) {
        *why = errnoText(errno) + " (creating " + temporary + ")";
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
#ifndef _WIN32
    // Without this the rename could reach the disk before the data, and a crash would leave an
    // empty or partial file under the real name.
    ok = ok && fsync(fileno(f)) == 0;
#endif
    if (!ok) *why = errnoText(errno) + " (writing " + temporary + ")";
    // fclose stands first in the condition so that it runs even after a failed write. Its own
    // error is reported only when no earlier one has filled *why.
    if (std::fclose(f) != 0 && ok) {
        *why = errnoText(errno) + " (writing " + temporary + ")";
        ok = false;
    }
    if (ok) {
#ifdef _WIN32
        ok = MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        if (!ok)
            *why = std::system_category().message(static_cast<int>(GetLastError())) + " (renaming " + temporary + ")";
#else
        ok = std::rename(temporary.c_str(), path.c_str()) == 0;
        if (!ok) *why = errnoText(errno) + " (renaming " + temporary + ")";
#endif
    }
    // The temporary goes away on every failure after it was opened; the state file itself has not
    // been touched by then.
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

// Reads exactly `digits` digits from `at` and sets *value only when all of them are valid: "148C"
// runs through 1, 20, 328 to 5260. Up to eight digits fit in the 32 bits.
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

// QUORVAN_SIM_STATE wins outright: when it is set, QUORVAN_SIM_NAME is not even checked. Only a
// malformed name fills `error`; a state that is merely off or has no folder fills `why` alone.
StatePlace stateFromEnvironment()
{
    StatePlace place;
    if (const char *state = env("QUORVAN_SIM_STATE")) {
        const std::string s(state);
        // The match is exact, so "OFF" is taken as a file name.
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
    // A relative XDG_STATE_HOME is ignored in favour of HOME, since it would make the file depend
    // on the current folder.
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

std::string sensorStatePath(const std::string &path, int sensor)
{
    if (sensor == 0) return path;
    const std::string tag = ".sensor" + std::to_string(sensor);
    const std::string suffix = ".state";
    // The path must be longer than the suffix: a file named just ".state" becomes
    // ".state.sensor1", while "a.state" becomes "a.sensor1.state".
    if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return path.substr(0, path.size() - suffix.size()) + tag + suffix;
    return path + tag;
}

std::string renderState(const RegisterBytes &bytes)
{
    std::string text = kHeader;
    text += "\n";
    char line[16];
    // The map is ordered by key and the target sits in the high bits, so the same bytes give the
    // same text, with target 50 before 51. Key 0x51148C with value 0x0B becomes "51:148C=0B",
    // which with newline and terminator takes 12 of the 16 characters.
    for (const auto &[key, value] : bytes) {
        std::snprintf(line, sizeof line, "%02X:%04X=%02X\n", unsigned(key >> 16), unsigned(key & 0xFFFF),
                      unsigned(value));
        text += line;
    }
    return text;
}

bool isKeptRegister(uint8_t target, uint16_t r)
{
    if (target == kTargetRead) return r != reg::kHandshake;
    if (target != kTargetWrite) return false;
    return r != reg::kSerialHigh && r != reg::kSerialMiddle && r != reg::kSerialLow && r != reg::kFrequencyBase &&
           r != reg::kSleepDefault;
}

// Collects into a local map and moves it out only after the last line has passed, so a refusal
// leaves *bytes as it was. When a register appears twice, the later line wins.
bool parseState(const std::string &text, RegisterBytes *bytes, std::string *why)
{
    auto refuse = [&](const std::string &what) {
        if (why) *why = what;
        return false;
    };
    RegisterBytes read;
    size_t start = 0;
    size_t number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // renderState ends each line with a newline, so a tail without one means text was lost,
        // even if it looks like a full line.
        if (end == std::string::npos) return refuse("it is cut short: its last line has no end");
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (++number == 1) {
            if (line != kHeader) return refuse("its first line is not the state file's header");
            continue;
        }
        const std::string at = "line " + std::to_string(number) + " ";
        uint32_t target, r, value;
        // The length is tested first, which keeps the fixed positions 2 and 7 within the line. A
        // blank line or a trailing carriage return fails here.
        if (line.size() != 10 || line[2] != ':' || line[7] != '=' || !hexField(line, 0, 2, &target) ||
            !hexField(line, 3, 4, &r) || !hexField(line, 8, 2, &value))
            return refuse(at + "is not TARGET:REGISTER=BYTE in hexadecimal (51:148C=0B)");
        if (target != kTargetWrite && target != kTargetRead) return refuse(at + "names a target other than 50 and 51");
        if (!isKeptRegister(uint8_t(target), uint16_t(r))) {
            // The register number alone picks the words: the handshake is refused only through the
            // read target, and the others only through the write target.
            const char *what = r == reg::kHandshake       ? "the handshake register"
                               : r == reg::kFrequencyBase ? "the frequency base"
                               : r == reg::kSleepDefault  ? "the sleep default"
                                                          : "the serial number";
            std::string message = at;
            message += "(" + line + ") sets ";
            message += what;
            message += ", which is the sensor's own and is not kept between processes";
            return refuse(message);
        }
        read[registerKey(uint8_t(target), uint16_t(r))] = uint8_t(value);
    }
    if (number == 0) return refuse("it is empty");
    *bytes = std::move(read);
    return true;
}

bool loadState(const std::string &path, RegisterBytes *bytes, std::string *why)
{
    // A failed lock does not stop the read. In a folder that does not exist yet the lock file
    // cannot be created, and readText then answers Missing, as it should for a first run.
    FileLock lock(path);
    std::string text, reason;
    const ReadResult r = readText(path, &text, &reason);
    if (r == ReadResult::Ok && parseState(text, bytes, &reason)) return true;
    if (why) *why = r == ReadResult::Missing ? std::string() : reason;
    return false;
}

bool mergeState(const std::string &path, const RegisterBytes &changed, const RegisterBytes &powerOn, std::string *why)
{
    std::string reason;
    auto fail = [&](const std::string &what) {
        if (why) *why = what;
        return false;
    };
    // Has to come before the lock, whose file lives in the same folder.
    if (!makeFolders(folderOf(path), &reason)) return fail(reason);
    FileLock lock(path);
    if (!lock.held()) return fail(lock.why() + " (locking " + path + ".lock)");
    // Stays empty when the file is missing or malformed, so the merge then starts from power-on
    // values.
    RegisterBytes bytes;
    std::string text;
    switch (readText(path, &text, &reason)) {
    case ReadResult::Ok: parseState(text, &bytes); break; // a malformed file is replaced
    case ReadResult::Missing: break;
    case ReadResult::Refused: return fail(reason); // never written over: a FIFO, a device, a folder, unreadable
    }
    for (const auto &[key, value] : changed) {
        const auto it = powerOn.find(key);
        // A register absent from powerOn counts as 0 at power-on. Setting such a register to 0
        // therefore erases its line, and setting it to 0B stores it.
        const uint8_t initial = it == powerOn.end() ? 0 : it->second;
        if (value == initial) bytes.erase(key);
        else bytes[key] = value;
    }
    if (!writeWhole(path, renderState(bytes), &reason)) return fail(reason);
    return true;
}

bool removeState(const std::string &path)
{
    FileLock lock(path);
    // A file that was never there counts as removed. The lock file stays behind.
    return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

} // namespace qsim
