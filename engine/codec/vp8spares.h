#pragma once
// VP8 encoder contexts set up ahead of need ("spares"), off the path of the call that needs one.
//
// Setting up a libvpx VP8 encoder allocates and clears about 8 MB (a 640x480 one: some 2,100 page
// faults of fresh memory). That took 25 to 130 ms of CPU on the machines measured, and it lay on a
// call's path between ICE "connected" and the first frame sent; later calls of a process escaped
// it only when the allocator happened to hand them an ended encoder's memory again.
//
// A spare is a context set up with vpx_codec_enc_init for one configuration and never used. An
// encoder being set up with a byte-identical configuration takes it (it is then exactly what its
// own vpx_codec_enc_init call would have made); any other sets up its own as before. A keeper has
// at most one spare kept or being made at a time, for the settings its owner expects its next
// encoder to have, and makes it on the thread its owner chooses. An encoder whose spare is still
// being made waits for it, at most kVp8SpareWaitMs, rather than set up a second one beside it.
//
// Threads: any. Spares are process-wide; a keeper destroys the one it keeps when it ends (its
// owner ends it only after a `makeSpare` under way has returned).

#include <vpx/vpx_encoder.h>

#include <cstddef>
#include <cstdint>

#include "engine/codec/videocodec.h"
#include "engine/codec/vp8codec.h"

namespace quorvel::engine {

// Takes a spare set up with `config` (byte for byte), waiting for one being made; null when there
// is none.
Vp8EncoderContext takeVp8Spare(const vpx_codec_enc_cfg_t& config);
// The spares encoders have taken since the process started.
uint64_t vp8SparesTaken();
// Waits until the process keeps at least `count` spares ready (true) or `timeoutMs` passed.
bool waitForVp8Spares(size_t count, int64_t timeoutMs);

class Vp8SpareKeeper {
public:
    // `settings`: what spares are made for until `want` says otherwise.
    explicit Vp8SpareKeeper(const VideoCodecSettings& settings);
    ~Vp8SpareKeeper();
    Vp8SpareKeeper(const Vp8SpareKeeper&) = delete;
    Vp8SpareKeeper& operator=(const Vp8SpareKeeper&) = delete;

    // The settings the next spare is made for: those of the encoder the owner expects next.
    void want(const VideoCodecSettings& settings);
    // Makes a spare for the wanted settings on the calling thread (tens of milliseconds), unless
    // this keeper keeps one for them or is making one; one it keeps for other settings is
    // destroyed first. False when it made none.
    bool makeSpare();
    // The spares this keeper keeps ready (0 or 1).
    size_t kept() const;
    // Waits until this keeper keeps a spare or is making one (true), or `timeoutMs` passed.
    bool waitUntilHeld(int64_t timeoutMs) const;

private:
    // Under the pool's lock.
    bool haveWanted_ = false;
    vpx_codec_enc_cfg_t wanted_{};
};

}  // namespace quorvel::engine
