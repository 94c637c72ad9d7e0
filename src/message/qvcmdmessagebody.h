#pragma once
// A command: an action name with ordered text parameters.

#include <string>
#include <utility>
#include <vector>

#include "src/message/qvmessagebody.h"

namespace quorvel {

class QVCmdMessageBody : public QVMessageBody {
public:
    using Params = std::vector<std::pair<std::string, std::string>>;

    QVCmdMessageBody();
    explicit QVCmdMessageBody(const std::string& action);

    std::string action() const;
    void setAction(const std::string& action);
    Params params() const;
    // Replaces the whole list.
    void setParams(const Params& params);
    // Sent only to recipients that are online; not part of the stored document.
    bool isDeliverOnlineOnly() const;
    void setIsDeliverOnlineOnly(bool onlineOnly);

private:
    std::string mAction;
    Params mParams;
    bool mDeliverOnlineOnly = false;
};

}  // namespace quorvel
