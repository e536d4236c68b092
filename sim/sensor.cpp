// The simulated sensor's register files, handshake, frame rate and stream.
#include "sim/sensor.h"

#include <algorithm>
#include <cstring>

#include "sim/replay.h"
#include "sim/sensor_facts.h"

namespace qsim {

namespace {

// What the handshake register reads while the sensor works on a request.
constexpr uint8_t kHandshakeBusy = kHandshakeRequest;

constexpr uint32_t kDefaultHandshakeLatencyMs = 10;
constexpr uint8_t kDefaultFrequencyBase = 0x40;
constexpr uint32_t kDefaultSerial = 0x1A2B3C;

bool isParameterRegister(uint16_t r)
{
    return r == reg::kFrequencyBase || r == reg::kSleepDefault || r == reg::kSerialHigh || r == reg::kSerialMiddle ||
           r == reg::kSerialLow;
}

} // namespace

bool Sensor::isParameter(uint16_t r)
{
    return isParameterRegister(r);
}

Sensor::Sensor() : frame_(kHFrameWords)
{
    powerOn();
}

void Sensor::powerOn()
{
    std::fill(regWrite_.begin(), regWrite_.end(), uint8_t{0});
    std::fill(regLive_.begin(), regLive_.end(), uint8_t{0});
    const FrequencyRow &freq = *FindFrequencyRow(kDefaultFrequencyMode);
    const SpeedRow &speed = *FindSpeedRow(kDefaultSpeedMode);
    regWrite_[reg::kFrequencyBase] = kDefaultFrequencyBase;
    regWrite_[reg::kSleepDefault] = kSleepOff;
    regWrite_[reg::kSerialHigh] = static_cast<uint8_t>(kDefaultSerial >> 16);
    regWrite_[reg::kSerialMiddle] = static_cast<uint8_t>(kDefaultSerial >> 8);
    regWrite_[reg::kSerialLow] = static_cast<uint8_t>(kDefaultSerial);
    for (size_t i = 0; i < kFrequencyRegisterCount; ++i) {
        const uint8_t v =
            i == kFrequencyBaseSlot ? static_cast<uint8_t>(kDefaultFrequencyBase + freq.baseOffset) : freq.bytes[i];
        regWrite_[kFrequencyRegisters[i]] = regLive_[kFrequencyRegisters[i]] = v;
    }
    for (size_t i = 0; i < kSpeedRegisterCount; ++i)
        regWrite_[kSpeedRegisters[i]] = regLive_[kSpeedRegisters[i]] = speed.bytes[i];
    regWrite_[reg::kSleep] = regLive_[reg::kSleep] = regWrite_[reg::kSleepDefault];
    handshakeLatencyMs_ = kDefaultHandshakeLatencyMs;
    handshakeBusyUntilUs_ = 0;

    streamOn_ = false;
    frameIndex_ = 0;
    framesRead_ = 0;
    lastFrameRead_ = 0;
    replacedByLastRead_ = 0;
    framesReplaced_ = 0;
    ready_ = false;
    readyIndex_ = 0;
    scene_ = Scene::Room;
    frameSource_ = nullptr;
    replay_.reset();
    rebase(0, true);
}

bool Sensor::asleep() const
{
    return regLive_[reg::kSleep] == kSleepOn;
}

int Sensor::rate() const
{
    for (const SpeedRow &row : kSpeedTable) {
        bool match = true;
        for (size_t i = 0; i < kSpeedRegisterCount; ++i) match = match && regLive_[kSpeedRegisters[i]] == row.bytes[i];
        if (match) return row.mode;
    }
    return 0;
}

bool Sensor::producing() const
{
    return streamOn_ && !asleep() && rate() > 0;
}

void Sensor::updateStream(uint64_t now)
{
    if (replay_) {
        updateReplay(now);
        return;
    }
    if (!originActive_ || now < originUs_) return;
    const uint64_t n = (now - originUs_) * static_cast<uint64_t>(originRate_) / 1000000u;
    if (n > producedSinceOrigin_) {
        // Each new frame replaces the one held, if any; of several that came
        // since the last look, all but the newest went unread.
        framesReplaced_ += (ready_ ? 1 : 0) + (n - producedSinceOrigin_ - 1);
        frameIndex_ += n - producedSinceOrigin_;
        producedSinceOrigin_ = n;
        ready_ = true;
        readyIndex_ = frameIndex_ - 1;
    }
}

// After anything that may change whether or how fast frames come.
void Sensor::rebase(uint64_t now, bool force)
{
    if (!force && producing() == originActive_ && rate() == originRate_) return;
    const bool wasProducing = originActive_;
    originActive_ = producing();
    originRate_ = rate();
    originUs_ = now;
    producedSinceOrigin_ = 0;
    // A sensor that falls asleep or leaves every speed mode hands out
    // nothing more, not even the frame it had finished.
    if (wasProducing && !originActive_) ready_ = false;
}

uint8_t Sensor::handshakeValue(uint64_t now, const FaultPlan *faults) const
{
    if (faults && faults->handshakeNeverReady) return kHandshakeBusy;
    if (faults && faults->handshakeStopsWhenAwake && !asleep()) return kHandshakeBusy;
    return now < handshakeBusyUntilUs_ ? kHandshakeBusy : kHandshakeReady;
}

uint8_t Sensor::read(uint8_t target, uint16_t r, uint64_t now, const FaultPlan *faults) const
{
    if (target == kTargetRead) {
        if (faults) {
            auto it = faults->fixedReadback.find(r);
            if (it != faults->fixedReadback.end()) return it->second;
        }
        if (r == reg::kHandshake) return handshakeValue(now, faults);
        return regLive_[r];
    }
    return regWrite_[r];
}

void Sensor::write(uint8_t target, uint16_t r, uint8_t v, uint64_t now, const FaultPlan &faults)
{
    updateStream(now);
    if (target == kTargetWrite) {
        if (isParameterRegister(r)) return; // the sensor's own parameters are read-only
        regWrite_[r] = v;
        if (!faults.ignoreWrites.count(r)) regLive_[r] = v;
    } else if (r == reg::kHandshake) {
        if (v == kHandshakeRequest) handshakeBusyUntilUs_ = now + uint64_t(handshakeLatencyMs_) * 1000u;
    } else {
        regLive_[r] = v;
    }
    rebase(now);
}

void Sensor::poke(uint8_t target, uint16_t r, uint8_t value, uint64_t now)
{
    updateStream(now);
    if (target == kTargetWrite) regWrite_[r] = value;
    else if (target == kTargetRead) regLive_[r] = value;
    rebase(now);
}

void Sensor::setStreaming(bool on, uint64_t now)
{
    updateStream(now);
    streamOn_ = on;
    ready_ = false; // the driver drops what it had buffered
    if (replay_ && on) replay_->start(now);
    rebase(now, true);
}

uint64_t Sensor::framesProduced(uint64_t now)
{
    updateStream(now);
    return frameIndex_;
}

uint64_t Sensor::framesReplaced(uint64_t now)
{
    updateStream(now);
    return framesReplaced_;
}

void Sensor::makeFrameReady(uint64_t now)
{
    updateStream(now);
    if (ready_) ++framesReplaced_;
    ready_ = true;
    readyIndex_ = frameIndex_++;
}

bool Sensor::deliverFrame(uint64_t now, void *out, uint32_t outSize, uint32_t *written, const FaultPlan &faults,
                          uint32_t maxBytes)
{
    updateStream(now);
    FrameKind kind;
    if (outSize == kHFrameWords * sizeof(uint16_t)) kind = FrameKind::H;
    else if (outSize == kKNFrameWords * sizeof(uint16_t)) kind = FrameKind::KN;
    else return false; // the driver only knows the two frame shapes
    if (!ready_) return false;
    const size_t words = frameWords(kind);
    size_t bytes = words * sizeof(uint16_t);
    if (replay_) {
        // The held frame has one shape; a read of the other finds none.
        if (qrec::frameWords(replay_->heldKind()) != words) return false;
        const qrec::Frame *held = replay_->held();
        if (held == nullptr) {
            ready_ = false; // words that do not unpack: the replay ends here
            return false;
        }
        std::copy(held->words.begin(), held->words.end(), frame_.begin());
        bytes = held->returnedBytes; // as many as the driver delivered then
    } else if (frameSource_) {
        std::fill(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(words), uint16_t{0});
        frameSource_(kind, readyIndex_, frame_.data(), words);
    } else {
        renderFrame(scene_, kind, readyIndex_, frame_.data());
    }
    for (size_t i : faults.untaggedWords) {
        if (i >= words) continue;
        const uint16_t tag = kind == FrameKind::H ? kHTag : (i < kKImageSamples ? kKTag : kNTag);
        frame_[i] = static_cast<uint16_t>(frame_[i] & ~tag);
    }
    if (faults.shortFrameWords < words) bytes = std::min(bytes, faults.shortFrameWords * sizeof(uint16_t));
    bytes = std::min<size_t>(bytes, maxBytes); // a driver that returns less than asked
    std::memcpy(out, frame_.data(), bytes);
    *written = static_cast<uint32_t>(bytes);
    ready_ = false;
    ++framesRead_;
    lastFrameRead_ = readyIndex_;
    replacedByLastRead_ = framesReplaced_;
    return true;
}

void Sensor::setReplay(std::shared_ptr<Replay> replay, uint64_t now)
{
    updateStream(now);
    replay_ = std::move(replay);
    ready_ = false;
    if (replay_) {
        loadRecorded(replay_->state().registers, now);
        if (streamOn_) replay_->start(now);
    }
    rebase(now, true);
}

// Registers as the recording read them: the live file through the read
// target (and the write file, which holds what was last written), the
// sensor's own parameters through the write target.
void Sensor::loadRecorded(const std::vector<qrec::Register> &registers, uint64_t now)
{
    for (const qrec::Register &r : registers) {
        if (r.target == kTargetRead) {
            regLive_[r.address] = r.value;
            if (!isParameterRegister(r.address)) regWrite_[r.address] = r.value;
        } else if (r.target == kTargetWrite) {
            regWrite_[r.address] = r.value;
        }
    }
    rebase(now);
}

void Sensor::updateReplay(uint64_t now)
{
    uint64_t due = 0;
    for (;;) {
        const Replay::Next next = replay_->peek(&due);
        if (next == Replay::Next::None) return;
        if (replay_->options().pace == ReplayPace::Recorded) {
            if (due > now) return;
        } else {
            // As fast as read: the next item once the held frame is taken,
            // and a frame only while the sensor produces.
            if (ready_ || (next == Replay::Next::Frame && !originActive_)) return;
            due = now;
        }
        // A loop's next pass starts from the recorded state again, so that
        // the recorded changes repeat as they were made.
        if (replay_->restarted() && replay_->changesSettings()) loadRecorded(replay_->state().registers, due);
        if (next == Replay::Next::Setting) {
            loadRecorded(replay_->takeSetting().registers, due);
            continue;
        }
        replay_->takeFrame();
        // A frame that arrives while the sensor is asleep, off its speed
        // table or not streaming is lost, as the live frame would be; one
        // not yet read is replaced.
        if (originActive_) {
            if (ready_) ++framesReplaced_;
            ready_ = true;
            readyIndex_ = frameIndex_++;
        }
    }
}

} // namespace qsim
