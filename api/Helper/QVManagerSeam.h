#pragma once
// What a manager learns of the client object that made it (inside the library, not installed).
// The client object hands each manager a view of itself when it makes it, so that the managers
// and the objects they make need not reach for the process-wide client object.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/QVManager.h"
#include "api/Helper/QVWaitingTask.h"

namespace quorvel {
class QVError;
}

namespace qvsdk {

struct QVClientView {
    // Whether the client object has a user logged in.
    std::function<bool()> isLoggedIn;
    // The client object's current user (empty while it has none); none once the client object
    // is gone.
    std::function<std::optional<std::string>()> currentUsername;
    // While the automatic login of start-up runs as the current login (the user reads as logged
    // in before the core has a login): holds `work` and runs it, in the order held, once that
    // login has returned (nullptr) or ended (the error that ended it: the login's own, or 201 when
    // a logout or another login came first). False when no such login runs: nothing is held.
    std::function<bool(std::function<void(std::shared_ptr<quorvel::QVError>)>)> holdUntilLoginReturns;
    // The same for a caller that may wait (one waiting for the server anyway): waits, bounded, for
    // such a login to end; nullptr when none runs or it returned, else the error that ended it.
    std::function<std::shared_ptr<quorvel::QVError>()> waitUntilLoginReturns;
};

class QVManagerSeam {
public:
    // A manager of the client object over the core client (a chat, contact, group or chat-room
    // manager): it creates its event bridge and registers it with the core manager.
    template <class Manager>
    static std::shared_ptr<Manager> make(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability) {
        return std::shared_ptr<Manager>(newManager<Manager>(client, std::move(reachability)));
    }
    // The same, owned by the caller.
    template <class Manager>
    static Manager* newManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability) {
        return new Manager(client, std::move(reachability));
    }
    // Before the manager is used (a chat or group manager).
    template <class Manager>
    static void setClientView(Manager& manager, QVClientView view) {
        manager._clientView = std::make_shared<const QVClientView>(std::move(view));
    }
    // The client object's user: none without a view or once the client object is gone.
    template <class Manager>
    static std::optional<std::string> clientUsername(const Manager& manager) {
        if (!manager._clientView || !manager._clientView->currentUsername) return std::nullopt;
        return manager._clientView->currentUsername();
    }
    // Holds `work` for the end of the automatic login of start-up (see QVClientView); false
    // without a view or when no such login runs.
    template <class Manager>
    static bool holdUntilLoginReturns(const Manager& manager,
                                      std::function<void(std::shared_ptr<quorvel::QVError>)> work) {
        if (!manager._clientView || !manager._clientView->holdUntilLoginReturns) return false;
        return manager._clientView->holdUntilLoginReturns(std::move(work));
    }
    template <class Manager>
    static std::shared_ptr<quorvel::QVError> waitUntilLoginReturns(const Manager& manager) {
        if (!manager._clientView || !manager._clientView->waitUntilLoginReturns) return nullptr;
        return manager._clientView->waitUntilLoginReturns();
    }
    // Runs `task` on the global queue: at once (no error), or, while the automatic login of
    // start-up runs, once that login has returned (no error) or ended (the error that ended it).
    // What waits holds the client object's view, not the manager.
    template <class Manager>
    static void whenLoginReturned(const Manager& manager, std::function<void(std::shared_ptr<::QVError>)> task) {
        auto view = manager._clientView;
        const bool held = view && view->holdUntilLoginReturns &&
                          view->holdUntilLoginReturns([task](std::shared_ptr<quorvel::QVError> ended) {
                              // Never on the thread that ends the login: it hands on what it held.
                              asyncWaitingTask([task, error = errorWithCoreError(ended.get())] { task(error); });
                          });
        if (!held) asyncWaitingTask([task = std::move(task)] { task(nullptr); });
    }
    // For a blocking form: waits, bounded, for such a login; none when none runs or it returned,
    // else the error that ended it.
    template <class Manager>
    static std::shared_ptr<::QVError> loginReturnedError(const Manager& manager) {
        auto ended = waitUntilLoginReturns(manager);
        return ended ? errorWithCoreError(ended.get()) : nullptr;
    }
    // The client object's login state; without a view, the core client's.
    template <class Manager>
    static bool clientLoggedIn(const Manager& manager) {
        if (manager._clientView && manager._clientView->isLoggedIn) return manager._clientView->isLoggedIn();
        return manager._isLoggedIn();
    }
};

}  // namespace qvsdk
