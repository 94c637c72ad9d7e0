#pragma once
// Internal to the library and its tests: where conversation objects learn whether a user is
// logged in (the shared client object unless replaced).

#include <functional>

namespace qvsdk {

class QVConversationSeam {
public:
    // Replaces the login test; an empty function restores the shared client's.
    static void setLoginCheck(std::function<bool()> check);
    static bool isLoggedIn();
};

}  // namespace qvsdk
