/*
 * Delivers the outcome and progress of an operation to stored functions while a flag, set by the
 * observer handle's constructor and cleared by its destructor, is still set.
 */
#include "src/runtime/qvcallback.h"

#include <utility>

namespace quorvel {

QVCallbackObserverHandle::QVCallbackObserverHandle() : mEnabled(std::make_shared<std::atomic<bool>>(true)) {}

QVCallbackObserverHandle::~QVCallbackObserverHandle() {
    if (mEnabled) mEnabled->store(false);
}

QVCallback::QVCallback(const QVCallbackObserverHandle& handle, SuccessFunction onSuccess, FailFunction onFail,
                       ProgressFunction onProgress)
    : mEnabled(handle.mEnabled),
      mSuccess(std::move(onSuccess)),
      mProgress(std::move(onProgress)),
      mFail(std::move(onFail)) {}

QVCallback::~QVCallback() = default;

// The callback co-owns the flag, so this test stays valid after the handle is gone.
bool QVCallback::enabled() const { return mEnabled && mEnabled->load(); }

bool QVCallback::onSuccess() {
    if (!enabled() || !mSuccess) return false;
    return mSuccess();
}

// An empty function also gives false, just like a cleared flag.
bool QVCallback::onFail(std::shared_ptr<QVError> error) {
    if (!enabled() || !mFail) return false;
    return mFail(std::move(error));
}

void QVCallback::onProgress(int progress) {
    if (!enabled() || !mProgress) return;
    mProgress(progress);
}

}  // namespace quorvel
