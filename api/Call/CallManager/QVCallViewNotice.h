#pragma once
// The view notice between call sessions and the call manager: a session posts
// "HandleSetVideoView" {"callId", "isLocal", "view"} on the default notification centre, and the
// manager gives the view to the call's media connection. A notice carries values only, so "view"
// is the number of an entry in a process-wide table that the posting session fills before the
// post and empties after it (posts are synchronous); a notice whose number is not in the table
// (a forged or stale one) carries no view.

#include <cstdint>
#include <memory>
#include <optional>

namespace quorvel::media {
class QVCallLocalView;
class QVCallRemoteView;
}  // namespace quorvel::media

namespace qvsdk {

inline constexpr const char* kHandleSetVideoViewNotification = "HandleSetVideoView";
inline constexpr const char* kCustomAudioSessionCategoryOptionsNotification = "CustomAudioSessionCategoryOptions";
// The platform's play-and-record category, when the audio notice names none.
inline constexpr const char* kAudioSessionCategoryPlayAndRecord = "AVAudioSessionCategoryPlayAndRecord";

struct QVCallPostedView {
    std::shared_ptr<quorvel::media::QVCallLocalView> local;
    std::shared_ptr<quorvel::media::QVCallRemoteView> remote;
};

// Enters a view for one post; the number goes into the notice.
uint64_t holdViewForNotice(QVCallPostedView view);
// Removes it after the post.
void releaseViewOfNotice(uint64_t number);
// The view a notice names, while its post runs.
std::optional<QVCallPostedView> viewOfNotice(uint64_t number);

}  // namespace qvsdk
