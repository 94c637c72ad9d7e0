#pragma once
// QVMulticastDelegate: the fan-out behind every public delegate list. It holds (delegate, queue)
// pairs in the order added; delegates weakly, queues strongly. `send` delivers one operation to
// every live delegate, each on its own queue, asynchronously: the arguments are copied once per
// delegate into one task. Entries whose delegate has gone are pruned after the pass.
//
// A fan-out bound to a login (bindToSession) asks at every send for a check of the login the
// event belongs to (the one it was produced under); a task whose login has ended by the time it
// runs on its queue is dropped, and so is an event that belongs to no login, so one user's reports
// never reach the application after it logged that user out, nor the next user's.
//
// Delegate operations have empty default bodies, so forwarding to every delegate is the same as
// forwarding to those that implement the operation.

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dispatch.h"

template <class Delegate>
class QVMulticastDelegateNode {
public:
    QVMulticastDelegateNode(const std::shared_ptr<Delegate>& delegate, quorvel::platform::DispatchQueuePtr queue)
        : _delegate(delegate), _delegateQueue(std::move(queue)) {}

    std::shared_ptr<Delegate> delegate() const { return _delegate.lock(); }
    void setDelegate(const std::shared_ptr<Delegate>& delegate) { _delegate = delegate; }
    const quorvel::platform::DispatchQueuePtr& delegateQueue() const { return _delegateQueue; }
    // True while the delegate lives (or the node was never cleared and the delegate is this one).
    bool holds(const Delegate* delegate) const {
        auto live = _delegate.lock();
        return live && live.get() == delegate;
    }
    bool isGone() const { return _delegate.expired(); }

private:
    std::weak_ptr<Delegate> _delegate;
    quorvel::platform::DispatchQueuePtr _delegateQueue;
};

// Walks a copy of the node list taken when it was made; later changes of the list do not
// affect it. Not safe to share between threads.
template <class Delegate>
class QVMulticastDelegateEnumerator {
public:
    explicit QVMulticastDelegateEnumerator(std::vector<QVMulticastDelegateNode<Delegate>> nodes)
        : _delegateNodes(std::move(nodes)), _numNodes(_delegateNodes.size()) {}

    uint64_t count() const { return _numNodes; }

    template <class Class>
    uint64_t countOfClass() const {
        uint64_t n = 0;
        for (const auto& node : _delegateNodes) n += std::dynamic_pointer_cast<Class>(node.delegate()) != nullptr;
        return n;
    }

    // Advances to the next live delegate and writes it and its queue (each only when asked);
    // false at the end.
    bool getNextDelegate(std::shared_ptr<Delegate>* delegate, quorvel::platform::DispatchQueuePtr* queue) {
        while (_currentNodeIndex < _numNodes) {
            const auto& node = _delegateNodes[_currentNodeIndex++];
            if (auto live = node.delegate()) {
                if (delegate) *delegate = std::move(live);
                if (queue) *queue = node.delegateQueue();
                return true;
            }
        }
        return false;
    }

    // The same, stopping only at delegates of the class (or a subclass).
    template <class Class>
    bool getNextDelegateOfClass(std::shared_ptr<Class>* delegate, quorvel::platform::DispatchQueuePtr* queue) {
        while (_currentNodeIndex < _numNodes) {
            const auto& node = _delegateNodes[_currentNodeIndex++];
            if (auto live = std::dynamic_pointer_cast<Class>(node.delegate())) {
                if (delegate) *delegate = std::move(live);
                if (queue) *queue = node.delegateQueue();
                return true;
            }
        }
        return false;
    }

private:
    std::vector<QVMulticastDelegateNode<Delegate>> _delegateNodes;
    uint64_t _numNodes;
    uint64_t _currentNodeIndex = 0;
};

template <class Delegate>
class QVMulticastDelegate {
public:
    using Node = QVMulticastDelegateNode<Delegate>;
    using Queue = quorvel::platform::DispatchQueuePtr;
    // True while the login a task belongs to lasts.
    using SessionCheck = std::function<bool()>;
    // The check of the login the event being sent belongs to; an empty check when it belongs to
    // none (the task is then dropped).
    using SessionSource = std::function<SessionCheck()>;

    QVMulticastDelegate() = default;
    ~QVMulticastDelegate() { removeAllDelegates(); }
    QVMulticastDelegate(const QVMulticastDelegate&) = delete;
    QVMulticastDelegate& operator=(const QVMulticastDelegate&) = delete;

    // Appends an entry; ignored unless both the delegate and the queue are given.
    void addDelegate(const std::shared_ptr<Delegate>& delegate, Queue delegateQueue) {
        if (!delegate || !delegateQueue) return;
        std::lock_guard<std::mutex> lock(_lock);
        _delegateNodes.emplace_back(delegate, std::move(delegateQueue));
    }

    // Removes every entry of the delegate on that queue (on any queue when the queue is null).
    void removeDelegate(const std::shared_ptr<Delegate>& delegate, const Queue& delegateQueue) {
        if (!delegate) return;
        std::lock_guard<std::mutex> lock(_lock);
        std::erase_if(_delegateNodes, [&](const Node& node) {
            return node.holds(delegate.get()) && (!delegateQueue || node.delegateQueue() == delegateQueue);
        });
    }
    // Removes every entry of the delegate, whatever its queue.
    void removeDelegate(const std::shared_ptr<Delegate>& delegate) { removeDelegate(delegate, nullptr); }

    void bindToSession(SessionSource source) {
        std::lock_guard<std::mutex> lock(_lock);
        _sessionSource = std::move(source);
    }

    void removeAllDelegates() {
        std::lock_guard<std::mutex> lock(_lock);
        for (auto& node : _delegateNodes) node.setDelegate(nullptr);
        _delegateNodes.clear();
    }

    // Entries, including those whose delegate has gone and that no send has pruned yet.
    uint64_t count() const {
        std::lock_guard<std::mutex> lock(_lock);
        return _delegateNodes.size();
    }

    template <class Class>
    uint64_t countOfClass() const {
        return delegateEnumerator().template countOfClass<Class>();
    }

    QVMulticastDelegateEnumerator<Delegate> delegateEnumerator() const {
        std::lock_guard<std::mutex> lock(_lock);
        return QVMulticastDelegateEnumerator<Delegate>(_delegateNodes);
    }

    // Delivers `(delegate.*operation)(arguments...)` to every live delegate on its queue and
    // returns at once. Each task holds its delegate strongly and its own copy of the arguments,
    // stored as the operation's parameter types (a C text becomes a std::string, never a
    // pointer that might dangle by the time the task runs).
    template <class... Parameters, class... Arguments>
    void send(void (Delegate::*operation)(Parameters...), const Arguments&... arguments) {
        sendSkipping(nullptr, operation, arguments...);
    }

    // The same, to every live delegate but `skipped`: an object that listens on the list for other
    // operations only, whose task would wake its queue for nothing.
    template <class... Parameters, class... Arguments>
    void sendSkipping(const Delegate* skipped, void (Delegate::*operation)(Parameters...),
                      const Arguments&... arguments) {
        static_assert(sizeof...(Parameters) == sizeof...(Arguments), "one argument per parameter");
        std::vector<std::pair<std::shared_ptr<Delegate>, Queue>> live;
        SessionSource source;
        {
            std::lock_guard<std::mutex> lock(_lock);
            source = _sessionSource;
            live.reserve(_delegateNodes.size());
            bool gone = false;
            for (const auto& node : _delegateNodes) {
                if (auto delegate = node.delegate()) {
                    if (delegate.get() != skipped) live.emplace_back(std::move(delegate), node.delegateQueue());
                } else {
                    gone = true;
                }
            }
            if (gone) std::erase_if(_delegateNodes, [](const Node& node) { return node.isGone(); });
        }
        if (live.empty()) return;
        // Taken now, on the thread that raises the event: the login it belongs to.
        const bool bound = static_cast<bool>(source);
        const SessionCheck session = bound ? source() : SessionCheck();
        if (bound && !session) return;
        for (auto& [delegate, queue] : live) {
            queue->async([delegate = std::move(delegate), operation, session,
                          stored = std::tuple<std::decay_t<Parameters>...>(arguments...)] {
                if (session && !session()) return;
                std::apply([&](const auto&... values) { ((*delegate).*operation)(values...); }, stored);
            });
        }
    }

private:
    mutable std::mutex _lock;
    std::vector<Node> _delegateNodes;
    SessionSource _sessionSource;
};
