#pragma once
// What a call session needs of its call manager: sending its records, forwarding media actions to
// the RTC proxy, and raising call events. The call manager implements it; tests drive sessions
// with a recording host.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/call/qvcalltypes.h"

namespace quorvel {

class QVCallIntermediate;
class QVCallRtcListener;
class QVCallSessionStatistics;
class QVError;
struct QVCallConfigs;

class QVCallSessionHost {
public:
    virtual ~QVCallSessionHost() = default;

    virtual std::shared_ptr<QVCallConfigs> getCallConfigs() = 0;

    // Sends: true / 0 when the item went out or is held to go out when the login returns; false /
    // an error code when it was refused (the caller acts on it).
    virtual bool sendCallInfoMeta(std::shared_ptr<QVCallIntermediate> record) = 0;
    virtual bool sendTerminate(std::shared_ptr<QVCallIntermediate> record) = 0;
    virtual int sendUpdateControlTypeMeta(std::shared_ptr<QVCallIntermediate> record,
                                          qvcall::StreamControlType type) = 0;
    virtual int sendProbePing(std::shared_ptr<QVCallIntermediate> record) = 0;
    // The keep-alive of an answered call (op 100 with the call's context).
    virtual bool sendKeepAlive(std::shared_ptr<QVCallIntermediate> record) = 0;

    // Media, through the RTC proxy.
    virtual bool createCallSessionRtc(std::shared_ptr<QVCallRtcListener> listener, const std::string& callId,
                                      const std::string& remoteName, bool isCaller, qvcall::Type type,
                                      const std::string& rtcConfig,
                                      std::shared_ptr<QVCallSessionStatistics> statistics,
                                      const std::string& rtcConfig2) = 0;
    // False when the media refused the record; true when it took it or there is no media.
    virtual bool setRtcRemoteJson(const std::string& callId, const std::string& json) = 0;
    virtual void createRtcAnswer(const std::string& callId) = 0;
    virtual void updateRtc(const std::string& callId, qvcall::StreamControlType type) = 0;
    virtual void endRtc(const std::string& callId) = 0;
    virtual std::string getReportString(const std::string& callId) = 0;
    virtual void switchCamera(const std::string& callId) = 0;

    // Events of the call with that id (nothing when it is not the current call).
    virtual void broadcastCallEndWithId(const std::string& callId, qvcall::EndReason reason,
                                        std::shared_ptr<QVError> error, bool cancelWaits) = 0;
    virtual void broadcastCallConnectedWithId(const std::string& callId) = 0;
    virtual void broadcastCallAnsweredWithId(const std::string& callId) = 0;
    virtual void broadcastCallRemoteInitiateWithId(const std::string& callId) = 0;
    virtual void broadcastCallNetworkChangedWithId(const std::string& callId, qvcall::NetworkStatus status) = 0;
    virtual void broadcastCallStateChangedWithId(const std::string& callId, qvcall::StreamControlType type) = 0;
};

// How sessions reach their host. A session never keeps the host's address: it leases it for one
// operation at a time, and the host detaches the link before it goes. `detach` returns once no
// lease of another thread is left, so a late media callback after the host is gone finds no host
// instead of freed memory.
class QVCallHostLink : public std::enable_shared_from_this<QVCallHostLink> {
public:
    explicit QVCallHostLink(QVCallSessionHost* host) : mHost(host) {}
    QVCallHostLink(const QVCallHostLink&) = delete;
    QVCallHostLink& operator=(const QVCallHostLink&) = delete;

    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept : mLink(std::move(other.mLink)), mHost(other.mHost) {
            other.mLink = nullptr;
            other.mHost = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (mLink) mLink->release();
        }
        explicit operator bool() const { return mHost != nullptr; }
        QVCallSessionHost* operator->() const { return mHost; }
        QVCallSessionHost* get() const { return mHost; }

    private:
        friend class QVCallHostLink;
        Lease(std::shared_ptr<QVCallHostLink> link, QVCallSessionHost* host) : mLink(std::move(link)), mHost(host) {}
        std::shared_ptr<QVCallHostLink> mLink;
        QVCallSessionHost* mHost = nullptr;
    };

    // The host for one operation; an empty lease once the link is detached. The lease keeps the
    // link alive. The link must be held by a shared pointer.
    Lease lease() {
        std::lock_guard<std::mutex> g(mMutex);
        if (!mHost) return Lease();
        mUsers.push_back(std::this_thread::get_id());
        return Lease(shared_from_this(), mHost);
    }

    // Takes the host away and waits until no other thread holds a lease.
    void detach() {
        std::unique_lock<std::mutex> lock(mMutex);
        mHost = nullptr;
        const auto self = std::this_thread::get_id();
        mIdle.wait(lock, [&] { return std::all_of(mUsers.begin(), mUsers.end(), [&](auto id) { return id == self; }); });
    }

private:
    void release() {
        std::lock_guard<std::mutex> g(mMutex);
        const auto it = std::find(mUsers.begin(), mUsers.end(), std::this_thread::get_id());
        if (it != mUsers.end()) mUsers.erase(it);
        mIdle.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mIdle;
    QVCallSessionHost* mHost;
    std::vector<std::thread::id> mUsers;
};

}  // namespace quorvel
