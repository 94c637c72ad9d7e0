#pragma once
// QVConferenceManager: the application's manager of multi-party conferences. The client object
// creates it on its first read and hands it the application key, the user name and the user
// token after every login, for its REST calls.

#include <memory>
#include <mutex>
#include <string>

#include "api/Helper/QVManager.h"
#include "include/lumatrine/export.h"

class QV_EXPORT IQVConferenceManager {
public:
    virtual ~IQVConferenceManager() = default;
};

class QV_EXPORT QVConferenceManager : public QVManager, public IQVConferenceManager {
public:
    QVConferenceManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    static std::shared_ptr<QVConferenceManager> initWithClient(quorvel::QVChatClient* client,
                                                               std::shared_ptr<QVReachability> reachability);
    // The credentials of the REST calls.
    void setAppkey(const std::string& appkey, const std::string& username, const std::string& token);
    std::string appkey() const;
    std::string username() const;
    bool hasToken() const;

    // Nothing to do when the application moves to the background or the foreground.
    void applicationDidEnterBackground() {}
    void applicationWillEnterForeground() {}

private:
    mutable std::mutex _lock;
    std::string _appkey;
    std::string _username;
    std::string _token;
};
