#pragma once
// The contact manager's listener list: the registered QVContactListener objects (not owned), each
// once, in registration order. An event calls every listener on the calling thread (the session's
// callback thread for the roster events) over a snapshot, so a listener may register or remove
// listeners, itself included, from inside an event; one removed meanwhile is skipped. Removal
// waits until no callback of that listener runs on another thread.

#include <string>

#include "platform/listenerset.h"
#include "src/core/qvmanagerinterfaces.h"

namespace quorvel {

class ContactListenerHandler {
public:
    void registerContactListener(QVContactListener* listener);
    void removeContactListener(QVContactListener* listener);
    size_t size() const { return mListeners.size(); }

    void onContactAdded(const std::string& user);
    void onContactDeleted(const std::string& user);
    void onContactInvited(const std::string& user, std::string& message);
    void onContactAgreed(const std::string& user);
    void onContactRefused(const std::string& user);

private:
    template <class Call>
    void forEach(Call call);

    platform::ListenerSet<QVContactListener*> mListeners;
};

}  // namespace quorvel
