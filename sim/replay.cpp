// Serving a recording from the simulated sensor.
#include "sim/replay.h"

namespace qsim {

bool Replay::open(const std::string &path, const ReplayOptions &options, std::string *error)
{
    options_ = options;
    if (!reader_.open(path, error)) return false;
    // One pass to check the whole file now, where the error can still be
    // told to whoever asked for the replay, and to learn what it holds;
    // the checksums cover the words, which are unpacked when served.
    reader_.setUnpack(false);
    uint32_t frames = 0;
    for (;;) {
        const qrec::Reader::Item item = reader_.next();
        if (item == qrec::Reader::Item::Error) {
            if (error) *error = reader_.error();
            return false;
        }
        if (item == qrec::Reader::Item::Eof) break;
        if (item == qrec::Reader::Item::Frame && frames++ == 0) firstFrameUs_ = reader_.frame().timeUs;
        if (item == qrec::Reader::Item::Setting) changesSettings_ = true;
    }
    if (frames == 0) {
        if (error) *error = path + ": the recording holds no whole frame";
        return false;
    }
    reader_.rewind();
    return true;
}

void Replay::start(uint64_t nowUs)
{
    if (started_) return;
    started_ = true;
    baseUs_ = nowUs;
}

Replay::Next Replay::peek(uint64_t *dueUs)
{
    if (!started_ || finished_) return Next::None;
    if (!lookahead_) {
        for (;;) {
            const qrec::Reader::Item item = reader_.next();
            if (item == qrec::Reader::Item::Frame) {
                next_ = Next::Frame;
                break;
            }
            if (item == qrec::Reader::Item::Setting) {
                next_ = Next::Setting;
                break;
            }
            if (item == qrec::Reader::Item::End) continue;
            if (item == qrec::Reader::Item::Error) {
                problem_ = reader_.error();
                finished_ = true;
                return Next::None;
            }
            // The end of the file (or of its whole frames).
            if (!options_.loop) {
                finished_ = true;
                return Next::None;
            }
            // The next pass's first frame comes one frame period after the
            // last one, without the lead-in before the first frame.
            baseUs_ += lastTimeUs_ + period_ - firstFrameUs_;
            lastTimeUs_ = 0;
            reader_.rewind();
            restart_ = true;
        }
        lookahead_ = true;
    }
    const uint64_t t = next_ == Next::Frame ? reader_.frame().timeUs : reader_.setting().timeUs;
    *dueUs = baseUs_ + t;
    return next_;
}

void Replay::takeFrame()
{
    const qrec::Frame &f = reader_.frame();
    if (served_ > 0 && f.timeUs > lastTimeUs_) period_ = f.timeUs - lastTimeUs_;
    held_.timeUs = f.timeUs;
    held_.number = f.number;
    held_.kind = f.kind;
    held_.returnedBytes = f.returnedBytes;
    size_t size = 0;
    const uint8_t *packed = reader_.packedWords(&size);
    heldPacked_.assign(packed, packed + size);
    heldUnpacked_ = false;
    heldAt_ = reader_.recordAt();
    lastTimeUs_ = f.timeUs;
    lookahead_ = false;
    ++served_;
}

const qrec::Frame *Replay::held()
{
    if (!heldUnpacked_) {
        std::string why;
        if (!qrec::Reader::unpackWords(heldPacked_.data(), heldPacked_.size(), held_.kind, &held_.words, &why)) {
            problem_ = reader_.name() + ": frame " + std::to_string(held_.number) + ": " + why + " (at byte " +
                       std::to_string(heldAt_) + ")";
            finished_ = true;
            return nullptr;
        }
        heldUnpacked_ = true;
    }
    return &held_;
}

const qrec::SettingChange &Replay::takeSetting()
{
    setting_ = reader_.setting();
    lastTimeUs_ = setting_.timeUs;
    lookahead_ = false;
    return setting_;
}

} // namespace qsim
