/*
 * Builds the upload messages of the envelope and decodes the downloads and notices that come back.
 * Uploads fill pb_ in their constructors and are then serialized. SyncDL and UnreadDL first count
 * the repeated entries in the raw bytes and parse only when the count is within the limit, then
 * wrap a status if one arrived. The outcome is kept in flags instead of being thrown, so callers
 * look at overCap() and parseOk() before relying on the content.
 */
#include "protocol/syncitems.h"

#include "protocol/frameconstants.h"
#include "protocol/wireparse.h"

namespace quorvel::protocol {

// --- SyncUL ---

SyncUL::SyncUL(const Meta& meta) { pb_.set_allocated_meta(meta.clone()); }

// set_allocated_queue() takes ownership of the clone, so it must not be deleted here. A key of 0
// leaves the field absent, which has_key() can tell apart from a key that was set.
SyncUL::SyncUL(const JID& queue, unsigned long long key) {
    pb_.set_allocated_queue(queue.clone());
    if (key != 0) pb_.set_key(key);
}

// is_roam is set only by this constructor, and that field marks the upload as a roaming request.
// Both clones pass into the ownership of pb_.
SyncUL::SyncUL(const Meta& meta, const JID& queue, unsigned long long key, unsigned long long lastFullRoamKey) {
    pb_.set_is_roam(true);
    pb_.set_allocated_meta(meta.clone());
    pb_.set_allocated_queue(queue.clone());
    if (key != 0) pb_.set_key(key);
    if (lastFullRoamKey != 0) pb_.set_last_full_roam_key(lastFullRoamKey);
}

SyncUL::~SyncUL() = default;

std::string SyncUL::serialize2String() const { return pb_.SerializeAsString(); }

std::string SyncUL::toString() const {
    startObj();
    if (pb_.has_meta()) {
        setProperty("meta");
        setValue(Meta(pb_.meta()).toString());
    }
    if (pb_.has_key()) {
        setProperty("key");
        setValue(static_cast<unsigned long long>(pb_.key()));
    }
    if (pb_.has_queue()) {
        setProperty("queue");
        setValue(JID(pb_.queue()).toString());
    }
    if (pb_.has_is_roam()) {
        setProperty("is_roam");
        setValue(pb_.is_roam());
    }
    if (pb_.has_last_full_roam_key()) {
        setProperty("last_full_roam_key");
        setValue(static_cast<unsigned long long>(pb_.last_full_roam_key()));
    }
    endObj();
    return BaseNode::toString();
}

// --- SyncDL ---

SyncDL::SyncDL(const std::string& bytes) {
    // Counting on the raw bytes comes before the parse, so an oversized download never gets its
    // items allocated. After this return pb_ is empty: metaSize() is 0 and status() is null.
    if (!withinFieldCounts(bytes, {{quorvel::pb::CommSyncDL::kMetasFieldNumber, kMaxItemsPerDownload}})) {
        overCap_ = true;
        parseOk_ = false;
        return;
    }
    parseOk_ = parseWireMessage(pb_, bytes);
    // Runs even when the parse failed, so a status that was kept can be read while parseOk() is
    // false.
    if (pb_.has_status()) status_ = std::make_unique<Status>(pb_.status());
}

// The flags keep their defaults here: parseOk() is true, overCap() is false, and there is no
// status.
SyncDL::SyncDL(const Meta& meta) { *pb_.add_metas() = meta.pb(); }

SyncDL::~SyncDL() = default;

// The default instance lives as long as the program, so the reference returned for a bad index
// stays valid. One to a real item lives only as long as this object.
const quorvel::pb::Meta& SyncDL::meta(int i) const {
    if (i < 0 || i >= pb_.metas_size()) return quorvel::pb::Meta::default_instance();
    return pb_.metas(i);
}

std::string SyncDL::serialize2String() const { return pb_.SerializeAsString(); }

std::string SyncDL::toString() const {
    startObj();
    if (status_) {
        setProperty("status");
        setValue(status_->toString());
    }
    if (pb_.has_meta_id()) {
        setProperty("meta_id");
        setValue(static_cast<unsigned long long>(pb_.meta_id()));
    }
    if (pb_.has_server_id()) {
        setProperty("server_id");
        setValue(static_cast<unsigned long long>(pb_.server_id()));
    }
    if (pb_.metas_size() > 0) {
        setProperty("metas");
        startArray();
        // A plain Meta is built for each item, so the payloadToString() overrides of classes such
        // as Statistics do not run.
        for (const quorvel::pb::Meta& meta : pb_.metas()) setValue(Meta(meta).toString());
        endArray();
    }
    if (pb_.has_next_key()) {
        setProperty("next_key");
        setValue(static_cast<unsigned long long>(pb_.next_key()));
    }
    if (pb_.has_queue()) {
        setProperty("queue");
        setValue(JID(pb_.queue()).toString());
    }
    if (pb_.has_is_last()) {
        setProperty("is_last");
        setValue(pb_.is_last());
    }
    if (pb_.has_timestamp()) {
        setProperty("timestamp");
        setValue(static_cast<unsigned long long>(pb_.timestamp()));
    }
    if (pb_.has_is_roam()) {
        setProperty("is_roam");
        setValue(pb_.is_roam());
    }
    endObj();
    return BaseNode::toString();
}

// --- UnreadUL ---

UnreadUL::UnreadUL() = default;
UnreadUL::~UnreadUL() = default;

std::string UnreadUL::serialize2String() const { return pb_.SerializeAsString(); }

// The query has no fields to show, so the text is an empty object.
std::string UnreadUL::toString() const {
    startObj();
    endObj();
    return BaseNode::toString();
}

// --- UnreadDL ---

UnreadDL::UnreadDL(const std::string& bytes) {
    // Same order as in SyncDL: the count is checked before anything is parsed, and an answer over
    // the limit leaves queueCount() at 0 and status() null.
    if (!withinFieldCounts(bytes, {{quorvel::pb::CommUnreadDL::kUnreadFieldNumber, kMaxUnreadQueues}})) {
        overCap_ = true;
        parseOk_ = false;
        return;
    }
    parseOk_ = parseWireMessage(pb_, bytes);
    if (pb_.has_status()) status_ = std::make_unique<Status>(pb_.status());
}

UnreadDL::~UnreadDL() = default;

// Like SyncDL::meta(), a bad index gives the shared default instance, never an invalid reference.
const quorvel::pb::MetaQueue& UnreadDL::queue(int i) const {
    if (i < 0 || i >= pb_.unread_size()) return quorvel::pb::MetaQueue::default_instance();
    return pb_.unread(i);
}

std::string UnreadDL::toString() const {
    startObj();
    if (status_) {
        setProperty("status");
        setValue(status_->toString());
    }
    if (pb_.unread_size() > 0) {
        setProperty("unread");
        startArray();
        // Entries are bare wire messages without a wrapper class, so each object is written field
        // by field here.
        for (const quorvel::pb::MetaQueue& entry : pb_.unread()) {
            startObj();
            if (entry.has_n()) {
                setProperty("n");
                setValue(static_cast<unsigned long long>(entry.n()));
            }
            if (entry.has_queue()) {
                setProperty("queue");
                setValue(JID(entry.queue()).toString());
            }
            endObj();
        }
        endArray();
    }
    if (pb_.has_timestamp()) {
        setProperty("timestamp");
        setValue(static_cast<unsigned long long>(pb_.timestamp()));
    }
    endObj();
    return BaseNode::toString();
}

// --- Notice ---

Notice::Notice(const std::string& bytes) { parseOk_ = parseWireMessage(pb_, bytes); }
Notice::~Notice() = default;

std::string Notice::toString() const {
    startObj();
    if (pb_.has_queue()) {
        setProperty("queue");
        setValue(JID(pb_.queue()).toString());
    }
    endObj();
    return BaseNode::toString();
}

}  // namespace quorvel::protocol
