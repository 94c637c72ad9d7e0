#pragma once
// The conference media server's signalling endpoint on the local server.
//
// A WebSocket listener (JSON text frames, one socket per conference session) at
// "ws://host:port/media/<conference id>". Tickets are issued here: a ticket is the JSON text
// {"url", "type", "memName", "confrId", "tktId", "token"} naming this endpoint; the ticket id and
// the token are random, so only issued tickets are known. The server answers the client's requests with op 1001 and the
// request's "tsxId":
//   200 enter     the "tkt" must be a ticket issued for the socket's conference and "res" the exact
//                 client description text (else result -500; an unknown conference -506). Success
//                 gives "sessId", "memId", "cver", "role", "vcodes", "rtcCfg", the other members
//                 and their streams, and, when the enter carried an rtc block with "pubS", a stream
//                 ("streamId", "csrc") and a canned SDP answer for its rtc. The others get op 300.
//                 An enter with the "sessId" of a member of that conference (a re-enter on a new
//                 socket) rebinds that member and tells nobody.
//   1000, 100     getC and keep-alive: the other members and their streams with "cver".
//   102           initC: "pubS" makes a stream (the others get op 302), "subSId" must name a stream
//                 (else -145); both are answered with a canned SDP for the "rtcId".
//   105, 205, 206 result 0.
//   107, 303      the sender's stream of that rtc is removed (the others get op 303).
//   400           the sender's stream of that rtc takes "voff"/"aoff" and a new "sver"; the others
//                 get op 400 with the stream's values and the new "cver".
//   201           exit: the member leaves; the others get op 301.
//   1002-1004     relayed to the member "memId" of the same conference with "memId" set to the
//                 sender and the same "arg", "tsxId" (and "result" when given); not answered.
//   other ops     answered with result -507.
// With a media side installed (setMedia) the descriptions in 200 and 102 are answered for real:
// the answer's "sdp" is the media side's description record and "cands" its candidate records
// ("cands" of 105 and of the requests reach the media side); a media side that cannot answer
// gives result -1. The media side works on its own worker: the socket's later frames wait until
// the answer is out, other sockets are served meanwhile. Streams of members that leave (201, 107)
// and their subscriptions are closed on the media side too. Optionally the endpoint also speaks
// TLS (enableTls) and tickets then name "wss://".
// Requests before a successful enter are answered -504. Frames that are not JSON objects, nest
// deeper than kMaxMediaJsonDepth or lack a "tsxId" are logged and dropped; frames longer than
// kMaxMediaFrame end the socket.
//
// Tests script faults per request op (no answer, an error result, a socket close instead of the
// answer, a raw text instead of the answer) or hold the answers to an op back for a while, push
// server requests, inject raw frames and close sockets. Every frame in and out is kept in a
// journal that tests wait on (at most kMaxMediaJournal frames; the older half goes when it is full).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::localserver {

class ServerLog;

// The media side of the endpoint: a peer connection per rtc that answers the client's offer.
// Without one the endpoint answers every description with a canned text (signalling-only runs).
// Calls come one at a time, in order, from the endpoint's media worker (never its io thread);
// `answer` may block, bounded by the implementation.
class ConfMedia {
public:
    virtual ~ConfMedia() = default;
    struct Offer {
        std::string confrId;
        std::string rtcId;
        std::string description;              // the client's description record (JSON text)
        std::vector<std::string> candidates;  // the client's candidate records sent with it
        bool publish = false;                 // true: the rtc publishes; false: it subscribes
        std::string sourceRtcId;              // subscribing: the rtc of the stream's publisher
    };
    struct Answer {
        bool ok = false;
        std::string description;              // the answer's description record (JSON text)
        std::vector<std::string> candidates;  // candidate records
        std::string error;
    };
    virtual Answer answer(const Offer& offer) = 0;
    // Candidate records the client trickled for `rtcId` (unknown ids are ignored).
    virtual void addCandidates(const std::string& rtcId, const std::vector<std::string>& candidates) = 0;
    // The rtc ended (its stream was removed, its member left or was dropped).
    virtual void close(const std::string& rtcId) = 0;
    // A virtual member's stream starts under `rtcId`; false when it cannot.
    virtual bool startVirtual(const std::string& rtcId) = 0;
};

struct ConfFrame {
    bool fromClient = false;  // true: received from the client; false: sent to it
    uint64_t connection = 0;  // the socket's number (1, 2, ... in accept order)
    std::string memId;        // the member on that socket when the frame passed ("" before enter)
    int op = -1;              // "op" of the frame (-1 when it has none)
    std::string text;
};

struct ConfMember {
    std::string memId;
    std::string name;
    std::string confrId;
    std::string sessId;
    uint64_t connection = 0;  // 0 when no socket is bound
};

class ConfService {
public:
    enum class FaultKind {
        NoAnswer,  // the request is taken but never answered
        Result,    // answered {"op":1001,"result":<result>,"tsxId"} and nothing else happens
        Close,     // the socket is closed instead of answering
        Raw,       // the text is sent instead of the answer
        Unanswered,  // the request is carried out, but nothing goes back to its sender for it
    };
    struct Fault {
        FaultKind kind = FaultKind::NoAnswer;
        int result = -1;
        std::string raw;
        int times = 1;  // how many requests of that op it applies to; 0 or less: all
    };

    ConfService(std::string host, int port, const ServerLog& log);
    ~ConfService();
    ConfService(const ConfService&) = delete;
    ConfService& operator=(const ConfService&) = delete;

    bool start(std::string* error = nullptr);
    void stop();
    int port() const;

    // A new ticket for `memName` in conference `confrId` (made when unknown). `type` is "P2P",
    // "live" or anything else for an ordinary conference; `caller` goes into P2P tickets.
    std::string issueTicket(const std::string& confrId, const std::string& memName,
                            const std::string& type = "normal", const std::string& caller = "");
    // "ws://host:port/media/<confrId>".
    std::string urlOf(const std::string& confrId) const;
    // Called with the id of each conference a ticket made (issueTicket for an unknown id), on the
    // thread that asked for the ticket, outside the endpoint's lock, before the ticket is returned.
    void setCreationObserver(std::function<void(const std::string& confrId)> observer);

    // --- faults and pushes (thread-safe) ---
    void script(int op, Fault fault);
    void clearScripts();
    // Answers to requests of `op` go out `delayMs` real milliseconds late (0 or less: at once).
    // The request is carried out at once and the other members hear of it at once; only the
    // frames it sends back to its sender wait (later answers on that socket may overtake them).
    // Answers still held when the endpoint stops are dropped.
    void delayAnswers(int op, int64_t delayMs);
    // Sends a server request: `body` is a JSON object text without "tsxId", which is added.
    // False when the member has no socket.
    bool push(const std::string& memId, const std::string& body);
    // Sends `text` as it stands.
    bool inject(const std::string& memId, const std::string& text);
    // Closes the member's socket without a close frame.
    bool closeSocket(const std::string& memId);
    // Closes every socket without a close frame.
    void closeAll();
    // Changes a member's role and pushes op 412.
    bool setRole(const std::string& memId, int role);
    // Ends the member named `memName` in `confrId`: it gets op 301 naming itself with `reason`,
    // its streams go and the others get op 301 naming it. False when no such member is there.
    bool endMember(const std::string& confrId, const std::string& memName, int reason);
    // Ends every member of `confrId` as endMember does and forgets the conference and its
    // tickets; the number of members ended.
    int endConference(const std::string& confrId, int reason);
    // Forgets `confrId` and its tickets when it has ended: it was entered and no member is left, or
    // no socket has been open on it for kConferenceAbandonedMs (a member whose socket closed
    // without an exit, or a creator on the way to enter, may come back until then). True when it is
    // forgotten or unknown here; false while it is in use.
    bool forgetIfEnded(const std::string& confrId);

    // --- what is going on (thread-safe) ---
    std::vector<ConfFrame> journal() const;
    void clearJournal();
    // Waits (real milliseconds) until a frame matching `match` is in the journal.
    bool waitFor(const std::function<bool(const ConfFrame&)>& match, int64_t timeoutMs) const;
    // Waits until a received frame of `op` from `memId` ("" for any) is in the journal.
    bool waitForReceived(int op, const std::string& memId, int64_t timeoutMs) const;
    std::vector<ConfMember> members(const std::string& confrId) const;
    // The member named `memName` in `confrId` (empty memId when none).
    ConfMember memberNamed(const std::string& confrId, const std::string& memName) const;
    size_t openSockets() const;
    // Waits (real milliseconds) until no socket is open.
    bool waitForNoOpenSockets(int64_t timeoutMs) const;

    // --- media (additions for real media) ---
    // Installs the media side (best before `start`: requests handled before it get canned
    // answers); null keeps the canned answers.
    void setMedia(std::shared_ptr<ConfMedia> media);
    bool cannedAnswers() const;
    // A member without a socket that publishes a synthetic stream from the media side; made in
    // `confrId` (created when unknown) under `name`. The others are told (op 300, op 302). Gives
    // the member id (empty without a media side); `streamId` receives its stream's id.
    std::string addVirtualMember(const std::string& confrId, const std::string& name, std::string* streamId = nullptr);
    // The rtc that publishes `streamId` (empty when unknown); a virtual member's is its own id.
    std::string rtcOfStream(const std::string& streamId) const;
    // The rtc ids the member `memId` subscribes with, in the order they were made.
    std::vector<std::string> subscriptionsOf(const std::string& memId) const;

    // --- TLS (optional) ---
    // Before `start`: the endpoint also listens for TLS on a port of its own (0 picks a free one)
    // with the certificate chain and key of these PEM files; every TLS connection is carried to
    // the endpoint as a plain one. From then on tickets and `urlOf` name "wss://". False (with the
    // reason) when the files cannot be used.
    bool enableTls(const std::string& certChainFile, const std::string& keyFile, int tlsPort = 0,
                   std::string* error = nullptr);
    // The TLS port (0 without TLS or before `start`).
    int tlsPort() const;

    // --- test hooks on a member's socket (thread-safe; false when the member has no socket) ---
    // Closes the socket with a WebSocket close frame carrying `code`.
    bool closeSocketWithCode(const std::string& memId, uint16_t code, const std::string& reason = "");
    // Relays op 1002 or 1003 to `toMemId` as if member `fromMemId` had sent it.
    bool relayFrom(const std::string& fromMemId, const std::string& toMemId, int op, const std::string& arg);
    // Answers again (op 1001, result 0) with the "tsxId" of the last request answered on that
    // socket: an answer the client no longer waits for.
    bool answerStale(const std::string& memId);

    class Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace quorvel::localserver
