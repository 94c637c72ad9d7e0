#pragma once
// Text form of chat addresses: app key + "_" + user name + "@" + domain + "/" + client resource.

#include <string>

#include "protocol/jid.h"

namespace quorvel {

class QVJidUtil {
public:
    // appKey + "_" + user + "@" + domain
    static std::string jidFromUserId(const std::string& user, const std::string& appKey, const std::string& domain);
    // appKey + "_" + user + "@" + domain + "/" + resource
    static std::string jidFromUserId(const std::string& user, const std::string& appKey, const std::string& domain,
                                     const std::string& resource);

    // The user name inside an address text: after the first occurrence of the app key and the
    // character after it (or from the start when the key does not occur), up to the first "@".
    // An empty address gives an empty text, an empty app key the address unchanged.
    static std::string userIdFromjid(const std::string& address, const std::string& appKey);

    // Splits an address text into its parts. A non-empty `domain` wins over the domain in the text;
    // the app key part is set only when `appKey` occurs in the text. An empty address, or one with
    // nothing left for the user name, gives an address with no part set.
    static protocol::JID jidFromFullString(const std::string& address, const std::string& appKey,
                                           const std::string& domain);
};

}  // namespace quorvel
