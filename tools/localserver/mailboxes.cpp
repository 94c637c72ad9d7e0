/*
 * Keeps a queue of items per user and a read position per device, so that each device gets what it
 * has not yet read. A sender draws a key, stores items under it and then releases it; reads stop
 * at the lowest key still open, so a late store cannot land behind a cursor that has moved on. A
 * device attaches first and reads with the attachment number it got; its next read confirms the
 * earlier pages, and items confirmed by every device they are for are dropped. A full queue may
 * forget devices that are away to make room. One mutex guards all of this state.
 */
#include "tools/localserver/mailboxes.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include <google/protobuf/io/coded_stream.h>

#include "tools/localserver/serverconstants.h"

namespace quorvel::localserver {

namespace {

uint64_t epochMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

// The start time in milliseconds times 1024 is the base for keys, so a later instance starts above
// the keys of an earlier one, provided the clock was not set back and that one drew fewer than
// 1024 keys per millisecond on average.
Mailboxes::Mailboxes(size_t maxItems, size_t maxBytes)
    : mMaxItems(maxItems), mMaxBytes(maxBytes), mKeyBase(epochMs() << 10) {}

// The key counts as open from here on and holds back reads of every user, so each draw needs a
// release, even when nothing was stored.
uint64_t Mailboxes::draw() {
    std::lock_guard<std::mutex> lock(mMutex);
    const uint64_t key = mKeyBase + ++mLastKey;
    mOpenKeys.insert(key);
    return key;
}

// Returns the devices whose reads stopped at an item that may now go out, so the caller can tell
// them. With keys 5 and 7 open and a device held at 6, releasing 5 raises the floor to 7 and
// reports the device; releasing 7 first reports nobody, as the floor stays at 5.
std::vector<Mailboxes::Held> Mailboxes::release(uint64_t key) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Held> out;
    const auto at = mOpenKeys.find(key);
    if (at == mOpenKeys.end()) return out;
    const bool wasLowest = at == mOpenKeys.begin();
    mOpenKeys.erase(at);
    if (!wasLowest) return out;  // the reads still stop where they stopped
    const uint64_t floor = floorLocked();
    for (auto id = mHeldBoxes.begin(); id != mHeldBoxes.end();) {
        const auto box = mBoxes.find(*id);
        Held held{id->first, id->second, {}};
        if (box != mBoxes.end()) {
            auto& heldAt = box->second.heldAt;
            for (auto device = heldAt.begin(); device != heldAt.end();) {
                if (device->second < floor) {
                    held.resources.push_back(device->first);
                    device = heldAt.erase(device);
                } else {
                    ++device;
                }
            }
        }
        if (!held.resources.empty()) out.push_back(std::move(held));
        // The box stays listed only while one of its devices still waits for a higher key.
        id = box == mBoxes.end() || box->second.heldAt.empty() ? mHeldBoxes.erase(id) : std::next(id);
    }
    return out;
}

// With no key open the floor is the largest value, so nothing is held back.
uint64_t Mailboxes::floorLocked() const {
    return mOpenKeys.empty() ? std::numeric_limits<uint64_t>::max() : *mOpenKeys.begin();
}

uint64_t Mailboxes::attach(const std::string& app, const std::string& user, const std::string& resource) {
    std::lock_guard<std::mutex> lock(mMutex);
    Cursor& cursor = mBoxes[{app, user}].cursors[resource];
    // What was sent but never confirmed may be lost with the old connection, so it becomes visible
    // again and is sent once more.
    cursor.sent = cursor.confirmed;
    // The new number makes reads and detaches of an earlier connection of this device miss, so
    // they cannot disturb this one.
    cursor.attachment = ++mLastAttachment;
    cursor.attached = true;
    cursor.loginEnded = false;
    return cursor.attachment;
}

void Mailboxes::endLogin(const std::string& app, const std::string& user, const std::string& resource,
                         uint64_t attachment) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto box = mBoxes.find({app, user});
    if (box == mBoxes.end()) return;
    const auto at = box->second.cursors.find(resource);
    if (at == box->second.cursors.end()) return;
    Cursor& cursor = at->second;
    // A number must match the current attachment, so a late call for an old connection changes
    // nothing; 0 stands for a device without a connection and is ignored while one is attached.
    if (attachment != 0 ? cursor.attachment != attachment : cursor.attached) return;
    cursor.attached = false;
    cursor.loginEnded = true;
}

// Only the link is gone: the cursor stays and loginEnded is untouched, so the queue goes on
// collecting for the device.
void Mailboxes::detach(const std::string& app, const std::string& user, const std::string& resource,
                       uint64_t attachment) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto box = mBoxes.find({app, user});
    if (box == mBoxes.end()) return;
    const auto cursor = box->second.cursors.find(resource);
    if (cursor != box->second.cursors.end() && cursor->second.attachment == attachment) cursor->second.attached = false;
}

std::vector<std::string> Mailboxes::devices(const std::string& app, const std::string& user) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> out;
    if (const Box* box = findLocked(app, user)) {
        for (const auto& [resource, cursor] : box->cursors) out.push_back(resource);
    }
    return out;
}

// Files the item under a key that should still be open, as otherwise a cursor may already have
// passed it. An empty `onlyFor` means all devices. False means there was no room even after
// retiring devices.
bool Mailboxes::store(const std::string& app, const std::string& user, uint64_t key, const pb::Meta& meta,
                      const std::vector<std::string>& onlyFor, std::vector<std::string>* retired) {
    std::lock_guard<std::mutex> lock(mMutex);
    Box& box = mBoxes[{app, user}];
    const size_t size = meta.ByteSizeLong();
    // The room left is computed with min so that it cannot wrap below zero. With a limit of 100
    // bytes and 80 in use, an item of 30 does not fit in the remaining 20.
    const auto full = [&] { return box.items.size() >= mMaxItems || size > mMaxBytes - std::min(box.bytes, mMaxBytes); };
    if (full()) retireAway(box, full, retired);
    if (full()) return false;
    box.bytes += size;
    Item item;
    item.key = key;
    item.size = size;
    item.meta = meta;
    item.onlyFor.insert(onlyFor.begin(), onlyFor.end());
    // After the items of the same or a lower key: stores of keys drawn earlier may come later.
    const auto at = std::upper_bound(box.items.begin(), box.items.end(), key,
                                     [](uint64_t k, const Item& kept) { return k < kept.key; });
    box.items.insert(at, std::move(item));
    // A device that waits is told when the lowest item it waits for can go.
    for (auto& [resource, heldAt] : box.heldAt) {
        if (key < heldAt && (onlyFor.empty() || std::find(onlyFor.begin(), onlyFor.end(), resource) != onlyFor.end())) {
            heldAt = key;
        }
    }
    mChanged.notify_all();
    return true;
}

// Goes by what was sent, not by what was confirmed. A device without a cursor sees every item that
// is not restricted to others.
bool Mailboxes::visible(const Box& box, const Item& item, const std::string& resource) {
    if (!item.onlyFor.empty() && item.onlyFor.count(resource) == 0) return false;
    const auto cursor = box.cursors.find(resource);
    return cursor == box.cursors.end() || item.key > cursor->second.sent;
}

// `without` names a device to treat as if it had read everything, which shows what its removal
// would free. A device named in onlyFor that has no cursor yet counts as not having read, so the
// item waits for it.
bool Mailboxes::readByAll(const Box& box, const Item& item, const std::string* without) {
    const auto confirmed = [&](const std::string& resource) {
        if (without && resource == *without) return true;
        const auto cursor = box.cursors.find(resource);
        return cursor != box.cursors.end() && cursor->second.confirmed >= item.key;
    };
    if (!item.onlyFor.empty()) return std::all_of(item.onlyFor.begin(), item.onlyFor.end(), confirmed);
    return std::all_of(box.cursors.begin(), box.cursors.end(),
                       [&](const auto& cursor) { return confirmed(cursor.first); });
}

void Mailboxes::trim(Box& box) {
    // An item stays while a device that may see it has not read past it; with no device known at
    // all, everything stays for the first one.
    if (box.cursors.empty()) return;
    box.items.erase(std::remove_if(box.items.begin(), box.items.end(),
                                   [&](const Item& item) { return readByAll(box, item); }),
                    box.items.end());
    // Summed afresh from what is left, which also covers items the caller erased before calling.
    box.bytes = 0;
    for (const Item& item : box.items) box.bytes += item.size;
}

// Forgets devices that are not attached, one at a time, until the queue has room. `full` is asked
// again before each one, so no more go than needed, and one whose removal frees nothing is kept.
template <typename Full>
void Mailboxes::retireAway(Box& box, const Full& full, std::vector<std::string>* retired) {
    // Login still standing (link dropped), confirmed key, resource.
    std::vector<std::tuple<bool, uint64_t, std::string>> away;
    for (const auto& [resource, cursor] : box.cursors) {
        if (!cursor.attached) away.emplace_back(!cursor.loginEnded, cursor.confirmed, resource);
    }
    // false sorts before true, so ended logins go first, and among equals the one furthest behind:
    // a device with an ended login at key 9 goes before one with a dropped link at key 3.
    std::sort(away.begin(), away.end());
    for (const auto& entry : away) {
        const std::string& resource = std::get<2>(entry);
        // The last device known keeps its position: without any, everything would stay anyway.
        if (!full() || box.cursors.size() < 2) return;
        const bool letsItemsGo = std::any_of(box.items.begin(), box.items.end(), [&](const Item& item) {
            return readByAll(box, item, &resource);
        });
        if (!letsItemsGo) continue;
        box.cursors.erase(resource);
        box.heldAt.erase(resource);
        // Items for it alone go with it; the others no longer wait for it.
        box.items.erase(std::remove_if(box.items.begin(), box.items.end(),
                                       [&](const Item& item) {
                                           return !item.onlyFor.empty() && item.onlyFor.size() == 1 &&
                                                  item.onlyFor.count(resource) == 1;
                                       }),
                        box.items.end());
        // Items for this device alone are already gone, so no set becomes empty here; an empty one
        // would open the item to all devices.
        for (Item& item : box.items) item.onlyFor.erase(resource);
        // At least one cursor is left, so trim does run and also brings box.bytes up to date after
        // the erase above.
        trim(box);
        if (retired) retired->push_back(resource);
    }
}

const Mailboxes::Box* Mailboxes::findLocked(const std::string& app, const std::string& user) const {
    const auto it = mBoxes.find({app, user});
    return it == mBoxes.end() ? nullptr : &it->second;
}

// Counts items not yet sent to the device, including those held back by an open key. The caller
// holds mMutex.
size_t Mailboxes::pendingLocked(const Box& box, const std::string& resource) const {
    return static_cast<size_t>(std::count_if(box.items.begin(), box.items.end(),
                                             [&](const Item& item) { return visible(box, item, resource); }));
}

size_t Mailboxes::pending(const std::string& app, const std::string& user, const std::string& resource) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const Box* box = findLocked(app, user);
    return box ? pendingLocked(*box, resource) : 0;
}

// Nothing pending means everything was sent to each known device, not that it was confirmed. A
// user without a box has nothing pending.
bool Mailboxes::waitNothingPending(const std::string& app, const std::string& user, int64_t ms) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        const Box* box = findLocked(app, user);
        if (!box) return true;
        return std::all_of(box->cursors.begin(), box->cursors.end(),
                           [&](const auto& cursor) { return pendingLocked(*box, cursor.first) == 0; });
    });
}

Mailboxes::Page Mailboxes::read(const std::string& app, const std::string& user, const std::string& resource,
                                uint64_t attachment, uint64_t fromKey, int pageSize, size_t maxBytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    Page page;
    const auto found = mBoxes.find({app, user});
    if (found == mBoxes.end()) return page;
    Box& box = found->second;
    const auto at = box.cursors.find(resource);
    // A connection that has been replaced gets an empty page and moves no cursor.
    if (at == box.cursors.end() || at->second.attachment != attachment) return page;
    Cursor& cursor = at->second;
    // Reading on from a key confirms everything before it; reading from the cursor again comes
    // after the answers to the earlier reads of this connection, so it confirms what they held.
    if (fromKey > 0) {
        // Reading from key 8 confirms up to 7. max keeps an older key from taking a confirmation
        // back.
        cursor.confirmed = std::max(cursor.confirmed, fromKey - 1);
        cursor.sent = std::max(cursor.sent, cursor.confirmed);
    } else {
        cursor.confirmed = cursor.sent;
    }
    const size_t limit = static_cast<size_t>(std::max(pageSize, 1));
    // Items at or above a key still being stored wait: a lower one may yet come, and the cursor
    // must not pass it. The device is told once that key is released.
    const uint64_t floor = floorLocked();
    box.heldAt.erase(resource);
    size_t pageBytes = 0;
    for (const Item& item : box.items) {
        if (!visible(box, item, resource)) continue;
        if (item.key >= floor) {
            // Remembers where this device stopped, and in mHeldBoxes which box it is in, so that
            // release finds it without going through all users.
            box.heldAt[resource] = item.key;
            mHeldBoxes.insert(found->first);
            break;
        }
        // Encoded in the page as a repeated field: a tag byte and the length before the item.
        const size_t encoded = 1 + google::protobuf::io::CodedOutputStream::VarintSize64(item.size) + item.size;
        // The first item goes in whatever its size; otherwise one larger than maxBytes would block
        // the queue for good. After such an item min leaves a room of 0, so the next one starts a
        // new page.
        if (page.metas.size() == limit || (!page.metas.empty() && encoded > maxBytes - std::min(pageBytes, maxBytes))) {
            // Reading on from this key confirms the items of this page and begins with the one
            // that did not fit.
            page.nextKey = item.key;
            break;
        }
        pageBytes += encoded;
        page.metas.push_back(item.meta);
        // Only sent moves here; confirmed follows with the next read, so a page lost on the way is
        // sent again after a new attach.
        cursor.sent = item.key;
    }
    // This read may have confirmed the last outstanding copy of some items, so they can go now.
    trim(box);
    mChanged.notify_all();
    return page;
}

size_t Mailboxes::stored(const std::string& app, const std::string& user) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const Box* box = findLocked(app, user);
    return box ? box->items.size() : 0;
}

// Cursors go along with the items. A later attach or store for the same name starts an empty box,
// while keys still open are not affected.
void Mailboxes::removeUser(const std::string& app, const std::string& user) {
    std::lock_guard<std::mutex> lock(mMutex);
    mBoxes.erase({app, user});
    mHeldBoxes.erase({app, user});
}

}  // namespace quorvel::localserver
