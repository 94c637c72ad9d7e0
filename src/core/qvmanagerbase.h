#pragma once
// Life cycle of every core manager: onLoginBegin as each login starts, before its session does
// (the events of a login's first sync may arrive before the login returns), onInit after each
// successful login, onDestroy at each logout and after a login that failed.

class QVManagerBase {
public:
    // Opens what the events of the login under way need (the session token is set); nothing else
    // of the login is there yet.
    virtual void onLoginBegin() {}
    virtual void onInit() = 0;
    virtual void onDestroy() = 0;
    virtual ~QVManagerBase() = default;
};
