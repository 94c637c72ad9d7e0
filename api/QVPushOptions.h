#pragma once
// QVPushOptions: the push-notification settings of the logged-in user: the nickname shown in
// pushes, the display style, the no-disturb status and hours, and (privately) the groups whose
// pushes are off. The client keeps one as its `pushOptions`, fills it from the server and sends
// it back on request; the object itself keeps only the per-user list of ignored groups in the
// user defaults ("<user>_IgnoredGroupIds", the ids joined with ",").

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"

namespace quorvel {
class QVPushConfigs;
}
namespace qvsdk {
class QVPushOptionsSeam;
}

// No-disturb status values.
enum QVPushNoDisturbStatus : int32_t {
    QVPushNoDisturbStatusDay = 0,
    QVPushNoDisturbStatusCustom = 1,
    QVPushNoDisturbStatusClose = 2,
};

class QV_EXPORT QVPushOptions {
public:
    static std::shared_ptr<QVPushOptions> init() { return std::make_shared<QVPushOptions>(); }

    std::optional<std::string> displayName() const;
    void setDisplayName(std::optional<std::string> name);
    // The same value as displayName.
    std::optional<std::string> nickname() const { return displayName(); }
    void setNickname(std::optional<std::string> name) { setDisplayName(std::move(name)); }
    int32_t displayStyle() const;
    void setDisplayStyle(int32_t style);
    int32_t noDisturbStatus() const;
    void setNoDisturbStatus(int32_t status);
    int64_t noDisturbingStartH() const;
    void setNoDisturbingStartH(int64_t hour);
    int64_t noDisturbingEndH() const;
    void setNoDisturbingEndH(int64_t hour);

    // --- used by the client object and the group manager ---

    void setIgnoredGroupIds(std::optional<std::vector<std::string>> ids);
    std::optional<std::vector<std::string>> ignoredGroupIds() const;
    // Stores the kept list for the user (see saveIgnoredGroupIds).
    void saveIgnoredGroupIdsWithUserName(const std::string& userName) const;
    // Nothing for an empty user name; the ids joined with "," under "<user>_IgnoredGroupIds", or
    // the entry removed for an empty or absent list.
    static void saveIgnoredGroupIds(const std::optional<std::vector<std::string>>& ids, const std::string& userName);

private:
    // The exchange with the core's push record is the library's (qvsdk::QVPushOptionsSeam).
    friend class qvsdk::QVPushOptionsSeam;
    // Copies the core record in (nothing without one). The record's ignored groups replace the
    // kept list when they are not empty, or always with `replaceIgnoredGroupIds` (a full answer
    // of the server, where an empty list means that no group is ignored any more).
    void updateWithCorePtr(const std::shared_ptr<quorvel::QVPushConfigs>& configs, bool replaceIgnoredGroupIds = false);
    // A new core record of the object's values; the ignored groups are left out.
    std::shared_ptr<quorvel::QVPushConfigs> toCorePtrWithoutIgnoredGroupIds() const;

    mutable std::mutex _lock;
    std::optional<std::string> _displayName;
    int32_t _displayStyle = 0;
    int32_t _noDisturbStatus = QVPushNoDisturbStatusClose;
    int64_t _noDisturbingStartH = -1;
    int64_t _noDisturbingEndH = -1;
    std::optional<std::vector<std::string>> _ignoredGroupIds;
};
