// The system services of the handle API: a lock within the process, a lock
// of one sensor across processes, a real clock and a pause. Kept apart from the
// platform seam (usb_dll/platform.h): these come from the operating system
// itself in every build, also where the sensor is simulated.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if !defined(_WIN32)
#include <pthread.h>
#endif

// A mutex that is ready without construction at run time, so that a static
// one guards the process's list of open sensors from the first call. It
// carries a condition too: a thread that waits for the list to change (a
// look at a sensor to end, the calls on a closing handle to leave) sleeps
// in the system until another thread wakes it, rather than polling.
class CLock {
public:
    void Acquire();
    void Release();
    // With the lock held: releases it, sleeps until WakeAll or for up to ms
    // milliseconds of the real clock, and takes it again. It may return
    // early; the caller tests its condition again.
    void WaitMs(unsigned ms);
    // With the lock held: waits as WaitMs does, with no limit.
    void Wait();
    void WakeAll();

private:
#if defined(_WIN32)
    void *m_pSrw = nullptr;       // an SRWLOCK: one pointer, free when zero
    void *m_pCondition = nullptr; // a CONDITION_VARIABLE: one pointer, ready when zero
#else
    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t m_condition = PTHREAD_COND_INITIALIZER;
#endif
};

// A lock that serves its waiters in the order they came. A thread grabbing
// frames in a loop on one handle releases its lock and takes it again at
// once, and a plain mutex may hand it back to that thread every time: a
// setting asked from another thread would then wait as long as the loop runs.
// Each caller draws a ticket and sleeps in the system until its number is
// served, so a wait lasts as long as the calls before it and no more (a
// pause of 1 ms at a time would last a whole 15.6 ms timer tick on Windows).
class CFairLock {
public:
    void Acquire();
    void Release();

private:
    CLock m_lock;
    uint32_t m_nNext = 0;    // the next ticket, under m_lock
    uint32_t m_nServing = 0; // the ticket that holds the lock, under m_lock
};

template <class Lock>
class CLockGuard {
public:
    explicit CLockGuard(Lock &lock) : m_lock(lock) { m_lock.Acquire(); }
    ~CLockGuard() { m_lock.Release(); }
    CLockGuard(const CLockGuard &) = delete;
    CLockGuard &operator=(const CLockGuard &) = delete;

private:
    Lock &m_lock;
};

// Results of CSystemLock::Acquire.
constexpr int kSystemLockHeld = 1;      // this object holds it now
constexpr int kSystemLockElsewhere = 0; // another process (or object) holds it
constexpr int kSystemLockRefused = -1;  // the system refused the lock object

// A lock of one sensor shared by every process of the user's session, named
// by a digest of the sensor's identity. Windows: the named semaphore
// "Local\quorvan-<digest>" of count 1 (a semaphore, unlike a mutex, may be
// released by any thread, so a handle may be closed from another thread than
// the one that opened it). Elsewhere: an open-file-description lock on
// "<digest>.lock" in the user's private folder (LockFolder), a file that the
// holder removes when it releases the lock. Both vanish with the process
// that holds them, however it ends (a lock file then stays, unlocked, until
// the next holder of that sensor removes it).
class CSystemLock {
public:
    // Takes the lock, waiting up to waitMs for another holder to release it.
    int Acquire(uint64_t digest, unsigned waitMs);
    void Release();

private:
#if defined(_WIN32)
    void *m_hSemaphore = nullptr;
#else
    int TryAcquire(const char *path);
    int m_fd = -1;
    char m_szPath[4096] = {};
#endif
};

#if !defined(_WIN32)
// The folder of the lock files: "$XDG_RUNTIME_DIR/quorvan" (an absolute
// XDG_RUNTIME_DIR), else "/tmp/quorvan-<uid>", made 0700 when missing. False,
// and nothing made, when it does not fit in room, cannot be made, or is not a
// real folder of the user's that no one else may write to: in a folder that
// another user made first or may write in, that user could hold or remove
// the locks of this user's sensors.
bool LockFolder(char *folder, size_t room);
#endif

// The 64-bit FNV-1a digest of a text, with ASCII letters folded to upper
// case when foldCase is set (Windows device paths are case-blind).
uint64_t DigestText(const char *text, bool foldCase, uint64_t seed);
constexpr uint64_t kDigestSeed = 0xCBF29CE484222325ull;

// Milliseconds of the system's real monotonic clock (never the simulated
// sensor's, which may be virtual), from an origin of the system's.
uint64_t RealClockMs();

// Sleeps ms milliseconds of the system's real clock.
void PauseMs(unsigned ms);
