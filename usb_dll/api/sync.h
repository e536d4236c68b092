// The system services of the handle API: a lock within the process, a lock
// of one sensor across processes, and a pause that yields. Kept apart from the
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
// one guards the process's list of open sensors from the first call.
class CLock {
public:
    void Acquire();
    void Release();

private:
#if defined(_WIN32)
    void *m_pSrw = nullptr; // an SRWLOCK: one pointer, free when zero
#else
    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// A lock that serves its waiters in the order they came. A thread grabbing
// frames in a loop on one handle releases its lock and takes it again at
// once, and a plain mutex may hand it back to that thread every time: a
// setting asked from another thread would then wait as long as the loop runs.
// Waiting is rare (two threads on one handle) and short beside a frame wait,
// so a waiter yields a few times, then pauses a millisecond at a time.
class CFairLock {
public:
    void Acquire();
    void Release();

private:
    std::atomic<uint32_t> m_nNext{0};
    std::atomic<uint32_t> m_nServing{0};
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
// "quorvan-<uid>-<digest>.lock" in $XDG_RUNTIME_DIR, else /tmp. Both vanish
// with the process that holds them, however it ends.
class CSystemLock {
public:
    int Acquire(uint64_t digest);
    void Release();

private:
#if defined(_WIN32)
    void *m_hSemaphore = nullptr;
#else
    int m_fd = -1;
#endif
};

// The 64-bit FNV-1a digest of a text, with ASCII letters folded to upper
// case when foldCase is set (Windows device paths are case-blind).
uint64_t DigestText(const char *text, bool foldCase, uint64_t seed);
constexpr uint64_t kDigestSeed = 0xCBF29CE484222325ull;

// Gives the processor to another thread for a moment.
void YieldThread();

// Sleeps ms milliseconds of the system's real clock (never the simulated
// sensor's, which may be virtual).
void PauseMs(unsigned ms);
