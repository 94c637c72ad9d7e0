/*
 * Assembles the local server from its services and runs them as one unit. The constructor builds
 * each service from one set of options, links those that need each other and registers their HTTP
 * routes; nothing listens until start(). Starting brings up chat, then HTTP, then the conference
 * service, and undoes the earlier ones if a later one fails. Stopping first releases requests that
 * are being held, because the HTTP server joins its connection threads before it can end. The
 * remaining methods act on accounts, sessions and mailboxes directly, without going through HTTP.
 */
#include "tools/localserver/localserver.h"

#include <algorithm>

#include "statisticsbody.pb.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/callservice.h"
#include "tools/localserver/confrestservice.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/chatroomservice.h"
#include "tools/localserver/fileservice.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/historyservice.h"
#include "tools/localserver/httpservice.h"
#include "tools/localserver/loggerservice.h"
#include "tools/localserver/mailboxes.h"
#include "tools/localserver/pushservice.h"
#include "tools/localserver/rosterservice.h"
#include "tools/localserver/serverconstants.h"
#include "tools/localserver/serverwire.h"

namespace quorvel::localserver {

// Takes the defaults from the server constants, and the cipher IV from the wire layer, so a caller
// sets only what should differ.
LocalServerOptions::LocalServerOptions()
    : maxDevicesPerUser(kDefaultMaxDevicesPerUser),
      pageSize(kDefaultPageSize),
      maxQueueItems(kMaxMailboxItems),
      tokenLifetimeMs(kDefaultTokenLifetimeMs),
      cipherIv(wire::serverIv()),
      recallLimitMs(kDefaultRecallLimitMs),
      historyBatchSize(kDefaultHistoryBatchSize),
      loginDeadlineMs(kDefaultLoginDeadlineMs),
      maxUnsentBytes(kDefaultMaxUnsentBytes),
      httpReadTimeoutSec(kDefaultHttpReadTimeoutSec) {}

namespace {

// Picks out the chat part of the options. Host and encryption are also copied by httpOptions(), so
// the security answer over HTTP agrees with what the chat side is told.
ChatOptions chatOptions(const LocalServerOptions& o) {
    ChatOptions c;
    c.host = o.host;
    c.port = o.chatPort;
    c.encryption = o.encryption;
    c.compression = o.compression;
    c.maxDevicesPerUser = o.maxDevicesPerUser;
    c.pageSize = o.pageSize;
    c.cipherIv = o.cipherIv;
    c.recallLimitMs = o.recallLimitMs;
    c.loginDeadlineMs = o.loginDeadlineMs;
    c.maxUnsentBytes = o.maxUnsentBytes;
    return c;
}

// The advertised host changes only the server list document; the HTTP server still binds to
// `host`.
HttpOptions httpOptions(const LocalServerOptions& o) {
    HttpOptions h;
    h.host = o.host;
    h.port = o.httpPort;
    h.advertisedHost = o.advertisedHost;
    h.encryption = o.encryption;
    h.readTimeoutSec = o.httpReadTimeoutSec;
    return h;
}

}  // namespace

// Services take references to those they build on, so accounts and mailboxes have to exist before
// chat, and chat before HTTP, groups and calls. The options are moved into mOptions first and read
// from there afterwards. A queue limit of 0 is raised to 1. The file service gets a function
// instead of a finished URL, because with HTTP port 0 the real port is known only once start() has
// bound it.
LocalServer::LocalServer(LocalServerOptions options)
    : mOptions(std::move(options)),
      mLog(mOptions.logSink),
      mAccounts(std::make_unique<Accounts>(mOptions.tokenLifetimeMs)),
      mMailboxes(std::make_unique<Mailboxes>(std::max<size_t>(mOptions.maxQueueItems, 1))),
      mChat(std::make_unique<ChatService>(chatOptions(mOptions), *mAccounts, *mMailboxes, mLog)),
      mHttp(std::make_unique<HttpService>(httpOptions(mOptions), *mAccounts, *mChat, mLog)),
      mGroups(std::make_unique<GroupService>(*mAccounts, *mChat, mLog)),
      mCall(std::make_unique<CallService>(*mChat, *mAccounts, mLog)),
      mConf(std::make_unique<ConfService>(mOptions.host, mOptions.mediaPort, mLog)),
      mConfRest(std::make_unique<ConfRestService>(*mAccounts, *mConf, mLog)),
      mRosters(std::make_unique<RosterService>(*mChat, *mAccounts, mLog)),
      mFiles(std::make_unique<FileService>(*mAccounts, mLog, [this] { return restUrl(); })),
      mChatrooms(std::make_unique<ChatroomService>(*mGroups, *mChat, *mAccounts, mLog)),
      mPush(std::make_unique<PushService>(*mAccounts, mLog)),
      mHistory(std::make_unique<HistoryService>(mOptions.historyBatchSize)),
      mLogger(std::make_unique<LoggerService>(*mAccounts, mLog)) {
    // Chat is built before the history, so it receives the pointer here, ahead of any connection.
    // This object keeps ownership.
    mChat->setHistory(mHistory.get());
    // Before the chat file routes, which take every "/<org>/<app>/chatfiles".
    mLogger->addRoutes(mHttp->server());
    // The chat-room notices wrap the group routes, so they come first.
    mChatrooms->addRoutes(mHttp->server());
    mChatrooms->install();
    mPush->addRoutes(mHttp->server());
    mGroups->addRoutes(mHttp->server());
    // The call service reaches conferences only through these two functions, which keeps it
    // independent of ConfService. They capture a plain pointer, so the conference service must
    // outlive any call made through them.
    mCall->setTicketIssuer([conf = mConf.get()](const std::string& confrId, const std::string& user) {
        return conf->issueTicket(confrId, user);
    });
    mCall->setForgetIfEnded([conf = mConf.get()](const std::string& confrId) { return conf->forgetIfEnded(confrId); });
    mCall->install();
    mConfRest->addRoutes(mHttp->server());
    mRosters->install();
    mRosters->addRoutes(mHttp->server());
    mFiles->addRoutes(mHttp->server());
}

// Does nothing if the server never started or was already stopped, as stop() checks mStarted.
LocalServer::~LocalServer() { stop(); }

bool LocalServer::start(std::string* error) {
    if (mStarted) return true;
    // Checked before any service starts, so a bad IV leaves nothing to undo.
    if (mOptions.cipherIv.size() != 16) {
        if (error) *error = "the cipher IV must be 16 bytes";
        return false;
    }
    // Chat comes first because the server list served over HTTP names the chat port, which must be
    // settled by the time a client can fetch it.
    if (!mChat->start(error)) return false;
    if (!mHttp->start(error)) {
        mChat->stop();
        return false;
    }
    // A failure here is undone by hand, latest service first: mStarted is still false, so stop()
    // would return at once and leave chat and HTTP running.
    if (!mConf->start(error)) {
        mHttp->stop();
        mChat->stop();
        return false;
    }
    mStarted = true;
    // Logged last because the URLs contain the ports actually bound, which can differ from the
    // options when those ask for a free port.
    mLog.line("ready: server list " + serverListUrl() + ", REST " + restUrl() + ", chat " + mOptions.host + ":" +
              std::to_string(chatPort()) + ", media " + mConf->urlOf(""));
    return true;
}

void LocalServer::stop() {
    if (!mStarted) return;
    mGroups->releaseHeld();  // a held group request would keep the HTTP server from stopping
    mLogger->releaseHeld();
    mConfRest->releaseHeld();
    // Ends the wait of parked history reads now instead of after the hold's time limit.
    mHistory->holdReads(false);
    mConf->stop();
    mRosters->releaseHeld();
    mFiles->releaseHeld();
    // HTTP stops before chat because its handlers call into the chat service, for instance to list
    // devices or end sessions.
    mHttp->stop();
    mChat->stop();
    mStarted = false;
    mLog.line("stopped");
}

int LocalServer::httpPort() const { return mHttp->port(); }
int LocalServer::chatPort() const { return mChat->port(); }
std::string LocalServer::hostPort() const { return mOptions.host + ":" + std::to_string(httpPort()); }
std::string LocalServer::serverListUrl() const { return restUrl() + "/quorvel/server.json"; }
// Uses the bind host, not the advertised one, and the port is 0 until HTTP has been started.
std::string LocalServer::restUrl() const { return "http://" + hostPort(); }
const std::string& LocalServer::publicKey() const { return wire::ServerKey::instance().publicPem(); }

// False covers both a taken name and a name or password that is not allowed; the log line does not
// tell them apart either.
bool LocalServer::createAccount(const std::string& app, const std::string& user, const std::string& password) {
    const bool created = mAccounts->create(app, user, password) == Accounts::CreateResult::Created;
    mLog.line("account " + ServerLog::quote(app) + "/" + ServerLog::quote(Accounts::canonical(user)) +
              (created ? " created" : " not created"));
    return created;
}

// The new password is stored before the sessions end, so a device that logs in again right after
// being logged out meets the new one. If it cannot be set, sessions are left alone.
bool LocalServer::changePassword(const std::string& app, const std::string& user, const std::string& password) {
    if (!mAccounts->setPassword(app, user, password)) return false;
    mLog.line("password of " + ServerLog::quote(app) + "/" + ServerLog::quote(Accounts::canonical(user)) + " changed");
    // The empty resource stands for all of the user's devices.
    mChat->endSessions(app, user, "", pb::StatisticsBody::USER_KICKED_BY_CHANGE_PASSWORD);
    return true;
}

// The account goes first, then its sessions, then its queued items, so the mailbox is cleared
// after the devices have been told to go. When the account cannot be removed, sessions and mailbox
// stay untouched.
bool LocalServer::removeUser(const std::string& app, const std::string& user) {
    if (!mAccounts->remove(app, user)) return false;
    mLog.line("account " + ServerLog::quote(app) + "/" + ServerLog::quote(Accounts::canonical(user)) + " removed");
    mChat->endSessions(app, user, "", pb::StatisticsBody::USER_REMOVED);
    mMailboxes->removeUser(app, Accounts::canonical(user));
    return true;
}

// Returns how many sessions were ended; 0 means no device matched. `operation` is a StatisticsBody
// value giving the reason, such as USER_REMOVED.
int LocalServer::endSessions(const std::string& app, const std::string& user, const std::string& resource,
                             int operation) {
    return mChat->endSessions(app, user, resource, operation);
}

std::vector<DeviceRecord> LocalServer::devices(const std::string& app, const std::string& user) const {
    return mChat->devices(app, user);
}

bool LocalServer::waitForDevices(const std::string& app, const std::string& user, size_t count,
                                 int64_t timeoutMs) const {
    return mChat->waitForDevices(app, user, count, timeoutMs);
}

// Mailboxes are looked up by the canonical user name, so the name is converted here first, as in
// removeUser().
size_t LocalServer::queuedItems(const std::string& app, const std::string& user) const {
    return mMailboxes->stored(app, Accounts::canonical(user));
}

void LocalServer::dropConnections() {
    mLog.line("dropping every chat connection");
    mChat->dropConnections();
}

void LocalServer::suspendChat() { mChat->suspend(); }

bool LocalServer::resumeChat(std::string* error, bool anyPortIfTaken) { return mChat->resume(error, anyPortIfTaken); }

}  // namespace quorvel::localserver
