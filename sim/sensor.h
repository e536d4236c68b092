// The simulated sensor: its two register files, the handshake register, the
// frame rate its speed registers select, and the image stream with the one
// frame its driver holds.
//
// Time comes in as an argument (µs on the machine's clock), so the model can
// be driven on its own. Faults that belong to the sensor (a handshake that
// never ends, writes that do not take, fixed read-backs, short or untagged
// frames) come in as the plan to apply, or none. Not thread-safe on its own;
// the machine holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "recording/recording.h"
#include "sim/sim.h"

namespace qsim {

class Replay;

class Sensor {
public:
    Sensor();

    // The power-on state: default parameter set, sensor parameters of the
    // simulator's choice, handshake ready with a 10 ms latency, no stream,
    // the room scene.
    void powerOn();

    // --- registers
    // What a read through target returns at now; faults == nullptr reads the
    // register files as they stand.
    uint8_t read(uint8_t target, uint16_t reg, uint64_t nowUs, const FaultPlan *faults) const;
    // A register write as the driver delivers it.
    void write(uint8_t target, uint16_t reg, uint8_t value, uint64_t nowUs, const FaultPlan &faults);
    // Stores without side effects (no handshake, parameters writable).
    void poke(uint8_t target, uint16_t reg, uint8_t value, uint64_t nowUs);
    void setHandshakeLatency(uint32_t ms) { handshakeLatencyMs_ = ms; }
    // The sensor's own parameters (frequency base, sleep default, serial
    // number): read-only through the write target.
    static bool isParameter(uint16_t reg);
    // The register files as stored (0x50: the write file, 0x51: the live
    // one); the handshake register's byte means nothing here.
    const std::vector<uint8_t> &registerFile(uint8_t target) const { return target == 0x51 ? regLive_ : regWrite_; }

    bool asleep() const;
    int rate() const; // 15, 20, 25, 30, or 0 when the speed registers match no row

    // --- stream
    // Brings the stream up to now: frames that came, and under a replay the
    // recorded setting changes that are due (the driver runs ahead of any
    // request).
    void advance(uint64_t nowUs) { updateStream(nowUs); }
    // The start and stop requests; either drops the frame held.
    void setStreaming(bool on, uint64_t nowUs);
    bool streaming() const { return streamOn_; }
    uint64_t framesProduced(uint64_t nowUs);
    // Frames a frame read took, and frames a newer one replaced before any
    // read took them (lost to the reader), since power-on.
    uint64_t framesRead() const { return framesRead_; }
    // The sensor's own number (from 0 since power-on) of the frame the last
    // read took; 0 before any.
    uint64_t lastFrameRead() const { return lastFrameRead_; }
    // framesReplaced as the last read found it: with lastFrameRead, it bounds
    // exactly what happened between two reads.
    uint64_t replacedByLastRead() const { return replacedByLastRead_; }
    uint64_t framesReplaced(uint64_t nowUs);
    void makeFrameReady(uint64_t nowUs); // a frame is ready now, whatever the clock
    // A frame read of outSize bytes: false when no frame is ready or the size
    // is no frame's; otherwise writes the frame and sets *written.
    // At most maxBytes are written (a driver that returns less than asked).
    bool deliverFrame(uint64_t nowUs, void *out, uint32_t outSize, uint32_t *written, const FaultPlan &faults,
                      uint32_t maxBytes = UINT32_MAX);

    void setScene(Scene scene) { scene_ = scene; }
    Scene scene() const { return scene_; }
    void setFrameSource(FrameSource source) { frameSource_ = std::move(source); }

    // A recording in place of the scene and the frame clock (sim/replay.h):
    // its registers are loaded now, its frames and setting changes come on
    // the recording's own timeline from the first stream start. Null goes
    // back to the scene.
    void setReplay(std::shared_ptr<Replay> replay, uint64_t nowUs);
    const Replay *replay() const { return replay_.get(); }

private:
    void updateReplay(uint64_t now);
    void loadRecorded(const std::vector<qrec::Register> &registers, uint64_t now);

    bool producing() const;
    void updateStream(uint64_t now);
    void rebase(uint64_t now, bool force = false);
    uint8_t handshakeValue(uint64_t now, const FaultPlan *faults) const;

    std::vector<uint8_t> regWrite_ = std::vector<uint8_t>(65536); // target 0x50
    std::vector<uint8_t> regLive_ = std::vector<uint8_t>(65536);  // target 0x51
    uint32_t handshakeLatencyMs_ = 0;
    uint64_t handshakeBusyUntilUs_ = 0;

    // Frames come at originUs_ + k / rate while producing.
    bool streamOn_ = false;
    bool originActive_ = false;
    int originRate_ = 0;
    uint64_t originUs_ = 0;
    uint64_t producedSinceOrigin_ = 0;
    uint64_t frameIndex_ = 0; // frames produced since power-on
    uint64_t framesRead_ = 0;
    uint64_t lastFrameRead_ = 0;
    uint64_t replacedByLastRead_ = 0;
    uint64_t framesReplaced_ = 0;
    bool ready_ = false;
    uint64_t readyIndex_ = 0;
    Scene scene_ = Scene::Room;
    FrameSource frameSource_;
    std::shared_ptr<Replay> replay_;
    std::vector<uint16_t> frame_;
};

} // namespace qsim
