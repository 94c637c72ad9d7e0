/*
 * Keeps a process-wide list of unused encoder contexts, each tagged with its keeper and its exact
 * configuration. A keeper enters a placeholder without a context, sets the context up outside the
 * lock and then fills the placeholder in or removes it. An encoder takes a matching context out of
 * the list, or waits on the condition variable while only a placeholder matches. The pool's mutex
 * guards the list and the keepers' wanted settings, and slow libvpx work is kept outside it.
 */
#include "engine/codec/vp8spares.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/codec/codecconstants.h"

namespace quorvel::engine {

namespace {

struct Spare {
    const void* owner = nullptr;
    vpx_codec_enc_cfg_t config{};
    Vp8EncoderContext context;  // null while it is being made
};

struct SparePool {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Spare> spares;
    uint64_t taken = 0;
};

// Never destroyed: a spare being made or an encoder being set up may reach it while the process
// exits.
SparePool& pool() {
    static auto* p = new SparePool();
    return *p;
}

bool sameConfig(const vpx_codec_enc_cfg_t& a, const vpx_codec_enc_cfg_t& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

}  // namespace

// Ownership passes to the caller. Null tells it to set up its own context.
Vp8EncoderContext takeVp8Spare(const vpx_codec_enc_cfg_t& config) {
    SparePool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    // One deadline for the whole loop, so wake-ups caused by other spares do not lengthen the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVp8SpareWaitMs);
    for (;;) {
        auto ready = std::find_if(p.spares.begin(), p.spares.end(),
                                  [&](const Spare& s) { return s.context && sameConfig(s.config, config); });
        if (ready != p.spares.end()) {
            Vp8EncoderContext context = std::move(ready->context);
            // With the entry gone, the keeper's next makeSpare makes a new one.
            p.spares.erase(ready);
            ++p.taken;
            return context;
        }
        // One being made is nearer done than one set up from the start now.
        bool coming = std::any_of(p.spares.begin(), p.spares.end(),
                                  [&](const Spare& s) { return !s.context && sameConfig(s.config, config); });
        if (!coming || p.changed.wait_until(lock, deadline) == std::cv_status::timeout) return nullptr;
    }
}

uint64_t vp8SparesTaken() {
    SparePool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.taken;
}

// Counts the spares of all keepers, whatever their configuration, but not those still being made.
bool waitForVp8Spares(size_t count, int64_t timeoutMs) {
    SparePool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    return p.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<size_t>(std::count_if(p.spares.begin(), p.spares.end(),
                                                 [](const Spare& s) { return s.context != nullptr; })) >= count;
    });
}

Vp8SpareKeeper::Vp8SpareKeeper(const VideoCodecSettings& settings) { want(settings); }

// Removes a placeholder as well as a finished spare, and wakes takers so that they stop waiting
// for it.
Vp8SpareKeeper::~Vp8SpareKeeper() {
    std::vector<Vp8EncoderContext> withdrawn;
    SparePool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        for (auto it = p.spares.begin(); it != p.spares.end();) {
            if (it->owner != this) {
                ++it;
                continue;
            }
            withdrawn.push_back(std::move(it->context));
            it = p.spares.erase(it);
        }
    }
    p.changed.notify_all();
    // The contexts are destroyed here, outside the pool's lock.
}

size_t Vp8SpareKeeper::kept() const {
    SparePool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return static_cast<size_t>(std::count_if(p.spares.begin(), p.spares.end(),
                                             [&](const Spare& s) { return s.owner == this && s.context; }));
}

// A placeholder is enough here, unlike in kept(): once it is listed, a matching encoder waits for
// it.
bool Vp8SpareKeeper::waitUntilHeld(int64_t timeoutMs) const {
    SparePool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    return p.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::any_of(p.spares.begin(), p.spares.end(), [&](const Spare& s) { return s.owner == this; });
    });
}

// Only records the settings. A spare kept for earlier ones stays available until makeSpare
// replaces it.
void Vp8SpareKeeper::want(const VideoCodecSettings& settings) {
    vpx_codec_enc_cfg_t config;
    bool have = vp8EncoderConfig(settings, &config);
    SparePool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    haveWanted_ = have;
    if (have) wanted_ = config;
}

bool Vp8SpareKeeper::makeSpare() {
    SparePool& p = pool();
    vpx_codec_enc_cfg_t config;
    Vp8EncoderContext replaced;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (!haveWanted_) return false;
        config = wanted_;
        auto own = std::find_if(p.spares.begin(), p.spares.end(), [&](const Spare& s) { return s.owner == this; });
        if (own != p.spares.end()) {
            // Being made (on another thread) or kept for these settings: nothing to do.
            if (!own->context || sameConfig(own->config, config)) return false;
            replaced = std::move(own->context);
            p.spares.erase(own);
        }
        // Listed before the lock is released, so a second makeSpare sees it and returns, and a
        // matching encoder waits.
        Spare being;
        being.owner = this;
        being.config = config;
        p.spares.push_back(std::move(being));
    }
    p.changed.notify_all();
    // The one replaced is destroyed and the new one set up outside the lock; the entry without a
    // context tells takers it is on its way.
    replaced.reset();
    Vp8EncoderContext context;
    // An exception must not escape: the placeholder would stay, and takers would wait out their
    // deadline for nothing.
    try {
        context = makeVp8EncoderContext(config);
    } catch (...) {
        context.reset();
    }
    bool made = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        // Looked up afresh, since the list may have changed while the lock was free. If the
        // placeholder is gone, the new context is destroyed on return.
        auto it = std::find_if(p.spares.begin(), p.spares.end(),
                               [&](const Spare& s) { return s.owner == this && !s.context; });
        if (it != p.spares.end()) {
            made = context != nullptr;
            if (made) it->context = std::move(context);
            else p.spares.erase(it);
        }
    }
    // Wakes takers after a failure too; they then find nothing coming and set up their own.
    p.changed.notify_all();
    return made;
}

}  // namespace quorvel::engine
