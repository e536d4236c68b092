// The handle API (quorvan.h): a thin layer over the library's link, image and
// settings code, one CDevice per handle, one lock per handle, and a lock per
// sensor across processes.
#include "quorvan.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "Quorvandll.h"
#include "usb_dll/api/remote.h"
#include "usb_dll/api/sync.h"
#include "usb_dll/link/device_state.h"
#include "usb_dll/link/proctime.h"
#include "usb_dll/link/sensor_contract.h"
#include "usb_dll/settings/register_tables.h"

#ifndef QUORVAN_API_VERSION_TEXT
#error "QUORVAN_API_VERSION_TEXT is set by the build from the project version"
#endif

static_assert(QUORVAN_KN_SAMPLES == QV_KN_SAMPLES && QUORVAN_H_SAMPLES == QV_H_SAMPLES, "image sizes");
static_assert(QUORVAN_FRAME_WAIT_MS == QV_FRAME_WAIT_MS, "frame wait");
static_assert(QUORVAN_SERIAL_CHARS == QV_SERIAL_CHARS, "serial digits");
static_assert(QUORVAN_PATH_CHARS == kMaxDevicePathChars + 1, "room for a device path");
static_assert(QUORVAN_SLEEP_AWAKE == QV_SLEEP_AWAKE && QUORVAN_SLEEP_ASLEEP == QV_SLEEP_ASLEEP, "sleep modes");

// One open sensor, or one being looked at by quorvan_list or an open.
struct quorvan_sensor {
    CDevice m_device;
    // Serialises the calls on the handle, in the order they come.
    CFairLock m_lock;
    // Calls that entered the handle and have not left it yet, under
    // g_registryLock; quorvan_close frees the handle only once it is back to
    // zero.
    int m_nInFlight = 0;
    CSystemLock m_systemLock;
    // Grabs so far, under m_lock.
    uint64_t m_nSequence = 0;
    char m_szPath[QUORVAN_PATH_CHARS] = {};
    char m_szSerial[QUORVAN_SERIAL_CHARS + 2] = {};
    // Held only for a moment, by quorvan_list reading the serial: an open
    // waits for it rather than finding the sensor in use. Set before Reserve.
    bool m_bProbe = false;
    // Set, under g_registryLock, once an open has given the handle to its
    // caller: only such a handle takes calls. m_device.m_bClosing, set under
    // the same lock, says that a close began.
    bool m_bLive = false;
    // The process's list of sensors held, and its list of opens waiting for
    // a look to end, under g_registryLock.
    quorvan_sensor *m_pNext = nullptr;
    quorvan_sensor *m_pNextWaiting = nullptr;

    // Following the sensor through an unplug, under m_lock. m_bGone is
    // written under g_registryLock too, where the claims read it: a handle
    // whose sensor left claims no path, so whatever is plugged in there now
    // may be opened, by another handle or by this one following its serial.
    bool m_bFollow = true;
    bool m_bGone = false;
    // Set by quorvan_wait_event when it saw the handle's path leave: the
    // sensor may be back already, but this handle's device is dead.
    std::atomic<bool> m_bSawLeave{false};
    // What the handle asked of the sensor, to be asked again after a replug:
    // the stream, and the modes it set (-1: never set, or the defaults).
    bool m_bStreaming = false;
    int m_nSleep = -1;
    int m_nSpeed = -1;
    int m_nFreq = -1;
    // On the clock of quorvan_clock_ns: the end of the last grab that got a
    // frame, when the sensor was found gone, and the last look for it.
    int64_t m_nLastFrameNs = 0;
    int64_t m_nGoneNs = 0;
    int64_t m_nLookedNs = 0;
    uint64_t m_nMissedUnplugged = 0;
    uint32_t m_nReplugs = 0;
    // Digests of the paths where another sensor was found since this one
    // left, so that a look does not read their serials again.
    uint64_t m_aOthers[QUORVAN_MAX_SENSORS] = {};
    int m_nOthers = 0;
    // The path quorvan_path gives: the one the sensor was last opened at,
    // written under g_registryLock.
    char m_szShown[QUORVAN_PATH_CHARS] = {};
    // A sensor on the network (quorvan_open_remote): set before the handle is
    // given, never changed after; its device stays unopened.
    CRemote *m_pRemote = nullptr;
};

// The text of a number macro, for the result texts.
#define QUORVAN_TEXT(x) #x
#define QUORVAN_TEXT_OF(x) QUORVAN_TEXT(x)

namespace {
constexpr bool SameText(const char *a, const char *b)
{
    return *a == *b && (*a == '\0' || SameText(a + 1, b + 1));
}
} // namespace

static_assert(SameText(QUORVAN_API_VERSION_TEXT, QUORVAN_TEXT_OF(QUORVAN_VERSION_MAJOR) "." QUORVAN_TEXT_OF(
                                                     QUORVAN_VERSION_MINOR) "." QUORVAN_TEXT_OF(QUORVAN_VERSION_PATCH)),
              "quorvan.h's version macros are the project's version (CMakeLists.txt)");

namespace {

constexpr char kNoSerial[] = QV_SERIAL_UNKNOWN;

#if defined(QUORVAN_SIMULATED)
constexpr int32_t kSimulated = 1;
#else
constexpr int32_t kSimulated = 0;
#endif

CLock g_registryLock;
quorvan_sensor *g_pRegistry = nullptr;

// Device paths are case-blind on Windows, and compared so in every build:
// the simulated DLL names its sensors as the real one does.
bool SamePath(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
        if (x == '\0')
            return true;
    }
}

#if !defined(_WIN32)
// The test hook: the handle tests park a call at these points to race it
// with another. Linux builds only (the library is simulated there).
std::atomic<void (*)(int point, quorvan_sensor *sensor)> g_pTestHook{nullptr};
#endif
constexpr int kHookEntered = 1; // a call entered a handle, before its lock
constexpr int kHookClaimed = 2; // an open claimed its sensor, before opening it

void TestHook(int point, quorvan_sensor *s)
{
#if !defined(_WIN32)
    if (void (*hook)(int, quorvan_sensor *) = g_pTestHook.load())
        hook(point, s);
#else
    (void)point;
    (void)s;
#endif
}

// How long a claim waits for a look of quorvan_list at the same sensor: in
// this process, its open, serial reads and close (about 50 ms); in another
// process, the same and its enumeration.
constexpr unsigned kProbeWaitMs = 250;

quorvan_sensor *g_pWaiting = nullptr;

// Under the list's lock.
void StopWaiting(quorvan_sensor *s)
{
    for (quorvan_sensor **p = &g_pWaiting; *p != nullptr; p = &(*p)->m_pNextWaiting)
        if (*p == s) {
            *p = s->m_pNextWaiting;
            break;
        }
    s->m_pNextWaiting = nullptr;
    g_registryLock.WakeAll();
}

enum class Reservation { Held, Taken, Wait };

// Under the list's lock. A look never takes a sensor that an open waits for,
// so a list in a loop cannot keep an open out; it waits for that open, or
// for another look, to be over, and then finds the sensor held or free.
// Giving up at once would report a free sensor's serial as unknown, and an
// open by serial in another thread would not find it.
Reservation TryReserve(quorvan_sensor *s, bool *waiting)
{
    for (quorvan_sensor *p = g_pRegistry; p != nullptr; p = p->m_pNext)
        if (!p->m_bGone && SamePath(p->m_szPath, s->m_szPath)) {
            if (!p->m_bProbe)
                return Reservation::Taken;
            if (s->m_bProbe)
                return Reservation::Wait;
            if (!*waiting) {
                s->m_pNextWaiting = g_pWaiting;
                g_pWaiting = s;
                *waiting = true;
            }
            return Reservation::Wait;
        }
    if (s->m_bProbe)
        for (quorvan_sensor *p = g_pWaiting; p != nullptr; p = p->m_pNextWaiting)
            if (SamePath(p->m_szPath, s->m_szPath))
                return Reservation::Wait;
    if (*waiting) {
        StopWaiting(s);
        *waiting = false;
    }
    s->m_pNext = g_pRegistry;
    g_pRegistry = s;
    return Reservation::Held;
}

// Puts s on the process's list under its path, unless a handle of that path
// is there already (or, for a look, an open waits for it); an open waits up
// to kProbeWaitMs for a look there to end, asleep until the list changes.
bool Reserve(quorvan_sensor *s)
{
    CLockGuard guard(g_registryLock);
    bool waiting = false;
    const uint64_t start = RealClockMs();
    Reservation r = TryReserve(s, &waiting);
    for (uint64_t waited = 0; r == Reservation::Wait && waited < kProbeWaitMs; waited = RealClockMs() - start) {
        g_registryLock.WaitMs(static_cast<unsigned>(kProbeWaitMs - waited));
        r = TryReserve(s, &waiting);
    }
    if (waiting)
        StopWaiting(s);
    return r == Reservation::Held;
}

void Unreserve(quorvan_sensor *s)
{
    CLockGuard guard(g_registryLock);
    for (quorvan_sensor **p = &g_pRegistry; *p != nullptr; p = &(*p)->m_pNext)
        if (*p == s) {
            *p = s->m_pNext;
            break;
        }
    s->m_pNext = nullptr;
    g_registryLock.WakeAll();
}

// Under the list's lock: s is a handle that an open gave and that no close
// has begun on. Only compares the pointer with those on the list, so a
// handle already freed is never read.
bool IsLive(const quorvan_sensor *s)
{
    for (const quorvan_sensor *p = g_pRegistry; p != nullptr; p = p->m_pNext)
        if (p == s)
            return p->m_bLive && !p->m_device.m_bClosing.load();
    return false;
}

// The serial text this process read for path, when a handle holds that sensor.
bool HeldSerial(const char *path, char *serial)
{
    CLockGuard guard(g_registryLock);
    for (quorvan_sensor *p = g_pRegistry; p != nullptr; p = p->m_pNext)
        if (!p->m_bProbe && !p->m_bGone && SamePath(p->m_szPath, path)) {
            // Empty while its open is still under way: the caller's
            // "unknown" text stays.
            if (p->m_szSerial[0] != '\0')
                std::memcpy(serial, p->m_szSerial, sizeof(p->m_szSerial));
            return true;
        }
    return false;
}

// The lock between processes. Real sensors are named by their device path.
// A simulated sensor is shared only by the processes that share its state
// file; where each process has a sensor of its own there is nothing to lock,
// so test programs of different build trees never hold each other up.
int AcquireSystemLock(quorvan_sensor *s, unsigned waitMs)
{
#if defined(QUORVAN_SIMULATED)
    char state[kOpenPathBytes * 4];
    if (QuorvanSimSharedState(state, sizeof(state)) == 0)
        return kSystemLockHeld;
    const uint64_t digest = DigestText(s->m_szPath, true, DigestText(state, false, kDigestSeed) ^ '|');
#else
    const uint64_t digest = DigestText(s->m_szPath, true, kDigestSeed);
#endif
    return s->m_systemLock.Acquire(digest, waitMs);
}

quorvan_sensor *NewSensor()
{
    return new (std::nothrow) quorvan_sensor;
}

// Looks up the interface at index: QUORVAN_OK with s->m_szPath set,
// QUORVAN_ERROR_NOT_FOUND when the set ends before it, QUORVAN_ERROR_OPEN
// when it is there but its path cannot be read.
int LookUp(quorvan_sensor *s, int index)
{
    bool absent = false;
    OpenInterface(s->m_device, static_cast<DWORD>(index), false, s->m_szPath, &absent);
    if (absent)
        return QUORVAN_ERROR_NOT_FOUND;
    return s->m_szPath[0] != '\0' ? QUORVAN_OK : QUORVAN_ERROR_OPEN;
}

// Takes both locks of the sensor named by s->m_szPath. An open waits up to
// kProbeWaitMs for another process's lock, which may be a look of its
// quorvan_list; a look itself never waits for another process.
int Claim(quorvan_sensor *s)
{
    if (!Reserve(s))
        return QUORVAN_ERROR_IN_USE;
    const int locked = AcquireSystemLock(s, s->m_bProbe ? 0 : kProbeWaitMs);
    if (locked == kSystemLockHeld)
        return QUORVAN_OK;
    Unreserve(s);
    return locked == kSystemLockElsewhere ? QUORVAN_ERROR_IN_USE : QUORVAN_ERROR_SYSTEM;
}

void Unclaim(quorvan_sensor *s)
{
    s->m_systemLock.Release();
    Unreserve(s);
}

// Under the list's lock: quorvan_list in another thread reads the serial
// of a sensor this process holds.
void KeepSerial(quorvan_sensor *s, const char *serial)
{
    CLockGuard guard(g_registryLock);
    std::snprintf(s->m_szSerial, sizeof(s->m_szSerial), "%s", serial);
}

// Parses one to six hex digits.
bool ParseSerial(const char *text, unsigned *value)
{
    unsigned v = 0;
    size_t digits = 0;
    for (const char *p = text; *p != '\0'; ++p, ++digits) {
        const char c = *p;
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0 || digits == QUORVAN_SERIAL_CHARS)
            return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    *value = v;
    return digits > 0;
}

// Whether the interface at s->m_szPath is still present, looked up without
// opening anything.
bool StillPresent(quorvan_sensor *s)
{
    char path[kOpenPathBytes];
    for (int index = 0; index < QUORVAN_MAX_SENSORS; ++index) {
        bool absent = false;
        OpenInterface(s->m_device, static_cast<DWORD>(index), false, path, &absent);
        if (absent)
            return false;
        if (SamePath(path, s->m_szPath))
            return true;
    }
    return false;
}

// Opens the device at path as OpenInterface does, by its path rather than by
// its place in the list, which may have moved since the look-up: a sensor
// that another handle or program holds is never opened. Null when it cannot.
HANDLE OpenByPath(const char *path)
{
    char openPath[kOpenPathBytes];
    const int length = std::snprintf(openPath, sizeof(openPath), "%s\\%s", path, kOpenName);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(openPath))
        return nullptr;
    HANDLE h = CreateFileA(openPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Opens the sensor claimed under s->m_szPath by that path itself, and starts
// its stream as InitImageDriver does, then reads its serial number; no
// request reaches another sensor. wanted, when not negative, is the serial
// number the sensor must have.
int OpenClaimed(quorvan_sensor *s, long wanted)
{
    CDevice &dev = s->m_device;
    HANDLE h = OpenByPath(s->m_szPath);
    if (h == nullptr)
        return StillPresent(s) ? QUORVAN_ERROR_OPEN : QUORVAN_ERROR_NOT_FOUND;
    dev.m_hDevice = h;
    if (IsoStreamStart(dev) != QV_REQUEST_OK) {
        // No half-open device, as InitImageDriver. A close the system
        // refuses leaves it nothing more to do with that handle.
        CloseHandle(dev.m_hDevice);
        dev.m_hDevice = nullptr;
        return QUORVAN_ERROR_OPEN;
    }
    Sleep(kStreamSettleMs);
    KeepSerial(s, Serialnum(dev));
    unsigned opened = 0;
    if (wanted >= 0 && (!ParseSerial(s->m_szSerial, &opened) || opened != static_cast<unsigned long>(wanted))) {
        // The list changed since the serials were read: another sensor is
        // at that path now. Nothing of it stays claimed, whatever its close.
        if (FreeImageDriver(dev) != QV_FREE_CLOSED)
            dev.m_hDevice = nullptr;
        return QUORVAN_ERROR_NOT_FOUND;
    }
    s->m_bStreaming = true;
    return QUORVAN_OK;
}

// Claims and opens the sensor looked up in s, and gives the handle.
int OpenAt(quorvan_sensor *s, quorvan_sensor **sensor, long wanted = -1)
{
    int r = Claim(s);
    if (r == QUORVAN_OK) {
        TestHook(kHookClaimed, s);
        r = OpenClaimed(s, wanted);
        if (r != QUORVAN_OK)
            Unclaim(s);
    }
    if (r != QUORVAN_OK) {
        delete s;
        return r;
    }
    {
        CLockGuard guard(g_registryLock);
        std::memcpy(s->m_szShown, s->m_szPath, sizeof(s->m_szShown));
        s->m_bLive = true;
    }
    *sensor = s;
    return QUORVAN_OK;
}

// Reads the serial of an unclaimed sensor without starting its stream, under
// both locks: open, the reads of Serialnum, close. QUORVAN_OK, or
// QUORVAN_ERROR_SYSTEM when the system refused the lock: the sensor may
// well be free, and calling it in use would send its user after a holder
// that does not exist.
int ProbeSerial(quorvan_sensor *probe, quorvan_sensor_info *info)
{
    if (HeldSerial(probe->m_szPath, info->serial)) {
        info->in_use = 1;
        return QUORVAN_OK;
    }
    const int claimed = Claim(probe);
    if (claimed == QUORVAN_ERROR_SYSTEM)
        return claimed;
    if (claimed != QUORVAN_OK) {
        // An open in another thread may have taken it while the look waited.
        HeldSerial(probe->m_szPath, info->serial);
        info->in_use = 1;
        return QUORVAN_OK;
    }
    probe->m_device.m_hDevice = OpenByPath(probe->m_szPath);
    if (probe->m_device.m_hDevice != nullptr) {
        std::snprintf(info->serial, sizeof(info->serial), "%s", Serialnum(probe->m_device));
        CloseHandle(probe->m_device.m_hDevice);
        probe->m_device.m_hDevice = nullptr;
    }
    Unclaim(probe);
    return QUORVAN_OK;
}

// Enumerates the sensors present, each with its serial; calls visit(info)
// for each until it returns false. QUORVAN_OK or QUORVAN_ERROR_SYSTEM.
template <typename Visit>
int ForEachSensor(Visit visit)
{
    quorvan_sensor *probe = NewSensor();
    if (probe == nullptr)
        return QUORVAN_ERROR_SYSTEM;
    probe->m_bProbe = true;
    int r = QUORVAN_OK;
    for (int index = 0; index < QUORVAN_MAX_SENSORS && r == QUORVAN_OK; ++index) {
        quorvan_sensor_info info;
        std::memset(&info, 0, sizeof(info));
        info.index = index;
        info.simulated = kSimulated;
        std::snprintf(info.serial, sizeof(info.serial), "%s", kNoSerial);
        const int found = LookUp(probe, index);
        if (found == QUORVAN_ERROR_NOT_FOUND)
            break;
        if (found == QUORVAN_OK) {
            std::memcpy(info.path, probe->m_szPath, sizeof(info.path));
            r = ProbeSerial(probe, &info);
        }
        if (r == QUORVAN_OK && !visit(info))
            break;
    }
    delete probe;
    return r;
}

int64_t ClockNs();

// Where a look at the system's list finds a path.
enum class Presence { Present, Absent, Unknown };

// Whether the interface at s->m_szPath is still listed, looked up without
// opening anything. Absent only when the list ended cleanly without it: a
// list the system failed to give says nothing about the sensor.
Presence PathPresence(quorvan_sensor *s)
{
    char path[kOpenPathBytes];
    bool unknown = false;
    // The look-up takes a device without a handle; the handle's own is put
    // aside meanwhile, under the handle's lock, which every use of it holds.
    CDevice &dev = s->m_device;
    HANDLE held = dev.m_hDevice;
    dev.m_hDevice = nullptr;
    Presence presence = Presence::Unknown;
    for (int index = 0; index < QUORVAN_MAX_SENSORS; ++index) {
        bool absent = false;
        OpenInterface(dev, static_cast<DWORD>(index), false, path, &absent);
        if (absent) {
            presence = unknown ? Presence::Unknown : Presence::Absent;
            break;
        }
        if (path[0] == '\0') {
            unknown = true;
        } else if (SamePath(path, s->m_szPath)) {
            presence = Presence::Present;
            break;
        }
    }
    dev.m_hDevice = held;
    return presence;
}

// How often a frame wait that gets no frame looks whether its sensor is still
// listed, once it has waited kFirstLookNs: a frame of the fastest speed comes
// every 33 ms, so a stream that runs rarely makes a wait look at all, and an
// unplug is answered well within a frame period of the default speed.
constexpr int64_t kFirstLookNs = 20000000;
constexpr int64_t kLookEveryNs = 10000000;
// How often a handle whose sensor left looks for it again: the look reads the
// serial of any new sensor, about 45 ms of its registers.
constexpr int64_t kFollowLookNs = 20000000;

// Under m_lock: the sensor left (or came back as a new device, which leaves
// the handle's device dead for good). Its device is closed and its claims
// given up, so the sensor in its place may be opened by anyone.
void MarkGone(quorvan_sensor *s)
{
    CDevice &dev = s->m_device;
    if (dev.m_hDevice != nullptr) {
        // The handle of a device that left only fails; whatever the close
        // answers, nothing more can be done with it.
        CloseHandle(dev.m_hDevice);
        dev.m_hDevice = nullptr;
    }
    s->m_systemLock.Release();
    s->m_nGoneNs = ClockNs();
    s->m_nLookedNs = s->m_nGoneNs;
    s->m_nOthers = 0;
    s->m_bSawLeave.store(false);
    CLockGuard guard(g_registryLock);
    s->m_bGone = true;
    g_registryLock.WakeAll();
}

bool IsOther(const quorvan_sensor *s, uint64_t digest)
{
    for (int i = 0; i < s->m_nOthers; ++i)
        if (s->m_aOthers[i] == digest)
            return true;
    return false;
}

// Under m_lock, the sensor back at path: what the handle had asked of it is
// asked again, as InitImageDriver and the mode changes do, and the frames it
// would have sent meanwhile are counted.
void Resume(quorvan_sensor *s, const char *path)
{
    CDevice &dev = s->m_device;
    if (!SamePath(s->m_szShown, path)) {
        CLockGuard guard(g_registryLock);
        std::snprintf(s->m_szShown, sizeof(s->m_szShown), "%.*s", int(sizeof(s->m_szShown) - 1), path);
    }
    bool ok = true;
    if (s->m_bStreaming) {
        ok = IsoStreamStart(dev) == QV_REQUEST_OK;
        if (ok)
            Sleep(kStreamSettleMs);
    }
    if (ok && s->m_nSleep >= 0)
        ok = ChangeSleep(dev, s->m_nSleep) == QV_SETTING_OK;
    if (ok && s->m_nSpeed >= 0)
        ok = ChangeSpeed(dev, s->m_nSpeed) == QV_SETTING_OK;
    if (ok && s->m_nFreq >= 0)
        ChangeFreq(dev, s->m_nFreq);
    const int64_t from = s->m_nLastFrameNs != 0 ? s->m_nLastFrameNs : s->m_nGoneNs;
    const int64_t away = ClockNs() - from;
    const int64_t fps = s->m_nSpeed >= 0 ? s->m_nSpeed : kDefaultSpeedMode;
    if (s->m_bStreaming && away > 0)
        s->m_nMissedUnplugged += static_cast<uint64_t>(away / 1000 * fps / 1000000);
    ++s->m_nReplugs;
}

// Results of a look at one path for the sensor of a handle that left.
constexpr int kLookBack = 1;    // it is there, opened and claimed again
constexpr int kLookOther = 0;   // another sensor is there
constexpr int kLookNotNow = -1; // held here or elsewhere, or its serial unreadable

// Under m_lock: looks whether the sensor at path is the one the handle
// lost, under both locks of that path, as quorvan_list looks at a sensor.
int LookAt(quorvan_sensor *s, const char *path)
{
    unsigned own = 0;
    if (!ParseSerial(s->m_szSerial, &own))
        return kLookNotNow;
    {
        CLockGuard guard(g_registryLock);
        for (quorvan_sensor *p = g_pRegistry; p != nullptr; p = p->m_pNext)
            if (p != s && !p->m_bGone && SamePath(p->m_szPath, path))
                return kLookNotNow;
        for (quorvan_sensor *p = g_pWaiting; p != nullptr; p = p->m_pNextWaiting)
            if (SamePath(p->m_szPath, path))
                return kLookNotNow;
        // Claimed as a look: an open of that path waits for it to end.
        std::snprintf(s->m_szPath, sizeof(s->m_szPath), "%.*s", int(sizeof(s->m_szPath) - 1), path);
        s->m_bProbe = true;
        s->m_bGone = false;
    }
    int r = kLookNotNow;
    if (AcquireSystemLock(s, 0) == kSystemLockHeld) {
        HANDLE h = OpenByPath(path);
        if (h != nullptr) {
            CDevice &dev = s->m_device;
            dev.m_hDevice = h;
            unsigned found = 0;
            if (ParseSerial(Serialnum(dev), &found))
                r = found == own ? kLookBack : kLookOther;
            if (r != kLookBack) {
                CloseHandle(h);
                dev.m_hDevice = nullptr;
            }
        }
        if (r != kLookBack)
            s->m_systemLock.Release();
    }
    CLockGuard guard(g_registryLock);
    s->m_bProbe = false;
    s->m_bGone = r != kLookBack;
    g_registryLock.WakeAll();
    return r;
}

// Under m_lock, the handle's sensor gone: looks for its serial among the
// sensors listed, at most every kFollowLookNs. True once it is back.
bool Follow(quorvan_sensor *s)
{
    if (!s->m_bFollow)
        return false;
    const int64_t now = ClockNs();
    if (now - s->m_nLookedNs < kFollowLookNs && now >= s->m_nLookedNs)
        return false;
    s->m_nLookedNs = now;
    uint64_t seen[QUORVAN_MAX_SENSORS];
    int nSeen = 0;
    bool complete = false;
    char path[kOpenPathBytes];
    for (int index = 0; index < QUORVAN_MAX_SENSORS; ++index) {
        bool absent = false;
        OpenInterface(s->m_device, static_cast<DWORD>(index), false, path, &absent);
        if (absent) {
            complete = true;
            break;
        }
        if (path[0] == '\0')
            continue;
        const uint64_t digest = DigestText(path, true, kDigestSeed);
        seen[nSeen++] = digest;
        if (IsOther(s, digest))
            continue;
        const int r = LookAt(s, path);
        if (r == kLookBack) {
            s->m_nOthers = 0;
            Resume(s, path);
            return true;
        }
        if (r == kLookOther && s->m_nOthers < QUORVAN_MAX_SENSORS)
            s->m_aOthers[s->m_nOthers++] = digest;
    }
    // A path that left is no longer another sensor's: the next one there may
    // be this handle's own.
    if (complete) {
        int kept = 0;
        for (int i = 0; i < s->m_nOthers; ++i)
            for (int j = 0; j < nSeen; ++j)
                if (seen[j] == s->m_aOthers[i]) {
                    s->m_aOthers[kept++] = s->m_aOthers[i];
                    break;
                }
        s->m_nOthers = kept;
    }
    return false;
}

// The failures that an unplugged sensor causes.
bool MayBeUnplugged(int r)
{
    return r == QUORVAN_ERROR_REQUEST || r == QUORVAN_ERROR_SETTING || r == QUORVAN_ERROR_NO_ANSWER ||
           r == QUORVAN_ERROR_UNKNOWN_MODE || r == QUORVAN_ERROR_TIMEOUT || r == QUORVAN_ERROR_OPEN;
}

// Under m_lock: the call on a handle that follows its sensor. A handle whose
// sensor left answers QUORVAN_ERROR_UNPLUGGED at once, unless the sensor is
// back; a call that failed is told apart by a look at the system's list.
template <typename Call>
int Followed(quorvan_sensor *s, Call call)
{
    if (s->m_bSawLeave.exchange(false) && !s->m_bGone)
        MarkGone(s);
    if (s->m_bGone && !Follow(s))
        return QUORVAN_ERROR_UNPLUGGED;
    const int r = call(s->m_device);
    if (r == QUORVAN_ERROR_UNPLUGGED)
        return r;
    if (MayBeUnplugged(r) && !s->m_bGone && PathPresence(s) == Presence::Absent) {
        MarkGone(s);
        return QUORVAN_ERROR_UNPLUGGED;
    }
    return r;
}

// What a call that would change the sensor answers on a remote handle.
struct RefuseRemote {
    int operator()(CRemote &) const { return QUORVAN_ERROR_REMOTE; }
};

// Runs call on the handle under its lock, unless the handle is closed or
// being closed; on a handle of a sensor on the network, remote instead. The
// handle is looked up in the process's list before it is read, and counted
// in flight there, so a close racing with the call frees it only once the
// call has left.
template <typename Call, typename Remote = RefuseRemote>
int OnHandle(quorvan_sensor *s, Call call, bool follow = true, Remote remote = Remote{})
{
    if (s == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    {
        CLockGuard guard(g_registryLock);
        if (!IsLive(s))
            return QUORVAN_ERROR_CLOSED;
        ++s->m_nInFlight;
    }
    TestHook(kHookEntered, s);
    int r = QUORVAN_ERROR_CLOSED;
    {
        CLockGuard guard(s->m_lock);
        if (s->m_device.m_bClosing.load())
            r = QUORVAN_ERROR_CLOSED;
        else if (s->m_pRemote != nullptr)
            r = remote(*s->m_pRemote);
        else
            r = follow ? Followed(s, call) : call(s->m_device);
    }
    CLockGuard guard(g_registryLock);
    if (--s->m_nInFlight == 0 && s->m_device.m_bClosing.load())
        g_registryLock.WakeAll();
    return r;
}

// OnHandle for the calls that ask the handle alone, never its sensor.
template <typename Call, typename Remote = RefuseRemote>
int OnHandleAsIs(quorvan_sensor *s, Call call, Remote remote = Remote{})
{
    return OnHandle(s, call, false, remote);
}

int RequestResult(int request)
{
    return request == QV_REQUEST_OK ? QUORVAN_OK : QUORVAN_ERROR_REQUEST;
}

int SettingResult(int setting)
{
    return setting == QV_SETTING_OK ? QUORVAN_OK : QUORVAN_ERROR_SETTING;
}

int QueryResult(int mode, int unknown, bool answered, int *out)
{
    if (mode != unknown) {
        *out = mode;
        return QUORVAN_OK;
    }
    return answered ? QUORVAN_ERROR_UNKNOWN_MODE : QUORVAN_ERROR_NO_ANSWER;
}

int64_t ClockNs()
{
    LARGE_INTEGER count, frequency;
    if (!QueryPerformanceCounter(&count) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)
        return 0;
    const int64_t seconds = count.QuadPart / frequency.QuadPart;
    const int64_t rest = count.QuadPart % frequency.QuadPart;
    return seconds * 1000000000 + rest * 1000000000 / frequency.QuadPart;
}

// A frame the caller read: whole, in 16-bit words. A short delivery is
// passed as the whole zeroed buffer it was read into, as the grabs read one,
// so its missing words lack their tags.
bool HeldFrame(const void *raw, uint32_t bytes, size_t words)
{
    return raw != nullptr && reinterpret_cast<uintptr_t>(raw) % alignof(uint16_t) == 0 &&
           bytes >= words * sizeof(uint16_t);
}

// The decode's result as a grab gives it.
int ImageResult(int image)
{
    return image == QV_IMAGE_OK ? QUORVAN_OK : QUORVAN_ERROR_BAD_FRAME;
}

// The frame wait of GetImageKN and GetImageH on a handle: the same polls and
// pauses, the frame buffer cleared before, and besides, once a wait has gone
// on without a frame, a look now and then at whether the sensor is still
// listed, so that an unplug is answered within a frame period rather than at
// the end of the wait. Looks send nothing to the sensor.
enum class Wait { Frame, Timeout, Gone };

Wait WaitForFrame(quorvan_sensor *s, int32_t width, int32_t height, size_t words)
{
    CDevice &dev = s->m_device;
    std::fill_n(dev.m_frame, words, uint16_t{0});
    std::atomic<bool> stop{false};
    bool gone = false;
    uint32_t count = 0;
    const int64_t start = ClockNs();
    int64_t looked = start;
    const bool got = BoundedWait(dev.m_procTime, &stop, QUORVAN_FRAME_WAIT_MS, [&] {
        if (ReadIsoPic(dev, width, height, dev.m_frame, &count) == QV_REQUEST_OK)
            return true;
        if (dev.m_bClosing.load()) {
            stop.store(true);
        } else {
            const int64_t now = ClockNs();
            if (now - start >= kFirstLookNs && now - looked >= kLookEveryNs) {
                looked = now;
                if (PathPresence(s) == Presence::Absent) {
                    gone = true;
                    stop.store(true);
                }
            }
        }
        return false;
    });
    return got ? Wait::Frame : gone ? Wait::Gone : Wait::Timeout;
}

// A grab: the frame wait and decode under the handle's lock, its result told
// apart, the frame record filled whatever the result. decode(frame) turns the
// frame into the caller's images; clear() zeroes them.
template <typename Decode, typename Clear>
int Grab(quorvan_sensor *s, quorvan_frame *frame, int32_t width, int32_t height, size_t words, Decode decode,
         Clear clear)
{
    uint64_t sequence = 0;
    int64_t start = 0, end = 0;
    const int r = OnHandle(
        s,
        [&](CDevice &dev) {
            sequence = s->m_nSequence++;
            start = ClockNs();
            int result = QUORVAN_ERROR_TIMEOUT;
            const Wait waited = dev.m_hDevice != nullptr ? WaitForFrame(s, width, height, words) : Wait::Timeout;
            end = ClockNs();
            if (waited == Wait::Frame) {
                result = ImageResult(decode(dev.m_frame));
                s->m_nLastFrameNs = end;
            } else if (waited == Wait::Gone) {
                MarkGone(s);
                result = QUORVAN_ERROR_UNPLUGGED;
            } else if (dev.m_bClosing.load()) {
                result = QUORVAN_ERROR_CLOSED;
            }
            return result;
        },
        true,
        [&](CRemote &remote) {
            sequence = s->m_nSequence++;
            start = ClockNs();
            uint32_t count = 0;
            CDevice &dev = s->m_device;
            int result =
                RemoteTake(&remote, QUORVAN_FRAME_WAIT_MS, width, height, dev.m_frame, sizeof(dev.m_frame), &count);
            end = ClockNs();
            if (result == QUORVAN_OK) {
                result = ImageResult(decode(dev.m_frame));
                s->m_nLastFrameNs = end;
            }
            return result;
        });
    // As GetImageKN after a wait without a frame; a call refused before its
    // wait leaves the images as they were, but for an unplugged sensor.
    if (r == QUORVAN_ERROR_TIMEOUT || r == QUORVAN_ERROR_UNPLUGGED || (r == QUORVAN_ERROR_CLOSED && end != 0))
        clear();
    if (frame != nullptr) {
        if (end == 0)
            start = end = ClockNs();
        frame->sequence = sequence;
        frame->arrival_ns = end;
        frame->wait_ns = end - start;
        frame->result = r;
        frame->reserved = 0;
    }
    return r;
}

// The texts of a live handle; "" for one that is closed, or being closed.
const char *LiveText(quorvan_sensor *sensor, bool path)
{
    if (sensor == nullptr)
        return "";
    CLockGuard guard(g_registryLock);
    if (!IsLive(sensor))
        return "";
    return path ? sensor->m_szShown : sensor->m_szSerial;
}

// The watch of quorvan_wait_event: the sensors seen at its last look, by path
// and serial, and the changes not yet given to a caller. Looks are made by
// one waiting thread at a time, at most every kWatchEveryMs; the others sleep
// on the lock's condition until an event comes or their time is up.
struct CWatchEntry {
    char serial[QUORVAN_SERIAL_CHARS + 2];
    char path[QUORVAN_PATH_CHARS];
};

constexpr unsigned kWatchEveryMs = 50;
constexpr int kWatchQueue = 2 * QUORVAN_MAX_SENSORS;

struct CWatch {
    CLock lock;
    bool started = false; // under lock: a first look took the sensors present
    bool looking = false; // under lock: a thread is looking, outside the lock
    int nKnown = 0;       // the looking thread's alone while it looks
    CWatchEntry known[QUORVAN_MAX_SENSORS];
    CWatchEntry scratch[QUORVAN_MAX_SENSORS];
    int head = 0, count = 0; // under lock
    quorvan_event queue[kWatchQueue];
};

CWatch g_watch;

// Under g_watch.lock. A full queue drops its oldest change.
void PushEvent(int kind, const CWatchEntry &entry, int index)
{
    if (g_watch.count == kWatchQueue) {
        g_watch.head = (g_watch.head + 1) % kWatchQueue;
        --g_watch.count;
    }
    quorvan_event &e = g_watch.queue[(g_watch.head + g_watch.count) % kWatchQueue];
    std::memset(&e, 0, sizeof(e));
    e.kind = kind;
    e.index = index;
    e.time_ns = ClockNs();
    std::memcpy(e.serial, entry.serial, sizeof(e.serial));
    std::memcpy(e.path, entry.path, sizeof(e.path));
    ++g_watch.count;
}

// The handles of this process on a path that left see it at their next call.
void TellHandlesLeft(const char *path)
{
    CLockGuard guard(g_registryLock);
    for (quorvan_sensor *p = g_pRegistry; p != nullptr; p = p->m_pNext)
        if (p->m_bLive && !p->m_bProbe && !p->m_bGone && SamePath(p->m_szPath, path))
            p->m_bSawLeave.store(true);
}

// One look, by the looking thread, outside g_watch.lock: the list's paths,
// the serials of the sensors new to it (read as quorvan_list reads them),
// and the changes since the last look queued.
void WatchLook()
{
    quorvan_sensor *probe = NewSensor();
    if (probe == nullptr)
        return;
    probe->m_bProbe = true;
    int n = 0;
    bool complete = false;
    for (int index = 0; index < QUORVAN_MAX_SENSORS; ++index) {
        const int found = LookUp(probe, index);
        if (found == QUORVAN_ERROR_NOT_FOUND) {
            complete = true;
            break;
        }
        if (found != QUORVAN_OK)
            continue;
        CWatchEntry &entry = g_watch.scratch[n++];
        std::memcpy(entry.path, probe->m_szPath, sizeof(entry.path));
        entry.serial[0] = '\0';
        for (int i = 0; i < g_watch.nKnown; ++i)
            if (SamePath(g_watch.known[i].path, entry.path))
                std::memcpy(entry.serial, g_watch.known[i].serial, sizeof(entry.serial));
        if (entry.serial[0] != '\0')
            continue;
        quorvan_sensor_info info;
        std::memset(&info, 0, sizeof(info));
        std::snprintf(info.serial, sizeof(info.serial), "%s", kNoSerial);
        std::memcpy(info.path, entry.path, sizeof(info.path));
        if (ProbeSerial(probe, &info) != QUORVAN_OK)
            std::snprintf(info.serial, sizeof(info.serial), "%s", kNoSerial);
        std::memcpy(entry.serial, info.serial, sizeof(entry.serial));
    }
    delete probe;
    // A list the system failed to give in part tells no sensor left.
    if (!complete)
        return;
    CLockGuard guard(g_watch.lock);
    if (g_watch.started) {
        for (int i = 0; i < g_watch.nKnown; ++i) {
            bool still = false;
            for (int j = 0; j < n && !still; ++j)
                still = SamePath(g_watch.known[i].path, g_watch.scratch[j].path);
            if (!still) {
                PushEvent(QUORVAN_EVENT_LEFT, g_watch.known[i], -1);
                TellHandlesLeft(g_watch.known[i].path);
            }
        }
        for (int j = 0; j < n; ++j) {
            bool known = false;
            for (int i = 0; i < g_watch.nKnown && !known; ++i)
                known = SamePath(g_watch.known[i].path, g_watch.scratch[j].path);
            if (!known)
                PushEvent(QUORVAN_EVENT_ARRIVED, g_watch.scratch[j], j);
        }
    }
    std::memcpy(g_watch.known, g_watch.scratch, sizeof(CWatchEntry) * size_t(n));
    g_watch.nKnown = n;
    g_watch.started = true;
}

} // namespace

#if !defined(_WIN32)
// Sets the test hook (nullptr for none). Not a quorvan_ name, so that
// libquorvan.so does not export it; the handle tests link the library's
// static form and declare it themselves.
extern "C" void QuorvanTestSetHook(void (*hook)(int point, quorvan_sensor *sensor))
{
    g_pTestHook = hook;
}
#endif

extern "C" {

const char *QUORVAN_CALL quorvan_version(void)
{
    return QUORVAN_API_VERSION_TEXT;
}

const char *QUORVAN_CALL quorvan_result_text(int result)
{
    switch (result) {
    case QUORVAN_OK:
        return "done";
    case QUORVAN_ERROR_ARGUMENT:
        return "bad argument: a null pointer, a buffer too small, or a value outside the modes";
    case QUORVAN_ERROR_NOT_FOUND:
        return "no such sensor: no sensor at that index, with that serial number or device path "
               "(quorvan_list gives the sensors present)";
    case QUORVAN_ERROR_IN_USE:
        return "sensor in use: this process or another one has it open; close it there first";
    case QUORVAN_ERROR_OPEN:
        return "the sensor was found but could not be opened or its stream started; replug it";
    case QUORVAN_ERROR_TIMEOUT:
        return "no frame within " QUORVAN_TEXT_OF(QUORVAN_FRAME_WAIT_MS) " ms: the sensor is asleep, its stream "
                                                                         "stopped, or it was unplugged";
    case QUORVAN_ERROR_BAD_FRAME:
        return "damaged frame: a frame word lacked its tag";
    case QUORVAN_ERROR_REQUEST:
        return "the driver failed a request: the sensor may have been unplugged";
    case QUORVAN_ERROR_SETTING:
        return "the setting was not read back equal in any attempt";
    case QUORVAN_ERROR_NO_ANSWER:
        return "the sensor gave no complete answer in any attempt";
    case QUORVAN_ERROR_UNKNOWN_MODE:
        return "the sensor answered, but its registers name no known mode";
    case QUORVAN_ERROR_CLOSED:
        return "the handle is closed, or was closed while the call waited";
    case QUORVAN_ERROR_CLOSE:
        return "the device could not be closed; the handle stays open";
    case QUORVAN_ERROR_UNPLUGGED:
        return "the sensor was unplugged; the handle takes it up again when it is plugged back in "
               "(unless quorvan_set_follow turned that off)";
    case QUORVAN_ERROR_REMOTE:
        return "the sensor is on another machine: its handle here reads frames only, and its settings are "
               "changed on that machine";
    case QUORVAN_ERROR_NETWORK:
        return "the network library (quorvan_net, beside this library) or DDS could not be loaded or "
               "started";
    case QUORVAN_ERROR_SYSTEM:
        return "the system refused memory, a lock or its file (no file descriptor left, or a lock folder "
               "that is not the user's own)";
    default:
        return "unknown result";
    }
}

int64_t QUORVAN_CALL quorvan_clock_ns(void)
{
    return ClockNs();
}

int QUORVAN_CALL quorvan_list(quorvan_sensor_info *infos, int capacity, int *count)
{
    if (count == nullptr || capacity < 0 || (infos == nullptr && capacity > 0))
        return QUORVAN_ERROR_ARGUMENT;
    int n = 0;
    const int r = ForEachSensor([&](const quorvan_sensor_info &info) {
        if (n < capacity)
            infos[n] = info;
        ++n;
        return true;
    });
    if (r == QUORVAN_OK)
        *count = n;
    return r;
}

int QUORVAN_CALL quorvan_open_index(int index, quorvan_sensor **sensor)
{
    if (sensor == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    *sensor = nullptr;
    if (index < 0)
        return QUORVAN_ERROR_ARGUMENT;
    quorvan_sensor *s = NewSensor();
    if (s == nullptr)
        return QUORVAN_ERROR_SYSTEM;
    const int found = LookUp(s, index);
    if (found != QUORVAN_OK) {
        delete s;
        return found;
    }
    return OpenAt(s, sensor);
}

int QUORVAN_CALL quorvan_open_path(const char *path, quorvan_sensor **sensor)
{
    if (sensor == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    *sensor = nullptr;
    if (path == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    if (std::strlen(path) > kMaxDevicePathChars)
        return QUORVAN_ERROR_NOT_FOUND;
    quorvan_sensor *s = NewSensor();
    if (s == nullptr)
        return QUORVAN_ERROR_SYSTEM;
    for (int index = 0; index < QUORVAN_MAX_SENSORS; ++index) {
        const int found = LookUp(s, index);
        if (found == QUORVAN_ERROR_NOT_FOUND)
            break;
        if (found == QUORVAN_OK && SamePath(s->m_szPath, path))
            return OpenAt(s, sensor);
    }
    delete s;
    return QUORVAN_ERROR_NOT_FOUND;
}

int QUORVAN_CALL quorvan_open_serial(const char *serial, quorvan_sensor **sensor)
{
    unsigned wanted = 0;
    if (sensor == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    *sensor = nullptr;
    if (serial == nullptr || !ParseSerial(serial, &wanted))
        return QUORVAN_ERROR_ARGUMENT;
    // The serials compare as numbers: "2B3C" is 002B3C, never 1A2B3C. A
    // sensor that another process holds cannot be asked its serial, so it is
    // not found by it; "in use" says only that this process holds it.
    int index = -1;
    bool held = false;
    const int listed = ForEachSensor([&](const quorvan_sensor_info &info) {
        unsigned value = 0;
        if (!ParseSerial(info.serial, &value) || value != wanted)
            return true;
        index = info.index;
        held = info.in_use != 0;
        return false;
    });
    if (listed != QUORVAN_OK)
        return listed;
    if (index < 0)
        return QUORVAN_ERROR_NOT_FOUND;
    if (held)
        return QUORVAN_ERROR_IN_USE;
    quorvan_sensor *s = NewSensor();
    if (s == nullptr)
        return QUORVAN_ERROR_SYSTEM;
    const int found = LookUp(s, index);
    if (found != QUORVAN_OK) {
        delete s;
        return found;
    }
    // The list may have changed since the serials were read: the sensor
    // opened must still have the serial asked for.
    return OpenAt(s, sensor, static_cast<long>(wanted));
}

int QUORVAN_CALL quorvan_close(quorvan_sensor *sensor)
{
    if (sensor == nullptr)
        return QUORVAN_OK;
    {
        CLockGuard guard(g_registryLock);
        if (!IsLive(sensor))
            return QUORVAN_ERROR_CLOSED;
        // From here on no call enters; those in flight leave with
        // QUORVAN_ERROR_CLOSED, a frame wait at its next poll.
        sensor->m_device.m_bClosing.store(true);
    }
    // A remote frame wait sleeps in the network library until told.
    if (sensor->m_pRemote != nullptr)
        RemoteInterrupt(sensor->m_pRemote);
    {
        CLockGuard guard(sensor->m_lock);
        if (FreeImageDriver(sensor->m_device) != QV_FREE_CLOSED) {
            CLockGuard registry(g_registryLock);
            sensor->m_device.m_bClosing.store(false);
            return QUORVAN_ERROR_CLOSE;
        }
    }
    {
        CLockGuard guard(g_registryLock);
        while (sensor->m_nInFlight != 0)
            g_registryLock.Wait();
    }
    Unclaim(sensor);
    if (sensor->m_pRemote != nullptr) {
        RemoteClose(sensor->m_pRemote);
        delete sensor->m_pRemote;
    }
    delete sensor;
    return QUORVAN_OK;
}

const char *QUORVAN_CALL quorvan_serial(quorvan_sensor *sensor)
{
    return LiveText(sensor, false);
}

const char *QUORVAN_CALL quorvan_path(quorvan_sensor *sensor)
{
    return LiveText(sensor, true);
}

int QUORVAN_CALL quorvan_start(quorvan_sensor *sensor)
{
    return OnHandle(sensor, [sensor](CDevice &dev) {
        if (IsoStreamStart(dev) != QV_REQUEST_OK)
            return QUORVAN_ERROR_REQUEST;
        sensor->m_bStreaming = true;
        Sleep(kStreamSettleMs);
        return QUORVAN_OK;
    });
}

int QUORVAN_CALL quorvan_stop(quorvan_sensor *sensor)
{
    return OnHandle(sensor, [sensor](CDevice &dev) {
        const int r = RequestResult(IsoStreamStop(dev));
        if (r == QUORVAN_OK)
            sensor->m_bStreaming = false;
        return r;
    });
}

int QUORVAN_CALL quorvan_grab_kn(quorvan_sensor *sensor, uint16_t *k, uint16_t *n, uint32_t samples,
                                 quorvan_frame *frame)
{
    if (sensor == nullptr || k == nullptr || samples < static_cast<uint32_t>(QUORVAN_KN_SAMPLES))
        return QUORVAN_ERROR_ARGUMENT;
    return Grab(
        sensor, frame, kKNFrameWidth, kKNFrameHeight, kKNFrameWords,
        [&](const uint16_t *raw) { return DecodeImageKN(raw, k, n); },
        [&] {
            std::memset(k, 0, size_t(QUORVAN_KN_SAMPLES) * sizeof(uint16_t));
            if (n != nullptr)
                std::memset(n, 0, size_t(QUORVAN_KN_SAMPLES) * sizeof(uint16_t));
        });
}

int QUORVAN_CALL quorvan_grab_h(quorvan_sensor *sensor, uint16_t *h, uint32_t samples, quorvan_frame *frame)
{
    if (sensor == nullptr || h == nullptr || samples < static_cast<uint32_t>(QUORVAN_H_SAMPLES))
        return QUORVAN_ERROR_ARGUMENT;
    return Grab(
        sensor, frame, kHFrameWidth, kHFrameHeight, kHFrameWords,
        [&](const uint16_t *raw) { return DecodeImageH(raw, h); },
        [&] { std::memset(h, 0, size_t(QUORVAN_H_SAMPLES) * sizeof(uint16_t)); });
}

int QUORVAN_CALL quorvan_read_raw(quorvan_sensor *sensor, int32_t width, int32_t height, void *buffer, uint32_t bytes,
                                  uint32_t *count)
{
    if (sensor == nullptr || buffer == nullptr || count == nullptr || width <= 0 || height <= 0)
        return QUORVAN_ERROR_ARGUMENT;
    const uint64_t needed = uint64_t(width) * uint64_t(height) * 2u;
    if (needed > kMaxFrameBytes || needed > bytes)
        return QUORVAN_ERROR_ARGUMENT;
    return OnHandle(
        sensor, [&](CDevice &dev) { return RequestResult(ReadIsoPic(dev, width, height, buffer, count)); }, true,
        [&](CRemote &remote) {
            // One look, no wait, as the driver's read: nothing there is "no frame ready".
            uint16_t *frame = sensor->m_device.m_frame;
            const int r = RemoteTake(&remote, 0, width, height, frame, sizeof(sensor->m_device.m_frame), count);
            if (r == QUORVAN_OK)
                std::memcpy(buffer, frame, size_t(needed));
            return r == QUORVAN_ERROR_TIMEOUT ? QUORVAN_ERROR_REQUEST : r;
        });
}

int QUORVAN_CALL quorvan_decode_kn(const void *raw, uint32_t raw_bytes, uint16_t *k, uint16_t *n, uint32_t samples)
{
    if (!HeldFrame(raw, raw_bytes, kKNFrameWords) || k == nullptr ||
        samples < static_cast<uint32_t>(QUORVAN_KN_SAMPLES))
        return QUORVAN_ERROR_ARGUMENT;
    return ImageResult(DecodeImageKN(static_cast<const uint16_t *>(raw), k, n));
}

int QUORVAN_CALL quorvan_decode_h(const void *raw, uint32_t raw_bytes, uint16_t *h, uint32_t samples)
{
    if (!HeldFrame(raw, raw_bytes, kHFrameWords) || h == nullptr || samples < static_cast<uint32_t>(QUORVAN_H_SAMPLES))
        return QUORVAN_ERROR_ARGUMENT;
    return ImageResult(DecodeImageH(static_cast<const uint16_t *>(raw), h));
}

int QUORVAN_CALL quorvan_read_register(quorvan_sensor *sensor, uint8_t target, uint16_t reg, uint8_t *value)
{
    if (value == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    return OnHandle(
        sensor, [&](CDevice &dev) { return RequestResult(RegisterRead(dev, target, reg, value)); }, true,
        [&](CRemote &remote) { return RemoteRegister(&remote, target, reg, value); });
}

int QUORVAN_CALL quorvan_write_register(quorvan_sensor *sensor, uint8_t target, uint16_t reg, uint8_t value)
{
    return OnHandle(sensor, [&](CDevice &dev) { return RequestResult(RegisterWrite(dev, target, reg, value)); });
}

int QUORVAN_CALL quorvan_sleep_mode(quorvan_sensor *sensor, int *mode)
{
    if (mode == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    return OnHandle(
        sensor,
        [&](CDevice &dev) {
            bool answered = false;
            const int m = Sleepmode(dev, &answered);
            return QueryResult(m, QV_SLEEP_UNKNOWN, answered, mode);
        },
        true, [&](CRemote &remote) { return RemoteMode(remote.m_state.sleep_mode, mode); });
}

int QUORVAN_CALL quorvan_speed_mode(quorvan_sensor *sensor, int *mode)
{
    if (mode == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    return OnHandle(
        sensor,
        [&](CDevice &dev) {
            bool answered = false;
            const int m = Speedmode(dev, &answered);
            return QueryResult(m, QV_SPEED_UNKNOWN, answered, mode);
        },
        true, [&](CRemote &remote) { return RemoteMode(remote.m_state.speed_mode, mode); });
}

int QUORVAN_CALL quorvan_frequency_mode(quorvan_sensor *sensor, int *mode)
{
    if (mode == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    return OnHandle(
        sensor,
        [&](CDevice &dev) {
            bool answered = false;
            const int m = Freqmode(dev, &answered);
            return QueryResult(m, QV_FREQ_UNKNOWN, answered, mode);
        },
        true, [&](CRemote &remote) { return RemoteMode(remote.m_state.frequency_mode, mode); });
}

int QUORVAN_CALL quorvan_set_sleep_mode(quorvan_sensor *sensor, int mode)
{
    if (sensor == nullptr || (mode != QUORVAN_SLEEP_AWAKE && mode != QUORVAN_SLEEP_ASLEEP))
        return QUORVAN_ERROR_ARGUMENT;
    return OnHandle(sensor, [&](CDevice &dev) {
        const int r = SettingResult(ChangeSleep(dev, mode));
        if (r == QUORVAN_OK)
            sensor->m_nSleep = mode;
        return r;
    });
}

int QUORVAN_CALL quorvan_set_speed_mode(quorvan_sensor *sensor, int mode)
{
    if (sensor == nullptr || FindSpeedRow(mode) == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    return OnHandle(sensor, [&](CDevice &dev) {
        const int r = SettingResult(ChangeSpeed(dev, mode));
        if (r == QUORVAN_OK)
            sensor->m_nSpeed = mode;
        return r;
    });
}

int QUORVAN_CALL quorvan_set_frequency_mode(quorvan_sensor *sensor, int mode)
{
    if (sensor == nullptr || FindFrequencyRow(mode) == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    return OnHandle(sensor, [&](CDevice &dev) {
        const int r = SettingResult(ChangeFreq(dev, mode));
        if (r == QUORVAN_OK)
            sensor->m_nFreq = mode;
        return r;
    });
}

int QUORVAN_CALL quorvan_load_defaults(quorvan_sensor *sensor)
{
    return OnHandle(sensor, [sensor](CDevice &dev) {
        const int r = SettingResult(InitPara(dev));
        // A sensor that comes back has powered up with these.
        if (r == QUORVAN_OK)
            sensor->m_nSleep = sensor->m_nSpeed = sensor->m_nFreq = -1;
        return r;
    });
}

int QUORVAN_CALL quorvan_wait_event(quorvan_event *event, uint32_t timeout_ms)
{
    if (event == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    const int64_t deadline = ClockNs() + int64_t(timeout_ms) * 1000000;
    CLockGuard guard(g_watch.lock);
    for (bool first = true;; first = false) {
        if (g_watch.count > 0) {
            *event = g_watch.queue[g_watch.head];
            g_watch.head = (g_watch.head + 1) % kWatchQueue;
            --g_watch.count;
            return QUORVAN_OK;
        }
        const int64_t left = deadline - ClockNs();
        if (!first && left <= 0)
            return QUORVAN_ERROR_TIMEOUT;
        if (g_watch.looking) {
            g_watch.lock.WaitMs(left > 0 ? unsigned(std::min<int64_t>(left / 1000000 + 1, kWatchEveryMs)) : 1);
            continue;
        }
        g_watch.looking = true;
        g_watch.lock.Release();
        if (!first) {
            // On the sensors' clock, which is virtual in some simulated builds.
            Sleep(static_cast<DWORD>(std::min<int64_t>(left / 1000000 + 1, kWatchEveryMs)));
        }
        WatchLook();
        g_watch.lock.Acquire();
        g_watch.looking = false;
        g_watch.lock.WakeAll();
        if (first && g_watch.count == 0 && timeout_ms == 0)
            return QUORVAN_ERROR_TIMEOUT;
    }
}

int QUORVAN_CALL quorvan_set_follow(quorvan_sensor *sensor, int follow)
{
    if (follow != 0 && follow != 1)
        return QUORVAN_ERROR_ARGUMENT;
    const auto set = [&](auto &) {
        sensor->m_bFollow = follow != 0;
        return QUORVAN_OK;
    };
    return OnHandleAsIs(sensor, set, set);
}

int QUORVAN_CALL quorvan_unplug_state(quorvan_sensor *sensor, int *unplugged, uint32_t *replugs,
                                      uint64_t *missed_frames)
{
    return OnHandleAsIs(
        sensor,
        [&](CDevice &) {
            if (unplugged != nullptr)
                *unplugged = sensor->m_bGone || sensor->m_bSawLeave.load() ? 1 : 0;
            if (replugs != nullptr)
                *replugs = sensor->m_nReplugs;
            if (missed_frames != nullptr)
                *missed_frames = sensor->m_nMissedUnplugged;
            return QUORVAN_OK;
        },
        [&](CRemote &remote) {
            // Away while no publisher of its frames is on the network.
            if (unplugged != nullptr)
                *unplugged = RemoteGone(&remote) ? 1 : 0;
            if (replugs != nullptr)
                *replugs = 0;
            if (missed_frames != nullptr)
                *missed_frames = 0;
            return QUORVAN_OK;
        });
}

int QUORVAN_CALL quorvan_list_remote(const char *network, uint32_t wait_ms, quorvan_remote_info *infos, int capacity,
                                     int *count)
{
    if (count == nullptr || capacity < 0 || (infos == nullptr && capacity > 0))
        return QUORVAN_ERROR_ARGUMENT;
    *count = 0;
    return RemoteList(network, wait_ms, infos, capacity, count);
}

int QUORVAN_CALL quorvan_open_remote(const char *serial, const char *network, quorvan_sensor **sensor)
{
    unsigned wanted = 0;
    if (sensor == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    *sensor = nullptr;
    if (serial == nullptr || !ParseSerial(serial, &wanted))
        return QUORVAN_ERROR_ARGUMENT;
    quorvan_sensor *s = NewSensor();
    CRemote *remote = new (std::nothrow) CRemote;
    if (s == nullptr || remote == nullptr) {
        delete s;
        delete remote;
        return QUORVAN_ERROR_SYSTEM;
    }
    // Named in the process's list by its serial, which no device path is:
    // one handle per remote sensor, and never in the way of a local one.
    std::snprintf(s->m_szPath, sizeof(s->m_szPath), "dds:/quorvan/%06X", wanted);
    if (!Reserve(s)) {
        delete s;
        delete remote;
        return QUORVAN_ERROR_IN_USE;
    }
    const int r = RemoteOpen(serial, network, remote);
    if (r != QUORVAN_OK) {
        RemoteClose(remote);
        Unreserve(s);
        delete s;
        delete remote;
        return r;
    }
    s->m_pRemote = remote;
    s->m_bFollow = false;
    s->m_bStreaming = true;
    KeepSerial(s, remote->m_state.serial);
    {
        CLockGuard guard(g_registryLock);
        std::snprintf(s->m_szShown, sizeof(s->m_szShown), "dds://%s/quorvan/%06X", remote->m_state.host, wanted);
        s->m_bLive = true;
    }
    *sensor = s;
    return QUORVAN_OK;
}

int QUORVAN_CALL quorvan_remote_counts(quorvan_sensor *sensor, uint64_t *received, uint64_t *malformed, uint64_t *lost)
{
    return OnHandleAsIs(
        sensor, [](CDevice &) { return QUORVAN_ERROR_ARGUMENT; },
        [&](CRemote &remote) {
            qnet_counts counts{};
            remote.m_pNet->counts(remote.m_pSubscription, &counts);
            if (received != nullptr)
                *received = counts.received;
            if (malformed != nullptr)
                *malformed = counts.malformed;
            if (lost != nullptr)
                *lost = counts.lost;
            return QUORVAN_OK;
        });
}

} // extern "C"
