#pragma once
// What the core client needs of the managers it builds, owns and drives: the chat manager, the
// group, chat-room, contact and push managers and the call manager. Each is reached through one
// abstract class, so the managers of the messaging, contact/group/chat-room and call subsystems
// implement these and arrive through the manager factory (qvmanagerfactory.h) without any change
// to the core client.
//
// Every manager gets onInit after each successful login and onDestroy at each logout.

#include <functional>
#include <memory>
#include <vector>

#include "src/core/qvconnectionlistener.h"
#include "src/core/qvmanagerbase.h"
#include "src/core/qvmultidevicescallbackinterface.h"

namespace quorvel {

class QVChatroom;
class QVGroupManagerInterface;

// Receives the group manager's events; the chat manager is one.
class QVGroupManagerListener {
public:
    virtual ~QVGroupManagerListener() = default;
};

// The chat manager: a connection listener of the session manager and a listener of the group
// manager. The group, chat-room and contact managers are handed it in this form.
class QVChatManagerInterface : public QVManagerBase, public QVConnectionListener, public QVGroupManagerListener {
public:
    ~QVChatManagerInterface() override = default;
    // The group manager, given once at start-up.
    virtual void setGroupManager(QVGroupManagerInterface* groupManager) = 0;
    // Every new list of joined chat rooms, as the chat-room manager reports it.
    virtual void onUpdateMyChatroomList(const std::vector<std::shared_ptr<QVChatroom>>& chatrooms) = 0;
};

// The group manager: a connection listener of the session manager.
class QVGroupManagerInterface : public QVManagerBase, public QVConnectionListener {
public:
    ~QVGroupManagerInterface() override = default;
    // Where group operations made on the user's other devices go (the core client).
    virtual void setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) = 0;
    virtual void addListener(QVGroupManagerListener* listener) = 0;
    virtual void removeListener(QVGroupManagerListener* listener) = 0;
};

// The chat-room manager: a connection listener of the session manager.
class QVChatroomManagerInterface : public QVManagerBase, public QVConnectionListener {
public:
    using ChatroomListCallback = std::function<void(const std::vector<std::shared_ptr<QVChatroom>>&)>;

    ~QVChatroomManagerInterface() override = default;
    // Called with the new list of joined chat rooms whenever the manager updates it; an empty
    // function stops the reports.
    virtual void setChatroomListUpdateCallback(ChatroomListCallback callback) = 0;
};

// The contact manager (not a connection listener of the core client).
class QVContactManagerInterface : public QVManagerBase {
public:
    ~QVContactManagerInterface() override = default;
    // Where contact operations made on the user's other devices go (the core client).
    virtual void setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) = 0;
};

// The push-settings manager.
class QVPushManagerInterface : public QVManagerBase {
public:
    ~QVPushManagerInterface() override = default;
};

// The call manager, created on first use.
class QVCallManagerInterface : public QVManagerBase {
public:
    ~QVCallManagerInterface() override = default;
};

}  // namespace quorvel
