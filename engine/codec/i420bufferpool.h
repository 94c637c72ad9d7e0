#pragma once
// A pool of I420 frame buffers of one size. A buffer is handed out again once every holder let go
// of it; a reused buffer is not cleared (its old picture is overwritten by the next copy). A size
// change empties the pool. At most kI420PoolMaxBuffers exist at once: beyond that `create`
// answers null and the caller drops the frame.

#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/videoframe.h"

namespace quorvel::engine {

class I420BufferPool {
public:
    std::shared_ptr<I420Buffer> create(int width, int height);
    // Buffers currently kept (handed out or free).
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<I420Buffer>> buffers_;
};

}  // namespace quorvel::engine
