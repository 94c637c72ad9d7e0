#pragma once
// The logged-in user's push-notification settings as the REST server keeps them: the nickname
// shown in pushes, the display style, the no-disturb status and hours, and the groups whose pushes
// are switched off. Filled once and then shared read-only: the push manager replaces its cached
// record as a whole and never changes one it has handed out.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/runtime/qvattributevalue.h"
#include "src/runtime/qvbaseobject.h"

namespace quorvel {

// JSON keys of the settings document (never destroyed: settings tasks may run while the process exits).
extern const std::string& PushNickname;
extern const std::string& PushEntity;
extern const std::string& PushDisplayStyle;
extern const std::string& PushNoDisturbing;
extern const std::string& PushNoDisturbingStartH;
extern const std::string& PushNoDisturbingStartM;
extern const std::string& PushNoDisturbingEndH;
extern const std::string& PushNoDisturbingEndM;
// Prefix of a group's ignore flag; the group id follows.
inline constexpr const char* kPushIgnoreGroupPrefix = "notification_ignore_";

class QVPushConfigs : public QVBaseObject {
public:
    // A plain integer; the record gives its values no meaning.
    using QVPushDisplayStyle = int32_t;
    // 0 no disturbing all day (hours 0 to 24), 1 for custom hours, 2 off.
    using QVPushNoDisturbStatus = int32_t;
    enum : int32_t { NO_DISTURB_ALL_DAY = 0, NO_DISTURB_CUSTOM = 1, NO_DISTURB_OFF = 2 };

    QVPushConfigs() = default;
    ~QVPushConfigs() override = default;

    void setDisplayName(const std::string& name) { mDisplayName = name; }
    std::string getDisplayName() const { return mDisplayName; }
    void setDisplayStyle(QVPushDisplayStyle style) { mDisplayStyle = style; }
    QVPushDisplayStyle getDisplayStyle() const { return mDisplayStyle; }
    void setDisplayStatus(QVPushNoDisturbStatus status) { mDisplayStatus = status; }
    QVPushNoDisturbStatus getDisplayStatus() const { return mDisplayStatus; }
    void setNoDisturbingStartHour(int hour) { mStartHour = hour; }
    int getNoDisturbingStartHour() const { return mStartHour; }
    void setNoDisturbingEndHour(int hour) { mEndHour = hour; }
    int getNoDisturbingEndHour() const { return mEndHour; }
    void setIgnoredGroupIds(const std::vector<std::string>& ids) { mIgnoredGroupIds = ids; }
    std::vector<std::string> getIgnoredGroupIds() const { return mIgnoredGroupIds; }

    // The body of a settings update, without the ignored groups.
    std::map<std::string, QVAttributeValue> toParametersWithoutIgnoredGroupIds() const;
    // Reads a settings answer; null for an empty text, malformed JSON or a root that is no object.
    static std::shared_ptr<QVPushConfigs> pushConfigsFromString(const std::string& text);

private:
    std::string mDisplayName;
    QVPushDisplayStyle mDisplayStyle = 0;
    QVPushNoDisturbStatus mDisplayStatus = NO_DISTURB_OFF;
    int mStartHour = -1;
    int mEndHour = -1;
    std::vector<std::string> mIgnoredGroupIds;
};

}  // namespace quorvel
