/*
 * Holds login tokens and one public key with its encrypt type in memory, so tests can stand in for
 * a database and inspect how it was used. The open flag gates saveToken and getToken, while the
 * encryption calls and the put helpers ignore it. One mutex guards the state, and call counters
 * include attempts that fail.
 */
#include "tests/support/fake_database.h"

namespace quorvel::test {

void FakeDatabase::setConfigManager(std::shared_ptr<QVConfigManager>) {}

bool FakeDatabase::open(const std::string& user, const std::string&, bool refuse) {
    std::lock_guard<std::mutex> g(mMutex);
    ++mOpenCalls;
    // A refused open is counted but leaves the earlier user and open flag as they were.
    if (refuse) return false;
    mOpenedUser = user;
    mOpen = true;
    return true;
}

void FakeDatabase::close() {
    std::lock_guard<std::mutex> g(mMutex);
    ++mCloseCalls;
    // Rows and the opened user's name survive, so a later open finds the same data.
    mOpen = false;
}

void FakeDatabase::updatePath(std::shared_ptr<QVPathUtil>) {}

int FakeDatabase::openCalls() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mOpenCalls;
}

int FakeDatabase::closeCalls() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mCloseCalls;
}

std::string FakeDatabase::openedUser() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mOpenedUser;
}

bool FakeDatabase::saveToken(const std::string& user, const std::string& token, long long time) {
    std::lock_guard<std::mutex> g(mMutex);
    ++mSaveTokenCalls;
    if (!mOpen) return false;
    mTokens[user] = TokenRow{token, time};
    return true;
}

bool FakeDatabase::getToken(const std::string& user, std::string& token, long long& time) {
    std::lock_guard<std::mutex> g(mMutex);
    ++mGetTokenCalls;
    // On each failing path token and time keep the caller's values.
    if (!mOpen || user.empty()) return false;
    auto it = mTokens.find(user);
    if (it == mTokens.end()) return false;
    token = it->second.token;
    time = it->second.time;
    return true;
}

void FakeDatabase::saveEncryptionInfo(const std::string& publicKey, int encryptType) {
    std::lock_guard<std::mutex> g(mMutex);
    mPublicKey = publicKey;
    mPublicKeyNull = false;
    mEncryptType = encryptType;
}

bool FakeDatabase::getEncryptionInfo(std::string& publicKey, int& encryptType) {
    std::lock_guard<std::mutex> g(mMutex);
    // Set before the null check, so the caller receives the type even when the result is false.
    encryptType = mEncryptType;
    if (mPublicKeyNull) return false;
    publicKey = mPublicKey;
    return true;
}

// Changes the flag without counting an open or close call.
void FakeDatabase::setOpen(bool open) {
    std::lock_guard<std::mutex> g(mMutex);
    mOpen = open;
}

// Seeds a row even while closed and leaves saveTokenCalls unchanged.
void FakeDatabase::putToken(const std::string& user, const std::string& token, long long time) {
    std::lock_guard<std::mutex> g(mMutex);
    mTokens[user] = TokenRow{token, time};
}

bool FakeDatabase::tokenRow(const std::string& user, TokenRow& row) const {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mTokens.find(user);
    if (it == mTokens.end()) return false;
    row = it->second;
    return true;
}

int FakeDatabase::saveTokenCalls() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mSaveTokenCalls;
}

int FakeDatabase::getTokenCalls() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mGetTokenCalls;
}

// With keyIsNull the stored key is withheld by getEncryptionInfo, which differs from an empty key
// that is returned with true.
void FakeDatabase::putEncryptionInfo(const std::string& publicKey, int encryptType, bool keyIsNull) {
    std::lock_guard<std::mutex> g(mMutex);
    mPublicKey = publicKey;
    mPublicKeyNull = keyIsNull;
    mEncryptType = encryptType;
}

}  // namespace quorvel::test
