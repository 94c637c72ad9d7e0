#pragma once
// Address of a party of the chat link (user, device, group or chat room, service), over the wire
// message quorvel::pb::JID.
//
// Text forms: bare = app key, "_" (only when app key and user name are both set), user name,
// "@" + domain (when the domain is set); full = bare, "/" (only when bare and resource are both set),
// client resource. Parts are copied unchanged: no case change, trimming or validation.

#include <string>

#include "jid.pb.h"
#include "protocol/basenode.h"

namespace quorvel::protocol {

class JID : public BaseNode {
public:
    // Only the user name; an empty text leaves every field absent. The text is never parsed.
    explicit JID(const std::string& userName);
    // The four parts, user name first; each empty argument leaves its field absent.
    JID(const std::string& userName, const std::string& appkey, const std::string& domain,
        const std::string& clientResource);
    // A copy of a wire address, with its presence flags and fields outside the schema.
    explicit JID(const quorvel::pb::JID& jid);
    JID(const JID& other);
    JID& operator=(const JID& other);
    ~JID() override;

    const std::string& appkey() const { return pb_.app_key(); }
    const std::string& userName() const { return pb_.name(); }
    const std::string& domain() const { return pb_.domain(); }
    const std::string& clientResource() const { return pb_.client_resource(); }

    // Writers mark the field present, also for an empty text (sent as an empty field).
    void setAppkey(const std::string& appkey);
    void setUserName(const std::string& userName);
    void setDomain(const std::string& domain);
    void setClientResource(const std::string& clientResource);

    std::string bare() const;
    std::string full() const;
    // The dump: the full form, control characters escaped.
    std::string toString() const override;

    // The owned wire message; it lives as long as the wrapper.
    const quorvel::pb::JID& pb() const { return pb_; }
    // A new copy of the wire message; the caller owns it (for set_allocated_* of an enclosing message).
    [[nodiscard]] quorvel::pb::JID* clone() const;

private:
    quorvel::pb::JID pb_;
};

}  // namespace quorvel::protocol
