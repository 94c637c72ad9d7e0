/*
 * Forwards each call to a std::recursive_mutex held behind a pointer, so users of the class need
 * not include <mutex>.
 */
#include "protocol/mutex.h"

#include <mutex>

namespace quorvel::util {

struct Mutex::Impl {
    std::recursive_mutex mutex;
};

Mutex::Mutex() : impl_(std::make_unique<Impl>()) {}
Mutex::~Mutex() = default;

void Mutex::lock() { impl_->mutex.lock(); }
void Mutex::unlock() { impl_->mutex.unlock(); }
bool Mutex::try_lock() { return impl_->mutex.try_lock(); }

}  // namespace quorvel::util
