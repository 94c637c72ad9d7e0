#pragma once
// Completion callbacks of asynchronous core operations.
//
// Every callback is tied to the observer handle of the API manager that made it. Once that
// handle is destroyed, its callbacks fall silent and report that they delivered nothing, so the
// core reports the outcome through its listener events instead.

#include <atomic>
#include <functional>
#include <memory>

#include "src/runtime/qverror.h"

namespace quorvel {

class QVCallbackObserverHandle {
public:
    QVCallbackObserverHandle();
    // Disables every callback made from this handle, for ever.
    virtual ~QVCallbackObserverHandle();

    // One handle per owner for its whole life; callbacks share its flag, not the handle.
    QVCallbackObserverHandle(const QVCallbackObserverHandle&) = delete;
    QVCallbackObserverHandle& operator=(const QVCallbackObserverHandle&) = delete;

    std::shared_ptr<std::atomic<bool>> mEnabled;
};

class QVCallback {
public:
    using SuccessFunction = std::function<bool()>;
    using FailFunction = std::function<bool(std::shared_ptr<QVError>)>;
    using ProgressFunction = std::function<void(int)>;

    QVCallback(const QVCallbackObserverHandle& handle, SuccessFunction onSuccess, FailFunction onFail,
               ProgressFunction onProgress = ProgressFunction());
    virtual ~QVCallback();

    // True when the success function ran and reported that it handed the outcome on; false when
    // the handle is gone (nothing is called) or the function gave false.
    virtual bool onSuccess();
    // As onSuccess, with the error record passed to the failure function.
    virtual bool onFail(std::shared_ptr<QVError> error);
    // Calls the progress function while the handle is alive.
    virtual void onProgress(int progress);

private:
    bool enabled() const;

    const std::shared_ptr<std::atomic<bool>> mEnabled;
    const SuccessFunction mSuccess;
    const ProgressFunction mProgress;
    const FailFunction mFail;
};

}  // namespace quorvel
