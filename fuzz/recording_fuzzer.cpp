// The recording reader on arbitrary bytes: it must refuse or read them, never
// read outside them, and read the same records again after a rewind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "recording/recording.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "recording fuzzer: %s\n", what);
        std::abort();
    }
}

// Counts the records up to the end, the first error or a bound.
unsigned readThrough(qrec::Reader &r, uint64_t *wordSum, bool unpacked = true)
{
    unsigned items = 0;
    for (; items < 4096; ++items) {
        const qrec::Reader::Item item = r.next();
        if (item == qrec::Reader::Item::Eof || item == qrec::Reader::Item::Error) break;
        if (item == qrec::Reader::Item::Frame) {
            const qrec::Frame &f = r.frame();
            check(f.words.size() == (unpacked ? qrec::frameWords(f.kind) : 0), "frame of the wrong size");
            check(f.returnedBytes <= qrec::frameWords(f.kind) * 2, "more bytes delivered than the frame holds");
            for (uint16_t w : f.words) *wordSum += w;
        }
    }
    return items;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qrec::Reader r;
    std::string error;
    if (!r.open(qrec::memorySource(data, size), "input", &error)) {
        check(!error.empty(), "a refusal without a reason");
        return 0;
    }
    uint64_t first = 0, second = 0, none = 0;
    const unsigned items = readThrough(r, &first);
    const bool failed = !r.error().empty();
    r.rewind();
    check(readThrough(r, &second) == items && second == first && failed == !r.error().empty(),
          "a second reading differs");
    // The quick pass without unpacking sees at least as far.
    r.rewind();
    r.setUnpack(false);
    check(readThrough(r, &none, false) >= items && none == 0, "the pass without unpacking stops earlier");
    return 0;
}
