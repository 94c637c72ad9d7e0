/*
 * Holds one user's push settings behind a single mutex and moves them to and from the core's
 * record. Every accessor locks for its own call only, so two getters in a row may straddle an
 * update, while updateWithCorePtr and toCorePtrWithoutIgnoredGroupIds handle their fields under
 * one lock. The ignored groups take a separate path: they come in with a record or through their
 * setter, and go out to the user defaults, not to the core.
 */
#include "api/QVPushOptions.h"

#include "api/QVClientConstants.h"
#include "platform/userdefaults.h"
#include "src/push/qvpushconfigs.h"

std::optional<std::string> QVPushOptions::displayName() const {
    std::lock_guard<std::mutex> g(_lock);
    return _displayName;
}

void QVPushOptions::setDisplayName(std::optional<std::string> name) {
    std::lock_guard<std::mutex> g(_lock);
    _displayName = std::move(name);
}

int32_t QVPushOptions::displayStyle() const {
    std::lock_guard<std::mutex> g(_lock);
    return _displayStyle;
}

void QVPushOptions::setDisplayStyle(int32_t style) {
    std::lock_guard<std::mutex> g(_lock);
    _displayStyle = style;
}

int32_t QVPushOptions::noDisturbStatus() const {
    std::lock_guard<std::mutex> g(_lock);
    return _noDisturbStatus;
}

void QVPushOptions::setNoDisturbStatus(int32_t status) {
    std::lock_guard<std::mutex> g(_lock);
    _noDisturbStatus = status;
}

int64_t QVPushOptions::noDisturbingStartH() const {
    std::lock_guard<std::mutex> g(_lock);
    return _noDisturbingStartH;
}

void QVPushOptions::setNoDisturbingStartH(int64_t hour) {
    std::lock_guard<std::mutex> g(_lock);
    _noDisturbingStartH = hour;
}

int64_t QVPushOptions::noDisturbingEndH() const {
    std::lock_guard<std::mutex> g(_lock);
    return _noDisturbingEndH;
}

void QVPushOptions::setNoDisturbingEndH(int64_t hour) {
    std::lock_guard<std::mutex> g(_lock);
    _noDisturbingEndH = hour;
}

void QVPushOptions::updateWithCorePtr(const std::shared_ptr<quorvel::QVPushConfigs>& configs,
                                      bool replaceIgnoredGroupIds) {
    // Without a record the present values stay as they are; nothing is reset to defaults.
    if (!configs) return;
    std::lock_guard<std::mutex> g(_lock);
    _displayName = configs->getDisplayName();
    _displayStyle = configs->getDisplayStyle();
    _noDisturbStatus = configs->getDisplayStatus();
    _noDisturbingStartH = configs->getNoDisturbingStartHour();
    _noDisturbingEndH = configs->getNoDisturbingEndHour();
    std::vector<std::string> ids = configs->getIgnoredGroupIds();
    // With {"g1"} kept and an empty list in the record, false leaves {"g1"} and true leaves an
    // empty but present list, which is distinct from the absent one of a new object.
    if (!ids.empty() || replaceIgnoredGroupIds) _ignoredGroupIds = std::move(ids);
}

std::shared_ptr<quorvel::QVPushConfigs> QVPushOptions::toCorePtrWithoutIgnoredGroupIds() const {
    auto configs = std::make_shared<quorvel::QVPushConfigs>();
    std::lock_guard<std::mutex> g(_lock);
    // The record gets an empty string when no name was set, so absent and empty look the same
    // there.
    configs->setDisplayName(_displayName.value_or(std::string()));
    configs->setDisplayStyle(_displayStyle);
    configs->setDisplayStatus(_noDisturbStatus);
    // The hours are 64-bit here and 32-bit in the record; the initial -1 passes through unchanged.
    configs->setNoDisturbingStartHour(static_cast<int32_t>(_noDisturbingStartH));
    configs->setNoDisturbingEndHour(static_cast<int32_t>(_noDisturbingEndH));
    return configs;
}

void QVPushOptions::setIgnoredGroupIds(std::optional<std::vector<std::string>> ids) {
    std::lock_guard<std::mutex> g(_lock);
    _ignoredGroupIds = std::move(ids);
}

std::optional<std::vector<std::string>> QVPushOptions::ignoredGroupIds() const {
    std::lock_guard<std::mutex> g(_lock);
    return _ignoredGroupIds;
}

void QVPushOptions::saveIgnoredGroupIdsWithUserName(const std::string& userName) const {
    // ignoredGroupIds() locks and returns a copy, so the defaults are written with _lock free.
    // Taking _lock here as well would deadlock, since std::mutex is not recursive.
    saveIgnoredGroupIds(ignoredGroupIds(), userName);
}

void QVPushOptions::saveIgnoredGroupIds(const std::optional<std::vector<std::string>>& ids,
                                        const std::string& userName) {
    if (userName.empty()) return;
    const std::string key = userName + qvsdk::kIgnoredGroupIdsSuffix;
    auto& defaults = quorvel::platform::UserDefaults::standard();
    // An absent and an empty list both end as no entry, so an older list cannot linger under the
    // key.
    if (!ids || ids->empty()) {
        defaults.remove(key);
        return;
    }
    std::string joined;
    // The separator goes before each id but the first: {"g1", "g2"} becomes "g1,g2".
    for (size_t i = 0; i < ids->size(); ++i) joined += (i ? "," : "") + (*ids)[i];
    defaults.setString(key, joined);
}
