#pragma once
// Helpers of the frame tests: frames built by hand (not by the writer under test), a recording
// command handler and a stand-in cipher.

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "protocol/commandhandler.h"
#include "protocol/cryptohandler.h"
#include "protocol/frameparser.h"
#include "protocol/logsink.h"
#include "protocol/provision.h"
#include "protocol/syncitems.h"
#include "redud.pb.h"

namespace quorvel::protocol::testing {

inline std::string lengthPrefix(uint32_t length) {
    std::string prefix(4, '\0');
    prefix[0] = static_cast<char>(length >> 24);
    prefix[1] = static_cast<char>(length >> 16);
    prefix[2] = static_cast<char>(length >> 8);
    prefix[3] = static_cast<char>(length);
    return prefix;
}

inline std::string frameOf(const quorvel::pb::REdud& envelope) {
    const std::string body = envelope.SerializeAsString();
    return lengthPrefix(static_cast<uint32_t>(body.size())) + body;
}

inline std::string zlibOf(const std::string& data) {
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    std::string out(length, '\0');
    ::compress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
               static_cast<uLong>(data.size()));
    out.resize(length);
    return out;
}

// A received frame of `command` carrying `payload` as it is on the wire.
inline std::string serverFrame(quorvel::pb::REdud::Command command, const std::string& payload,
                               int compress = -1, int encrypt = -1) {
    quorvel::pb::REdud envelope;
    envelope.set_version(quorvel::pb::REdud::REDUD_V1);
    envelope.set_command(command);
    envelope.set_payload(payload);
    if (compress >= 0) envelope.set_compress_algorimth(static_cast<uint32_t>(compress));
    if (encrypt >= 0) envelope.add_encrypt_type(static_cast<quorvel::pb::EncryptType>(encrypt));
    return frameOf(envelope);
}

// A notice body for queue `name`.
inline std::string noticeBody(const std::string& name) {
    quorvel::pb::CommNotice notice;
    notice.mutable_queue()->set_name(name);
    return notice.SerializeAsString();
}

// A sync download answering item `metaId`; with `itemBytes` > 0 it also carries one chat item
// of that payload size.
inline std::string syncBody(unsigned long long metaId, size_t itemBytes = 0) {
    quorvel::pb::CommSyncDL sync;
    sync.set_meta_id(metaId);
    if (itemBytes > 0) {
        quorvel::pb::Meta* meta = sync.add_metas();
        meta->set_id(metaId);
        meta->set_ns(quorvel::pb::Meta::CHAT);
        std::string payload(itemBytes, '\0');
        for (size_t i = 0; i < itemBytes; ++i) payload[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
        meta->set_payload(payload);
    }
    return sync.SerializeAsString();
}

// Records every call as one text, in order.
class RecordingHandler : public CommandHandler {
public:
    void handleSync(const SyncDL& sync) override { events.push_back("sync " + std::to_string(sync.metaId())); }
    void handleUnread(const UnreadDL& unread) override {
        events.push_back("unread " + std::to_string(unread.queueCount()));
    }
    void handleNotice(const Notice& notice) override { events.push_back("notice " + notice.queue().userName()); }
    void handleProvision(const Provision& provision) override {
        events.push_back("provision " + std::to_string(provision.status() ? provision.status()->statusCode() : -1));
    }
    void handleParseFailure(ConnectionError error) override {
        events.push_back("failure " + std::to_string(static_cast<int>(error)));
    }
    void handleDebugString(const std::string& text) override { dumps.push_back(text); }

    std::vector<std::string> events;
    std::vector<std::string> dumps;
};

class RecordingLog : public LogHandler {
public:
    void handleLog(LogLevel level, LogArea area, const std::string& message) override {
        lines.push_back(std::to_string(level) + "/" + std::to_string(area) + " " + message);
    }
    std::vector<std::string> lines;
};

// A stand-in cipher: "E" + the bytes reversed. Deciphering fails for anything without the "E".
// Not armed, it passes payloads through as the adapter does without a key.
class StubCipher : public CryptoHandler {
public:
    bool initSymmetricEncrypt(int type) override {
        armed = type > 0;
        return true;
    }
    bool unInitSymmetricEncrypt() override {
        armed = false;
        return true;
    }
    bool symmetricEncrypt(const std::string& plain, std::string& wire) override {
        if (!armed || failEncrypt) return false;
        wire = "E" + std::string(plain.rbegin(), plain.rend());
        return true;
    }
    bool symmetricDecrypt(const std::string& wire, std::string& plain) override {
        ++decryptCalls;
        if (!armed) {
            plain = wire;
            return true;
        }
        if (wire.empty() || wire[0] != 'E') return false;
        plain.assign(wire.rbegin(), wire.rend() - 1);
        return true;
    }
    std::string encryptByRSAPublicKey(const std::string&) override { return {}; }

    static std::string encipher(const std::string& plain) { return "E" + std::string(plain.rbegin(), plain.rend()); }

    bool armed = false;
    bool failEncrypt = false;
    int decryptCalls = 0;
};

}  // namespace quorvel::protocol::testing
