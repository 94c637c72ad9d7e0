#pragma once
// What the core client and the configuration manager need of the per-user
// database: opening and closing the database of the user who logs in, the
// folders it lives in, the token of the current profile with its save time,
// and the encryption information. The database implements it; tests put a
// fake in its place.

#include <memory>
#include <string>

namespace quorvel {

class QVConfigManager;
class QVPathUtil;

class QVDatabaseInterface {
public:
    virtual ~QVDatabaseInterface() = default;

    // Hands over the configuration manager at start-up; an empty pointer
    // detaches it when the core client goes. Held weakly: the configuration
    // manager holds the database, a strong reference back would be a cycle.
    virtual void setConfigManager(std::shared_ptr<QVConfigManager> manager) = 0;
    // Opens the database of `user`, closing another user's first. True when
    // the database of `user` is open afterwards (also when it already was);
    // `refuse` makes it return false without opening.
    virtual bool open(const std::string& user, const std::string& deviceUuid, bool refuse) = 0;
    // Opens the database of `user` before her login (a kept login at start-up), on the caller's
    // thread only when that is quick: a store may leave work that grows with what it holds to a
    // worker of its own. True when it is open or being opened.
    virtual bool openBeforeLogin(const std::string& user, const std::string& deviceUuid) {
        return open(user, deviceUuid, false);
    }
    // Why the last open failed, in the store's words (a file that is no database, say); empty
    // when it did not fail or no reason is known.
    virtual std::string openError() const { return std::string(); }
    // Closes the open database (after a failed login and at logout).
    virtual void close() = 0;
    // Closes the open database and, when its open created the file (a user who never logged in
    // here), removes the file with its journal files: a login that failed leaves nothing.
    virtual void closeDiscardingNew() { close(); }
    // Prepares the open database for the commits of a session at once; a login calls it while
    // it waits for the server's answer. Changes no data.
    virtual void prepareForWrites() {}
    // Takes the folders of a new path utility (application key changed while
    // logged out).
    virtual void updatePath(std::shared_ptr<QVPathUtil> pathUtil) = 0;

    // Writes the profile row of `user` with the token and its save time
    // (milliseconds since the epoch), keeping the row's other columns; false
    // when no database is open.
    virtual bool saveToken(const std::string& user, const std::string& token, long long time) = 0;
    // Reads the token and save time of `user`; false, outputs unchanged, when no
    // database is open, `user` is empty or no row exists.
    virtual bool getToken(const std::string& user, std::string& token, long long& time) = 0;
    // Removes every stored token of the open database from the disk: the rows keep no token, and
    // neither the file's free space nor its write-ahead log holds the old bytes afterwards.
    virtual void wipeStoredTokens() {}
    // The same for the database file of every user in the database folder (the open one
    // included); start-up calls it when no token may rest on disk.
    virtual void wipeStoredTokensOfEveryUser() {}
    // Stores the public key and encrypt type in the current user's profile row.
    virtual void saveEncryptionInfo(const std::string& publicKey, int encryptType) = 0;
    // Reads them; false when no public key is stored (`encryptType` is still read).
    virtual bool getEncryptionInfo(std::string& publicKey, int& encryptType) = 0;
};

}  // namespace quorvel
