#pragma once
// The checks a group or chat-room operation makes before it runs, one copy for both kinds.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "src/muc/qvmuc.h"
#include "src/runtime/qverror.h"

namespace quorvel {

// The error codes of one kind (groups or chat rooms).
struct QVMucCheckCodes {
    int invalidId;
    int notJoined;
};

inline constexpr QVMucCheckCodes kGroupCheckCodes{QVError::GROUP_INVALID_ID, QVError::GROUP_NOT_JOINED};
inline constexpr QVMucCheckCodes kChatroomCheckCodes{QVError::CHATROOM_INVALID_ID, QVError::CHATROOM_NOT_JOINED};

// The group or room `id` for an operation that needs the login user in it.
// - An empty id: `codes.invalidId`, no object.
// - Joined (`joined(id)` gives it): the object, with `error` as `checkSession(error)` leaves it.
// - Otherwise `fetch(id, error)` asks the server; a fetch that fails keeps its error, and one that
//   gives no object or one the login user has no role in gives `codes.notJoined`.
template <typename T, typename Joined, typename CheckSession, typename Fetch>
std::shared_ptr<T> validJoinedMuc(const std::string& id, const QVMucCheckCodes& codes, QVError& error,
                                  Joined&& joined, CheckSession&& checkSession, Fetch&& fetch) {
    static_assert(std::is_base_of_v<QVMuc, T>);
    if (id.empty()) {
        error.setErrorCode(codes.invalidId);
        return nullptr;
    }
    if (std::shared_ptr<T> muc = std::forward<Joined>(joined)(id)) {
        std::forward<CheckSession>(checkSession)(error);
        return muc;
    }
    std::shared_ptr<T> muc = std::forward<Fetch>(fetch)(id, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR) return muc;
    if (!muc || muc->mucMemberType() < QVMuc::MEMBER_TYPE_MEMBER) error.setErrorCode(codes.notJoined);
    return muc;
}

}  // namespace quorvel
