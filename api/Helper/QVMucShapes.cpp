/*
 * Copies names, texts and the user's role out of core groups and rooms for the application, and
 * filters member lists meant for the core. What goes to the application passes through
 * stdToNSString; withoutEmpty copies names unchanged, since the core receives them.
 */
#include "api/Helper/QVMucShapes.h"

#include "api/Helper/Util/QVStringUtil.h"

namespace qvsdk::muc {

std::vector<std::string> names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) out.push_back(QVStringUtil::stdToNSString(name));
    return out;
}

std::vector<std::string> nonEmptyNames(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        if (!name.empty()) out.push_back(QVStringUtil::stdToNSString(name));
    }
    return out;
}

std::vector<std::string> mutedNames(const std::vector<quorvel::QVMucMute>& mutes) {
    std::vector<std::string> out;
    out.reserve(mutes.size());
    for (const auto& mute : mutes) out.push_back(QVStringUtil::stdToNSString(mute.first));
    return out;
}

std::vector<std::string> withoutEmpty(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        if (!name.empty()) out.push_back(name);
    }
    return out;
}

// The getter comes in as a member pointer, so one null check serves any text of QVMuc, and a
// missing object stays distinct from an empty text.
std::optional<std::string> text(const quorvel::QVMuc* muc, std::string (quorvel::QVMuc::*read)() const) {
    if (!muc) return std::nullopt;
    return QVStringUtil::stdToNSString((muc->*read)());
}

int32_t permission(const quorvel::QVMuc* muc) {
    if (!muc) return quorvel::QVMuc::MEMBER_TYPE_NONE;
    const int32_t type = muc->mucMemberType();
    // The range test relies on the roles being consecutive numbers; a value of 3, above the
    // owner's 2, is reported as -1.
    if (type < quorvel::QVMuc::MEMBER_TYPE_MEMBER || type > quorvel::QVMuc::MEMBER_TYPE_OWNER) {
        return quorvel::QVMuc::MEMBER_TYPE_NONE;
    }
    return type;
}

}  // namespace qvsdk::muc
