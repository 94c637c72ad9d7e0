#pragma once
// The login item of the chat link (wire message quorvel::pb::Provision): the request the client
// sends at every connect and the server's answer.

#include <memory>
#include <string>

#include "protocol/basenode.h"
#include "protocol/status.h"
#include "redud.pb.h"

namespace quorvel::protocol {

// Cipher of an envelope's payload.
enum EncryptType : int {
    ENCRYPT_NONE = quorvel::pb::ENCRYPT_NONE,
    ENCRYPT_AES_128_CBC = quorvel::pb::ENCRYPT_AES_128_CBC,
    ENCRYPT_AES_256_CBC = quorvel::pb::ENCRYPT_AES_256_CBC,
};

class Provision : public BaseNode {
public:
    enum OsType : int {
        OS_IOS = quorvel::pb::Provision::OS_IOS,
        OS_ANDROID = quorvel::pb::Provision::OS_ANDROID,
        OS_LINUX = quorvel::pb::Provision::OS_LINUX,
        OS_OSX = quorvel::pb::Provision::OS_OSX,
        OS_WIN = quorvel::pb::Provision::OS_WIN,
        OS_OTHER = quorvel::pb::Provision::OS_OTHER,
    };
    enum NetworkType : int {
        NETWORK_NONE = quorvel::pb::Provision::NETWORK_NONE,
        NETWORK_WIFI = quorvel::pb::Provision::NETWORK_WIFI,
        NETWORK_4G = quorvel::pb::Provision::NETWORK_4G,
        NETWORK_3G = quorvel::pb::Provision::NETWORK_3G,
        NETWORK_2G = quorvel::pb::Provision::NETWORK_2G,
        NETWORK_WIRE = quorvel::pb::Provision::NETWORK_WIRE,
    };
    enum CompressType : int {
        COMPRESS_NONE = quorvel::pb::Provision::COMPRESS_NONE,
        COMPRESS_ZLIB = quorvel::pb::Provision::COMPRESS_ZLIB,
    };

    // An empty request, no status.
    Provision();
    // A received answer. The parse result is not checked (a failed parse keeps what was read); a
    // status wrapper is made when the answer carries a status.
    explicit Provision(const std::string& bytes);
    Provision(const Provision&) = delete;
    // Copies the other's wire message (presence flags and fields outside the schema included); the
    // status wrapper stays as it is.
    Provision& operator=(const Provision& other);
    ~Provision() override;

    // The dump; the password, the token and the key are printed as "***".
    std::string toString() const override;

    // Enum writers return false and write nothing for a value outside their enum.
    OsType osType() const;
    bool setOsType(OsType type);
    const std::string& version() const;
    void setVersion(const std::string& version);
    NetworkType networkType() const;
    bool setNetworkType(NetworkType type);
    const std::string& appSign() const;
    void setAppSign(const std::string& sign);
    // The first element of the list; COMPRESS_NONE when it is empty.
    CompressType compressType() const;
    // Empties the list, then appends the value.
    bool setCompressType(CompressType type);
    // The first element of the list; ENCRYPT_NONE when it is empty.
    EncryptType encryptType() const;
    // Empties the list, then appends the value.
    bool setEncryptType(EncryptType type);
    const std::string& encryptKey() const;
    void setEncryptKey(const std::string& key);
    // The status of a received answer; null when there is none.
    const Status* status() const { return status_.get(); }
    const std::string& deviceUuid() const;
    void setDeviceUuid(const std::string& uuid);
    bool isManualLogin() const;
    void setIsManualLogin(bool manual);
    const std::string& deviceName() const;
    void setDeviceName(const std::string& name);
    const std::string& resource() const;
    void setResource(const std::string& resource);
    // Never read back.
    void setPassword(const std::string& password);
    const std::string& auth() const;
    void setAuth(const std::string& token);

    std::string serialize2String() const;
    const quorvel::pb::Provision& pb() const { return pb_; }

private:
    quorvel::pb::Provision pb_;
    std::unique_ptr<Status> status_;
};

}  // namespace quorvel::protocol
