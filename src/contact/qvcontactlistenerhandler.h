#pragma once
// The contact manager's listener list: the registered QVContactListener objects (not owned), each
// once, in registration order. An event calls every listener on the calling thread (the session's
// callback thread for the roster events), walking a copy of the list taken under the list's
// lock, so a listener may register or remove listeners, itself included, from inside an event.
// A listener removed during an event that has not been called yet is skipped.

#include <string>

#include "src/core/qvmanagerinterfaces.h"
#include "src/runtime/qvstlbase.h"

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
    bool contains(QVContactListener* listener) const;

    QVVector<QVContactListener*> mListeners;
};

}  // namespace quorvel
