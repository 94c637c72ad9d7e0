/*
 * Builds chat addresses and renders them as text, with a single protobuf message as the whole
 * state. The text forms stack up: bare() joins the first three parts, full() adds the resource,
 * and toString() escapes the result for dumps.
 */
#include "protocol/jid.h"

namespace quorvel::protocol {

JID::JID(const std::string& userName) {
    if (!userName.empty()) pb_.set_name(userName);
}

JID::JID(const std::string& userName, const std::string& appkey, const std::string& domain,
         const std::string& clientResource) {
    if (!appkey.empty()) pb_.set_app_key(appkey);
    if (!userName.empty()) pb_.set_name(userName);
    if (!domain.empty()) pb_.set_domain(domain);
    if (!clientResource.empty()) pb_.set_client_resource(clientResource);
}

JID::JID(const quorvel::pb::JID& jid) : pb_(jid) {}

JID::JID(const JID& other) : BaseNode(other), pb_(other.pb_) {}

JID& JID::operator=(const JID& other) {
    // Clear() would wipe the source as well on self-assignment, so that case is skipped.
    if (this != &other) {
        pb_.Clear();
        pb_.CopyFrom(other.pb_);
    }
    return *this;
}

JID::~JID() = default;

void JID::setAppkey(const std::string& appkey) { pb_.set_app_key(appkey); }
void JID::setUserName(const std::string& userName) { pb_.set_name(userName); }
void JID::setDomain(const std::string& domain) { pb_.set_domain(domain); }
void JID::setClientResource(const std::string& clientResource) { pb_.set_client_resource(clientResource); }

std::string JID::bare() const {
    std::string text = pb_.app_key();
    // App key "k", name "bob" and domain "d" give "k_bob@d"; a domain alone gives "@d".
    if (!text.empty() && !pb_.name().empty()) text += '_';
    text += pb_.name();
    if (!pb_.domain().empty()) {
        text += '@';
        text += pb_.domain();
    }
    return text;
}

std::string JID::full() const {
    std::string text = bare();
    // A resource alone is returned without the slash.
    if (!text.empty() && !pb_.client_resource().empty()) text += '/';
    text += pb_.client_resource();
    return text;
}

std::string JID::toString() const { return escapeControl(full()); }

quorvel::pb::JID* JID::clone() const { return new quorvel::pb::JID(pb_); }

}  // namespace quorvel::protocol
