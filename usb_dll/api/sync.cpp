/*
 * Implements the locks and pauses twice, on Windows calls and on POSIX ones, then the text digest
 * and the ticket lock once for both. CLock and CFairLock block until served, while CSystemLock
 * tries once and reports the outcome. The digest passed to it selects the system object, so equal
 * digests compete for one lock. CFairLock waits through YieldThread and PauseMs. Each successful
 * Acquire needs one matching Release.
 */
#include "usb_dll/api/sync.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#endif

#if defined(_WIN32)

static_assert(sizeof(SRWLOCK) == sizeof(void *), "an SRWLOCK is one pointer");

void CLock::Acquire()
{
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_pSrw));
}

void CLock::Release()
{
    ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_pSrw));
}

int CSystemLock::Acquire(uint64_t digest)
{
    char name[64];
    std::snprintf(name, sizeof(name), "Local\\quorvan-%016llX", static_cast<unsigned long long>(digest));
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, name);
    if (semaphore == nullptr)
        return kSystemLockRefused;
    // A zero timeout polls: the count is either taken now or held elsewhere.
    if (WaitForSingleObject(semaphore, 0) != WAIT_OBJECT_0) {
        CloseHandle(semaphore);
        return kSystemLockElsewhere;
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

void YieldThread()
{
    Sleep(0);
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

int CSystemLock::Acquire(uint64_t digest)
{
    const char *folder = std::getenv("XDG_RUNTIME_DIR");
    if (folder == nullptr || folder[0] != '/')
        folder = "/tmp";
    char path[4096];
    const int length = std::snprintf(path, sizeof(path), "%s/quorvan-%u-%016llx.lock", folder,
                                     static_cast<unsigned>(getuid()), static_cast<unsigned long long>(digest));
    // snprintf returns the untruncated length, so a path cut short is refused rather than locking
    // another file.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path))
        return kSystemLockRefused;
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return kSystemLockRefused;
    // A lock of the open file description, not of the process: two opens in
    // one process exclude each other too, and the lock goes with the
    // descriptor whichever thread closes it.
    struct flock lock = {};
    // The zeroed start and length cover the whole file, and F_OFD_SETLK requires l_pid to be zero.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(fd);
        return error == EAGAIN || error == EACCES ? kSystemLockElsewhere : kSystemLockRefused;
    }
    m_fd = fd;
    return kSystemLockHeld;
}

void CSystemLock::Release()
{
    if (m_fd < 0)
        return;
    close(m_fd);
    m_fd = -1;
}

void YieldThread()
{
    sched_yield();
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
    // With m_nNext at 5 the caller draws ticket 5 and waits until five releases have been counted.
    // Equality still works when both counters wrap.
    const uint32_t ticket = m_nNext.fetch_add(1, std::memory_order_relaxed);
    for (int waited = 0; m_nServing.load(std::memory_order_acquire) != ticket; ++waited) {
        if (waited < 64)
            YieldThread();
        else
            PauseMs(1);
    }
}

void CFairLock::Release()
{
    m_nServing.fetch_add(1, std::memory_order_release);
}
