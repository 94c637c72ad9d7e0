#include "engine/ice/networkthread.h"

#include <openssl/crypto.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "engine/base/rtclog.h"

namespace quorvel::engine {

namespace {

gboolean runOnce(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    try {
        (*fn)();
    } catch (...) {
        LogMessage::log(LogSeverity::Error, "<net>[E] task threw");
    }
    return G_SOURCE_REMOVE;
}

gboolean runTick(gpointer data) {
    auto* fn = static_cast<std::function<bool()>*>(data);
    try {
        return (*fn)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    } catch (...) {
        LogMessage::log(LogSeverity::Error, "<net>[E] timer threw");
        return G_SOURCE_REMOVE;
    }
}

}  // namespace

// Ending at exit. A network thread may outlive its owner (let go from its own task, or owned by
// an object nobody destroys) and run DTLS, SRTP and logging while the process exits, when
// OpenSSL's exit handler and the library's statics free what it uses. An exit handler,
// registered after OpenSSL's (so it runs before it, and before the statics made earlier), ends
// the loop of every network thread still running and waits for the threads to finish.
namespace {

std::atomic<size_t> gRunning{0};
thread_local bool tNetworkThread = false;

// Never destroyed: threads still use them while the process exits.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable ended;
    std::set<GMainLoop*> loops;  // each holds a reference
    bool exiting = false;
};
LiveThreads& liveThreads() {
    static auto* live = new LiveThreads();
    return *live;
}

// Quits `loop` from a task of its own context: a quit given before the loop runs would be lost.
void postQuit(GMainLoop* loop) {
    GSource* s = g_idle_source_new();
    g_source_set_priority(s, G_PRIORITY_HIGH);
    g_source_set_callback(
        s,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop), [](gpointer data) { g_main_loop_unref(static_cast<GMainLoop*>(data)); });
    g_source_attach(s, g_main_loop_get_context(loop));
    g_source_unref(s);
}

void endThreadsAtExit() {
    LiveThreads& live = liveThreads();
    std::unique_lock<std::mutex> lock(live.mutex);
    live.exiting = true;
    for (GMainLoop* loop : live.loops) postQuit(loop);
    // A network thread calling exit itself cannot end first.
    const size_t self = tNetworkThread ? 1 : 0;
    live.ended.wait_for(lock, std::chrono::milliseconds(kNetworkThreadExitWaitMs),
                        [&] { return gRunning.load() <= self; });
}

void registerExitHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL's exit handler is registered first, so that ours runs before it.
        OPENSSL_init_crypto(0, nullptr);
        std::atexit(&endThreadsAtExit);
    });
}

}  // namespace

size_t NetworkThread::running() {
    return gRunning.load();
}

bool NetworkThread::waitUntilNoneRunning(int64_t timeoutMs) {
    LiveThreads& live = liveThreads();
    std::unique_lock<std::mutex> lock(live.mutex);
    return live.ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return gRunning.load() == 0; });
}

NetworkThread::NetworkThread(std::string name) : name_(std::move(name)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    GMainContext* context = g_main_context_ref(context_);
    GMainLoop* loop = g_main_loop_ref(loop_);
    std::string threadName = name_.substr(0, 15);
    registerExitHandler();
    gRunning.fetch_add(1);
    {
        LiveThreads& live = liveThreads();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.loops.insert(g_main_loop_ref(loop_));
        // A thread made while the process exits runs no loop at all.
        if (live.exiting) postQuit(loop_);
    }
    thread_ = std::thread([context, loop, threadName, &m, &cv, &started, this] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        tNetworkThread = true;
        g_main_context_push_thread_default(context);
        {
            // Notified under the lock: the constructor's waiting frame (and with it `m` and
            // `cv`) may end as soon as the lock is released.
            std::lock_guard<std::mutex> lock(m);
            id_ = std::this_thread::get_id();
            started = true;
            cv.notify_all();
        }
        g_main_loop_run(loop);
        // Sources posted before the quit still run.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        {
            LiveThreads& live = liveThreads();
            std::lock_guard<std::mutex> lock(live.mutex);
            if (live.loops.erase(loop)) g_main_loop_unref(loop);
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
        // The DTLS work of this thread gave it OpenSSL's per-thread state (its random generators
        // among it): released here, as the thread ends, rather than left to the library's exit
        // handler, which a thread ending while the process exits may never reach.
        OPENSSL_thread_stop();
        LiveThreads& live = liveThreads();
        std::lock_guard<std::mutex> lock(live.mutex);
        gRunning.fetch_sub(1);
        live.ended.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return started; });
}

NetworkThread::~NetworkThread() {
    if (isCurrent()) {
        // The last owner let go from a task of this thread: end the loop and let the thread
        // finish on its own (it holds its own references to the loop and the context).
        g_main_loop_quit(loop_);
        thread_.detach();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        return;
    }
    post([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void NetworkThread::post(std::function<void()> task) {
    GSource* s = g_idle_source_new();
    g_source_set_priority(s, G_PRIORITY_DEFAULT);
    g_source_set_callback(s, runOnce, new std::function<void()>(std::move(task)),
                          [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(s, context_);
    g_source_unref(s);
}

void NetworkThread::every(unsigned intervalMs, std::function<bool()> tick) {
    GSource* s = g_timeout_source_new(intervalMs);
    g_source_set_callback(s, runTick, new std::function<bool()>(std::move(tick)),
                          [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
    g_source_attach(s, context_);
    g_source_unref(s);
}

bool NetworkThread::isCurrent() const { return std::this_thread::get_id() == id_; }

void NetworkThread::release(std::unique_ptr<NetworkThread> thread) {
    if (!thread || !thread->isCurrent()) return;  // ended and joined here, as it goes
    NetworkThread* raw = thread.release();
    raw->post([raw] { delete raw; });
}

void NetworkThread::invoke(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
        try {
            task();
        } catch (...) {
            LogMessage::log(LogSeverity::Error, "<net>[E] invoked task threw");
        }
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

}  // namespace quorvel::engine
