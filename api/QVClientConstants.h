#pragma once
// Stored keys, time limits and retry steps of the client object.

#include <cstdint>

namespace qvsdk {

// User defaults.
inline constexpr const char* kKeyAutoLogin = "qvAutoLogin";
inline constexpr const char* kKeyUsername = "qvUsername";
inline constexpr const char* kKeyDeviceToken = "qvDeviceToken";
inline constexpr const char* kKeyRegisteredDeviceToken = "qvRegistedDeviceToken";
// Suffix of the per-user entry of the groups whose pushes are off.
inline constexpr const char* kIgnoredGroupIdsSuffix = "_IgnoredGroupIds";
// Credential store.
inline constexpr const char* kKeyPassword = "qvPassword";
inline constexpr const char* kKeyToken = "qvToken";
// Extension key that switches the location report off.
inline constexpr const char* kExtensionDisableLocation = "sdk_disable_upload_locationInfo";

// The service check's last step, the logout after its own test login.
inline constexpr int kServiceCheckLogoutStep = 4;
// Delay of the disconnect and reconnect after returning to the foreground without a background
// task, in nominal milliseconds.
inline constexpr int64_t kForegroundReconnectDelayMs = 1000;

// The operating system named in the login statistics.
inline constexpr const char* kStatisticsOs = "Linux";

// The previous version's files under the home folder: "Library/quorvelDB" holds the settings
// file and one database per user ("<user>.db").
inline constexpr const char* kPreviousVersionLibraryFolder = "Library";
inline constexpr const char* kPreviousVersionFolder = "quorvelDB";
inline constexpr const char* kPreviousVersionSettingsFile = "quorvelConfig.plist";
// A settings file larger than this is not read (it held three small entries).
inline constexpr int64_t kPreviousVersionSettingsMaxBytes = 1024 * 1024;
// Messages are imported in pages of this many rows.
inline constexpr int kPreviousVersionMessagePage = 10000;

// Name of the work directory under the user's data folder.
inline constexpr const char* kWorkFolderName = "LumatrineSDK";
// Version text of the library, written into the configuration record.
inline constexpr const char* kSdkVersion = "3.5.1";

// Interval of the ping timer while connected, in nominal milliseconds.
inline constexpr int64_t kPingIntervalMs = 180 * 1000;

// Device-token rebind delays, in seconds: retry 0 gets first + r mod span, and so on.
inline constexpr uint32_t kRebindFirstMinSec = 1;
inline constexpr uint32_t kRebindFirstSpan = 6;
inline constexpr uint32_t kRebindSecondMinSec = 6;
inline constexpr uint32_t kRebindSecondSpan = 55;
inline constexpr uint32_t kRebindLaterMinSec = 60;
inline constexpr uint32_t kRebindLaterSpan = 541;

}  // namespace qvsdk
