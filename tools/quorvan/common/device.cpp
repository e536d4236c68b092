/*
 * Turns the text of a sensor option into a choice, resolves choices to sensors present, and
 * carries out a Device's calls on the sensor chosen. A choice given to choose() becomes a handle
 * in open(), and the later calls use that handle; with no choice they go to Quorvandll's exports
 * instead. The handle library's results are translated on the way out, except those of the
 * filters. With QUORVAN_TOOL_HANDLES both routes are built; without it the methods go to the
 * exports, and choosing or listing sensors throws SensorError. Nothing here takes a lock around
 * the choice, the handle or the unplugged flag.
 */
#include "tools/quorvan/common/device.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Quorvandll.h"
#include "tools/quorvan/common/sensor.h"
#ifdef QUORVAN_TOOL_HANDLES
#include "quorvan.h"
#include "tools/quorvan/common/handle_library.h"
#endif

namespace quorvan {

namespace {

// An empty string fails, so the callers need no check of their own: "index:" with nothing after it
// ends in an error message and does not reach std::stoi.
bool AllOf(const std::string &s, int (*test)(int))
{
    if (s.empty()) return false;
    // Read as unsigned char because isdigit and isxdigit are undefined for negative values, which
    // a plain char above 127 can be.
    for (const unsigned char c : s)
        if (!test(c)) return false;
    return true;
}

// Checks the form alone: one or two digits, which also keeps std::stoi from overflowing. Whether a
// sensor has that index shows when the choice is resolved or opened.
std::optional<SensorChoice> IndexChoice(const std::string &digits, std::string *why)
{
    if (!AllOf(digits, isdigit) || digits.size() > 2) {
        *why = "'" + digits + "' is no sensor index (0 to 63, as 'quorvan list' shows)";
        return std::nullopt;
    }
    SensorChoice c;
    c.by = SensorChoice::By::Index;
    c.index = std::stoi(digits);
    return c;
}

// Upper case, because Names() compares serials as plain strings: "2b3c4d" is kept as "2B3C4D". The
// length stays as given; ParseRemoteSerial, in contrast, fills up with zeros in front.
std::optional<SensorChoice> SerialChoice(const std::string &hex, std::string *why)
{
    if (!AllOf(hex, isxdigit) || hex.size() > 6) {
        *why = "'" + hex + "' is no serial number (one to six hexadecimal digits)";
        return std::nullopt;
    }
    SensorChoice c;
    c.by = SensorChoice::By::Serial;
    for (const unsigned char ch : hex) c.text += static_cast<char>(std::toupper(ch));
    return c;
}

// Writes rest on a match only. A string shorter than the prefix compares unequal, so no length
// check is needed; "path:" alone matches and leaves rest empty.
bool StartsWith(const std::string &s, const char *prefix, std::string *rest)
{
    const std::string p = prefix;
    if (s.compare(0, p.size(), p) != 0) return false;
    *rest = s.substr(p.size());
    return true;
}

} // namespace

// A prefix settles the kind for good: "index:2B" is refused and not tried again as a serial. Bare
// values are tried as an index first, then as a serial, so the order of those two tests decides
// what "12" means.
std::optional<SensorChoice> ParseSensorChoice(const std::string &value, std::string *why)
{
    std::string rest;
    if (StartsWith(value, "index:", &rest)) return IndexChoice(rest, why);
    if (StartsWith(value, "serial:", &rest)) return SerialChoice(rest, why);
    if (StartsWith(value, "path:", &rest)) {
        // The one check a path gets here. Its text is kept exactly as typed, with no change of
        // case, since it is later compared with the listed paths or handed to the library.
        if (rest.empty()) {
            *why = "path: needs a device path (as 'quorvan list' shows)";
            return std::nullopt;
        }
        SensorChoice c;
        c.by = SensorChoice::By::Path;
        c.text = rest;
        return c;
    }
    // One or two decimal digits: an index. Serial numbers are six digits, so
    // a serial that short is given as serial:N.
    if (AllOf(value, isdigit) && value.size() <= 2) return IndexChoice(value, why);
    // Bare decimal digits get this far only when there are three or more of them, so "123" is a
    // serial. "2B" is one too: it is short, but not all decimal.
    if (AllOf(value, isxdigit) && value.size() <= 6) return SerialChoice(value, why);
    *why = "'" + value +
           "' names no sensor: give an index (0, 1, ...), a serial number (2B3C4D), "
           "index:N, serial:S or path:P";
    return std::nullopt;
}

const char *SensorChoiceHelp()
{
    return "The sensor to drive, as 'quorvan list' shows it: a number of one or two digits is its index (from 0), "
           "any other value of 1 to 6 hex digits its serial number; index:N, serial:S and path:P say which. "
           "Without it the tool drives the first sensor through Quorvandll's exports";
}

// Each name must differ from the others, or sensors would write over each other's files. Sensors 0
// and 3 that both report 2B3C4D become "index0" and "index3": both lose the serial, not just the
// second.
std::vector<std::string> SensorFileNames(const std::vector<SensorEntry> &sensors)
{
    std::vector<std::string> names;
    for (const SensorEntry &s : sensors) {
        // A serial that is not all hex digits, such as the "------" of an unreadable one, counts
        // as shared from the start, even when just one sensor has it.
        bool shared = !AllOf(s.serial, isxdigit);
        for (const SensorEntry &t : sensors)
            if (&t != &s && t.serial == s.serial) shared = true;
        names.push_back(shared ? "index" + std::to_string(s.index) : s.serial);
    }
    return names;
}

std::string VersionWords(const std::string &text)
{
    // "MM.mm.PP", each part two hexadecimal digits (01.00.0E), as the
    // exports give it: the tool shows every version as major.minor.patch.
    unsigned major = 0, minor = 0, patch = 0;
    // Catches anything left over after the third part: if %c finds a character, sscanf returns 4
    // instead of 3.
    char end = 0;
    // "01.00.0E" gives three conversions, 1, 0 and 14. In "01.00.0G" the last part stops at the 0
    // and %c takes the G, so the count is 4 and the text comes back unchanged.
    if (text.size() == 8 && std::sscanf(text.c_str(), "%2x.%2x.%2x%c", &major, &minor, &patch, &end) == 3 &&
        std::isxdigit(static_cast<unsigned char>(text[7])))
        return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    return text;
}

// Built on the first call and destroyed at normal program exit, when the destructor closes a
// handle that is still open.
Device &Device::current()
{
    static Device device;
    return device;
}

// Of the sensor choices, in every build: neither needs the handle library.
std::optional<std::string> ParseRemoteSerial(const std::string &value)
{
    if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    // The size check above must come first: the subtraction is unsigned and would wrap to a huge
    // count for more than six digits. Four digits get two zeros, six get none.
    std::string serial(6 - value.size(), '0');
    for (char c : value) serial += char(std::toupper(static_cast<unsigned char>(c)));
    return serial;
}

// A local sensor is pinned by its path, because a serial can be unreadable or shared by two
// sensors. For a remote one the path is merely a label put together in this code, so the serial
// and the network are carried over instead.
SensorChoice ChoiceOf(const SensorEntry &sensor)
{
    SensorChoice c;
    if (sensor.remote) {
        c.by = SensorChoice::By::Remote;
        c.text = sensor.serial;
        c.network = sensor.network;
    } else {
        c.by = SensorChoice::By::Path;
        c.text = sensor.path;
    }
    return c;
}

#ifdef QUORVAN_TOOL_HANDLES

namespace {

// Puts the handle library's results into the codes the image exports use. Two different results
// become a timeout, so a caller that must tell an unplugged sensor from a slow one asks
// unplugged().
int ImageResult(int r)
{
    switch (r) {
    case QUORVAN_OK: return QV_IMAGE_OK;
    case QUORVAN_ERROR_TIMEOUT: return QV_IMAGE_TIMEOUT;
    // An unplugged sensor, told early by the handle library: what the
    // default device's grab reports for it after its wait.
    case QUORVAN_ERROR_UNPLUGGED: return QV_IMAGE_TIMEOUT;
    case QUORVAN_ERROR_BAD_FRAME: return QV_IMAGE_BAD_WORD;
    // Any other failure of the library, whatever its cause, reads as a missing device.
    default: return QV_IMAGE_NO_DEVICE;
    }
}

// Success or one failure code: the cause is lost here, which is why readFrame looks for the
// unplugged result before it converts.
int RequestResult(int r)
{
    return r == QUORVAN_OK ? QV_REQUEST_OK : QV_REQUEST_FAILED;
}

int SettingResult(int r)
{
    return r == QUORVAN_OK ? QV_SETTING_OK : QV_SETTING_FAILED;
}

// The tail of a "no sensor ..." message, for example "sensors present: 2B3C4D, index 1 (held by
// another program, serial unknown)".
std::string SerialsPresent(const std::vector<SensorEntry> &sensors)
{
    if (sensors.empty()) return "no sensor is present";
    std::string list;
    for (const SensorEntry &s : sensors) {
        // A sensor that another program holds cannot be asked its serial, so
        // the library cannot find it by serial either: say which one is held.
        const bool unreadable = s.inUse && s.serial == QV_SERIAL_UNKNOWN;
        list +=
            (list.empty() ? "" : ", ") +
            (unreadable ? "index " + std::to_string(s.index) + " (held by another program, serial unknown)" : s.serial);
    }
    return "sensors present: " + list;
}

// The sensor a choice names, in words: "at index 2", "with serial 2B3C4D".
std::string Which(const SensorChoice &c)
{
    switch (c.by) {
    case SensorChoice::By::Index: return "at index " + std::to_string(c.index);
    case SensorChoice::By::Serial: return "with serial " + c.text;
    case SensorChoice::By::Remote: return "with serial " + c.text + " on the network";
    default: return "at path " + c.text;
    }
}

// The index is compared with the number the library reports for the sensor, not with a position in
// the vector. Serials and paths must match exactly, case included.
bool Names(const SensorChoice &c, const SensorEntry &e)
{
    switch (c.by) {
    case SensorChoice::By::Index: return e.index == c.index;
    case SensorChoice::By::Serial: return e.serial == c.text;
    case SensorChoice::By::Remote: return e.remote && e.serial == c.text;
    default: return e.path == c.text;
    }
}

} // namespace

// The handle belongs to this object alone, as Device cannot be copied, so it is closed once. A
// failure to close cannot be reported from here.
Device::~Device()
{
    if (handle_ != nullptr) quorvan_close(handle_);
}

// All choices are matched against one listing, so they agree on which sensors are present. If
// index 1 and serial 2B3C4D are the same sensor, it is returned once and repeated becomes "the
// sensor with serial 2B3C4D". repeated must point to a string whenever choices are given.
std::vector<SensorEntry> ResolveSensors(const std::vector<SensorChoice> &choices, bool all, std::string *repeated)
{
    const std::vector<SensorEntry> present = Device::list();
    std::vector<SensorEntry> chosen;
    // A device path names one interface, whatever a serial or an index says.
    auto add = [&](const SensorEntry &e, const SensorChoice *named) {
        for (const SensorEntry &c : chosen) {
            if (c.path != e.path) continue;
            if (named != nullptr && repeated->empty()) *repeated = "the sensor " + Which(*named);
            return;
        }
        chosen.push_back(e);
    };
    for (const SensorChoice &c : choices) {
        const SensorEntry *found = nullptr;
        // The first match in listing order wins, so of two sensors with the same serial a serial
        // choice takes the one listed earlier.
        for (const SensorEntry &e : present)
            if (found == nullptr && Names(c, e)) found = &e;
        if (found == nullptr)
            throw SensorError("no sensor " + Which(c) + "; " + SerialsPresent(present), "quorvan_list",
                              QUORVAN_ERROR_NOT_FOUND);
        add(*found, &c);
    }
    // Matters when no choice was given, since with nothing present the first choice has already
    // thrown above. With no choices and all unset, the result is simply empty.
    if (all && present.empty()) throw SensorError("no sensor is present", "quorvan_list", QUORVAN_ERROR_NOT_FOUND);
    // The null tells add() that nobody named this sensor, so one already chosen is skipped without
    // being reported as a repeat.
    if (all)
        for (const SensorEntry &e : present) add(e, nullptr);
    return chosen;
}

// A serial given by value is not looked up on the network: its entry is made from the text, and a
// sensor that is not published there shows only when it is opened. "all" does listen, and fails if
// it hears none. Duplicates are dropped silently by serial, so "2b3c" and "002B3C" give one entry.
std::vector<SensorEntry> ResolveRemoteSensors(const std::vector<std::string> &values, const std::string &network)
{
    std::vector<SensorEntry> chosen;
    auto add = [&](const SensorEntry &e) {
        for (const SensorEntry &c : chosen)
            if (c.serial == e.serial) return;
        chosen.push_back(e);
    };
    for (const std::string &value : values) {
        if (value == "all") {
            const std::vector<SensorEntry> found = Device::listRemote(network);
            if (found.empty())
                throw SensorError("no sensor is published on the network (" +
                                      (network.empty() ? std::string("loopback") : network) + ")",
                                  "quorvan_list_remote", QUORVAN_ERROR_NOT_FOUND);
            for (const SensorEntry &e : found) add(e);
            continue;
        }
        const std::optional<std::string> serial = ParseRemoteSerial(value);
        if (!serial)
            throw SensorError("'" + value + "' is no serial number", "quorvan_open_remote", QUORVAN_ERROR_ARGUMENT);
        SensorEntry e;
        e.remote = true;
        e.serial = *serial;
        e.network = network;
        // Has no host part, unlike the paths from listRemote, because the host of a sensor that
        // was merely named is not known yet.
        e.path = "dds:/quorvan/" + e.serial;
        add(e);
    }
    return chosen;
}

std::vector<SensorEntry> Device::listRemote(const std::string &network, uint32_t waitMs)
{
    RequireHandleLibrary();
    std::vector<quorvan_remote_info> infos(QUORVAN_MAX_SENSORS);
    int count = 0;
    // An empty network goes to the library as null; the entries below keep the empty string, which
    // openChosen turns into null again.
    const int r = quorvan_list_remote(network.empty() ? nullptr : network.c_str(), waitMs, infos.data(),
                                      static_cast<int>(infos.size()), &count);
    if (r != QUORVAN_OK) throw SensorError(quorvan_result_text(r), "quorvan_list_remote", r);
    std::vector<SensorEntry> sensors;
    // Bounded by the buffer as well as by count, so a count larger than the buffer cannot lead to
    // reading past its end.
    for (int i = 0; i < count && i < static_cast<int>(infos.size()); ++i) {
        SensorEntry e;
        // The place in this listing, as the library's record is not asked for an index here;
        // list() takes the library's own number.
        e.index = i;
        e.serial = infos[i].serial;
        e.host = infos[i].host;
        e.path = std::string("dds://") + infos[i].host + "/quorvan/" + e.serial;
        e.remote = true;
        e.network = network;
        for (int t = 0; t < infos[i].topic_count && t < QUORVAN_REMOTE_TOPICS; ++t)
            e.topics.push_back(infos[i].topics[t]);
        sensors.push_back(e);
    }
    return sensors;
}

bool Device::handlesAvailable()
{
    return HandleLibraryBeside();
}

std::vector<SensorEntry> Device::list()
{
    // Has to come before the first call into the handle library, which may not be loaded yet;
    // failing to load it ends here as a SensorError.
    RequireHandleLibrary();
    std::vector<quorvan_sensor_info> infos(QUORVAN_MAX_SENSORS);
    int count = 0;
    const int r = quorvan_list(infos.data(), static_cast<int>(infos.size()), &count);
    if (r != QUORVAN_OK) throw SensorError(quorvan_result_text(r), "quorvan_list", r);
    std::vector<SensorEntry> sensors;
    for (int i = 0; i < count && i < static_cast<int>(infos.size()); ++i) {
        SensorEntry e;
        e.index = infos[i].index;
        e.serial = infos[i].serial;
        e.path = infos[i].path;
        e.simulated = infos[i].simulated != 0;
        e.inUse = infos[i].in_use != 0;
        sensors.push_back(e);
    }
    return sensors;
}

void Device::choose(const std::optional<SensorChoice> &choice)
{
    // Asked before anything changes: if it throws, the earlier choice and handle stay as they
    // were. Going back to the exports does not need the library, so an empty choice skips this.
    if (choice) RequireHandleLibrary();
    if (handle_ != nullptr && quorvan_close(handle_) == QUORVAN_OK) handle_ = nullptr;
    choice_ = choice;
}

// Needs choice_ to be set, which open() checks. It either returns QV_DRIVER_READY or throws; a
// second call with the handle still open returns at once and does not open again.
int Device::openChosen()
{
    if (handle_ != nullptr) return QV_DRIVER_READY;
    const SensorChoice &c = *choice_;
    int r = QUORVAN_OK;
    const char *call = "";
    const std::string which = Which(c);
    switch (c.by) {
    case SensorChoice::By::Index:
        r = quorvan_open_index(c.index, &handle_);
        call = "quorvan_open_index";
        break;
    case SensorChoice::By::Serial:
        r = quorvan_open_serial(c.text.c_str(), &handle_);
        call = "quorvan_open_serial";
        break;
    case SensorChoice::By::Path:
        r = quorvan_open_path(c.text.c_str(), &handle_);
        call = "quorvan_open_path";
        break;
    case SensorChoice::By::Remote:
        r = quorvan_open_remote(c.text.c_str(), c.network.empty() ? nullptr : c.network.c_str(), &handle_);
        call = "quorvan_open_remote";
        // Handled apart from the other calls, because the general case below lists the local
        // sensors, which would tell nothing about a sensor sought on the network.
        if (r == QUORVAN_ERROR_NOT_FOUND)
            throw SensorError("no sensor " + which + " (" + (c.network.empty() ? "loopback" : c.network) +
                                  "): quorvan list --network shows those published there",
                              call, r);
        break;
    }
    if (r == QUORVAN_OK) return QV_DRIVER_READY;
    // Whatever the failed call left there must not stay: close(), path() and the destructor take a
    // handle that is not null for an open one.
    handle_ = nullptr;
    switch (r) {
    case QUORVAN_ERROR_NOT_FOUND: {
        std::string present;
        // The listing is just for the message and can throw itself. Caught here, it leaves the
        // caller with the error that matters, the failed open with its own call and result.
        try {
            present = SerialsPresent(list());
        } catch (const SensorError &e) {
            present = std::string("the sensors present could not be listed: ") + e.what();
        }
        throw SensorError("no sensor " + which + "; " + present, call, r);
    }
    case QUORVAN_ERROR_IN_USE:
        throw SensorError("the sensor " + which + " is in use by another program or another handle", call, r);
    default: throw SensorError("the sensor " + which + " could not be opened: " + quorvan_result_text(r), call, r);
    }
}

// The two routes fail differently: a chosen sensor throws SensorError, while the exports return a
// code, so a caller has to be ready for both.
int Device::open()
{
    if (choice_) return openChosen();
    return InitImageDriver();
}

int Device::close()
{
    // Decided by the choice and not by the handle, so a chosen sensor that is not open never
    // reaches the exports' close.
    if (!choice_) return FreeImageDriver();
    if (handle_ == nullptr) return QV_FREE_CLOSED;
    // The handle is kept when closing fails, so that close() can be called again and the
    // destructor still tries. Closing twice is harmless: the second call finds no handle and
    // reports closed.
    if (quorvan_close(handle_) != QUORVAN_OK) return QV_FREE_CLOSE_FAILED;
    handle_ = nullptr;
    return QV_FREE_CLOSED;
}

std::string Device::libraryVersion()
{
    return choice_ ? quorvan_version() : VersionWords(GetDLLversion());
}
std::string Device::serial()
{
    if (!choice_) return Serialnum();
    // A chosen sensor can be asked its serial only while open; before open() and after close() it
    // is reported as unknown.
    return handle_ != nullptr ? quorvan_serial(handle_) : QV_SERIAL_UNKNOWN;
}
std::string Device::path()
{
    return handle_ != nullptr ? quorvan_path(handle_) : "";
}
// The handle library returns the mode and the result separately, the export one number for both. A
// failed call therefore becomes the unknown value, and the local mode is not used. The speed and
// frequency queries work the same way.
int Device::sleepMode()
{
    if (!choice_) return Sleepmode();
    int mode = 0;
    return quorvan_sleep_mode(handle_, &mode) == QUORVAN_OK ? mode : QV_SLEEP_UNKNOWN;
}
int Device::speedMode()
{
    if (!choice_) return Speedmode();
    int mode = 0;
    return quorvan_speed_mode(handle_, &mode) == QUORVAN_OK ? mode : QV_SPEED_UNKNOWN;
}
int Device::freqMode()
{
    if (!choice_) return Freqmode();
    int mode = 0;
    return quorvan_frequency_mode(handle_, &mode) == QUORVAN_OK ? mode : QV_FREQ_UNKNOWN;
}
int Device::changeSleep(int mode)
{
    return choice_ ? SettingResult(quorvan_set_sleep_mode(handle_, mode)) : ChangeSleep(mode);
}
int Device::changeSpeed(int mode)
{
    return choice_ ? SettingResult(quorvan_set_speed_mode(handle_, mode)) : ChangeSpeed(mode);
}
int Device::changeFreq(int mode)
{
    return choice_ ? SettingResult(quorvan_set_frequency_mode(handle_, mode)) : ChangeFreq(mode);
}
int Device::loadDefaults()
{
    return choice_ ? SettingResult(quorvan_load_defaults(handle_)) : InitPara();
}

int Device::readRegister(uint8_t target, uint16_t address, uint8_t *value)
{
    if (!choice_) return RegisterRead(target, address, value);
    return RequestResult(quorvan_read_register(handle_, target, address, value));
}

int Device::writeRegister(uint8_t target, uint16_t address, uint8_t value)
{
    if (!choice_) return RegisterWrite(target, address, value);
    return RequestResult(quorvan_write_register(handle_, target, address, value));
}

// buffer must have room for width * height words of two bytes: 10 by 4 needs 80 bytes. That size
// is worked out here because the handle call takes it as an argument, which the export does not.
int Device::readFrame(int32_t width, int32_t height, void *buffer, uint32_t *count)
{
    if (!choice_) return ReadIsoPic(width, height, buffer, count);
    // Must come before the casts below, which would turn a negative size into a huge unsigned one.
    if (width <= 0 || height <= 0) return QV_REQUEST_FAILED;
    // Multiplied in 64 bits: in 32 bits, 65536 by 65536 would wrap to 0 and pass the limit. Two
    // positive int32_t values times 2 still fit.
    const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 2u;
    if (bytes > QV_MAX_FRAME_BYTES) return QV_REQUEST_FAILED;
    const int r = quorvan_read_raw(handle_, width, height, buffer, static_cast<uint32_t>(bytes), count);
    // The raw read's caller waits between reads itself (ReadRawFrame).
    unplugged_ = r == QUORVAN_ERROR_UNPLUGGED;
    return RequestResult(r);
}

int Device::grabResult(int r)
{
    // Set on each grab through the handle, so the first one that finds the sensor again clears it.
    // It has to be taken from r, as ImageResult gives the same code for an unplugged sensor and a
    // timeout.
    unplugged_ = r == QUORVAN_ERROR_UNPLUGGED;
    if (unplugged_) {
        // An unplugged handle answers at once; a loop that rides through
        // waits about a frame's time before it asks again. Through the
        // library's 1 ms pause, which the simulated sensor's virtual clock
        // follows (the handle library's look for the sensor runs on it).
#ifdef QUORVAN_TOOL_SIMULATOR
        for (int i = 0; i < 20; ++i) WaitSleep();
#else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
#endif
    }
    return ImageResult(r);
}
// h must have room for QUORVAN_H_SAMPLES values; the handle library is told that size whatever the
// caller allocated. The K and N images need QUORVAN_KN_SAMPLES each.
int Device::imageH(uint16_t *h)
{
    if (!choice_) return GetImageH(h);
    return grabResult(quorvan_grab_h(handle_, h, QUORVAN_H_SAMPLES, nullptr));
}
int Device::imageK(uint16_t *k)
{
    if (!choice_) return GetImageK(k);
    // Sized before data() is taken, since resizing may move the storage. As a member it keeps its
    // memory, so later grabs do not allocate again.
    scratch_.resize(QUORVAN_KN_SAMPLES);
    return grabResult(quorvan_grab_kn(handle_, k, scratch_.data(), QUORVAN_KN_SAMPLES, nullptr));
}
int Device::imageKN(uint16_t *k, uint16_t *n)
{
    if (!choice_) return GetImageKN(k, n);
    return grabResult(quorvan_grab_kn(handle_, k, n, QUORVAN_KN_SAMPLES, nullptr));
}

#else // the exports only: a build without the handle library

// No handle is ever opened in this build, so there is nothing to close.
Device::~Device() = default;

// The -1 here and in the functions below fills the place of a library result: quorvan.h, which
// defines those codes, is not included in this build.
std::vector<SensorEntry> ResolveSensors(const std::vector<SensorChoice> &, bool, std::string *)
{
    throw SensorError("this build drives the first sensor only (several sensors need the Linux build)", "quorvan_list",
                      -1);
}

std::vector<SensorEntry> ResolveRemoteSensors(const std::vector<std::string> &, const std::string &)
{
    throw SensorError("this build drives the first sensor only (sensors on the network need the handle library)",
                      "quorvan_list_remote", -1);
}

std::vector<SensorEntry> Device::listRemote(const std::string &, uint32_t)
{
    throw SensorError("this build drives the first sensor only (sensors on the network need the handle library)",
                      "quorvan_list_remote", -1);
}

// Lets a caller find out beforehand, instead of catching what list() throws.
bool Device::handlesAvailable()
{
    return false;
}

std::vector<SensorEntry> Device::list()
{
    throw SensorError("this build drives the first sensor only ('list' and --sensor need the Linux build)",
                      "quorvan_list", -1);
}

// Choosing nothing is accepted, as the exports are in use anyway. choice_ is never set in this
// build, so chosen() and remote() stay false and the methods below need not test it.
void Device::choose(const std::optional<SensorChoice> &choice)
{
    if (!choice) return;
    throw SensorError("this build drives the first sensor only (--sensor needs the Linux build)", "quorvan_open", -1);
}

int Device::openChosen()
{
    return QV_DRIVER_NOT_FOUND;
}

int Device::open()
{
    return InitImageDriver();
}
int Device::close()
{
    return FreeImageDriver();
}

std::string Device::libraryVersion()
{
    return VersionWords(GetDLLversion());
}
std::string Device::serial()
{
    return Serialnum();
}
std::string Device::path()
{
    return std::string();
}
int Device::sleepMode()
{
    return Sleepmode();
}
int Device::speedMode()
{
    return Speedmode();
}
int Device::freqMode()
{
    return Freqmode();
}
int Device::changeSleep(int mode)
{
    return ChangeSleep(mode);
}
int Device::changeSpeed(int mode)
{
    return ChangeSpeed(mode);
}
int Device::changeFreq(int mode)
{
    return ChangeFreq(mode);
}
int Device::loadDefaults()
{
    return InitPara();
}

int Device::readRegister(uint8_t target, uint16_t address, uint8_t *value)
{
    return RegisterRead(target, address, value);
}

int Device::writeRegister(uint8_t target, uint16_t address, uint8_t value)
{
    return RegisterWrite(target, address, value);
}

// Passes the size on unchecked and leaves unplugged_ alone, which therefore stays false in this
// build: a lost sensor shows in the returned code only.
int Device::readFrame(int32_t width, int32_t height, void *buffer, uint32_t *count)
{
    return ReadIsoPic(width, height, buffer, count);
}

int Device::imageH(uint16_t *h)
{
    return GetImageH(h);
}
int Device::imageK(uint16_t *k)
{
    return GetImageK(k);
}
int Device::imageKN(uint16_t *k, uint16_t *n)
{
    return GetImageKN(k, n);
}

#endif

#if defined(QUORVAN_TOOL_HANDLES) && !defined(_WIN32)

bool Device::decodeAvailable()
{
    return true;
}
int Device::decodeKN(const uint16_t *words, size_t count, uint16_t *k, uint16_t *n)
{
    // Two bytes to a word: 100 words are 200 bytes. The limit is applied in size_t before
    // narrowing, so that a large count is capped and not cut to its low 32 bits; words beyond the
    // cap are not decoded.
    const auto bytes = static_cast<uint32_t>(std::min<size_t>(count * 2, QV_MAX_FRAME_BYTES));
    return ImageResult(quorvan_decode_kn(words, bytes, k, n, QUORVAN_KN_SAMPLES));
}
int Device::decodeH(const uint16_t *words, size_t count, uint16_t *h)
{
    const auto bytes = static_cast<uint32_t>(std::min<size_t>(count * 2, QV_MAX_FRAME_BYTES));
    return ImageResult(quorvan_decode_h(words, bytes, h, QUORVAN_H_SAMPLES));
}

#else

// Quorvandll's exports decode only the frames their image calls read, and
// quorvan.exe loads quorvan.dll only for `list` and --sensor
// (handle_library.h), never just to decode.
bool Device::decodeAvailable()
{
    return false;
}
int Device::decodeKN(const uint16_t *, size_t, uint16_t *, uint16_t *)
{
    return QV_IMAGE_NO_DEVICE;
}
int Device::decodeH(const uint16_t *, size_t, uint16_t *)
{
    return QV_IMAGE_NO_DEVICE;
}

#endif

#ifdef QUORVAN_TOOL_HANDLES

int Device::filterDefaults(quorvan_filter_params *params)
{
    return quorvan_filter_defaults(params);
}
// k is passed as both source and destination, which makes the filter work in place: a caller that
// still needs the unfiltered image copies it first. The other filters do the same.
int Device::filterClip(uint16_t *k, uint32_t samples, const quorvan_clip_params &params)
{
    return quorvan_filter_clip(k, k, samples, &params);
}
int Device::filterFlyingPixels(uint16_t *k, uint32_t samples, const quorvan_flying_params &params)
{
    return quorvan_filter_flying_pixels(k, k, samples, &params);
}
int Device::filterSpatial(uint16_t *k, uint32_t samples, const quorvan_spatial_params &params)
{
    return quorvan_filter_spatial(k, k, samples, &params);
}
// The state belongs to the caller and Device keeps no copy, so the caller holds on to it from one
// frame to the next.
int Device::filterTemporal(uint16_t *k, uint32_t samples, const quorvan_temporal_params &params,
                           quorvan_temporal_state *state)
{
    return quorvan_filter_temporal(k, k, samples, &params, state);
}
int Device::filterFillHoles(uint16_t *k, uint32_t samples, const quorvan_hole_fill_params &params)
{
    return quorvan_filter_fill_holes(k, k, samples, &params);
}
std::string Device::handleResultText(int result)
{
    return quorvan_result_text(result);
}

#else

// No handle library, no filters: every call fails as an unloadable library would.
constexpr int kNoHandleLibrary = -1;
int Device::filterDefaults(quorvan_filter_params *)
{
    return kNoHandleLibrary;
}
int Device::filterClip(uint16_t *, uint32_t, const quorvan_clip_params &)
{
    return kNoHandleLibrary;
}
int Device::filterFlyingPixels(uint16_t *, uint32_t, const quorvan_flying_params &)
{
    return kNoHandleLibrary;
}
int Device::filterSpatial(uint16_t *, uint32_t, const quorvan_spatial_params &)
{
    return kNoHandleLibrary;
}
int Device::filterTemporal(uint16_t *, uint32_t, const quorvan_temporal_params &, quorvan_temporal_state *)
{
    return kNoHandleLibrary;
}
int Device::filterFillHoles(uint16_t *, uint32_t, const quorvan_hole_fill_params &)
{
    return kNoHandleLibrary;
}
// The code is ignored, because the filters of this build return just the one failure.
std::string Device::handleResultText(int)
{
    return "this build has no handle library";
}

#endif

int Device::waitSleep()
{
    // The pacing pause needs no device, whichever library drives it.
    return WaitSleep();
}

} // namespace quorvan
