#pragma once
// The queues of the local server: every user has one, holding the items sent to it.
//
// Items carry rising keys (the server ids). Each device of the user (by resource) reads the queue
// with its own cursor, so every device gets every item at least once; a device attached for the
// first time starts at the oldest item still kept. A read only sends items: they count as taken
// once the device confirms them by reading on (from a key: everything before it; from its cursor:
// everything sent to it before). A device that attaches again (a new connection) is sent every
// item it has not confirmed. An item goes once every device that may see it has confirmed it.
//
// A queue that holds its bound of items or bytes makes room by retiring the devices that are away
// (no connection attached) and hold items back, as long as another device keeps its position and
// retiring it lets items go: first the devices whose login ended (a logout, or the server ended
// it), then those whose link only dropped, each group furthest behind first. A device whose login
// ended counts as away at once, also while its old link is still open. A retired device is
// forgotten; when it attaches again it starts as a new one, at the oldest item still kept. A
// device attached now is never retired, and a device away, its login ended or not, keeps its
// position while the queue has room: logging in again, it reads on from there, what it confirmed
// before not sent again. When retiring lets nothing go (the items wait for a device attached now,
// or for the user's only device), the store is refused and nothing kept is dropped: what a sender
// was told is stored stays until it is read.
// Every operation is safe from any thread.
//
// Every attachment of a device starts a new attachment number; a read made under an older number
// (a connection that a newer one of the same device replaced, still answering a request in flight)
// gets nothing and moves no cursor, so it cannot take items that the new connection then skips.
//
// Keys come from draw(), and server threads store under them in whatever order they run: a key
// drawn first may be stored after a later one (one key may also go to several users' queues).
// A queue keeps its items in key order, and a read sends nothing at or above the lowest key that
// is drawn and not yet released, so no cursor passes a key whose items are still to come. A key is
// released once every store under it is done, or when it will not be stored at all; the release
// names the devices whose read stopped below it, to be told to read again.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "redud.pb.h"
#include "tools/localserver/serverconstants.h"

namespace quorvel::localserver {

class Mailboxes {
public:
    struct Page {
        std::vector<quorvel::pb::Meta> metas;
        uint64_t nextKey = 0;  // the key to read on from; 0 when the page ends the queue
    };
    // Devices of one user whose last read stopped below a drawn key.
    struct Held {
        std::string app;
        std::string user;
        std::vector<std::string> resources;
    };

    // Keys rise from a base taken from the clock, so they differ from those of an earlier run.
    // A user's queue holds at most `maxItems` items and `maxBytes` bytes (of the items as kept).
    explicit Mailboxes(size_t maxItems = kMaxMailboxItems, size_t maxBytes = kMaxMailboxBytes);

    // A new key, above every key drawn before. Reads stop below it until it is released.
    uint64_t draw();
    // Ends a drawn key: its stores are done, or it will not be stored. Returns the devices whose
    // reads stopped below it and may now read on (each named once, until a read stops again).
    std::vector<Held> release(uint64_t key);

    // Makes the device known to the user's queue (cursor 0 when new); what it was sent but did not
    // confirm is sent again. Returns the attachment number that reads must give.
    uint64_t attach(const std::string& app, const std::string& user, const std::string& resource);
    // The connection of that attachment has ended: the device is away until it attaches again.
    // An attachment that is not the device's latest changes nothing.
    void detach(const std::string& app, const std::string& user, const std::string& resource, uint64_t attachment);
    // The device's login has ended (a logout, or the server ended it): it is away from now on,
    // even while the connection of `attachment` is still open, and at the bound it is retired
    // before the devices whose link only dropped. With `attachment` 0, a login whose connection
    // has already ended (the device is not attached now). An attachment that is not the device's
    // latest changes nothing; the next attach makes it a device like any other again.
    void endLogin(const std::string& app, const std::string& user, const std::string& resource, uint64_t attachment);
    // Stores an item under `key`, a drawn key not yet released (a key given otherwise, as tests
    // do, is only kept in order); the queue keeps key order whatever the order of the stores.
    // With `onlyFor` given, only those devices see it; an empty list means every device. At the
    // user's bound of items or bytes the devices away that hold items back are retired (named in
    // `retired` when given) until the item fits; false, and nothing stored, when it still does not.
    bool store(const std::string& app, const std::string& user, uint64_t key, const quorvel::pb::Meta& meta,
               const std::vector<std::string>& onlyFor = {}, std::vector<std::string>* retired = nullptr);
    // Items the device has not read yet.
    size_t pending(const std::string& app, const std::string& user, const std::string& resource) const;
    // Up to `pageSize` unread items of the device from `fromKey` on (0: from its cursor), as many
    // as fit in `maxBytes` once encoded as the repeated items of a download (at least one, however
    // large); the cursor moves past what the page holds. A read from `fromKey` confirms the items before it;
    // a read from the cursor confirms every item sent before. A page ends (as the last one)
    // before an item at or above the lowest drawn key not yet released; the release of that key
    // names the device. A read under an attachment number that is not the device's latest gives
    // an empty last page and changes nothing.
    Page read(const std::string& app, const std::string& user, const std::string& resource, uint64_t attachment,
              uint64_t fromKey, int pageSize, size_t maxBytes = kMaxPageItemBytes);
    // Waits up to `ms` (real milliseconds) until no device of the user has an unread item; false
    // when the time ran out.
    bool waitNothingPending(const std::string& app, const std::string& user, int64_t ms) const;
    // The devices (resources) known to the user's queue.
    std::vector<std::string> devices(const std::string& app, const std::string& user) const;
    // Items kept for the user, whoever may read them.
    size_t stored(const std::string& app, const std::string& user) const;
    void removeUser(const std::string& app, const std::string& user);

private:
    struct Item {
        uint64_t key = 0;
        size_t size = 0;  // of the meta
        quorvel::pb::Meta meta;
        std::set<std::string> onlyFor;
    };
    struct Cursor {
        uint64_t sent = 0;       // last key sent to the device
        uint64_t confirmed = 0;  // last key the device confirmed
        uint64_t attachment = 0;  // number of the device's latest attachment
        bool attached = false;    // a connection of that attachment is open, its login standing
        bool loginEnded = false;  // away since its login ended, not since its link dropped
    };
    struct Box {
        std::deque<Item> items;                 // rising keys (the oldest leave from the front)
        size_t bytes = 0;                       // of the items' metas
        std::map<std::string, Cursor> cursors;  // by resource
        // Devices whose last read stopped below a drawn key: the first key it held back.
        std::map<std::string, uint64_t> heldAt;
    };
    static bool visible(const Box& box, const Item& item, const std::string& resource);
    // Whether every device that may see the item, but `without`, has confirmed it (an item only
    // `without` may see is seen by nobody else).
    static bool readByAll(const Box& box, const Item& item, const std::string* without = nullptr);
    static void trim(Box& box);
    // Retires devices away, those whose login ended first, each group furthest behind first, while `full()` holds and retiring one lets
    // items go; appends the resources retired.
    template <typename Full>
    static void retireAway(Box& box, const Full& full, std::vector<std::string>* retired);
    const Box* findLocked(const std::string& app, const std::string& user) const;

    size_t pendingLocked(const Box& box, const std::string& resource) const;
    // The lowest key drawn and not yet released; the highest key when there is none.
    uint64_t floorLocked() const;

    const size_t mMaxItems;
    const size_t mMaxBytes;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;  // an item stored or read
    uint64_t mLastAttachment = 0;
    const uint64_t mKeyBase;
    uint64_t mLastKey = 0;          // keys drawn: mKeyBase + 1 ... mKeyBase + mLastKey
    std::set<uint64_t> mOpenKeys;  // drawn, not released
    std::set<std::pair<std::string, std::string>> mHeldBoxes;  // the boxes with a device in heldAt
    std::map<std::pair<std::string, std::string>, Box> mBoxes;
};

}  // namespace quorvel::localserver
