#pragma once
// Command messages of the envelope: sync upload and download, unread query and answer, notice.

#include <memory>
#include <string>

#include "protocol/basenode.h"
#include "protocol/jid.h"
#include "protocol/meta.h"
#include "protocol/status.h"
#include "redud.pb.h"

namespace quorvel::protocol {

// Sync upload (CommSyncUL): an item to deliver, a queue to read, or a history roaming request.
class SyncUL : public BaseNode {
public:
    // Sending one item: `meta` only.
    explicit SyncUL(const Meta& meta);
    // Reading a queue: `queue`, and `key` when it is not 0.
    SyncUL(const JID& queue, unsigned long long key);
    // History roaming: `is_roam` true, `meta`, `queue`; `key` and `last_full_roam_key` each when not 0.
    SyncUL(const Meta& meta, const JID& queue, unsigned long long key, unsigned long long lastFullRoamKey);
    ~SyncUL() override;

    std::string toString() const override;
    std::string serialize2String() const;
    const quorvel::pb::CommSyncUL& pb() const { return pb_; }

private:
    quorvel::pb::CommSyncUL pb_;
};

// Sync download (CommSyncDL): the answer to an upload, or items read from a queue.
class SyncDL : public BaseNode {
public:
    // Decodes received bytes. Only whole items are kept (an item that does not parse whole is
    // left out, see parseOk()); more than kMaxItemsPerDownload items are not read at all (see
    // overCap()).
    explicit SyncDL(const std::string& bytes);
    // A download holding a copy of one item and nothing else.
    explicit SyncDL(const Meta& meta);
    SyncDL(const SyncDL&) = delete;
    SyncDL& operator=(const SyncDL&) = delete;
    ~SyncDL() override;

    std::string toString() const override;

    // The status of the answer; null when the download carries none.
    const Status* status() const { return status_.get(); }
    unsigned long long metaId() const { return pb_.meta_id(); }
    unsigned long long serverId() const { return pb_.server_id(); }
    unsigned long long nextKey() const { return pb_.next_key(); }
    unsigned long long serverTime() const { return pb_.timestamp(); }
    bool isLast() const { return pb_.is_last(); }
    bool isRoam() const { return pb_.is_roam(); }
    // The queue; the empty default address when absent.
    const quorvel::pb::JID& queue() const { return pb_.queue(); }
    int metaSize() const { return pb_.metas_size(); }
    // Item i, for i in 0 .. metaSize() - 1 (an empty item outside that range).
    const quorvel::pb::Meta& meta(int i) const;

    std::string serialize2String() const;
    const quorvel::pb::CommSyncDL& pb() const { return pb_; }

    // False when the received bytes did not parse whole (what is kept is whole).
    bool parseOk() const { return parseOk_; }
    // The received bytes held more items than kMaxItemsPerDownload: nothing was read.
    bool overCap() const { return overCap_; }

private:
    quorvel::pb::CommSyncDL pb_;
    std::unique_ptr<Status> status_;
    bool parseOk_ = true;
    bool overCap_ = false;
};

// Unread query (CommUnreadUL), also the keep-alive ping: an empty message.
class UnreadUL : public BaseNode {
public:
    UnreadUL();
    ~UnreadUL() override;

    std::string toString() const override;
    std::string serialize2String() const;
    const quorvel::pb::CommUnreadUL& pb() const { return pb_; }

private:
    quorvel::pb::CommUnreadUL pb_;
};

// Unread answer (CommUnreadDL), also the pong: queues with unread items and their counts.
class UnreadDL : public BaseNode {
public:
    // Decodes received bytes, whole fields only; more than kMaxUnreadQueues queues are not read
    // at all (see overCap()).
    explicit UnreadDL(const std::string& bytes);
    UnreadDL(const UnreadDL&) = delete;
    UnreadDL& operator=(const UnreadDL&) = delete;
    ~UnreadDL() override;

    std::string toString() const override;

    const Status* status() const { return status_.get(); }
    int queueCount() const { return pb_.unread_size(); }
    // Entry i, for i in 0 .. queueCount() - 1 (an empty entry outside that range).
    const quorvel::pb::MetaQueue& queue(int i) const;
    unsigned long long serverTime() const { return pb_.timestamp(); }
    const quorvel::pb::CommUnreadDL& pb() const { return pb_; }

    bool parseOk() const { return parseOk_; }
    bool overCap() const { return overCap_; }

private:
    quorvel::pb::CommUnreadDL pb_;
    std::unique_ptr<Status> status_;
    bool parseOk_ = true;
    bool overCap_ = false;
};

// Notice (CommNotice): a queue holds new items.
class Notice : public BaseNode {
public:
    explicit Notice(const std::string& bytes);
    ~Notice() override;

    // False when the received bytes did not parse whole (what is kept is whole).
    bool parseOk() const { return parseOk_; }

    std::string toString() const override;
    // The queue; an address with every part empty when absent.
    JID queue() const { return JID(pb_.queue()); }
    const quorvel::pb::CommNotice& pb() const { return pb_; }

private:
    quorvel::pb::CommNotice pb_;
    bool parseOk_ = true;
};

}  // namespace quorvel::protocol
