/*
 * Passes five frame counters from a writer to a reader in the same process through a named shared
 * memory block. The writer creates the block on its first publish and stamps a version into it.
 * The reader opens it by the same name, checks the version and copies the counters out. No lock is
 * taken: a sequence number, raised before and after each write, tells the reader when to copy
 * again. Outside Windows, publishing does nothing and reading reports failure.
 */
#include "sim/published.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace qsim {

std::string publishedName(unsigned long processId)
{
    // Both sides build the name here, so they meet only when they pass the same process id; for id
    // 1234 it ends in "-1234".
    return "Local\\quorvan-sim-frames-" + std::to_string(processId);
}

#ifdef _WIN32

namespace {

PublishedFrameCounts *createBlock()
{
    // The initialiser runs once, on the first publish. Its result is kept even when it is null, so
    // a failed creation is not tried again.
    static PublishedFrameCounts *block = [] {
        const std::string name = publishedName(GetCurrentProcessId());
        // INVALID_HANDLE_VALUE asks for memory backed by the paging file. New pages start as
        // zeros, so the sequence begins even.
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(PublishedFrameCounts), name.c_str());
        if (mapping == nullptr) return static_cast<PublishedFrameCounts *>(nullptr);
        // Kept open for the life of the process.
        auto *view = static_cast<PublishedFrameCounts *>(
            MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(PublishedFrameCounts)));
        // Until this is written a new block has version 0, which the reader refuses.
        if (view != nullptr) view->version = kPublishedVersion;
        return view;
    }();
    return block;
}

} // namespace

void publishFrameCounts(uint64_t produced, uint64_t read, uint64_t replaced, uint64_t lastRead,
                        uint64_t replacedByLastRead)
{
    PublishedFrameCounts *block = createBlock();
    if (block == nullptr) return;
    // Goes from even to odd, say 4 to 5, and the closing increment makes it 6. Both are full
    // barriers, so the counter writes stay between them.
    InterlockedIncrement(&block->sequence);
    block->produced = produced;
    block->read = read;
    block->replaced = replaced;
    block->lastRead = lastRead;
    block->replacedByLastRead = replacedByLastRead;
    InterlockedIncrement(&block->sequence);
}

bool readPublishedFrameCounts(uint64_t *produced, uint64_t *read, uint64_t *replaced, uint64_t *lastRead,
                              uint64_t *replacedByLastRead)
{
    // Opened once it exists (the simulator makes it at its first request),
    // then kept for the life of the process.
    static const PublishedFrameCounts *block = nullptr;
    // A failure here leaves the pointer null, so the next call tries to open the block again.
    if (block == nullptr) {
        const std::string name = publishedName(GetCurrentProcessId());
        HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
        if (mapping == nullptr) return false;
        block = static_cast<const PublishedFrameCounts *>(
            MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(PublishedFrameCounts)));
        if (block == nullptr) {
            CloseHandle(mapping);
            return false;
        }
    }
    if (block->version != kPublishedVersion) return false;
    for (;;) {
        // The view is read-only: plain volatile reads with barriers.
        const long before = block->sequence;
        MemoryBarrier();
        // Odd means a write is under way, so start over.
        if (before & 1) continue;
        *produced = block->produced;
        *read = block->read;
        *replaced = block->replaced;
        *lastRead = block->lastRead;
        *replacedByLastRead = block->replacedByLastRead;
        MemoryBarrier();
        // If the sequence went from 4 to 6 during the copy, the values may mix two writes; the
        // next pass overwrites them.
        if (block->sequence == before) return true;
    }
}

#else

void publishFrameCounts(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}

bool readPublishedFrameCounts(uint64_t *, uint64_t *, uint64_t *, uint64_t *, uint64_t *)
{
    return false;
}

#endif

} // namespace qsim
