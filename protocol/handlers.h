#pragma once
// Interfaces through which the protocol session reports connection events and hands received items
// and answers to the managers that registered for them.
//
// Every operation has an empty default body; the session calls them on its receive worker (except
// onDisconnect after a failed write, which runs on the sending thread) while it holds the lock of
// the list that the callee is registered in. The locks are recursive, so a callee may send,
// register or remove from inside a call on the same thread.

#include <string>
#include <vector>

#include "protocol/connectionerror.h"
#include "protocol/jid.h"
#include "protocol/mucbody.h"
#include "protocol/rosterbody.h"

namespace quorvel::protocol {

class Message;
class Conference;
class SyncDL;

// Certificate details of a secured link. The chat link has no TLS, so none is ever reported.
struct CertInfo {
    std::string issuer;
    std::string subject;
};

class ConnectionListener {
public:
    virtual ~ConnectionListener() = default;
    // The server accepted the login of this connection (once per connection).
    virtual void onConnect() {}
    // The link ended; not reported for ConnClosedByClient.
    virtual void onDisconnect(ConnectionError reason) { (void)reason; }
    // Never called: the link has no TLS.
    virtual void onTLSConnect(const CertInfo& info) { (void)info; }
    // An unread answer (or a redirect of one) arrived while logged in.
    virtual void onPong() {}
    // The server sent the client elsewhere; the receive loop of this connection is stopped.
    // `port` is -1 when the server named none.
    virtual void onRedirect(const std::string& host, int port) {
        (void)host;
        (void)port;
    }
};

class ChatHandler {
public:
    virtual ~ChatHandler() = default;
    // The chat items of one queue download, in download order. The items are deleted when the
    // call returns: keep copies. The flag is always false and the text always empty. Returns
    // false when an item the handler must keep could not be stored: the page is then not
    // confirmed to the server, which sends it again on the next link.
    virtual bool handleMessageList(const std::vector<Message*>& messages, bool flag, std::string text) {
        (void)messages;
        (void)flag;
        (void)text;
        return true;
    }
};

class RosterEventHandler {
public:
    virtual ~RosterEventHandler() = default;
    // A contact operation not made by another device of the own user.
    virtual bool handleRosterEvent(RosterOperation operation, const JID& from, std::string reason,
                                   std::string version) {
        (void)operation;
        (void)from;
        (void)reason;
        (void)version;
        return false;
    }
};

class MucEventHandler {
public:
    virtual ~MucEventHandler() = default;
    // A group or chat-room operation not made by another device of the own user.
    virtual bool handleMUCOperation(const MUCBody& body) {
        (void)body;
        return false;
    }
};

class MultiDevicesEventHandler {
public:
    virtual ~MultiDevicesEventHandler() = default;
    // A contact operation made by the own user on another device; `user` is the user name of the
    // operation's sender.
    virtual bool handleMultiDevicesContactEvent(RosterOperation operation, const std::string& user,
                                                const std::string& version) {
        (void)operation;
        (void)user;
        (void)version;
        return false;
    }
    // A group or chat-room operation made by the own user on another device; `groupId` is the user
    // name of the item's address, `isChatroom` the item's chat-room flag. The targets belong to
    // the body and live only during the call.
    virtual bool handleMultiDevicesGroupEvent(MUCBody::Operation operation, const std::string& groupId,
                                              const std::vector<JID*>& targets, bool isChatroom) {
        (void)operation;
        (void)groupId;
        (void)targets;
        (void)isChatroom;
        return false;
    }
};

class CallEventHandler {
public:
    virtual ~CallEventHandler() = default;
    // A received CONFERENCE item that carries a body.
    virtual bool handleConference(const Conference& conference) {
        (void)conference;
        return false;
    }
};

class SyncTrackHandler {
public:
    virtual ~SyncTrackHandler() = default;
    // The answer to an item sent with this handler and a negative tag.
    virtual bool handleSync(const SyncDL& answer) {
        (void)answer;
        return false;
    }
    // The answer to an item sent with this handler and the tag `tag` (0 or more).
    virtual bool handleSync(const SyncDL& answer, int tag) {
        (void)answer;
        (void)tag;
        return false;
    }
};

}  // namespace quorvel::protocol
