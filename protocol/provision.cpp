/*
 * Keeps a login item as a protobuf message, pb_, and puts typed readers and writers over it. A
 * received answer comes in through the parsing constructor, which also makes the separate status_
 * wrapper; a request is filled by the setters and leaves through serialize2String(). The readers
 * in this file look straight at pb_, so an unset single field reads as its schema default.
 * toString() asks for presence instead and skips what is not set.
 */
#include "protocol/provision.h"

#include "protocol/wireparse.h"

namespace quorvel::protocol {

namespace pbns = quorvel::pb;

Provision::Provision() = default;

Provision::Provision(const std::string& bytes) {
    parseWireMessage(pb_, bytes,
                     {{pbns::Provision::kCompressTypeFieldNumber, pbns::Provision_CompressType_IsValid},
                      {pbns::Provision::kEncryptTypeFieldNumber, pbns::EncryptType_IsValid}});
    // Has to follow the parse, because the wrapper is made from what pb_ holds by then.
    if (pb_.has_status()) status_ = std::make_unique<Status>(pb_.status());
}

Provision& Provision::operator=(const Provision& other) {
    // CopyFrom clears the target before it merges, so a field set only on this side is gone
    // afterwards.
    if (this != &other) pb_.CopyFrom(other.pb_);
    return *this;
}

Provision::~Provision() = default;

// The wrapper's enumerators are defined from the wire enum's constants, so a plain cast converts
// in both directions.
Provision::OsType Provision::osType() const { return static_cast<OsType>(pb_.os_type()); }

bool Provision::setOsType(OsType type) {
    // An int cast to OsType can hold a number the schema lacks. It is turned away before the wire
    // setter sees it, and the earlier value stays.
    if (!pbns::Provision_OsType_IsValid(type)) return false;
    pb_.set_os_type(static_cast<pbns::Provision_OsType>(type));
    return true;
}

const std::string& Provision::version() const { return pb_.version(); }
void Provision::setVersion(const std::string& version) { pb_.set_version(version); }

Provision::NetworkType Provision::networkType() const { return static_cast<NetworkType>(pb_.network_type()); }

bool Provision::setNetworkType(NetworkType type) {
    if (!pbns::Provision_NetworkType_IsValid(type)) return false;
    pb_.set_network_type(static_cast<pbns::Provision_NetworkType>(type));
    return true;
}

const std::string& Provision::appSign() const { return pb_.app_sign(); }
void Provision::setAppSign(const std::string& sign) { pb_.set_app_sign(sign); }

Provision::CompressType Provision::compressType() const {
    return pb_.compress_type_size() > 0 ? static_cast<CompressType>(pb_.compress_type(0)) : COMPRESS_NONE;
}

bool Provision::setCompressType(CompressType type) {
    if (!pbns::Provision_CompressType_IsValid(type)) return false;
    // The field is a list on the wire, but compressType() reads element 0 only. Without the clear,
    // setting COMPRESS_NONE after COMPRESS_ZLIB would append a second element and the reader would
    // still return COMPRESS_ZLIB.
    pb_.clear_compress_type();
    pb_.add_compress_type(static_cast<pbns::Provision_CompressType>(type));
    return true;
}

EncryptType Provision::encryptType() const {
    return pb_.encrypt_type_size() > 0 ? static_cast<EncryptType>(pb_.encrypt_type(0)) : ENCRYPT_NONE;
}

bool Provision::setEncryptType(EncryptType type) {
    // Checked before the list is cleared, so a refused type leaves the earlier choice in place.
    if (!pbns::EncryptType_IsValid(type)) return false;
    pb_.clear_encrypt_type();
    pb_.add_encrypt_type(static_cast<pbns::EncryptType>(type));
    return true;
}

// The string readers return references into pb_; copy the text if it must outlive a later write to
// the field or this object.
const std::string& Provision::encryptKey() const { return pb_.encrypt_key(); }
void Provision::setEncryptKey(const std::string& key) { pb_.set_encrypt_key(key); }
const std::string& Provision::deviceUuid() const { return pb_.device_uuid(); }
void Provision::setDeviceUuid(const std::string& uuid) { pb_.set_device_uuid(uuid); }
bool Provision::isManualLogin() const { return pb_.is_manual_login(); }
void Provision::setIsManualLogin(bool manual) { pb_.set_is_manual_login(manual); }
const std::string& Provision::deviceName() const { return pb_.device_name(); }
void Provision::setDeviceName(const std::string& name) { pb_.set_device_name(name); }
const std::string& Provision::resource() const { return pb_.resource(); }
void Provision::setResource(const std::string& resource) { pb_.set_resource(resource); }
void Provision::setPassword(const std::string& password) { pb_.set_password(password); }
const std::string& Provision::auth() const { return pb_.auth(); }
void Provision::setAuth(const std::string& token) { pb_.set_auth(token); }

// SerializeAsString() returns an empty string on failure, and a message with no field set has no
// bytes either, so an empty result alone does not tell the two apart.
std::string Provision::serialize2String() const { return pb_.SerializeAsString(); }

std::string Provision::toString() const {
    static const char kSecret[] = "***";
    startObj();
    if (pb_.has_os_type()) {
        setProperty("os_type");
        setValue(static_cast<long long>(pb_.os_type()));
    }
    if (pb_.has_version()) {
        setProperty("version");
        setValue(pb_.version());
    }
    if (pb_.has_network_type()) {
        setProperty("network_type");
        setValue(static_cast<long long>(pb_.network_type()));
    }
    if (pb_.has_app_sign()) {
        setProperty("app_sign");
        setHiddenText(pb_.app_sign());
    }
    if (pb_.compress_type_size() > 0) {
        setProperty("compress_type");
        startArray();
        for (int type : pb_.compress_type()) {
            // Anything other than COMPRESS_NONE is printed as COMPRESS_ZLIB, which holds while the
            // enum has just these two values.
            setValue(type == pbns::Provision::COMPRESS_NONE ? "COMPRESS_NONE" : "COMPRESS_ZLIB");
        }
        endArray();
    }
    if (pb_.encrypt_type_size() > 0) {
        setProperty("encrypt_type");
        startArray();
        for (int type : pb_.encrypt_type()) setValue(static_cast<long long>(type));
        endArray();
    }
    if (pb_.has_encrypt_key()) {
        setProperty("encrypt_key");
        // The mask has a fixed length, so the dump tells that a key is present but not how long it
        // is.
        setValue(kSecret);
    }
    if (status_) {
        setProperty("status");
        setValue(status_->toString());
    }
    if (pb_.has_device_uuid()) {
        setProperty("device_uuid");
        setValue(pb_.device_uuid());
    }
    if (pb_.has_is_manual_login()) {
        setProperty("is_manual_login");
        setValue(pb_.is_manual_login());
    }
    if (pb_.has_device_name()) {
        setProperty("device_name");
        setValue(pb_.device_name());
    }
    if (pb_.has_resource()) {
        setProperty("resource");
        setValue(pb_.resource());
    }
    if (pb_.has_password()) {
        setProperty("password");
        setValue(kSecret);
    }
    if (pb_.has_auth()) {
        setProperty("auth");
        setValue(kSecret);
    }
    endObj();
    // The qualified name matters: a plain toString() would dispatch back to this override and
    // recurse without end.
    return BaseNode::toString();
}

}  // namespace quorvel::protocol
