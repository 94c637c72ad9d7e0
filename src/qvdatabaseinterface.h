#pragma once
// What the configuration manager needs of the per-user database: the token of
// the current profile with its save time, and the encryption information.
// The database implements it; tests put a fake in its place.

#include <string>

namespace quorvel {

class QVDatabaseInterface {
public:
    virtual ~QVDatabaseInterface() = default;

    // Writes the profile row of `user` with the token and its save time
    // (milliseconds since the epoch), keeping the row's other columns; false
    // when no database is open.
    virtual bool saveToken(const std::string& user, const std::string& token, long long time) = 0;
    // Reads the token and save time of `user`; false, outputs unchanged, when no
    // database is open, `user` is empty or no row exists.
    virtual bool getToken(const std::string& user, std::string& token, long long& time) = 0;
    // Stores the public key and encrypt type in the current user's profile row.
    virtual void saveEncryptionInfo(const std::string& publicKey, int encryptType) = 0;
    // Reads them; false when no public key is stored (`encryptType` is still read).
    virtual bool getEncryptionInfo(std::string& publicKey, int& encryptType) = 0;
};

}  // namespace quorvel
