#pragma once
// The local server's user accounts and REST tokens, in memory.
//
// Accounts belong to an application ("org#app"); every application has its own users. User names
// are kept lower-case. Tokens are random, belong to one account and expire after the configured
// lifetime (nominal time of platform::Clock); changing a password or removing the user revokes
// them. The ids of an application's groups and chat rooms (numbers, drawn by the group service) are
// marked here as well: a user name and a group's id never name the same address, whichever came
// first. Every operation is safe from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace quorvel::localserver {

class Accounts {
public:
    enum class CreateResult { Created, IllegalArgument, Duplicate };

    struct TokenOwner {
        std::string app;
        std::string user;
    };

    explicit Accounts(int64_t tokenLifetimeMs);

    // Lower-case letters, digits, "_", "-" and "." (after lower-casing), 1 to 64 bytes; digits only
    // (a phone number) too.
    static bool validUserName(const std::string& name);
    static std::string canonical(const std::string& name);

    // IllegalArgument also for the name of one of the application's group or room ids.
    CreateResult create(const std::string& app, const std::string& user, const std::string& password);
    bool exists(const std::string& app, const std::string& user) const;
    bool checkPassword(const std::string& app, const std::string& user, const std::string& password) const;
    // Replaces the password and revokes the user's tokens; false for an unknown user.
    bool setPassword(const std::string& app, const std::string& user, const std::string& password);
    // Removes the user and revokes its tokens; false for an unknown user.
    bool remove(const std::string& app, const std::string& user);
    std::vector<std::string> users(const std::string& app) const;

    // Marks `id` as the id of a group or chat room of `app`, so that no user takes it as a name;
    // false (nothing marked) when a user of that name exists: the caller draws another id. An id
    // stays marked after its group is gone, since the group's texts stay in its members' stores
    // under it.
    bool reserveGroupId(const std::string& app, const std::string& id);

    // A new token for the user; empty for an unknown user.
    std::string issueToken(const std::string& app, const std::string& user);
    // The owner of a token that is known and not expired.
    std::optional<TokenOwner> tokenOwner(const std::string& token) const;
    int64_t tokenLifetimeMs() const { return mTokenLifetimeMs; }

private:
    struct Token {
        TokenOwner owner;
        platform::Clock::time_point expires;
    };
    void revokeLocked(const std::string& app, const std::string& user);

    const int64_t mTokenLifetimeMs;
    mutable std::mutex mMutex;
    std::map<std::string, std::map<std::string, std::string>> mPasswords;  // app → user → password
    std::map<std::string, Token> mTokens;
    std::map<std::string, std::set<std::string>> mGroupIds;  // app → ids of its groups and rooms
};

}  // namespace quorvel::localserver
