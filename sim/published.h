// The simulated sensor's frame counts, published for the process it runs in
// where no function of its own can be called: the simulated-sensor DLL
// exports exactly the library's functions, so an application beside it
// (the quorvan tool) reads the counts from a small named memory block of the
// process instead. Windows only; elsewhere the C interface (qsim_c.h) has them.
#pragma once

#include <cstdint>
#include <string>

namespace qsim {

// The block's layout. `sequence` is odd while the simulator writes; a reader
// takes the counts when it reads the same even value before and after.
struct PublishedFrameCounts {
    volatile long sequence;
    uint32_t version; // kPublishedVersion
    uint64_t produced;
    uint64_t read;
    uint64_t replaced;
    uint64_t lastRead;           // the sensor's number of the frame the last read took
    uint64_t replacedByLastRead; // `replaced` as that read found it
};
constexpr uint32_t kPublishedVersion = 3;

// "Local\quorvan-sim-frames-<process id>".
std::string publishedName(unsigned long processId);

// Writes the counts into the block, created on the first call (Windows); no-op elsewhere.
void publishFrameCounts(uint64_t produced, uint64_t read, uint64_t replaced, uint64_t lastRead,
                        uint64_t replacedByLastRead);

// The counts of this process's simulated sensor, if one publishes them.
bool readPublishedFrameCounts(uint64_t *produced, uint64_t *read, uint64_t *replaced, uint64_t *lastRead,
                              uint64_t *replacedByLastRead);

} // namespace qsim
