#include "usb_dll/api/sync.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#if defined(_WIN32)

static_assert(sizeof(SRWLOCK) == sizeof(void *), "an SRWLOCK is one pointer");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void *), "a CONDITION_VARIABLE is one pointer");

void CLock::Acquire()
{
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_pSrw));
}

void CLock::Release()
{
    ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_pSrw));
}

void CLock::WaitMs(unsigned ms)
{
    SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&m_pCondition), reinterpret_cast<PSRWLOCK>(&m_pSrw),
                              ms, 0);
}

void CLock::Wait()
{
    WaitMs(INFINITE);
}

void CLock::WakeAll()
{
    WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&m_pCondition));
}

int CSystemLock::Acquire(uint64_t digest, unsigned waitMs)
{
    char name[64];
    std::snprintf(name, sizeof(name), "Local\\quorvan-%016llX", static_cast<unsigned long long>(digest));
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, name);
    if (semaphore == nullptr)
        return kSystemLockRefused;
    const DWORD waited = WaitForSingleObject(semaphore, waitMs);
    if (waited != WAIT_OBJECT_0) {
        CloseHandle(semaphore);
        return waited == WAIT_TIMEOUT ? kSystemLockElsewhere : kSystemLockRefused;
    }
    m_hSemaphore = semaphore;
    return kSystemLockHeld;
}

void CSystemLock::Release()
{
    if (m_hSemaphore == nullptr)
        return;
    // Closing alone would not give the count back while another process keeps the semaphore open.
    ReleaseSemaphore(m_hSemaphore, 1, nullptr);
    CloseHandle(m_hSemaphore);
    m_hSemaphore = nullptr;
}

uint64_t RealClockMs()
{
    return GetTickCount64();
}

void PauseMs(unsigned ms)
{
    Sleep(ms);
}

#else

void CLock::Acquire()
{
    pthread_mutex_lock(&m_mutex);
}

void CLock::Release()
{
    pthread_mutex_unlock(&m_mutex);
}

void CLock::WaitMs(unsigned ms)
{
    // The statically made condition measures its limit on the wall clock; a
    // step of that clock only makes this wait end early or late, and every
    // caller measures its own limit on the monotonic clock.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    pthread_cond_timedwait(&m_condition, &m_mutex, &until);
}

void CLock::Wait()
{
    pthread_cond_wait(&m_condition, &m_mutex);
}

void CLock::WakeAll()
{
    pthread_cond_broadcast(&m_condition);
}

bool LockFolder(char *folder, size_t room)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const int length = runtime != nullptr && runtime[0] == '/'
                           ? std::snprintf(folder, room, "%s/quorvan", runtime)
                           : std::snprintf(folder, room, "/tmp/quorvan-%u", static_cast<unsigned>(getuid()));
    if (length < 0 || static_cast<size_t>(length) >= room)
        return false;
    if (mkdir(folder, 0700) != 0 && errno != EEXIST)
        return false;
    // lstat: a link in the folder's place is refused, wherever it points.
    struct stat st = {};
    if (lstat(folder, &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// TryAcquire found a file that its holder had removed.
constexpr int kStaleLockFile = 2;

// One try at the lock file at path.
int CSystemLock::TryAcquire(const char *path)
{
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return kSystemLockRefused;
    // A lock of the open file description, not of the process: two opens in
    // one process exclude each other too, and the lock goes with the
    // descriptor whichever thread closes it.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;
        close(fd);
        return error == EAGAIN || error == EACCES ? kSystemLockElsewhere : kSystemLockRefused;
    }
    // A holder removes the file before it lets go of it, so the file this
    // open found may be one that no longer has the name: its lock excludes
    // no one. It is the lock only while the name still leads to it.
    struct stat held = {}, named = {};
    if (fstat(fd, &held) != 0) {
        close(fd);
        return kSystemLockRefused;
    }
    if (lstat(path, &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
        close(fd);
        return kStaleLockFile;
    }
    m_fd = fd;
    return kSystemLockHeld;
}

int CSystemLock::Acquire(uint64_t digest, unsigned waitMs)
{
    char folder[sizeof(m_szPath) - 32];
    if (!LockFolder(folder, sizeof(folder)))
        return kSystemLockRefused;
    std::snprintf(m_szPath, sizeof(m_szPath), "%s/%016llx.lock", folder, static_cast<unsigned long long>(digest));
    // The system offers no wait with a limit for a file lock; Linux sleeps
    // 1 ms as asked, so a poll costs little beside the 250 ms it may last.
    const uint64_t start = RealClockMs();
    for (unsigned stale = 0;;) {
        int locked = TryAcquire(m_szPath);
        // Each stale file means that a holder let go of the lock meanwhile:
        // the next open makes or finds the file of the next holder.
        if (locked == kStaleLockFile && ++stale < 64)
            continue;
        if (locked == kStaleLockFile)
            locked = kSystemLockElsewhere;
        if (locked != kSystemLockElsewhere || RealClockMs() - start >= waitMs) {
            if (locked != kSystemLockHeld)
                m_szPath[0] = '\0';
            return locked;
        }
        PauseMs(1);
    }
}

void CSystemLock::Release()
{
    if (m_fd < 0)
        return;
    // Removed while still locked: an open that finds the file meanwhile sees
    // at its lock that the name has left it, and tries again.
    unlink(m_szPath);
    close(m_fd);
    m_fd = -1;
    m_szPath[0] = '\0';
}

uint64_t RealClockMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void PauseMs(unsigned ms)
{
    timespec pause{};
    pause.tv_sec = static_cast<time_t>(ms / 1000);
    pause.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted sleep writes back the time left, so the retry sleeps only the remainder.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

#endif

// Passing an earlier digest as seed continues it, as if both texts were joined.
uint64_t DigestText(const char *text, bool foldCase, uint64_t seed)
{
    uint64_t digest = seed;
    for (const char *p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (foldCase && c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 'a' + 'A');
        digest ^= c;
        digest *= 0x100000001B3ull;
    }
    return digest;
}

void CFairLock::Acquire()
{
    CLockGuard<CLock> guard(m_lock);
    const uint32_t ticket = m_nNext++;
    while (m_nServing != ticket)
        m_lock.Wait();
}

void CFairLock::Release()
{
    CLockGuard<CLock> guard(m_lock);
    ++m_nServing;
    // Every waiter wakes and the one whose ticket is served goes on: waiters
    // on one handle are few (the threads that share it).
    m_lock.WakeAll();
}
