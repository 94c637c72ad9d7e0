#pragma once
// The network thread: one OS thread iterating a GLib main context of its own, on which libnice
// agents, DTLS transports, SRTP sessions and the transport timers live. Every network thread
// still running when the process exits is ended by an exit handler that runs before OpenSSL's
// and before the library's statics are destroyed.

#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::engine {

// Real milliseconds the process's exit waits for network threads still running to end their loop.
inline constexpr int kNetworkThreadExitWaitMs = 5000;

class NetworkThread {
public:
    explicit NetworkThread(std::string name = "lm.network");
    // Runs what was posted before, then ends the loop and joins the thread.
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    GMainContext* context() const { return context_; }
    void post(std::function<void()> task);
    // Runs `task` on the thread and returns when it ran (at once when called on it).
    void invoke(const std::function<void()>& task);
    // Calls `tick` every `intervalMs` real milliseconds until it returns false.
    void every(unsigned intervalMs, std::function<bool()> tick);
    bool isCurrent() const;
    // Ends and frees `thread`. Called from a task of that thread (its last owner let go there,
    // say by a delivery), the thread is freed by a task of its own once the current one has
    // returned: code further up that task's stack may still use it.
    static void release(std::unique_ptr<NetworkThread> thread);
    // Network threads whose loop has not ended yet, including those let go from their own task
    // (which end on their own), so that a test can wait until every one has finished.
    static size_t running();
    // Waits (real milliseconds) until none is running; false on time-out.
    static bool waitUntilNoneRunning(int64_t timeoutMs);

private:
    std::string name_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace quorvel::engine
