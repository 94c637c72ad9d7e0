// The manager's creation, state record, shared operations, session invoker and log sink.

#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <regex>
#include <utility>

#include "include/lumatrine/media.h"
#include "media/session/QVMediaManager.h"
#include "media/session/qvmediamanagerimpl.h"
#include "media/session/qvmediamanagerseam.h"

using quorvel::media::QVRtcConnection;
using quorvel::mediasession::SignalRequest;
using quorvel::platform::DispatchQueue;
using quorvel::platform::QVValue;

namespace quorvel::mediasession {

// SetObject has to come first, because a fresh document is null and AddMember requires an object.
// The setters append in call order, so SignalRequest("errDesc").number("code", -142) ends up as
// {"op":"errDesc","code":-142}.
SignalRequest::SignalRequest(const char* op) {
    doc_.SetObject();
    text("op", op);
}

SignalRequest& SignalRequest::text(const char* key, const std::string& value) {
    auto& a = doc_.GetAllocator();
    // Key and text are both copied into the document's allocator, so callers may pass temporaries.
    // The explicit length keeps any NUL characters inside the text. AddMember does not look for an
    // existing key, so setting the same key twice leaves two members in the object.
    doc_.AddMember(rapidjson::Value(key, a), rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), a),
                   a);
    return *this;
}

SignalRequest& SignalRequest::number(const char* key, int64_t value) {
    auto& a = doc_.GetAllocator();
    doc_.AddMember(rapidjson::Value(key, a), rapidjson::Value(static_cast<int64_t>(value)), a);
    return *this;
}

SignalRequest& SignalRequest::boolean(const char* key, bool value) {
    auto& a = doc_.GetAllocator();
    doc_.AddMember(rapidjson::Value(key, a), rapidjson::Value(value), a);
    return *this;
}

// Maps reachability to 2 for a reachable WWAN route, 1 for another reachable route and 0 for none.
// The flags count only when they were readable. Without a reachable route, a host that has nothing
// but loopback still gets 1, so unreadable flags with onlyLoopback true give 1 and with
// onlyLoopback false give 0.
int32_t netStatusFromFlags(bool readable, uint32_t flags, bool onlyLoopback) {
    if (readable && (flags & platform::kReachabilityReachable) != 0) {
        return (flags & platform::kReachabilityIsWWAN) != 0 ? 2 : 1;
    }
    return onlyLoopback ? 1 : 0;
}

// Interfaces that are down are skipped, so a disabled adapter does not count as another network.
// getifaddrs may list one interface several times, once per address, which is why two booleans are
// kept and not counts. A failed query or a list with no active interface returns false.
bool hostHasOnlyLoopback() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool other = false;
    bool loopback = false;
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if ((it->ifa_flags & IFF_UP) == 0) continue;
        if ((it->ifa_flags & IFF_LOOPBACK) != 0) {
            loopback = true;
        } else {
            other = true;
        }
    }
    freeifaddrs(list);
    return loopback && !other;
}

// The ticket is a credential, so a log line gets only its length and the first four bytes of its
// SHA-256 digest. The same ticket gives the same text each time, which still lets lines about one
// ticket be matched.
std::string ticketForLog(const std::string& ticket) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(ticket.data()), ticket.size(), digest);
    // Four digest bytes print as eight hex digits, and the ninth place holds the terminating NUL.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return "<ticket len=" + std::to_string(ticket.size()) + " sha256=" + hex + ">";
}

// Replaces each dotted group of four numbers in the line, so a related address later in the same
// candidate changes too. The pattern checks digit counts and not ranges, and text without a match
// comes back unchanged. host is used as a regex_replace format, where a dollar sign has a special
// meaning.
std::string replaceCandidateAddresses(const std::string& candidate, const std::string& host) {
    // Never destroyed, like the hooks below: work queues still run while the process exits.
    static const std::regex& address = *new const std::regex("\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}");
    return std::regex_replace(candidate, address, host);
}

ManagerTestHooks& managerTestHooks() {
    static ManagerTestHooks& hooks = *new ManagerTestHooks;
    return hooks;
}

}  // namespace quorvel::mediasession

namespace {

// Never destroyed: engine threads still closing their connections when the process exits log
// through the manager (onRtcLogLine), after the statics of this file would have gone.
std::mutex& gSharedLock = *new std::mutex;
std::shared_ptr<QVMediaManager>& gShared = *new std::shared_ptr<QVMediaManager>;

// The pointer is copied under the lock and used after its release: the copy keeps the manager
// alive during the call, and a log delegate that calls sharedManager() would otherwise block on
// the lock this thread holds. Lines that arrive while no shared manager exists are dropped.
void onRtcLogLine(int32_t severity, const char* text, int32_t length) {
    (void)severity;
    if (text == nullptr || length <= 0) return;
    std::shared_ptr<QVMediaManager> manager;
    {
        std::lock_guard<std::mutex> guard(gSharedLock);
        manager = gShared;
    }
    if (manager) manager->logMessage(std::string(text, static_cast<size_t>(length)));
}

// The signalling client's lines go to the manager's sink (held weakly: the bridge keeps its
// logger for the life of the process).
class SignalLogForwarder : public quorvel::xsig::QVMediaLoggerDelegate {
public:
    explicit SignalLogForwarder(std::weak_ptr<QVMediaManager> manager) : manager_(std::move(manager)) {}
    void onLogMessage(const std::string& line) override {
        // Once the manager is gone the lock yields null and the line is dropped.
        if (auto m = manager_.lock()) m->onLogMessage(line);
    }

private:
    std::weak_ptr<QVMediaManager> manager_;
};

}  // namespace

// ---- creation -------------------------------------------------------------------------------

std::shared_ptr<QVMediaManager> QVMediaManager::sharedManager() {
    {
        std::lock_guard<std::mutex> guard(gSharedLock);
        if (gShared) return gShared;
    }
    // Outside the lock: the RTC layer's start-up logs, and its lines come back to the singleton.
    QVRtcConnection::initGlobalWithQueue(nullptr);
    std::shared_ptr<QVMediaManager> created;
    {
        std::lock_guard<std::mutex> guard(gSharedLock);
        // Two threads can both pass the first check and run the RTC start-up above. This second
        // check lets only the first one to get the lock create a manager; the other returns that
        // same instance.
        if (gShared) return gShared;
        created = std::shared_ptr<QVMediaManager>(new QVMediaManager());
        // The constructor cannot set this, as no shared_ptr owns the object yet. It must be set
        // before the async call below, since Impl::async drops work while weakOwner is empty, and
        // before gShared makes the manager visible to other threads.
        created->impl_->weakOwner = created;
        gShared = created;
    }
    Impl& d = *created->impl_;
    // The log hooks, the signalling option and reachability are set up on the work queue, so
    // sharedManager() can return before they are in place.
    d.async([](QVMediaManager& m) {
        Impl& w = *m.impl_;
        w.log("<csdk>[I] post init---");
        quorvel::xsig::XClientBridger::setLoggerDelegate(std::make_shared<SignalLogForwarder>(w.weakOwner));
        rtc_set_log_func(&onRtcLogLine);
        w.invoke(SignalRequest("enableXest").number("code", 1));
        w.startReachability();
        w.updateInterfaceWithReachability();
    });
    d.log("<csdk>[I] init once");
    return created;
}

QVMediaManager::QVMediaManager() : impl_(std::make_unique<Impl>(this)) {}

QVMediaManager::~QVMediaManager() = default;

// owner is a plain back pointer. The manager holds this Impl in a unique_ptr, so the pointer stays
// valid for the Impl's whole life.
QVMediaManager::Impl::Impl(QVMediaManager* manager)
    : owner(manager), workQueue(DispatchQueue::createSerial(quorvel::mediasession::kWorkQueueName)) {
    bridger = std::make_unique<quorvel::xsig::XClientBridger>(this);
}

QVMediaManager::Impl::~Impl() {
    if (timer) timer->cancel();
    if (internetReachability) internetReachability->stop();
}

std::string QVMediaManager::version() const { return QVRtcConnection::getVersion(); }

// Returns a new error object, so a later setCode or setErrorDescription on the result leaves the
// given error unchanged. Null stays null.
std::shared_ptr<QVMediaError> QVMediaManager::convertError(const std::shared_ptr<QVMediaError>& error) {
    if (!error) return nullptr;
    return QVMediaError::newError(error->code(), error->errorDescription());
}

quorvel::platform::DispatchQueuePtr QVMediaManager::workQueue() const { return impl_->workQueue; }

// The queued closure holds a strong reference, so the manager lives at least until the work has
// run. If weakOwner no longer resolves, the work is dropped without notice. The queue is serial,
// so state touched only from such work needs no lock of its own.
void QVMediaManager::Impl::async(std::function<void(QVMediaManager&)> work) {
    std::shared_ptr<QVMediaManager> self = weakOwner.lock();
    if (!self) return;
    workQueue->async([self, work = std::move(work)] { work(*self); });
}

// Text beyond 2047 characters is cut off, because vsnprintf keeps the last place of the buffer for
// the NUL. Pass variable text as an argument and not as the format, since a percent sign in it
// would be interpreted.
void QVMediaManager::Impl::log(const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    owner->onLogMessage(buffer);
}

// ---- log sink -------------------------------------------------------------------------------

void QVMediaManager::onLogMessage(const std::string& line) { impl_->mediaLog.onLogMessage(line); }

void QVMediaManager::logMessage(const std::string& line) { onLogMessage(line); }

void QVMediaManager::setLogToFileEnabled(bool on, const std::string& path) {
    impl_->async([on, path](QVMediaManager& m) {
        Impl& d = *m.impl_;
        std::string dir = path.empty() ? QVRtcConnection::getWorkingDir() + "/Log" : path;
        // Read before the switch below, so that the file name is logged only when this call takes
        // logging from closed to open. Enabling it again while a file is open logs no name.
        bool wasOpen = !d.mediaLog.logFilePath().empty();
        d.mediaLog.setLogToFileEnabled(on, dir);
        if (on && !wasOpen) d.log("<csdk>[I] cfilename=%s", d.mediaLog.logFilePath().c_str());
    });
}

std::shared_ptr<QVMediaLoggerDelegate> QVMediaManager::loggerDelegate() const { return impl_->mediaLog.loggerDelegate(); }

void QVMediaManager::setLoggerDelegate(std::weak_ptr<QVMediaLoggerDelegate> delegate) {
    impl_->mediaLog.setLoggerDelegate(std::move(delegate));
}

// ---- settings -------------------------------------------------------------------------------

void QVMediaManager::setSubscribeAudioMixEnabled(bool enabled) {
    // Stored on the caller's thread, so the new value is visible at once, while the signalling
    // client is told later, when the queued work runs.
    subscribeAudioMixEnabled_.store(enabled);
    impl_->async([enabled](QVMediaManager& m) {
        m.impl_->invoke(SignalRequest("enableSubsrAudioMix").number("code", enabled ? 1 : 0));
    });
}

void QVMediaManager::setSpecificServerUrl(const std::string& url, const std::string& mediaHost) {
    impl_->async([url, mediaHost](QVMediaManager& m) {
        m.impl_->specificUrl = url;
        m.impl_->specificCandIp = mediaHost;
        m.impl_->log("<csdk>[I] setSpecificServer: url=[%s], mediaHost=[%s]", url.c_str(), mediaHost.c_str());
    });
}

void QVMediaManager::setDefaultRtcConfigureWithDict(const QVValue& dict) {
    // A value that is not a dictionary clears the earlier configuration; it does not leave the old
    // one in force.
    impl_->async([dict](QVMediaManager& m) { m.impl_->rtcConfig = dict.isDictionary() ? dict : QVValue(); });
}

void QVMediaManager::setWebSocketCAFile(const std::string& path) {
    // This path has its own lock and does not go through the work queue, so the getter can return
    // the current value directly on any thread.
    std::lock_guard<std::mutex> guard(impl_->caLock);
    impl_->caFile = path;
}

std::string QVMediaManager::webSocketCAFile() const {
    std::lock_guard<std::mutex> guard(impl_->caLock);
    return impl_->caFile;
}

void QVMediaManager::registerPluginName(const std::string& name, std::shared_ptr<QVMediaPlugin> plugin) {
    if (!plugin) return;
    impl_->async([name, plugin](QVMediaManager& m) {
        Impl& d = *m.impl_;
        // The first plugin under a name wins; a later one with the same name is ignored and gets
        // no registration call. The entry is stored before that call, so a notice raised during it
        // already reaches the plugin.
        if (d.plugInDict.count(name) != 0) return;
        d.log("<csdk>[I] register plugin [%s]", name.c_str());
        d.plugInDict[name] = plugin;
        plugin->onRegsterTo(m.shared_from_this(), d.workQueue);
    });
}

// ---- shared operations ----------------------------------------------------------------------

int32_t QVMediaManager::Impl::invoke(const SignalRequest& request, rapidjson::Document* reply) {
    return bridger->invokeWithDict(request.document(), reply);
}

// A given description is used as it is. An empty one is looked up through the signalling client:
// code -142 with "" sends an "errDesc" request, while -102 with "NOT publish" sends nothing. If
// the reply has no text under "desc", the error keeps its code and has an empty description.
std::shared_ptr<QVMediaError> QVMediaManager::Impl::newErrorWithCode(int32_t code, const std::string& desc) {
    if (!desc.empty()) return QVMediaError::newError(code, desc);
    rapidjson::Document reply;
    invoke(SignalRequest("errDesc").number("code", code), &reply);
    std::string text;
    const rapidjson::Document& answer = reply;
    // The reply stays null if the call fills in nothing, and FindMember may be used only on an
    // object.
    if (answer.IsObject()) {
        auto it = answer.FindMember("desc");
        if (it != answer.MemberEnd() && it->value.IsString()) text = it->value.GetString();
    }
    return QVMediaError::newError(code, text);
}

bool QVMediaManager::Impl::invokeResult(const std::shared_ptr<QVMediaSession>& session, int32_t status,
                                        const QVMediaObject& result, const QVMediaDone& block) {
    // Zero means success. For another status the prepared result is discarded and an empty one
    // goes out with the error, so callers may build the result before they know the outcome.
    if (status != 0) {
        invokeBlock(block, QVMediaObject{}, newErrorWithCode(status, ""), session);
        return false;
    }
    invokeBlock(block, result, nullptr, session);
    return true;
}

// exist states which condition the caller needs: true demands a joined session, false one that is
// not joined yet. A null session gives -102, a missing one -142 and an unwanted one -122. On
// failure the block has already been given the error, so the caller must return without completing
// it again. The lookup goes by id alone, so a different session object with the same id counts as
// present.
bool QVMediaManager::Impl::checkExistSession(const std::shared_ptr<QVMediaSession>& session, const QVMediaDone& block,
                                             bool exist, const char* origin) {
    int32_t code = 0;
    if (!session) {
        log("<csdk>[I] checkExistSession: nil session, origin[%s]", origin);
        code = -102;
    } else {
        bool present = connDict.count(session->instanceId()) != 0;
        if (exist && !present) {
            log("<csdk>[I] NOT join session[%s], origin=[%s]", session->instanceId().c_str(), origin);
            code = -142;
        } else if (!exist && present) {
            log("<csdk>[I] already join session[%s], origin=[%s]", session->instanceId().c_str(), origin);
            code = -122;
        }
    }
    if (code == 0) return true;
    invokeBlock(block, QVMediaObject{}, newErrorWithCode(code, ""), session);
    return false;
}

// Works like checkExistSession, but on subscription ids: -124 for an unwanted duplicate and -144
// for a missing subscription. The session must not be null, because the failure branches read its
// id for the log. The block receives the session as its result along with the error.
bool QVMediaManager::Impl::checkExistSubscribe(const std::shared_ptr<QVMediaSession>& session, const QVMediaDone& block,
                                               bool exist, const std::string& streamId,
                                               const std::string& subscribeId) {
    bool present = subsrDict.count(subscribeId) != 0;
    int32_t code = 0;
    if (!exist && present) {
        log("<csdk>[E] already subscribed, session[%s], streamId[%s], subsrId[%s]", session->instanceId().c_str(),
            streamId.c_str(), subscribeId.c_str());
        code = -124;
    } else if (exist && !present) {
        log("<csdk>[E] NO subscribed, session[%s], streamId[%s], subsrId[%s]", session->instanceId().c_str(),
            streamId.c_str(), subscribeId.c_str());
        code = -144;
    }
    if (code == 0) return true;
    invokeBlock(block, QVMediaObject{session}, newErrorWithCode(code, ""), session);
    return false;
}

// Matches the object as well as the name, so a late callback from a connection whose name now
// belongs to a newer one is refused. found is written only on a match.
bool QVMediaManager::Impl::checkExistSameRtc(const std::shared_ptr<QVRtcConnection>& rtc, const char* origin,
                                             std::shared_ptr<RtcExt>* found) {
    auto it = rtcDict.find(rtc->name());
    if (it != rtcDict.end() && it->second->rtc == rtc) {
        if (found) *found = it->second;
        return true;
    }
    log("<csdk>[W] NOT same rtc [%s], origin=[%s]", rtc->name().c_str(), origin);
    return false;
}

// The socket's name is the session id it was opened for. Comparing addresses refuses events from a
// socket the session has since replaced or dropped; the caller then gets null.
std::shared_ptr<QVMediaSession> QVMediaManager::Impl::checkExistSameWebsocket(const SRWebSocketExt& socket,
                                                                             const char* origin) {
    auto it = connDict.find(socket.name());
    if (it != connDict.end() && it->second->websocket().get() == &socket) return it->second;
    log("<csdk>[W] NOT same websocket [%s], origin=[%s]", socket.name().c_str(), origin);
    return nullptr;
}

void QVMediaManager::Impl::makePubArg(int32_t type, const std::shared_ptr<QVMediaPubConfig>& given,
                                      SignalRequest& request) {
    std::shared_ptr<QVMediaPubConfig> config = given ? given : QVMediaPubConfig::init();
    // The published type comes from the type argument and not from the configuration's own
    // pubType; a negative type is sent as 0. With no configuration the defaults apply, so the name
    // sent is "video". An empty name is left out of the request, whereas an empty extension is
    // still sent.
    request.number("pubtype", type < 0 ? 0 : type)
        .boolean("voff", config->videoOff)
        .boolean("aoff", config->mute)
        .boolean("useBackCamera", config->useBackCamera)
        .number("vwidth", config->videoWidth)
        .number("vheight", config->videoHeight)
        .boolean("extVideoSrc", config->externalVideoSource)
        .number("maxVKbps", config->maxVideoKbps)
        .number("maxAKbps", config->maxAudioKbps)
        .text("streamExt", config->extension);
    if (!config->name.empty()) request.text("pubname", config->name);
}

void QVMediaManager::Impl::closeSession(const std::shared_ptr<QVMediaSession>& session, int32_t exitResult) {
    // With the entry removed before the socket is closed, checkExistSameWebsocket no longer
    // accepts events from this socket, and connDict.empty() below tells whether this was the last
    // session.
    connDict.erase(session->instanceId());
    if (auto socket = session->websocket()) {
        log("<csdk>[I] close websocket [%s] -> [%s]", session->instanceId().c_str(), socket->url().c_str());
        socket->close();
        session->setWebsocket(nullptr);
    }
    if (pubSession == session) pubSession.reset();
    session->setAudioVolumeInterval(-1);
    // The streams the server announced to this session end with it (they hold it, and another
    // session must not see them).
    for (auto it = streamDict.begin(); it != streamDict.end();) {
        // erase returns the next iterator, so the loop header must not advance it as well.
        it = it->second->session() == session ? streamDict.erase(it) : std::next(it);
    }
    for (auto it = csrcDict.begin(); it != csrcDict.end();) {
        it = it->second->session() == session ? csrcDict.erase(it) : std::next(it);
    }
    if (connDict.empty()) stopTimer();
    auto pending = pendingExits.find(session->instanceId());
    if (pending != pendingExits.end()) {
        // The waiting leaves are moved out and their entry erased before a block runs. Without a
        // delegate queue a block runs right here, and it could reach pendingExits again while the
        // list was being walked.
        auto leaves = std::move(pending->second);
        pendingExits.erase(pending);
        log("<csdk>[I] session [%s] closed, %zu leave(s) complete with %d", session->instanceId().c_str(),
            leaves.size(), exitResult);
        // With exitResult 0 each leave completes with its session as the result; with another
        // value it completes with an error of that code.
        for (auto& [leaving, block] : leaves) invokeResult(leaving, exitResult, QVMediaObject{leaving}, block);
    }
}

void QVMediaManager::Impl::bindLocalView(std::shared_ptr<quorvel::media::QVCallLocalView> view) {
    localView = std::move(view);
}

std::shared_ptr<QVMediaManager::Impl::RtcExt> QVMediaManager::Impl::rtcOf(const std::string& id) const {
    // An id that was never set or has been cleared is empty and means no connection.
    if (id.empty()) return nullptr;
    auto it = rtcDict.find(id);
    return it == rtcDict.end() ? nullptr : it->second;
}

std::shared_ptr<QVMediaManager::Impl::RtcExt> QVMediaManager::Impl::ownRtcOf(
    const std::shared_ptr<QVMediaSession>& session, const std::string& id, const QVMediaDone& block,
    const char* origin) {
    auto joined = session ? connDict.find(session->instanceId()) : connDict.end();
    // The stored session must be the very object given, since a second object made from the same
    // ticket shares the id. Failing here completes the block with -142.
    if (joined == connDict.end() || joined->second != session) {
        log("<csdk>[W] %s: session [%s] is not joined, nothing changed", origin,
            session ? session->instanceId().c_str() : "");
        invokeBlock(block, QVMediaObject{}, newErrorWithCode(-142, ""), session);
        return nullptr;
    }
    auto rtc = rtcOf(id);
    // The connection must also belong to this session, so the id of something another session
    // publishes is refused with -102. Either way the block is already completed when null is
    // returned.
    if (!rtc || rtc->ownConn != session) {
        log("<csdk>[W] %s: session [%s] publishes nothing, nothing changed", origin, session->instanceId().c_str());
        invokeBlock(block, QVMediaObject{}, newErrorWithCode(-102, "NOT publish"), session);
        return nullptr;
    }
    return rtc;
}

// ---- session invoker ------------------------------------------------------------------------

void QVMediaManager::Impl::invokeBlock(const QVMediaDone& block, const QVMediaObject& result,
                                       const std::shared_ptr<QVMediaError>& error,
                                       const std::shared_ptr<QVMediaSession>& session) {
    // An empty block is ignored. With a delegate queue the block runs there later; without a
    // session or queue it runs at once on the current thread, before this call returns, so callers
    // should have their state up to date by then.
    if (!block) return;
    auto queue = session ? session->delegateQueue() : nullptr;
    if (queue) {
        queue->async([block, result, error] { block(result, error); });
    } else {
        block(result, error);
    }
}

void QVMediaManager::Impl::invokeEvent(
    const std::shared_ptr<QVMediaSession>& session,
    std::function<void(QVMediaSessionDelegate&, const std::shared_ptr<QVMediaSession>&)> call) {
    if (!session || !session->delegate()) return;
    auto queue = session->delegateQueue();
    if (queue) {
        queue->async([session, call = std::move(call)] {
            // The delegate is held weakly and looked up again here, because it may have been
            // released or replaced between queueing and running.
            if (auto delegate = session->delegate()) call(*delegate, session);
        });
    } else if (auto delegate = session->delegate()) {
        call(*delegate, session);
    }
}

void QVMediaManager::Impl::invokeOnNotice(int32_t code, const QVMediaObject& arg1, const QVMediaObject& arg2,
                                          const QVMediaObject& arg3, const std::shared_ptr<QVMediaSession>& session) {
    // Plugins are called directly on the current thread, ahead of the delegate, and they also get
    // notices without a session, which invokeEvent drops. A plugin that registers another one here
    // does not disturb the loop, as registerPluginName only queues the change.
    for (const auto& [name, plugin] : plugInDict) {
        plugin->onQMediaSessionNoticeArg1Arg2Arg3(session, code, arg1, arg2, arg3);
    }
    invokeEvent(session, [code, arg1, arg2, arg3](QVMediaSessionDelegate& d, const std::shared_ptr<QVMediaSession>& s) {
        d.onQMediaSessionNoticeArg1Arg2Arg3(s, code, arg1, arg2, arg3);
    });
}

// ---- test reset -----------------------------------------------------------------------------

void QVMediaManager::Impl::shutdownForTesting() {
    for (auto& [id, ext] : rtcDict) ext->rtc->hangup();
    rtcDict.clear();
    subsrDict.clear();
    streamDict.clear();
    csrcDict.clear();
    // A copy is walked because closeSession erases from connDict, which would invalidate the
    // loop's iterator and the session reference passed in.
    auto sessions = connDict;
    for (auto& [id, session] : sessions) {
        closeSession(session);
        session->setJoinBlock(nullptr);
        // A session holds its manager strongly and the manager holds joined sessions, so clearing
        // this breaks the cycle that would keep both alive.
        session->setOwnMgr(nullptr);
    }
    connDict.clear();
    plugInDict.clear();
    pubSession.reset();
    localView.reset();
    remoteView.reset();
    myRtcId.clear();
    myMicRtcId.clear();
    isTimerActive = false;
    if (timer) timer->cancel();
    if (internetReachability) internetReachability->stop();
}

namespace quorvel::mediasession {

// Takes the manager out of gShared first, so the next sharedManager() call builds a new one, then
// shuts the old one down on its work queue and waits. It must not be called from that queue: the
// queue is serial, so the wait would block the very work it waits for.
void resetSharedManagerForTesting() {
    std::shared_ptr<QVMediaManager> manager;
    {
        std::lock_guard<std::mutex> guard(gSharedLock);
        manager = std::move(gShared);
    }
    if (!manager) return;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Capturing the locals by reference works only because this function does not return until
    // done is set.
    manager->workQueue()->async([&] {
        manager->impl().shutdownForTesting();
        // Held through the notify, so the waiting thread cannot wake, return and destroy cv while
        // notify_all is still using it.
        std::lock_guard<std::mutex> guard(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    rtc_set_log_func(nullptr);
    quorvel::xsig::XClientBridger::setLoggerDelegate(nullptr);
}

void setOnlyLoopbackProbeForTesting(std::function<bool()> probe) { managerTestHooks().onlyLoopbackProbe = std::move(probe); }

void setRemotePictureDirectoryForTesting(std::string directory) {
    managerTestHooks().pictureDirectory = std::move(directory);
}

}  // namespace quorvel::mediasession
