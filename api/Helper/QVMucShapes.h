#pragma once
// What the group and chat-room objects of the public interface share (inside the library, not
// installed). The core keeps groups and rooms as one kind (QVMuc); so do these helpers:
//   - the reads of one core group or room as the application gets them (valid UTF-8 texts,
//     lists of names, the user's role);
//   - the name lists handed to the core;
//   - the shapes of the managers' operations: the synchronous form (checks, one core call, the
//     core's error mapped), and the completion forms on the global queue (the synchronous form,
//     the core call, or a request for one group or room), completing on the main queue.
// Each manager keeps only what differs: its checks, its error codes and texts, and which shape
// each operation takes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/Helper/QVError.h"
#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/MulticastDelegate/QVSessionBinding.h"
#include "api/Helper/QVWaitingTask.h"
#include "platform/dispatch.h"
#include "src/muc/qvmuc.h"
#include "src/runtime/qverror.h"

namespace qvsdk::muc {

using Error = std::shared_ptr<::QVError>;
using ErrorOut = Error*;

constexpr int kNotLoggedIn = 201;
constexpr const char* kNotLoggedInText = "User not login";

// --- reads ---

// Each name as the application gets it (not UTF-8: empty), in core order.
std::vector<std::string> names(const std::vector<std::string>& names);
// The same without the empty names.
std::vector<std::string> nonEmptyNames(const std::vector<std::string>& names);
// The muted user names, without their expiry.
std::vector<std::string> mutedNames(const std::vector<quorvel::QVMucMute>& mutes);
// Member lists for the core: empty names dropped, the order kept.
std::vector<std::string> withoutEmpty(const std::vector<std::string>& names);
// A text of the core object; none without one.
std::optional<std::string> text(const quorvel::QVMuc* muc, std::string (quorvel::QVMuc::*read)() const);
// The logged-in user's role, 0 to 2; -1 without a core object or for any other value.
int32_t permission(const quorvel::QVMuc* muc);

// API objects over core objects, in order; empty core pointers are left out.
template <class Api, class CoreItem, class Make>
std::vector<std::shared_ptr<Api>> wrapEach(const std::vector<CoreItem>& items, Make make) {
    std::vector<std::shared_ptr<Api>> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        if (item) out.push_back(make(item));
    }
    return out;
}

// --- the event bridge ---

// Made with its manager: its reports are bound to the core client's login, and it is registered
// with the core manager (when there is one).
template <class Core, class Bridge>
void attachBridge(quorvel::QVChatClient* client, Core* core, Bridge& bridge) {
    bridge.multicastDelegate()->bindToSession(coreSessionSource(client));
    if (core) core->addListener(&bridge);
}

// Unregistered by the client object before it releases the core client (the bridge stays).
template <class Core, class Bridge>
void detachBridge(Core* core, Bridge* bridge) {
    if (core && bridge) core->removeListener(bridge);
}

// --- the operations' shapes ---

// The completion (when there is one) with the result and the error, on the main queue.
template <class Result>
void completeOnMain(const std::function<void(Result, Error)>& completion, Result result, Error error) {
    if (!completion) return;
    quorvel::platform::DispatchQueue::main()->async(
        [completion, result = std::move(result), error = std::move(error)] { completion(result, error); });
}

// The synchronous shape: the first failed check (`checkError`), else 201 without a core, else
// the core call with its error by `mapError`. The result comes back without an error, or also
// with one when `resultWithError`; the error is written when `pError` is given.
template <class Core, class Result>
Result syncForm(Error checkError, Core* core, ErrorOut pError, bool resultWithError,
                const std::function<Error(const quorvel::QVError&)>& mapError,
                const std::function<Result(Core&, quorvel::QVError&)>& call) {
    Result result{};
    Error error = std::move(checkError);
    if (!error && !core) error = ::QVError::errorWithDescription(kNotLoggedInText, kNotLoggedIn);
    if (!error) {
        quorvel::QVError coreError;
        Result value = call(*core, coreError);
        error = mapError(coreError);
        if (!error || resultWithError) result = std::move(value);
    }
    if (pError) *pError = error;
    return result;
}

// How a completion form's task reaches the global queue: the manager runs it at once (no error),
// or, while the automatic login of start-up runs, once that login has returned (no error) or ended
// (the error that ended it; the form completes with it and nothing else).
using Schedule = std::function<void(std::function<void(Error)>)>;

// The synchronous form run on the global queue, the manager held strongly when `strong` is
// given, else weakly: none and none when it is gone by then.
template <class Manager, class Result>
void completeByTwin(const Schedule& schedule, std::weak_ptr<Manager> weak, std::shared_ptr<Manager> strong,
                    std::function<Result(Manager&, ErrorOut)> syncForm,
                    std::function<void(Result, Error)> completion) {
    schedule([weak = std::move(weak), strong = std::move(strong), syncForm = std::move(syncForm),
              completion = std::move(completion)](Error ended) {
        Result result{};
        Error error = ended;
        if (ended) {
            // Nothing runs for a login that ended.
        } else if (auto self = strong ? strong : weak.lock()) {
            result = syncForm(*self, &error);
        }
        completeOnMain(completion, std::move(result), std::move(error));
    });
}

// The core call itself on the global queue, without the API's checks (201 without a core); the
// result only without an error. `core` keeps what it needs alive.
template <class Core, class Raw, class Result>
void completeByCoreCall(const Schedule& schedule, std::function<Core*()> core,
                        std::function<Raw(Core&, quorvel::QVError&)> request,
                        std::function<Result(const Raw&)> convert,
                        std::function<Error(const quorvel::QVError&)> mapError,
                        std::function<void(Result, Error)> completion) {
    schedule([core = std::move(core), request = std::move(request), convert = std::move(convert),
              mapError = std::move(mapError), completion = std::move(completion)](Error ended) {
        if (ended) return completeOnMain(completion, Result{}, std::move(ended));
        quorvel::QVError coreError;
        Raw raw{};
        if (Core* target = core()) {
            raw = request(*target, coreError);
        } else {
            coreError = quorvel::QVError(kNotLoggedIn, kNotLoggedInText);
        }
        Error error = mapError(coreError);
        Result result{};
        if (!error) result = convert(raw);
        completeOnMain(completion, std::move(result), std::move(error));
    });
}

// A request for one group or room on the global queue, without the API's checks; `wrap` makes
// the result from the core object and the error.
template <class CoreObject, class Result>
void completeByRequest(const Schedule& schedule, std::function<CoreObject(quorvel::QVError&)> request,
                       std::function<Error(const quorvel::QVError&)> mapError,
                       std::function<Result(const CoreObject&, const Error&)> wrap,
                       std::function<void(Result, Error)> completion) {
    schedule([request = std::move(request), mapError = std::move(mapError), wrap = std::move(wrap),
              completion = std::move(completion)](Error ended) {
        if (ended) {
            Result result = wrap(CoreObject{}, ended);
            return completeOnMain(completion, std::move(result), std::move(ended));
        }
        quorvel::QVError coreError;
        CoreObject object = request(coreError);
        Error error = mapError(coreError);
        Result result = wrap(object, error);
        completeOnMain(completion, std::move(result), std::move(error));
    });
}

// A request on the core of `core` for the id: 201 when there is no core by then.
template <class Core, class CoreObject>
std::function<CoreObject(quorvel::QVError&)> onCore(
    std::function<Core*()> core, std::string id,
    std::function<CoreObject(Core&, const std::string&, quorvel::QVError&)> request) {
    return [core = std::move(core), id = std::move(id), request = std::move(request)](quorvel::QVError& error) {
        Core* target = core();
        if (!target) {
            error = quorvel::QVError(kNotLoggedIn, kNotLoggedInText);
            return CoreObject{};
        }
        return request(*target, id, error);
    };
}

}  // namespace qvsdk::muc
