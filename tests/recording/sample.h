// A small recording written by the format's own writer, and the set of bad
// files made from it by hand: what each reader of recordings must refuse, and
// with which words. Shared by the C++ tests and quorvan_recording_dump, which
// hands the same files to the Python reader's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recording/recording.h"

namespace qrectest {

// Words with their tags and a pattern that changes every eighth row and along
// a row yet compresses to a few hundred bytes a frame, so that the sample and
// every bad file fit the recording fuzzer's seeds (4 KiB).
std::vector<uint16_t> frameWords(qrec::FrameKind kind, uint32_t seed);
qrec::State sampleState();

// Where the records of a sample start and end, in bytes.
struct Layout {
    std::vector<uint64_t> frames;    // each frame record's start
    std::vector<uint64_t> frameEnds; // the byte after each frame record
    uint64_t setting = 0;            // the setting change after frame 1
    uint64_t end = 0;                // the end record
};

// `frames` frames, every third an H frame and the others K/N, frame 1 short
// of 10 delivered bytes, a setting change after frame 1, the end record.
bool writeSample(const std::string &path, int frames, Layout *layout, std::string *error);

uint32_t crc(const std::vector<uint8_t> &b, size_t from, size_t n);
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v);
// Recomputes the checksums of the record at `at`, so that a bad file can
// change a field and still reach the check behind the checksums.
void reseal(std::vector<uint8_t> &b, size_t at);

// A file changed by hand, and the words every reader refuses it with.
struct BadFile {
    const char *name;
    void (*damage)(std::vector<uint8_t> &b, const Layout &at);
    const char *says;
};
extern const BadFile kBadFiles[];
extern const size_t kBadFileCount;
constexpr int kBadFileFrames = 4; // the sample the bad files start from

} // namespace qrectest
