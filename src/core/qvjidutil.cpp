/*
 * Joins the parts of a chat address into one text and cuts such a text apart again. The builders
 * concatenate their arguments as given, without checks or escaping. The parsers search for the
 * separators and the app key, keep no state between calls, and signal unusable input by an empty
 * result instead of an error.
 */
#include "src/core/qvjidutil.h"

namespace quorvel {

std::string QVJidUtil::jidFromUserId(const std::string& user, const std::string& appKey, const std::string& domain) {
    return appKey + "_" + user + "@" + domain;
}

std::string QVJidUtil::jidFromUserId(const std::string& user, const std::string& appKey, const std::string& domain,
                                     const std::string& resource) {
    return appKey + "_" + user + "@" + domain + "/" + resource;
}

std::string QVJidUtil::userIdFromjid(const std::string& address, const std::string& appKey) {
    if (address.empty()) return {};
    if (appKey.empty()) return address;
    size_t start = 0;
    const size_t keyAt = address.find(appKey);
    if (keyAt != std::string::npos) start = keyAt + appKey.size() + 1;  // skip the "_" after the key
    // An address that ends with the key puts start one past its size, where substr would throw:
    // "k" with key "k" gives start 2, size 1.
    if (start >= address.size()) return {};
    const size_t at = address.find('@', start);
    return address.substr(start, at == std::string::npos ? std::string::npos : at - start);
}

protocol::JID QVJidUtil::jidFromFullString(const std::string& address, const std::string& appKey,
                                           const std::string& domain) {
    if (address.empty()) return protocol::JID("");
    std::string rest = address;
    std::string resource;
    // The resource goes first, so an "@" inside it cannot be taken for the domain separator:
    // "k_bob@d/x@y" leaves "k_bob@d" and "x@y".
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        resource = rest.substr(slash + 1);
        rest.resize(slash);
    }
    std::string domainPart = domain;
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        // Must read the domain before the resize below cuts it off.
        if (domain.empty()) domainPart = rest.substr(at + 1);
        rest.resize(at);
    }
    std::string appKeyPart;
    if (!appKey.empty()) {
        const size_t keyAt = rest.find(appKey);
        if (keyAt != std::string::npos) {
            const size_t start = keyAt + appKey.size() + 1;  // skip the "_" after the key
            rest = start < rest.size() ? rest.substr(start) : std::string();
            appKeyPart = appKey;
        }
    }
    if (rest.empty()) return protocol::JID("");
    return protocol::JID(rest, appKeyPart, domainPart, resource);
}

}  // namespace quorvel
