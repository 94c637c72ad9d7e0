/*
 * Keeps one profile row per user in a map and a single open user name that gates access to it.
 * Reads and writes of tokens and encryption data fail or do nothing until open() has succeeded.
 * close() clears just the name, so the rows are there again at the next open(). One recursive
 * mutex guards the name, the rows and the two shared pointers.
 */
#include "tests/support/profile_database.h"

#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"

namespace quorvel {

QVProfileDatabase::QVProfileDatabase(std::shared_ptr<QVPathUtil> pathUtil) : mPathUtil(std::move(pathUtil)) {}

QVProfileDatabase::~QVProfileDatabase() = default;

void QVProfileDatabase::setConfigManager(std::shared_ptr<QVConfigManager> manager) {
    std::lock_guard<std::recursive_mutex> g(mMutex);
    mConfigManager = std::move(manager);
}

bool QVProfileDatabase::open(const std::string& user, const std::string&, bool refuse) {
    // A refused open returns before anything changes, so a user opened earlier stays open.
    if (refuse) return false;
    std::lock_guard<std::recursive_mutex> g(mMutex);
    if (!mOpenUser.empty() && mOpenUser == user) return true;
    // Another user's database closes first.
    mOpenUser.clear();
    // On this path the previous user is already closed, so a failed open leaves no database open.
    if (user.empty() || !QVPathUtil::isSafeComponent(user)) return false;
    mOpenUser = user;
    mProfiles.try_emplace(user);
    return true;
}

void QVProfileDatabase::close() {
    std::lock_guard<std::recursive_mutex> g(mMutex);
    mOpenUser.clear();
}

void QVProfileDatabase::updatePath(std::shared_ptr<QVPathUtil> pathUtil) {
    std::lock_guard<std::recursive_mutex> g(mMutex);
    mPathUtil = std::move(pathUtil);
}

bool QVProfileDatabase::saveToken(const std::string& user, const std::string& token, long long time) {
    QVLog::getInstance()->getLogStream() << "saveToken(): user: " << user << " time: " << time;
    bool result = false;
    {
        std::lock_guard<std::recursive_mutex> g(mMutex);
        if (!mOpenUser.empty() && !user.empty()) {
            // The row keeps the current profile's encryption information.
            Profile& row = mProfiles[user];
            // With "a" open, saving a token for "b" gives b's row a's key and encrypt type. `row`
            // stays valid through the second lookup because std::map never moves its elements.
            if (user != mOpenUser) {
                const Profile& current = mProfiles[mOpenUser];
                row.publicKey = current.publicKey;
                row.encryptType = current.encryptType;
            }
            row.token = token;
            row.tokenTime = time;
            result = true;
        }
    }
    QVLog::getInstance()->getLogStream() << "savetoken() result: " << result;
    return result;
}

bool QVProfileDatabase::getToken(const std::string& user, std::string& token, long long& time) {
    std::lock_guard<std::recursive_mutex> g(mMutex);
    if (mOpenUser.empty() || user.empty()) return false;
    auto it = mProfiles.find(user);
    // An empty token counts as none, and both outputs keep their old values on failure.
    if (it == mProfiles.end() || it->second.token.empty()) return false;
    token = it->second.token;
    time = it->second.tokenTime;
    return true;
}

void QVProfileDatabase::saveEncryptionInfo(const std::string& publicKey, int encryptType) {
    // Copied out under the lock so that the log line below can be written after the lock is
    // released.
    std::string user;
    {
        std::lock_guard<std::recursive_mutex> g(mMutex);
        user = mOpenUser;
        if (!user.empty()) {
            Profile& row = mProfiles[user];
            row.publicKey = publicKey;
            row.encryptType = encryptType;
        }
    }
    QVLog::getInstance()->getLogStream() << "saveEncryptionInfo(): user: " << user;
}

bool QVProfileDatabase::getEncryptionInfo(std::string& publicKey, int& encryptType) {
    std::lock_guard<std::recursive_mutex> g(mMutex);
    if (mOpenUser.empty()) return false;
    const Profile& row = mProfiles[mOpenUser];
    // The type is set even when false is returned for a key that was never saved. A key saved as
    // an empty string does count as saved.
    encryptType = row.encryptType;
    if (!row.publicKey) {
        QVLog::getInstance()->getLogStream() << "getEncryptionInfo: db upgrade maybe fail";
        return false;
    }
    publicKey = *row.publicKey;
    return true;
}

std::string QVProfileDatabase::openUser() const {
    std::lock_guard<std::recursive_mutex> g(mMutex);
    return mOpenUser;
}

}  // namespace quorvel
