#pragma once
// The managers of the chat, group, chat-room, contact, push and call subsystems, in two layers:
//
// - QV...ManagerInterface (and QVGroupManagerListener): what the application receives. These carry
//   the operations and events of each manager; each subsystem grows its interface when it lands.
//   Nothing of the core's own wiring is on them.
// - QVCore...Manager: what the core client builds (through the manager factory, qvmanagerfactory.h),
//   owns and drives: the application-facing interface, the life cycle (onInit after each
//   successful login, onDestroy at each logout and before a login that follows a session ended by
//   force), the connection events where the manager listens to them, and the core-only wiring.
//
// A subsystem that lands implements its QVCore...Manager and arrives through the factory without
// any change to the core client.

#include <functional>
#include <memory>
#include <vector>

#include "src/core/qvconnectionlistener.h"
#include "src/core/qvmanagerbase.h"
#include "src/core/qvmultidevicescallbackinterface.h"

namespace quorvel {

class QVChatroom;

// --- what the application receives ---

// Receives the group manager's events; the chat manager is one.
class QVGroupManagerListener {
public:
    virtual ~QVGroupManagerListener() = default;
};

// The chat manager.
class QVChatManagerInterface {
public:
    virtual ~QVChatManagerInterface() = default;
};

// The group manager.
class QVGroupManagerInterface {
public:
    virtual ~QVGroupManagerInterface() = default;
    virtual void addListener(QVGroupManagerListener* listener) = 0;
    virtual void removeListener(QVGroupManagerListener* listener) = 0;
};

// The chat-room manager.
class QVChatroomManagerInterface {
public:
    virtual ~QVChatroomManagerInterface() = default;
};

// The contact manager.
class QVContactManagerInterface {
public:
    virtual ~QVContactManagerInterface() = default;
};

// The push-settings manager.
class QVPushManagerInterface {
public:
    virtual ~QVPushManagerInterface() = default;
};

// The call manager.
class QVCallManagerInterface {
public:
    virtual ~QVCallManagerInterface() = default;
};

// --- what the core client builds and drives ---

// The chat manager: a connection listener of the session manager and a listener of the group
// manager.
class QVCoreChatManager : public QVChatManagerInterface,
                          public QVGroupManagerListener,
                          public QVManagerBase,
                          public QVConnectionListener {
public:
    ~QVCoreChatManager() override = default;
    // The group manager, given once at start-up.
    virtual void setGroupManager(QVGroupManagerInterface* groupManager) = 0;
    // Every new list of joined chat rooms, as the chat-room manager reports it.
    virtual void onUpdateMyChatroomList(const std::vector<std::shared_ptr<QVChatroom>>& chatrooms) = 0;
};

// The group manager: a connection listener of the session manager.
class QVCoreGroupManager : public QVGroupManagerInterface, public QVManagerBase, public QVConnectionListener {
public:
    ~QVCoreGroupManager() override = default;
    // Where group operations made on the user's other devices go (the core client).
    virtual void setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) = 0;
};

// The chat-room manager: a connection listener of the session manager.
class QVCoreChatroomManager : public QVChatroomManagerInterface, public QVManagerBase, public QVConnectionListener {
public:
    using ChatroomListCallback = std::function<void(const std::vector<std::shared_ptr<QVChatroom>>&)>;

    ~QVCoreChatroomManager() override = default;
    // Called with the new list of joined chat rooms whenever the manager updates it; an empty
    // function stops the reports.
    virtual void setChatroomListUpdateCallback(ChatroomListCallback callback) = 0;
};

// The contact manager (not a connection listener of the core client).
class QVCoreContactManager : public QVContactManagerInterface, public QVManagerBase {
public:
    ~QVCoreContactManager() override = default;
    // Where contact operations made on the user's other devices go (the core client).
    virtual void setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) = 0;
};

// The push-settings manager.
class QVCorePushManager : public QVPushManagerInterface, public QVManagerBase {
public:
    ~QVCorePushManager() override = default;
};

// The call manager, created on first use.
class QVCoreCallManager : public QVCallManagerInterface, public QVManagerBase {
public:
    ~QVCoreCallManager() override = default;
};

}  // namespace quorvel
