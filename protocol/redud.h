#pragma once
// The envelope of every frame of the chat link (wire message quorvel::pb::REdud) and its frame
// bytes: a 4-byte big-endian length, then the serialized envelope. The payload is enciphered first
// and compressed second on output; the reader undoes both in the opposite order.

#include <memory>
#include <string>
#include <string_view>

#include "protocol/basenode.h"
#include "protocol/jid.h"
#include "protocol/provision.h"
#include "protocol/syncitems.h"
#include "redud.pb.h"

namespace quorvel::protocol {

class CompressionBase;
class CryptoHandler;

class REdud : public BaseNode {
public:
    enum Command : int {
        SYNC = quorvel::pb::REdud::SYNC,
        UNREAD = quorvel::pb::REdud::UNREAD,
        NOTICE = quorvel::pb::REdud::NOTICE,
        PROVISION = quorvel::pb::REdud::PROVISION,
    };

    // Outgoing envelopes: `version`, `command`, the body's encoding as payload and the compress
    // type. The device id is not written.
    REdud(const SyncUL& body, unsigned int deviceId, Provision::CompressType compress);
    REdud(const UnreadUL& body, unsigned int deviceId, Provision::CompressType compress);
    // With identity: also `guid` and, when not empty, `auth`.
    REdud(const UnreadUL& body, const JID& guid, const std::string& auth, unsigned int deviceId,
          Provision::CompressType compress);
    REdud(const Provision& body, unsigned int deviceId, Provision::CompressType compress);
    REdud(const Provision& body, const JID& guid, const std::string& auth, unsigned int deviceId,
          Provision::CompressType compress);
    // A received envelope; holds no wire message when the bytes do not parse.
    explicit REdud(std::string_view bytes);
    REdud(const REdud&) = delete;
    REdud& operator=(const REdud&) = delete;
    ~REdud() override;

    // Whether the object holds a wire message.
    bool valid() const { return pb_ != nullptr; }

    // Setters do nothing without a wire message.
    void setGuid(const JID& guid);
    void setAuth(const std::string& auth);
    void setCompressAlgorithm(int algorithm);
    void setCrypto(int crypto);
    void setUserAgent(const std::string& userAgent);
    void setPov(int pov);
    void setEncryptKey(const std::string& key);
    // Replaces the list by the one value; false (nothing written) outside EncryptType.
    bool setEncryptType(EncryptType type);

    // The command; -1 without a wire message or without `command`.
    int command() const;
    // `compress_algorimth`; 0 when absent.
    int compressAlgorithm() const;
    // The first `encrypt_type`; 0 when the list is empty.
    int encryptType() const;
    // The payload bytes; empty without a wire message.
    const std::string& payload() const;

    // Frame bytes into `frame` (replaced). The payload is enciphered when the first `encrypt_type`
    // is 1 or more, then compressed when `compress_algorimth` is 1 or more, a compressor is given
    // and the result is not longer; otherwise `compress_algorimth` is removed from the envelope.
    // False, and `frame` left empty, when there is no wire message, when the payload is to be
    // enciphered but no crypto handler is given or it fails (a payload marked enciphered is never
    // sent plain), or when the envelope is too long for the length prefix. The envelope's own
    // payload stays the plain body.
    bool serialize(CompressionBase* compressor, CryptoHandler* crypto, std::string& frame);
    // The same as a text; empty on failure (nothing is to be sent, the send has failed).
    std::string serialize2String(CompressionBase* compressor, CryptoHandler* crypto);

    // The envelope's dump with `payloadDump` in place of the payload; `auth` and `encrypt_key` are
    // written as "***". Empty without a wire message.
    std::string debugStringWithPayload(const std::string& payloadDump) const;

    // The wire message; null when there is none.
    const quorvel::pb::REdud* pb() const { return pb_.get(); }

private:
    void build(Command command, const std::string& payload, Provision::CompressType compress);
    void setIdentity(const JID& guid, const std::string& auth);

    std::unique_ptr<quorvel::pb::REdud> pb_;
};

}  // namespace quorvel::protocol
