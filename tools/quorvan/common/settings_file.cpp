/*
 * Turns sensor modes into JSON text and back, and merges new entries into a file on disk. Saving
 * first reads the old file through the same checks as loading, replaces or appends entries by
 * serial number, then writes the whole result to a new file beside the target and renames it over
 * the target. Parsing reports the first problem as text through a pointer; the file functions put
 * the path in front and throw it.
 */
#include "tools/quorvan/common/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tools/quorvan/common/json.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace quorvan {

namespace {

using Json = nlohmann::ordered_json;

bool IsSerial(const std::string &s)
{
    // The cast matters: a negative char passed to isxdigit is undefined behaviour. "1A2B3C"
    // passes; an empty text, seven digits or "12G" do not.
    return !s.empty() && s.size() <= 6 &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string Upper(std::string s)
{
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The mode `name` of entry `at`, one of `allowed`.
bool Mode(const Json &entry, const char *name, std::initializer_list<int> allowed, size_t at, int *value,
          std::string *why)
{
    const std::string where = "sensor " + std::to_string(at) + ": ";
    if (!entry.contains(name)) {
        *why = where + "no " + name;
        return false;
    }
    const Json &v = entry[name];
    // The type test comes first, so get is reached only for an integer; 20.0 or "20" is refused. A
    // speed_mode of 40 in the first entry gives "sensor 0: speed_mode 40 is not one the sensor
    // takes (15, 20, 25, 30)".
    if (!v.is_number_integer() || std::find(allowed.begin(), allowed.end(), v.get<int64_t>()) == allowed.end()) {
        std::string list;
        for (int a : allowed) list += (list.empty() ? "" : ", ") + std::to_string(a);
        *why = where + name + " " + v.dump() + " is not one the sensor takes (" + list + ")";
        return false;
    }
    *value = int(v.get<int64_t>());
    return true;
}

// Opens a new file for writing, never through a link nor over a file that
// is there.
std::FILE *CreateNew(const std::string &path)
{
#if defined(_WIN32)
    // Binary mode keeps each newline a single byte; without it Windows would write two.
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    return fd < 0 ? nullptr : _fdopen(fd, "wb");
#else
    // O_EXCL makes the open fail when the name exists, even as a link; the umask may narrow the
    // 0644 permissions.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return fd < 0 ? nullptr : fdopen(fd, "wb");
#endif
}

int ProcessId()
{
#if defined(_WIN32)
    return _getpid();
#else
    return int(getpid());
#endif
}

} // namespace

std::optional<std::vector<SensorSettings>> ParseSettings(const std::string &text, std::string *why)
{
    // With exceptions switched off, malformed text comes back as a discarded value, which the next
    // test catches.
    const Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *why = "not a settings file (no JSON object)";
        return std::nullopt;
    }
    if (!doc.contains("quorvan_settings") || !doc["quorvan_settings"].is_number_integer()) {
        *why = "not a settings file (no \"quorvan_settings\" version)";
        return std::nullopt;
    }
    // Checked before the list, so a file of another version is reported as such and not as one
    // with a missing or odd field.
    if (doc["quorvan_settings"].get<int64_t>() != kSettingsFileVersion) {
        *why = "a settings file of version " + doc["quorvan_settings"].dump() +
               ", which this quorvan does not read "
               "(it reads version " +
               std::to_string(kSettingsFileVersion) + ")";
        return std::nullopt;
    }
    if (!doc.contains("sensors") || !doc["sensors"].is_array()) {
        *why = "no \"sensors\" list";
        return std::nullopt;
    }
    std::vector<SensorSettings> out;
    for (size_t i = 0; i < doc["sensors"].size(); ++i) {
        const Json &e = doc["sensors"][i];
        const std::string where = "sensor " + std::to_string(i) + ": ";
        if (!e.is_object()) {
            *why = where + "not an object";
            return std::nullopt;
        }
        SensorSettings s;
        if (!e.contains("serial_number") || !e["serial_number"].is_string() ||
            !IsSerial(e["serial_number"].get<std::string>())) {
            *why = where + "no serial_number of 1 to 6 hexadecimal digits";
            return std::nullopt;
        }
        // Upper case before the comparison below, so "1a2b3c" and "1A2B3C" count as the same
        // sensor.
        s.serial = Upper(e["serial_number"].get<std::string>());
        for (const SensorSettings &o : out) {
            if (o.serial == s.serial) {
                *why = where + "the serial number " + s.serial + " comes twice";
                return std::nullopt;
            }
        }
        // The tests stop at the first bad field, and Mode has by then filled in the reason.
        if (!Mode(e, "sleep_mode", {0, 1}, i, &s.sleep, why) ||
            !Mode(e, "speed_mode", {15, 20, 25, 30}, i, &s.speed, why) ||
            !Mode(e, "frequency_mode", {0, 1, 2}, i, &s.frequency, why))
            return std::nullopt;
        out.push_back(s);
    }
    return out;
}

std::string FormatSettings(const std::vector<SensorSettings> &sensors)
{
    // Starts as an explicit array, so no sensors are written as [] and not null, which
    // ParseSettings would refuse.
    Json list = Json::array();
    for (const SensorSettings &s : sensors)
        list.push_back(Json{{"serial_number", s.serial},
                            {"sleep_mode", s.sleep},
                            {"speed_mode", s.speed},
                            {"frequency_mode", s.frequency}});
    return Json{{"quorvan_settings", kSettingsFileVersion}, {"sensors", list}}.dump(2) + "\n";
}

std::vector<SensorSettings> ReadSettingsFile(const std::string &path, bool missingIsEmpty)
{
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (missingIsEmpty && status.type() == std::filesystem::file_type::not_found) return {};
    // Refuses a folder, pipe or device before it is opened; opening a pipe could block.
    if (status.type() != std::filesystem::file_type::regular)
        throw std::runtime_error(
            path + ": " + (status.type() == std::filesystem::file_type::not_found ? "no such file" : "not a file"));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read: " + std::strerror(errno));
    std::string text;
    // Room for one byte above the limit: a file of exactly 1048576 bytes passes, while a larger
    // one fills all 1048577 and is refused without being read whole.
    text.resize(kMaxSettingsFileBytes + 1);
    in.read(&text[0], std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    if (text.size() > kMaxSettingsFileBytes)
        throw std::runtime_error(path + ": not a settings file (larger than " +
                                 std::to_string(kMaxSettingsFileBytes >> 20) + " MiB)");
    std::string why;
    const auto sensors = ParseSettings(text, &why);
    if (!sensors) throw std::runtime_error(path + ": " + why);
    return *sensors;
}

void SaveSettingsFile(const std::string &path, const std::vector<SensorSettings> &sensors)
{
    // Throws when an existing file cannot be read or parsed, before anything is written, so such a
    // file is not replaced.
    std::vector<SensorSettings> all = ReadSettingsFile(path, true);
    for (const SensorSettings &s : sensors) {
        // The match is exact and entries from the file are in upper case, so the caller's serial
        // numbers must be too.
        auto same = std::find_if(all.begin(), all.end(), [&](const SensorSettings &o) { return o.serial == s.serial; });
        if (same != all.end()) *same = s;
        else all.push_back(s);
    }
    const std::string text = FormatSettings(all);
    // In the target's own folder, so the rename need not cross file systems; the process number
    // keeps two running tools from sharing a name.
    const std::string part = path + ".part-" + std::to_string(ProcessId());
    std::FILE *f = CreateNew(part);
    if (f == nullptr)
        throw std::runtime_error(part + ": cannot be created: " + std::strerror(errno) + " (" + path +
                                 " was left as it was)");
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Taken at once, as fclose may change errno.
    const int writeError = errno;
    // Closing flushes what is still buffered, so a full disk may show only here; it also runs
    // after a failed write, to release the file.
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    if (!written || !closed) {
        std::filesystem::remove(part, ec);
        throw std::runtime_error(path + ": cannot be written: " + std::strerror(written ? errno : writeError) +
                                 " (it was left as it was)");
    }
    std::filesystem::rename(part, path, ec);
    if (ec) {
        // A separate code, so that the clean-up does not overwrite the rename's error, which the
        // message needs.
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        throw std::runtime_error(path + ": cannot be replaced: " + ec.message() + " (it was left as it was)");
    }
}

} // namespace quorvan
