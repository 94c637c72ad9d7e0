/*
 * Keeps the users, passwords, reserved group ids and login tokens of each app in memory, with one
 * mutex over all the tables. User names and group ids are stored and looked up in canonical form,
 * so they match whatever the case of their ASCII letters. Users and groups share one name space:
 * create and reserveGroupId each check the other's table. A token is issued only to an existing
 * user, and ends by expiry, a password change or the user's removal.
 */
#include "tools/localserver/accounts.h"

#include <openssl/rand.h>

#include <algorithm>

#include "tools/localserver/serverconstants.h"

namespace quorvel::localserver {

namespace {

// 32 random bytes as lower-case hexadecimal text; empty when the generator fails.
std::string randomToken() {
    // Each byte gives two digits, high half first: 0x3f becomes "3f", and the token has 64
    // characters.
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0xf]);
    }
    return text;
}

}  // namespace

Accounts::Accounts(int64_t tokenLifetimeMs) : mTokenLifetimeMs(tokenLifetimeMs) {}

// Lowers only A to Z, independent of the locale: "Bob-1" becomes "bob-1", and other bytes stay as
// they are.
std::string Accounts::canonical(const std::string& name) {
    std::string out = name;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

bool Accounts::validUserName(const std::string& name) {
    if (name.empty() || name.size() > kMaxUserNameLength) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// Checks the arguments before taking the lock. The name rules apply to the text as given, which is
// stored in canonical form.
Accounts::CreateResult Accounts::create(const std::string& app, const std::string& user, const std::string& password) {
    if (app.empty() || !validUserName(user) || password.empty() || password.size() > kMaxPasswordLength) {
        return CreateResult::IllegalArgument;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // A group's or room's id is its address: a user of that name would send under it.
    const auto ids = mGroupIds.find(app);
    if (ids != mGroupIds.end() && ids->second.count(canonical(user))) return CreateResult::IllegalArgument;
    auto& users = mPasswords[app];
    // emplace leaves an existing entry alone, so a duplicate such as "BOB" after "bob" does not
    // change the first password.
    if (!users.emplace(canonical(user), password).second) return CreateResult::Duplicate;
    return CreateResult::Created;
}

// Fails only when a user holds the name. Reserving the same id again succeeds, so true does not
// mean that the id was new.
bool Accounts::reserveGroupId(const std::string& app, const std::string& id) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto a = mPasswords.find(app);
    if (a != mPasswords.end() && a->second.count(canonical(id))) return false;
    mGroupIds[app].insert(canonical(id));
    return true;
}

bool Accounts::exists(const std::string& app, const std::string& user) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto a = mPasswords.find(app);
    return a != mPasswords.end() && a->second.count(canonical(user)) > 0;
}

bool Accounts::checkPassword(const std::string& app, const std::string& user, const std::string& password) const {
    if (password.empty()) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    const auto a = mPasswords.find(app);
    if (a == mPasswords.end()) return false;
    const auto u = a->second.find(canonical(user));
    return u != a->second.end() && u->second == password;
}

// Returns false for an unusable password or an unknown user, and then leaves the tokens as they
// were.
bool Accounts::setPassword(const std::string& app, const std::string& user, const std::string& password) {
    if (password.empty() || password.size() > kMaxPasswordLength) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    const auto a = mPasswords.find(app);
    if (a == mPasswords.end()) return false;
    const auto u = a->second.find(canonical(user));
    if (u == a->second.end()) return false;
    u->second = password;
    // Tokens issued under the old password end with it. The stored key is passed because
    // revokeLocked compares names exactly.
    revokeLocked(app, u->first);
    return true;
}

bool Accounts::remove(const std::string& app, const std::string& user) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto a = mPasswords.find(app);
    // Unknown app and unknown user both end here; erase reports 0 when nothing was removed.
    if (a == mPasswords.end() || a->second.erase(canonical(user)) == 0) return false;
    revokeLocked(app, canonical(user));
    return true;
}

std::vector<std::string> Accounts::users(const std::string& app) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> out;
    const auto a = mPasswords.find(app);
    if (a != mPasswords.end()) {
        for (const auto& entry : a->second) out.push_back(entry.first);
    }
    return out;
}

// Returns an empty text when the generator fails or the user does not exist. The token is made
// before the lock is taken, so the lock covers only the tables.
std::string Accounts::issueToken(const std::string& app, const std::string& user) {
    std::string token = randomToken();
    if (token.empty()) return {};
    std::lock_guard<std::mutex> lock(mMutex);
    const auto a = mPasswords.find(app);
    // Checked under the same lock as the insertion below, so a user removed meanwhile cannot be
    // left with a token.
    if (a == mPasswords.end() || a->second.count(canonical(user)) == 0) return {};
    // Expired tokens go when a new one is issued, so the table stays small.
    const auto now = platform::Clock::now();
    for (auto it = mTokens.begin(); it != mTokens.end();) {
        it = it->second.expires <= now ? mTokens.erase(it) : std::next(it);
    }
    mTokens[token] = Token{{app, canonical(user)}, platform::Clock::deadlineAfterMs(mTokenLifetimeMs)};
    return token;
}

// An expired token may still be in the table, since only issueToken clears them out, so the time
// is checked here too. A token is already invalid at the exact moment it expires.
std::optional<Accounts::TokenOwner> Accounts::tokenOwner(const std::string& token) const {
    if (token.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mTokens.find(token);
    if (it == mTokens.end() || it->second.expires <= platform::Clock::now()) return std::nullopt;
    return it->second.owner;
}

// The caller holds mMutex, which must not be locked again here, and passes the user in canonical
// form. The scan covers the whole table because tokens are keyed by their text, and one user may
// have several.
void Accounts::revokeLocked(const std::string& app, const std::string& user) {
    for (auto it = mTokens.begin(); it != mTokens.end();) {
        const bool owned = it->second.owner.app == app && it->second.owner.user == user;
        it = owned ? mTokens.erase(it) : std::next(it);
    }
}

}  // namespace quorvel::localserver
