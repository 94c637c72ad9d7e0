/*
 * Builds, reads and frames the envelope around a message body. The body constructors go through
 * build(), which creates pb_; setters may then adjust it, and serialize() enciphers, compresses
 * and length-prefixes the result. The parsing constructor goes the other way and leaves pb_ null
 * when the bytes are refused, which is why the methods test pb_ before using it. During
 * serialize() the transformed payload sits in pb_ for a moment, so one envelope must not be used
 * from two threads at once.
 */
#include "protocol/redud.h"

#include <cstdint>

#include "protocol/compression.h"
#include "protocol/cryptohandler.h"
#include "protocol/frameconstants.h"
#include "protocol/wireparse.h"

namespace quorvel::protocol {

namespace pbns = quorvel::pb;

REdud::REdud(const SyncUL& body, unsigned int, Provision::CompressType compress) {
    build(SYNC, body.serialize2String(), compress);
}

REdud::REdud(const UnreadUL& body, unsigned int, Provision::CompressType compress) {
    build(UNREAD, body.serialize2String(), compress);
}

REdud::REdud(const UnreadUL& body, const JID& guid, const std::string& auth, unsigned int,
             Provision::CompressType compress) {
    build(UNREAD, body.serialize2String(), compress);
    // Must come after build(): the setters do nothing while pb_ is null, and build() starts a new
    // message, so the identity would be lost without any error.
    setIdentity(guid, auth);
}

REdud::REdud(const Provision& body, unsigned int, Provision::CompressType compress) {
    build(PROVISION, body.serialize2String(), compress);
}

REdud::REdud(const Provision& body, const JID& guid, const std::string& auth, unsigned int,
             Provision::CompressType compress) {
    build(PROVISION, body.serialize2String(), compress);
    setIdentity(guid, auth);
}

REdud::REdud(std::string_view bytes) : pb_(std::make_unique<pbns::REdud>()) {
    if (!parseWireMessage(*pb_, bytes, {{pbns::REdud::kEncryptTypeFieldNumber, pbns::EncryptType_IsValid}})) {
        // Drops whatever was read before the failure, so valid() is false and no half-read
        // envelope can be seen.
        pb_.reset();
    }
}

REdud::~REdud() = default;

void REdud::build(Command command, const std::string& payload, Provision::CompressType compress) {
    pb_ = std::make_unique<pbns::REdud>();
    pb_->set_version(pbns::REdud::REDUD_V1);
    pb_->set_command(static_cast<pbns::REdud_Command>(command));
    pb_->set_payload(payload);
    // This is only the wish to compress; serialize() removes the field again when the payload goes
    // out uncompressed.
    pb_->set_compress_algorimth(static_cast<uint32_t>(compress));
}

void REdud::setIdentity(const JID& guid, const std::string& auth) {
    setGuid(guid);
    // An empty token leaves the field absent instead of writing an empty `auth`.
    if (!auth.empty()) setAuth(auth);
}

void REdud::setGuid(const JID& guid) {
    // set_allocated_guid() takes ownership of the clone. The clone is made only when pb_ exists to
    // receive it, so nothing is left without an owner.
    if (pb_) pb_->set_allocated_guid(guid.clone());
}

void REdud::setAuth(const std::string& auth) {
    if (pb_) pb_->set_auth(auth);
}

void REdud::setCompressAlgorithm(int algorithm) {
    if (pb_) pb_->set_compress_algorimth(static_cast<uint32_t>(algorithm));
}

void REdud::setCrypto(int crypto) {
    if (pb_) pb_->set_crypto(static_cast<uint32_t>(crypto));
}

void REdud::setUserAgent(const std::string& userAgent) {
    if (pb_) pb_->set_user_agent(userAgent);
}

void REdud::setPov(int pov) {
    // The value is sign-extended to 64 bits: a pov of -1 is stored as 18446744073709551615, and
    // the dump prints it that way.
    if (pb_) pb_->set_pov(static_cast<uint64_t>(static_cast<int64_t>(pov)));
}

void REdud::setEncryptKey(const std::string& key) {
    if (pb_) pb_->set_encrypt_key(key);
}

bool REdud::setEncryptType(EncryptType type) {
    if (!pbns::EncryptType_IsValid(type)) return false;
    // True means that the type is valid, not that it was stored: without a wire message nothing is
    // written.
    if (!pb_) return true;
    pb_->clear_encrypt_type();
    pb_->add_encrypt_type(static_cast<pbns::EncryptType>(type));
    return true;
}

int REdud::command() const {
    // The presence test is needed because the wire getter returns the enum's default for an absent
    // command, which would look like a real one.
    if (!pb_ || !pb_->has_command()) return -1;
    return pb_->command();
}

int REdud::compressAlgorithm() const { return pb_ ? static_cast<int>(pb_->compress_algorimth()) : 0; }

int REdud::encryptType() const {
    if (!pb_ || pb_->encrypt_type_size() == 0) return 0;
    return pb_->encrypt_type(0);
}

const std::string& REdud::payload() const {
    // A reference is returned, so the fallback has to outlive the call; leaking it keeps it usable
    // even while other static objects are destroyed at exit.
    static const std::string& kEmpty = *new const std::string;  // never destroyed
    return pb_ ? pb_->payload() : kEmpty;
}

bool REdud::serialize(CompressionBase* compressor, CryptoHandler* crypto, std::string& frame) {
    frame.clear();
    if (!pb_) return false;

    // Works on a copy, so a failed encryption returns with the envelope unchanged.
    std::string payload = pb_->payload();
    if (encryptType() >= 1) {
        std::string enciphered;
        if (!crypto || !crypto->symmetricEncrypt(payload, enciphered)) return false;
        payload.swap(enciphered);
    }
    bool compressed = false;
    if (compressor && compressAlgorithm() >= 1) {
        std::string packed;
        // Unlike encryption, a compressor that returns false is no error: the payload goes on as
        // it is and the field is cleared below.
        if (compressor->compress(payload, packed)) {
            payload.swap(packed);
            compressed = true;
        }
    }
    // The receiver must not be told to unpack a plain payload. The removal lasts: after one call
    // without a compressor, a later call with one finds compressAlgorithm() 0 and does not
    // compress either.
    if (!compressed) pb_->clear_compress_algorimth();

    // The wire form carries the transformed payload; the envelope keeps the plain body.
    pb_->mutable_payload()->swap(payload);
    // Runs after the swap so that it measures the transformed payload. It also caches the sizes
    // that the write below relies on, so no field may change in between.
    const size_t length = pb_->ByteSizeLong();
    bool ok = false;
    if (length <= UINT32_MAX) {
        frame.resize(kFrameLengthPrefixSize + length);
        // Shifting gives big-endian order on any host. A length of 300 (0x12c) becomes the bytes
        // 00 00 01 2c, and the frame is 304 bytes long.
        frame[0] = static_cast<char>((length >> 24) & 0xff);
        frame[1] = static_cast<char>((length >> 16) & 0xff);
        frame[2] = static_cast<char>((length >> 8) & 0xff);
        frame[3] = static_cast<char>(length & 0xff);
        ok = pb_->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(frame.data() + kFrameLengthPrefixSize)) !=
             nullptr;
    }
    // Puts the plain body back, also when the envelope was too long, so the object can be dumped
    // or serialized again.
    pb_->mutable_payload()->swap(payload);
    if (!ok) frame.clear();
    return ok;
}

std::string REdud::serialize2String(CompressionBase* compressor, CryptoHandler* crypto) {
    std::string frame;
    // The result can be dropped: a good frame has at least its length prefix, so an empty string
    // can only mean failure.
    serialize(compressor, crypto, frame);
    return frame;
}

std::string REdud::debugStringWithPayload(const std::string& payloadDump) const {
    if (!pb_) return {};
    static const char kSecret[] = "***";
    startObj();
    if (pb_->has_version()) {
        setProperty("verison");
        setValue(pb_->version() == pbns::REdud::REDUD_V1 ? "REDUD_V1" : "REDUD_V2");
    }
    if (pb_->has_guid()) {
        setProperty("guid");
        setValue(JID(pb_->guid()).toString());
    }
    if (pb_->has_auth()) {
        setProperty("auth");
        setValue(kSecret);
    }
    if (pb_->has_compress_algorimth()) {
        setProperty("compress_algorimth");
        setValue(static_cast<unsigned long long>(pb_->compress_algorimth()));
    }
    if (pb_->has_crypto()) {
        setProperty("crypto");
        setValue(static_cast<unsigned long long>(pb_->crypto()));
    }
    if (pb_->has_user_agent()) {
        setProperty("user_agent");
        setValue(pb_->user_agent());
    }
    if (pb_->has_pov()) {
        setProperty("pov");
        setValue(static_cast<unsigned long long>(pb_->pov()));
    }
    if (pb_->has_command()) {
        setProperty("command");
        switch (pb_->command()) {
            case pbns::REdud::SYNC: setValue("SYNC"); break;
            case pbns::REdud::UNREAD: setValue("UNREAD"); break;
            case pbns::REdud::NOTICE: setValue("NOTICE"); break;
            case pbns::REdud::PROVISION: setValue("PROVISION"); break;
            // A command without a name here is printed as its number.
            default: setValue(static_cast<int>(pb_->command()));
        }
    }
    if (pb_->has_device_id()) {
        setProperty("device_id");
        setValue(static_cast<unsigned long long>(pb_->device_id()));
    }
    if (pb_->encrypt_type_size() > 0) {
        setProperty("encrypt_type");
        startArray();
        for (int type : pb_->encrypt_type()) setValue(type);
        endArray();
    }
    if (pb_->has_encrypt_key()) {
        setProperty("encrypt_key");
        setValue(kSecret);
    }
    endObj();
    std::string dump = BaseNode::toString();
    if (payloadDump.empty()) return dump;
    // A dump holds no control character, so the body's dump goes in as it is, without another
    // scan: for a large body this is most of the envelope's dump.
    static const char kEmptyObject[] = "{  }";
    const bool noMembers = dump == kEmptyObject;
    // Cuts the closing " }" so that one more member fits in. An empty object "{  }" is cut to "{ "
    // and takes no comma, giving "{ payload : X }".
    dump.resize(noMembers ? 2 : dump.size() - 2);
    // The 16 spare bytes cover ", payload : " (12) and " }" (2), so the appends need no further
    // allocation unless escaping lengthens the text.
    dump.reserve(dump.size() + payloadDump.size() + 16);
    dump += noMembers ? "payload : " : ", payload : ";
    dump += BaseNode::escapeControl(payloadDump);
    dump += " }";
    return dump;
}

}  // namespace quorvel::protocol
