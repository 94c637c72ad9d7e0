#include "platform/systembussession.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "platform/platformconstants.h"

namespace quorvel::platform {

namespace {

std::mutex& addressLock() {
    static std::mutex lock;
    return lock;
}

std::optional<std::string>& addressOverride() {
    static std::optional<std::string>& address = *new std::optional<std::string>;  // never destroyed
    return address;
}

// Connects whose report has not come yet (process-wide).
std::atomic<int> gConnectsInFlight{0};

void onConnected(GObject*, GAsyncResult* result, gpointer data) {
    auto* holder = static_cast<std::shared_ptr<SystemBusSession::ConnectAttempt>*>(data);
    (*holder)->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
    (*holder)->done = true;
    delete holder;
    gConnectsInFlight.fetch_sub(1);
}

void cancelOwn(GCancellable*, gpointer own) { g_cancellable_cancel(static_cast<GCancellable*>(own)); }

gboolean keepSource(gpointer) { return G_SOURCE_CONTINUE; }

void wakeContext(GCancellable*, gpointer context) { g_main_context_wakeup(static_cast<GMainContext*>(context)); }

// Runs `context` until `done()` holds or `deadline` has passed (a timer wakes it then); whether
// `done()` held.
bool runContextUntil(GMainContext* context, const std::function<bool()>& done, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::clamp<int64_t>(left, 0, INT_MAX)));
    g_source_set_callback(timer, keepSource, nullptr, nullptr);
    g_source_attach(timer, context);
    bool reached = false;
    while (!(reached = done()) && Clock::now() < deadline) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return reached;
}

// Takes (and so frees) a floating argument that is not going to be sent.
void dropArguments(GVariant* arguments) {
    if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
}

}  // namespace

int SystemBusSession::connectsInFlightForTesting() { return gConnectsInFlight.load(); }

void SystemBus::setAddress(std::optional<std::string> address) {
    std::lock_guard<std::mutex> g(addressLock());
    addressOverride() = std::move(address);
}

std::string SystemBus::address() {
    {
        std::lock_guard<std::mutex> g(addressLock());
        if (addressOverride()) return *addressOverride();
    }
    gchar* standard = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    std::string text = standard ? standard : "";
    g_free(standard);
    return text;
}

SystemBusSession::SystemBusSession(int64_t limitMs, GCancellable* cancel)
    : context_(g_main_context_new()), cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    // A cancel, from any thread, wakes a wait on this context. (A cancellable source would do
    // the same, but one cancelled from another thread while its wait ends can be left unfreed.)
    wakeHandler_ = g_cancellable_connect(cancel_, G_CALLBACK(wakeContext), context_, nullptr);
    setLimitMs(limitMs);
    if (cancel) {
        g_object_ref(cancel);
        userCancel_ = cancel;
        userCancelHandler_ = g_cancellable_connect(cancel, G_CALLBACK(cancelOwn), cancel_, nullptr);
    }
    const std::string address = SystemBus::address();
    if (address.empty() || g_cancellable_is_cancelled(cancel_)) return;

    attempt_ = std::make_shared<ConnectAttempt>();
    gConnectsInFlight.fetch_add(1);
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_, onConnected, new std::shared_ptr<ConnectAttempt>(attempt_));
    if (!waitUntil([&] { return attempt_->done; }, deadline_)) {
        // Give up: the cancelled attempt reports soon (the destructor waits for that); a
        // connection it still makes is dropped there.
        g_cancellable_cancel(cancel_);
        return;
    }
    connection_ = attempt_->connection;
    attempt_.reset();
}

SystemBusSession::~SystemBusSession() {
    if (connection_) g_object_unref(connection_);
    if (attempt_) {
        // The connect given up still runs on GLib's worker and reports on this context: wait for
        // that (bounded), or its task, and the context it holds, would never be freed.
        runContextUntil(context_, [&] { return attempt_->done; },
                        Clock::now() + std::chrono::milliseconds(kSystemBusCallTimeoutMs));
    }
    // Run what this connection left queued (its handlers find no subscription any more).
    while (g_main_context_iteration(context_, FALSE)) {
    }
    // A connection the given-up connect still made (its report may have come in the run above).
    if (attempt_ && attempt_->connection) g_object_unref(attempt_->connection);
    if (userCancel_) {
        g_cancellable_disconnect(userCancel_, userCancelHandler_);
        g_object_unref(userCancel_);
    }
    g_cancellable_disconnect(cancel_, wakeHandler_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancel_);
}

void SystemBusSession::setLimitMs(int64_t limitMs) {
    deadline_ = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(limitMs, 0));
}

int SystemBusSession::remainingMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, kSystemBusCallTimeoutMs));
}

bool SystemBusSession::stopped() const { return g_cancellable_is_cancelled(cancel_); }

VariantPtr SystemBusSession::call(const char* service, const char* path, const char* interface, const char* method,
                                  GVariant* arguments, const char* replyType, bool startService) {
    const int timeoutMs = remainingMs();
    if (!connection_ || stopped() || timeoutMs <= 0 || !g_variant_is_object_path(path)) {
        dropArguments(arguments);
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, service, path, interface, method, arguments, G_VARIANT_TYPE(replyType),
        startService ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, cancel_, nullptr);
    return VariantPtr(reply);
}

VariantPtr SystemBusSession::property(const char* service, const char* path, const char* interface,
                                      const char* name, const char* type, bool startService) {
    VariantPtr reply = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", interface, name), "(v)", startService);
    if (!reply) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr value(inner);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE(type))) return nullptr;
    return value;
}

bool SystemBusSession::setProperty(const char* service, const char* path, const char* interface,
                                   const char* name, GVariant* value) {
    return call(service, path, "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", interface, name, value), "()") != nullptr;
}

bool SystemBusSession::waitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    bool reached = false;
    runContextUntil(context_, [&] { return (reached = done()) || stopped(); }, deadline);
    return reached;
}

}  // namespace quorvel::platform
