/*
 * Translates push settings between JSON and a record. One direction parses a settings answer into
 * a fresh record, the other builds the parameters of an update from a record's fields. Absent or
 * mistyped members leave the record's defaults in place when reading, and negative or empty fields
 * are left out when writing.
 */
#include "src/push/qvpushconfigs.h"
#include "src/runtime/qvjsonreader.h"

#include <cstring>
#include <limits>
#include <utility>

#include <rapidjson/document.h>

namespace quorvel {

const std::string& PushNickname = *new const std::string("nickname");
const std::string& PushEntity = *new const std::string("entities");
const std::string& PushDisplayStyle = *new const std::string("notification_display_style");
const std::string& PushNoDisturbing = *new const std::string("notification_no_disturbing");
const std::string& PushNoDisturbingStartH = *new const std::string("notification_no_disturbing_start");
const std::string& PushNoDisturbingStartM = *new const std::string("notification_no_disturbing_startM");
const std::string& PushNoDisturbingEndH = *new const std::string("notification_no_disturbing_end");
const std::string& PushNoDisturbingEndM = *new const std::string("notification_no_disturbing_endM");

namespace {

// The value must be a JSON object, as FindMember requires. The result points into the document, so
// it is valid only while that document lives unchanged.
const rapidjson::Value* member(const rapidjson::Value& object, const std::string& name) {
    auto it = object.FindMember(rapidjson::StringRef(name.data(), name.size()));
    return it == object.MemberEnd() ? nullptr : &it->value;
}

bool readInt32(const rapidjson::Value& object, const std::string& name, int32_t& out) {
    const rapidjson::Value* v = member(object, name);
    // A string or a number with a fraction is refused like a missing member, and `out` keeps its
    // earlier value.
    if (!v || !v->IsInt()) return false;
    out = v->GetInt();
    return true;
}

// The cast turns a negative hour into a huge number (-1 becomes 4294967295), so one comparison
// rejects both ends. 24 passes because it marks the end of the day.
bool hourInRange(int hour) { return static_cast<unsigned>(hour) <= 24U; }

}  // namespace

std::map<std::string, QVAttributeValue> QVPushConfigs::toParametersWithoutIgnoredGroupIds() const {
    std::map<std::string, QVAttributeValue> out;
    if (!mDisplayName.empty()) out[PushNickname] = QVAttributeValue(mDisplayName);
    if (mDisplayStyle >= 0) out[PushDisplayStyle] = QVAttributeValue(static_cast<int32_t>(mDisplayStyle));
    if (mDisplayStatus >= 0) {
        // All-day (0) and custom (1) both go out as 1, and the hours below tell them apart. Off
        // goes out as 0 and returns before the hours.
        out[PushNoDisturbing] = QVAttributeValue(static_cast<int32_t>(mDisplayStatus != NO_DISTURB_OFF ? 1 : 0));
        if (mDisplayStatus == NO_DISTURB_OFF) return out;
    }
    // The hours go out as a pair or not at all. 22 and 7 are sent, while the defaults of -1 or two
    // equal hours are dropped.
    if (hourInRange(mStartHour) && hourInRange(mEndHour) && mStartHour != mEndHour) {
        out[PushNoDisturbingStartH] = QVAttributeValue(static_cast<int32_t>(mStartHour));
        out[PushNoDisturbingEndH] = QVAttributeValue(static_cast<int32_t>(mEndHour));
    }
    return out;
}

std::shared_ptr<QVPushConfigs> QVPushConfigs::pushConfigsFromString(const std::string& text) {
    if (text.empty()) return nullptr;
    rapidjson::Document doc;
    if (!json::parseDocument(doc, text) || !doc.IsObject()) return nullptr;
    auto configs = std::make_shared<QVPushConfigs>();
    const rapidjson::Value* entities = member(doc, PushEntity);
    // A well-formed answer without a usable first entity gives a default record, not null, because
    // callers take null as a failed parse.
    if (!entities || !entities->IsArray() || entities->Empty()) return configs;
    const rapidjson::Value& element = (*entities)[0];
    if (!element.IsObject() || element.ObjectEmpty()) return configs;

    if (const rapidjson::Value* name = member(element, PushNickname); name && name->IsString()) {
        configs->mDisplayName.assign(name->GetString(), name->GetStringLength());
    }
    readInt32(element, PushDisplayStyle, configs->mDisplayStyle);
    if (const rapidjson::Value* flag = member(element, PushNoDisturbing); flag && flag->IsBool()) {
        if (flag->GetBool()) {
            int32_t hour = 0;
            if (readInt32(element, PushNoDisturbingStartH, hour)) configs->mStartHour = hour;
            if (readInt32(element, PushNoDisturbingEndH, hour)) configs->mEndHour = hour;
            // Decided after both hours are read: 0 and 24 mean all day, 22 and 7 custom. If the
            // hours are missing they stay -1, which also gives custom.
            configs->mDisplayStatus =
                configs->mStartHour == 0 && configs->mEndHour == 24 ? NO_DISTURB_ALL_DAY : NO_DISTURB_CUSTOM;
        } else {
            configs->mDisplayStatus = NO_DISTURB_OFF;
        }
    }
    // Only names that begin with the prefix: "x_notification_ignore_42" names no group.
    const size_t prefixLength = std::strlen(kPushIgnoreGroupPrefix);
    std::vector<std::string> ignored;
    for (auto it = element.MemberBegin(); it != element.MemberEnd(); ++it) {
        const std::string name(it->name.GetString(), it->name.GetStringLength());
        if (name.compare(0, prefixLength, kPushIgnoreGroupPrefix) != 0) continue;
        if (!it->value.IsBool() || !it->value.GetBool()) continue;
        // "notification_ignore_42" with the value true yields "42". A false flag was skipped
        // above, and a bare prefix leaves an empty id that is not listed.
        std::string id = name.substr(prefixLength);
        if (!id.empty()) ignored.push_back(std::move(id));
    }
    if (!ignored.empty()) configs->mIgnoredGroupIds = std::move(ignored);
    return configs;
}

}  // namespace quorvel
