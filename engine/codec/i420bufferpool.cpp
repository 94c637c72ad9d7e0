#include "engine/codec/i420bufferpool.h"

#include "engine/base/rtclog.h"
#include "engine/codec/codecconstants.h"

namespace quorvel::engine {

std::shared_ptr<I420Buffer> I420BufferPool::create(int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!buffers_.empty() && (buffers_.front()->width() != width || buffers_.front()->height() != height)) {
        buffers_.clear();
    }
    for (const auto& b : buffers_) {
        // Only the pool holds it: nobody else can reach it any more, so it is free.
        if (b.use_count() == 1) return b;
    }
    if (buffers_.size() >= kI420PoolMaxBuffers) {
        RTC_LOGI("<codec>[W] frame buffer pool exhausted (%zu buffers of %dx%d)", buffers_.size(), width, height);
        return nullptr;
    }
    auto b = I420Buffer::create(width, height);
    if (b) buffers_.push_back(b);
    return b;
}

size_t I420BufferPool::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_.size();
}

}  // namespace quorvel::engine
