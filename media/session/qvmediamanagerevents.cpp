// The signalling client's events, the session WebSockets, the RTC connections' reports, the
// one-second timer, network changes and talker notices.

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "media/rtc/xocutil.h"
#include "media/session/QVMediaManager.h"
#include "media/session/qvmediamanagerimpl.h"

using quorvel::media::QVRtcConnection;
using quorvel::media::QVRtcConnectionDelegate;
using quorvel::media::QVRtcStatistics;
using quorvel::mediasession::MediaEvent;
using quorvel::mediasession::SignalRequest;
using quorvel::platform::DispatchTimer;
using quorvel::platform::QVValue;
using quorvel::platform::WebSocket;

namespace {

// Reports of the manager's RTC connections: each goes to the work queue, where a connection that
// is no longer the one in the table is dropped.
class MediaRtcDelegate : public QVRtcConnectionDelegate {
public:
    // Held weakly because the manager's state keeps this delegate in rtcDelegate; a strong
    // reference back would keep both alive for ever.
    explicit MediaRtcDelegate(std::weak_ptr<QVMediaManager> manager) : manager_(std::move(manager)) {}
    bool responds(Op) const override { return true; }

    void rtcConnectionDidGetLocalSdp(const std::shared_ptr<QVRtcConnection>& c, const std::string& json) override {
        post(c, "didGetLocalSdp", [json](QVMediaManager::Impl& d, QVMediaManager::Impl::RtcExt& r) {
            d.invoke(SignalRequest("setLocalSDP").text("rtcId", r.name()).text("sdp", json));
        });
    }
    void rtcConnectionDidGetLocalCandidate(const std::shared_ptr<QVRtcConnection>& c, const std::string& json) override {
        post(c, "didGetLocalCandidate", [json](QVMediaManager::Impl& d, QVMediaManager::Impl::RtcExt& r) {
            d.invoke(SignalRequest("setLocalCand").text("rtcId", r.name()).text("cand", json));
        });
    }
    void rtcConnectionDidLocalCandidateComplete(const std::shared_ptr<QVRtcConnection>& c, const std::string&) override {
        simple(c, "didLocalCandidateComplete", "candDone");
    }
    void rtcConnectionDidError(const std::shared_ptr<QVRtcConnection>& c, const quorvel::media::RtcErrorPtr& e) override {
        // The error is unpacked before posting, so the queued work needs only a number and a text.
        // A null error is reported as code -1 with an empty text.
        int code = e ? e->code : -1;
        std::string text = e ? e->localizedDescription : std::string();
        post(c, "didError", [code, text](QVMediaManager::Impl& d, QVMediaManager::Impl::RtcExt& r) {
            d.log("<csdk>[E] rtc error: [%s]->[%d %s]", r.name().c_str(), code, text.c_str());
            d.invoke(SignalRequest("rtcError").text("rtcId", r.name()).number("errCode", code));
        });
    }
    void rtcConnectionDidGetStats(const std::shared_ptr<QVRtcConnection>& c, const QVRtcStatistics& stats) override {
        // One shared immutable copy outlives the callback and serves both the signalling request
        // and the notice, which hands the same object to its receivers.
        auto copy = std::make_shared<const QVRtcStatistics>(stats);
        post(c, "didGetStats", [copy](QVMediaManager::Impl& d, QVMediaManager::Impl::RtcExt& r) {
            // Without a connection type the sample is dropped whole: neither the client nor the
            // delegate hears of it.
            if (copy->connectionType().empty()) return;
            d.invoke(SignalRequest("rtcStatis")
                         .text("rtcId", r.name())
                         .text("conntype", copy->connectionType())
                         .number("rtt", copy->connectionRtt())
                         .number("llostratev", copy->localVideoPacketsLostRate())
                         .number("llostratea", copy->localAudioPacketsLostRate())
                         .number("rlostratev", copy->remoteVideoPacketsLostRate())
                         .number("rlostratea", copy->remoteAudioPacketsLostRate()));
            // The signalling client gets the figures regardless; notice 100 is raised only when
            // the owning session has statistics enabled.
            if (!r.ownConn || !r.ownConn->enableStati()) return;
            // The stream received through the connection names the sample; the published one is
            // used only when there is none. With neither bound, no notice is raised.
            std::string stream = !r.streamId.empty() ? r.streamId : r.pubStreamId;
            if (stream.empty()) return;
            d.invokeOnNotice(100, QVMediaObject{r.name()}, QVMediaObject{stream}, QVMediaObject{copy}, r.ownConn);
        });
    }
    void rtcConnectionDidSetup(const std::shared_ptr<QVRtcConnection>& c, const std::string&) override {
        simple(c, "didSetup", "rtcSetup");
    }
    void rtcConnectionDidClose(const std::shared_ptr<QVRtcConnection>& c, const std::string&) override {
        simple(c, "didClose", "rtcClosed");
    }
    void rtcConnectionDidReconnect(const std::shared_ptr<QVRtcConnection>& c, const std::string&) override {
        simple(c, "didReconnect", "rtcReconn");
    }
    void rtcConnectionDidDisconnect(const std::shared_ptr<QVRtcConnection>& c, const std::string&) override {
        simple(c, "didDisconnect", "rtcDisconn");
    }
    void rtcConnectionDidUpdate(const std::shared_ptr<QVRtcConnection>& c, int64_t kind, const QVValue& value1,
                                const QVValue&, const QVValue&) override {
        if (kind != 1) return;  // audio levels (kind 2) are polled instead
        bool torch = value1.boolValue();
        // Stored on the work queue, where remoteCameraControl reads it before switching the torch.
        post(c, "didUpdate", [torch](QVMediaManager::Impl& d, QVMediaManager::Impl::RtcExt&) { d.isSupportTorch = torch; });
    }

private:
    using Work = std::function<void(QVMediaManager::Impl&, QVMediaManager::Impl::RtcExt&)>;
    // Work runs later on the work queue, and only if checkExistSameRtc still accepts the
    // connection there. The check must happen inside the queued block: the connection may be
    // replaced or closed between the report and its turn. `origin` is captured as a bare pointer,
    // so pass a string literal.
    void post(const std::shared_ptr<QVRtcConnection>& c, const char* origin, Work work) {
        auto manager = manager_.lock();
        if (!manager || !c) return;
        // The strong reference keeps the manager alive until the block has run; a manager already
        // gone means the report is dropped.
        manager->workQueue()->async([manager, c, origin, work = std::move(work)] {
            std::shared_ptr<QVMediaManager::Impl::RtcExt> ext;
            if (!manager->impl().checkExistSameRtc(c, origin, &ext)) return;
            work(manager->impl(), *ext);
        });
    }
    // For reports that carry nothing but the connection's id: `op` is the name of the signalling
    // request. Like `origin`, it is kept as a pointer and must be a literal.
    void simple(const std::shared_ptr<QVRtcConnection>& c, const char* origin, const char* op) {
        post(c, origin, [op](QVMediaManager::Impl& d, QVMediaManager::Impl::RtcExt& r) {
            d.invoke(SignalRequest(op).text("rtcId", r.name()));
        });
    }
    std::weak_ptr<QVMediaManager> manager_;
};

// Reports of the session WebSockets, on the main queue: logged there, handled on the work queue.
class MediaSocketDelegate : public quorvel::platform::WebSocketDelegate {
public:
    explicit MediaSocketDelegate(std::weak_ptr<QVMediaManager> manager) : manager_(std::move(manager)) {}

    void webSocketDidOpen(WebSocket& s) override {
        auto socket = ext(s);
        if (auto m = manager_.lock()) m->impl().log("<csdk>[I] webSocket: webSocketDidOpen %s", socket->name().c_str());
        report(socket, "connOpened");
    }
    // The text is copied into the block, and the socket is kept alive with it, so receivedText can
    // still compare it with the session's current one.
    void webSocketDidReceiveText(WebSocket& s, const std::string& text) override {
        auto socket = ext(s);
        auto manager = manager_.lock();
        if (!manager) return;
        manager->workQueue()->async([manager, socket, text] { manager->impl().receivedText(socket, text); });
    }
    // Binary messages are logged and otherwise dropped; only text goes on to the signalling
    // client.
    void webSocketDidReceiveBinary(WebSocket&, const std::vector<uint8_t>&) override {
        if (auto m = manager_.lock()) m->impl().log("<csdk>[I] webSocket: didReceiveMessageWithData");
    }
    // A failure and a close are different requests for the client, connFail and connClosed. The
    // code and text stay in the log and are not part of the request.
    void webSocketDidFail(WebSocket& s, int code, const std::string& text) override {
        auto socket = ext(s);
        if (auto m = manager_.lock()) m->impl().log("<csdk>[I] webSocket: didFailWithError, %d %s", code, text.c_str());
        report(socket, "connFail");
    }
    void webSocketDidClose(WebSocket& s, int code, const std::string& reason, bool clean) override {
        auto socket = ext(s);
        if (auto m = manager_.lock()) {
            m->impl().log("<csdk>[I] webSocket: didCloseWithCode, code=[%d], reason=[%s], wasClean=[%d]", code,
                          reason.c_str(), clean ? 1 : 0);
        }
        report(socket, "connClosed");
    }
    void webSocketDidReceivePong(WebSocket&, const std::vector<uint8_t>& payload) override {
        if (auto m = manager_.lock()) m->impl().log("<csdk>[I] WebSocket received pong, %zu bytes", payload.size());
    }

private:
    // The static cast holds because openWebsocket gives this delegate only to sockets it made as
    // SRWebSocketExt. Setting the delegate on a plain WebSocket would make the cast undefined.
    // shared_from_this also needs the socket to be owned by a shared_ptr.
    static std::shared_ptr<SRWebSocketExt> ext(WebSocket& s) {
        return std::static_pointer_cast<SRWebSocketExt>(s.shared_from_this());
    }
    // Carries the socket itself rather than the session's id, so that the work queue can tell a
    // replaced socket from the current one.
    void report(const std::shared_ptr<SRWebSocketExt>& socket, const char* op) {
        auto manager = manager_.lock();
        if (!manager) return;
        manager->workQueue()->async([manager, socket, op] { manager->impl().invokeConnWithWebsocket(socket, op); });
    }
    std::weak_ptr<QVMediaManager> manager_;
};

// The folder for pictures taken by remote request. With HOME=/home/u and no XDG_DATA_HOME it is
// /home/u/.local/share/QMediaPicture; with HOME missing too, /tmp takes the place of the home
// folder. The function only builds the path; the caller creates the folder.
std::string remotePictureDirectory() {
    const std::string& given = quorvel::mediasession::managerTestHooks().pictureDirectory;
    if (!given.empty()) return given;
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    // A relative XDG_DATA_HOME is ignored, as it would make the folder depend on the current
    // directory.
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : "/tmp") + "/.local/share";
    }
    return base + "/QMediaPicture";
}

}  // namespace

// ---- helpers of the state record ------------------------------------------------------------

namespace quorvel::mediasession {

// The delegate class is local to this file; the rest of the manager gets it through this factory
// and sees only the interface.
std::shared_ptr<QVRtcConnectionDelegate> makeMediaRtcDelegate(std::weak_ptr<QVMediaManager> manager) {
    return std::make_shared<MediaRtcDelegate>(std::move(manager));
}

std::shared_ptr<platform::WebSocketDelegate> makeMediaSocketDelegate(std::weak_ptr<QVMediaManager> manager) {
    return std::make_shared<MediaSocketDelegate>(std::move(manager));
}

}  // namespace quorvel::mediasession

// ---- signalling events ----------------------------------------------------------------------

rapidjson::Document QVMediaManager::Impl::onJsonCallback(const rapidjson::Value& value) {
    // Stays 0 for a record that is not an event and for an unknown connection, so the reply
    // reports success in both cases; the latter is only logged.
    int32_t status = 0;
    MediaEvent event;
    if (quorvel::mediasession::readMediaEvent(value, event) && event.isEvent) {
        auto it = connDict.find(event.connId);
        if (it == connDict.end()) {
            log("<csdk>[E] onEvent: can't find conn [%s]", event.connId.c_str());
        } else {
            log("<csdk>[I] onEvent: connId=[%s], event=[%lld]", event.connId.c_str(),
                static_cast<long long>(event.event));
            // A copy of the pointer, not a reference into the table: a handler may close the
            // session, and it has to stay alive until handleEvent returns.
            auto session = it->second;
            status = handleEvent(event, session);
        }
    }
    rapidjson::Document reply;
    reply.SetObject();
    reply.AddMember("op", "rsp", reply.GetAllocator());
    reply.AddMember("status", status, reply.GetAllocator());
    return reply;
}

// Dispatches one event on its number. The result becomes the "status" of the reply; only the
// camera control (1056) computes one, and every other event, known or not, answers 0. argStr is
// the empty string both when absent and when sent empty, so cases that must tell these apart look
// at e.argStr itself.
int32_t QVMediaManager::Impl::handleEvent(const MediaEvent& e, const std::shared_ptr<QVMediaSession>& session) {
    const std::string argStr = e.argStr.value_or("");
    switch (e.event) {
        case 1002:
            openWebsocket(session, argStr);
            break;
        case 1004: {
            // The block is taken out and cleared before it is called, so one join is answered at
            // most once, even if a second 1004 arrives or the block starts something new on the
            // session.
            QVMediaDone block = session->joinBlock();
            session->setJoinBlock(nullptr);
            if (e.argInt && *e.argInt != 0) {
                // On failure the session is closed before the block runs, so the caller learns of
                // the error when the cleanup has been started already.
                closeSession(session);
                auto error = newErrorWithCode(static_cast<int32_t>(*e.argInt), argStr);
                invokeBlock(block, QVMediaObject{session}, error, session);
            } else {
                // The role is set first, so the block already sees it on the session.
                if (e.role) session->setRole(static_cast<int32_t>(*e.role));
                // An empty text is passed on as an empty object, not as an empty string.
                invokeBlock(block, argStr.empty() ? QVMediaObject{} : QVMediaObject{argStr}, nullptr, session);
            }
            break;
        }
        case 1005: {
            // This case only tells the delegate; the session stays in place here. Closing is done
            // by 1008, or by a failed join in 1004.
            int32_t reason = static_cast<int32_t>(e.argInt.value_or(0));
            invokeEvent(session, [reason, argStr](QVMediaSessionDelegate& d, const std::shared_ptr<QVMediaSession>& s) {
                d.onQMediaSessionPassiveCloseReasonDesc(s, reason, argStr);
            });
            break;
        }
        case 1008:
            // The number says whether the exit of a session being left went out.
            closeSession(session, static_cast<int32_t>(e.argInt.value_or(0)));
            break;
        case 1020:
        case 1022: {
            // The member is built from the event alone; there is no member table to update, so
            // entering and leaving differ only in the callback.
            auto member = QVMediaMember::initWithMemberName(argStr, e.memId, e.ext);
            bool joined = e.event == 1020;
            invokeEvent(session, [member, joined](QVMediaSessionDelegate& d, const std::shared_ptr<QVMediaSession>& s) {
                if (joined) {
                    d.onQMediaSessionJoinMember(s, member);
                } else {
                    d.onQMediaSessionExitMember(s, member);
                }
            });
            break;
        }
        case 1030:
        case 1032:
        case 1034: {
            // An absent voff or aoff counts as 0 for a stream, whereas setRtc takes an absent one
            // as 1. The stream object is new for each event, also for an update or a removal.
            auto stream = QVMediaStream::initWithSession(session, argStr, e.memName, static_cast<int32_t>(e.streamType),
                                                         e.streamName, e.voff.value_or(0) != 0,
                                                         e.aoff.value_or(0) != 0, e.ext, e.csrc);
            if (e.event == 1030 || e.event == 1034) {
                // The tables change before the delegate is told, so a lookup made from the
                // callback finds the new stream. An update goes the same way as an addition and
                // replaces the stored object.
                putStream(session, argStr, stream);
                if (e.csrc) {
                    log(e.event == 1030 ? "<csdk>[I] add stream csrc : %lld -> [%s]:[%s]"
                                        : "<csdk>[I] update stream csrc : %lld -> [%s]:[%s]",
                        static_cast<long long>(*e.csrc), argStr.c_str(), e.memName.c_str());
                }
                const bool added = e.event == 1030;
                invokeEvent(session, [stream, added](QVMediaSessionDelegate& d, const std::shared_ptr<QVMediaSession>& s) {
                    if (added) {
                        d.onQMediaSessionAddStream(s, stream);
                    } else {
                        d.onQMediaSessionUpdateStream(s, stream);
                    }
                });
            } else {
                // Removal works from the stored stream's csrc; the event's own is only logged. The
                // delegate receives the stream object made from this event, not the one taken from
                // the table.
                dropStream(session, argStr);
                if (e.csrc) {
                    log("<csdk>[I] remove stream csrc : %lld -> [%s]:[%s]", static_cast<long long>(*e.csrc),
                        argStr.c_str(), e.memName.c_str());
                }
                invokeEvent(session, [stream](QVMediaSessionDelegate& d, const std::shared_ptr<QVMediaSession>& s) {
                    d.onQMediaSessionRemoveStream(s, stream);
                });
            }
            break;
        }
        case 1040:
            if (!argStr.empty()) newRtc(e, session);
            break;
        case 1041: {
            auto rtc = rtcOf(argStr);
            if (rtc && e.config) {
                // The event's configuration goes in first and the manager's own rtcConfig second,
                // in that order. Without a configuration in the event, neither is applied.
                rtc->rtc->setConfigureJson(*e.config);
                if (rtcConfig.isDictionary()) rtc->rtc->setConfigure(rtcConfig);
            }
            break;
        }
        case 1042: {
            // A strong reference, so the connection outlives its table entry until the end of the
            // case.
            auto rtc = rtcOf(argStr);
            if (rtc) {
                rtc->rtc->hangup();
                (void)rtc->rtc->getReportString();
                rtcDict.erase(argStr);
            }
            // Checked even when the connection was not found, so the publishing state cannot stay
            // behind. The test for an empty id is needed because myRtcId is itself empty when
            // nothing is published, and the two would match.
            if (!argStr.empty() && argStr == myRtcId) {
                log("<csdk>[I] close myRtcId: %s", myRtcId.c_str());
                localView.reset();
                myRtcId.clear();
                pubSession.reset();
                isSupportTorch = false;
            }
            if (!argStr.empty() && argStr == myMicRtcId) myMicRtcId.clear();
            break;
        }
        case 1043:
            myMicRtcId = argStr;
            break;
        case 1044:
            // Chooses the publishing connection; an empty id means there is none. Camera controls
            // are accepted for this connection only, and newRtc keeps the camera open for it when
            // it is reopened.
            myRtcId = argStr;
            log("<csdk>[I] set myRtcId: %s", myRtcId.c_str());
            if (!argStr.empty()) {
                pubSession = session;
                if (auto rtc = rtcOf(argStr)) {
                    // Views may have been given before the connection was known; they are attached
                    // now and recorded on the entry, from where newRtc carries them over to a
                    // successor.
                    if (localView) {
                        rtc->rtc->setLocalVideoView(localView);
                        rtc->localVideoView = localView;
                    }
                    if (remoteView) {
                        rtc->rtc->setRemoteVideoView(remoteView);
                        rtc->remoteVideoView = remoteView;
                    }
                }
            } else {
                pubSession.reset();
            }
            break;
        case 1046: {
            std::string subId = e.subsrId.value_or("");
            // Presence decides here, not content: with an argStr the subscription is bound to that
            // connection, without one it is removed.
            if (e.argStr) {
                auto rtc = rtcOf(argStr);
                auto sub = subsrDict.find(subId);
                if (rtc && sub != subsrDict.end()) {
                    // Binds both ways: the subscription learns its connection, and the connection
                    // gets the subscription's view and stream id. The stream id is what statistics
                    // and talker notices later use to name the remote stream. If either side is
                    // unknown, nothing changes.
                    sub->second->rtc = rtc;
                    rtc->rtc->setRemoteVideoView(sub->second->view);
                    rtc->remoteVideoView = sub->second->view;
                    rtc->streamId = e.streamId.value_or("");
                    log("<csdk>[I] subsr bind streamId [%s]-[%s] -> [%s]", subId.c_str(), argStr.c_str(),
                        rtc->streamId.c_str());
                }
            } else {
                subsrDict.erase(subId);
            }
            break;
        }
        case 1047:
            // Takes the view off but leaves the connection in the table; hanging up is the job of
            // 1042. The subscription is removed even when the connection is unknown.
            if (auto rtc = rtcOf(argStr)) {
                rtc->rtc->setRemoteVideoView(nullptr);
                rtc->remoteVideoView.reset();
            }
            if (e.subsrId) subsrDict.erase(*e.subsrId);
            break;
        case 1048: {
            auto rtc = rtcOf(e.rtcId.value_or(""));
            if (!rtc) break;
            // The csrc is refreshed on every bind, but the stream id is taken and notice 129
            // raised only when none is bound yet, so a repeated bind with the same id stays quiet.
            rtc->csrc = e.csrc;
            if (rtc->pubStreamId.empty()) {
                rtc->pubStreamId = e.pubStreamId.value_or("");
                log("<csdk>[I] pub bind streamId [%s] -> [%s]", rtc->name().c_str(), rtc->pubStreamId.c_str());
                invokeOnNotice(129, QVMediaObject{rtc->name()}, QVMediaObject{rtc->pubStreamId}, QVMediaObject{},
                               session);
            }
            break;
        }
        case 1049: {
            auto rtc = rtcOf(e.rtcId.value_or(""));
            // The ids must match: an unbind that arrives late, after another stream was bound,
            // must not clear the newer binding.
            if (!rtc || !e.pubStreamId || rtc->pubStreamId != *e.pubStreamId) break;
            // Copied before the clear, since the log line and notice 130 still need the old id.
            std::string old = rtc->pubStreamId;
            rtc->csrc.reset();
            rtc->pubStreamId.clear();
            log("<csdk>[I] pub unbind streamId [%s] -/> [%s]", rtc->name().c_str(), old.c_str());
            invokeOnNotice(130, QVMediaObject{rtc->name()}, QVMediaObject{old}, QVMediaObject{}, session);
            break;
        }
        case 1050:
            log("<csdk>[I] creating offer...");
            if (auto rtc = rtcOf(argStr)) rtc->rtc->createOffer();
            break;
        case 1053:
            if (auto rtc = rtcOf(e.rtcId.value_or(""))) {
                if (e.sdp) (void)rtc->rtc->setRemoteJson(QVValue(*e.sdp));
            }
            break;
        case 1054:
            if (auto rtc = rtcOf(e.rtcId.value_or(""))) {
                if (e.cand) {
                    // With a fixed address configured, the addresses in the candidate are replaced
                    // by it before the connection sees them; otherwise the candidate goes in as
                    // received.
                    std::string cand = specificCandIp.empty()
                                           ? *e.cand
                                           : quorvel::mediasession::replaceCandidateAddresses(*e.cand, specificCandIp);
                    (void)rtc->rtc->setRemoteJson(QVValue(cand));
                }
            }
            break;
        case 1056:
            return remoteCameraControl(e, session);
        case 1058: {
            QVMediaObject arg3;
            // Text wins over number, and with neither the argument stays an empty object, so a
            // receiver can tell "not sent" from an empty text. The notice code itself defaults to
            // 0.
            if (e.arg3Text) {
                arg3 = *e.arg3Text;
            } else if (e.arg3Number) {
                arg3 = *e.arg3Number;
            }
            invokeOnNotice(static_cast<int32_t>(e.argInt.value_or(0)), QVMediaObject{argStr},
                           QVMediaObject{e.arg2.value_or("")}, arg3, session);
            break;
        }
        case 1059:
            // The delegate is told even when the event has no role, in which case the session
            // keeps the one it had.
            if (e.role) session->setRole(static_cast<int32_t>(*e.role));
            invokeEvent(session, [](QVMediaSessionDelegate& d, const std::shared_ptr<QVMediaSession>& s) {
                d.onQMediaSessionRoleUpdated(s);
            });
            break;
        default:
            break;
    }
    return 0;
}

void QVMediaManager::Impl::putStream(const std::shared_ptr<QVMediaSession>& session, const std::string& streamId,
                                    const std::shared_ptr<QVMediaStream>& stream) {
    // A known id is replaced: its old source goes with it.
    dropStream(session, streamId);
    // Keys pair the session's id with the stream's, so two sessions may use the same stream id
    // without touching each other's entries.
    streamDict[StreamKey(session->instanceId(), streamId)] = stream;
    if (auto csrc = stream->csrc()) csrcDict[SourceKey(session->instanceId(), *csrc)] = stream;
}

// Removes a stream and keeps csrcDict in step. Example: A and B both carry source 7 and B was
// added last, so 7 names B. Dropping A leaves the source entry alone; dropping B removes it and
// gives 7 back to A. An unknown stream id is no error.
void QVMediaManager::Impl::dropStream(const std::shared_ptr<QVMediaSession>& session, const std::string& streamId) {
    auto it = streamDict.find(StreamKey(session->instanceId(), streamId));
    if (it == streamDict.end()) return;
    // Keeps the stream alive after the erase, which invalidates the iterator; its source is still
    // needed, and its address is compared below.
    const std::shared_ptr<QVMediaStream> gone = it->second;
    streamDict.erase(it);
    const std::optional<int64_t> csrc = gone->csrc();
    if (!csrc) return;
    const SourceKey key(session->instanceId(), *csrc);
    auto source = csrcDict.find(key);
    if (source == csrcDict.end() || source->second != gone) return;  // the source names another stream
    csrcDict.erase(source);
    // Another stream of the session that carries the same source takes the entry back.
    for (const auto& [other, stream] : streamDict) {
        if (other.first == session->instanceId() && stream->csrc() == csrc) {
            csrcDict[key] = stream;
            break;
        }
    }
}

// Applies an event's settings to a fresh connection. Fields that are absent leave the connection
// as it is, which is why the optionals are tested and not just their defaults.
void QVMediaManager::Impl::setRtc(RtcExt& ext, const MediaEvent& e) {
    auto& rtc = *ext.rtc;
    if (e.config) rtc.setConfigureJson(*e.config);
    // Absent counts as 1 here, so media tracks are created only when the event explicitly sends a
    // 0 for at least one of the two, together with pubType 0. Example: aoff=0 without voff creates
    // them; sending neither does not.
    int64_t voff = e.voff.value_or(1);
    int64_t aoff = e.aoff.value_or(1);
    if (e.voff && *e.voff != 0) rtc.stopCapture();
    if (e.aoff) rtc.setMuteEnabled(*e.aoff != 0);
    if (e.useBackCamera) rtc.setUseBackCamera(*e.useBackCamera != 0);
    if (e.pubType) {
        ext.pubType = static_cast<int32_t>(*e.pubType);
        if (ext.pubType == 0 && (voff == 0 || aoff == 0)) rtc.createMediaTrack();
    }
}

// Creates the connection for an id, or reopens it: an existing one under the same id is hung up,
// and its views, stream ids and subscriptions move to the successor. Callers must not pass an
// empty id; event 1040 checks that.
void QVMediaManager::Impl::newRtc(const MediaEvent& e, const std::shared_ptr<QVMediaSession>& session) {
    const std::string id = e.argStr.value_or("");
    std::shared_ptr<RtcExt> old = rtcOf(id);
    if (old) {
        // Must come before the hangup: it asks the old connection to leave the camera open once,
        // so the publishing connection can be reopened without the camera closing in between.
        if (old->name() == myRtcId) old->rtc->keepCameraAtOpenedOnce(true);
        old->rtc->hangup();
        (void)old->rtc->getReportString();
    }
    // Created on first use and shared by every connection of the manager; the reports tell them
    // apart by the connection they pass.
    if (!rtcDelegate) rtcDelegate = quorvel::mediasession::makeMediaRtcDelegate(weakOwner);
    auto ext = std::make_shared<RtcExt>();
    ext->rtc = QVRtcConnection::initWithDelegate(rtcDelegate, id);
    ext->ownConn = session;
    ext->pubType = -1;
    log("<csdk>[I] new rtc %s , reopen=%d", id.c_str(), old ? 1 : 0);
    // Configuration and capture settings are in place before any view is attached and before the
    // connection can be found in the table.
    setRtc(*ext, e);
    if (old) {
        // Views are recorded on the new entry as well as attached, so that a further reopening can
        // carry them over again.
        if (old->localVideoView) {
            ext->rtc->setLocalVideoView(old->localVideoView);
            ext->localVideoView = old->localVideoView;
        }
        if (old->remoteVideoView) {
            ext->rtc->setRemoteVideoView(old->remoteVideoView);
            ext->remoteVideoView = old->remoteVideoView;
        }
        if (old->pubView) {
            ext->pubView = old->pubView;
            ext->rtc->setCaptureFromView(old->pubView);
        }
        // The ids are kept so that statistics, talker notices and a later unbind (1049) go on
        // matching after the reopening.
        ext->streamId = old->streamId;
        ext->pubStreamId = old->pubStreamId;
        ext->pubType = old->pubType;
        ext->csrc = old->csrc;
        // Subscriptions hold their connection directly; left alone they would go on pointing at
        // the one just hung up.
        for (auto& [subId, sub] : subsrDict) {
            if (sub->rtc == old) sub->rtc = ext;
        }
    }
    ext->rtc->setStatsEnable(true);
    // Replaces the old entry. From here on, reports still queued from the old connection are
    // compared with this one.
    rtcDict[id] = ext;
}

int32_t QVMediaManager::Impl::remoteCameraControl(const MediaEvent& e, const std::shared_ptr<QVMediaSession>& session) {
    // Only the own publishing connection takes remote camera controls.
    auto rtc = rtcOf(myRtcId);
    // A control for another connection is ignored and still answered with 0, as if it had
    // succeeded.
    if (!rtc || e.rtcId.value_or("") != myRtcId) return 0;
    // The parts of one control are independent: a refused picture or a missing torch sets -1, but
    // the others are still carried out. The reply cannot say which part failed.
    int32_t status = 0;
    auto control = quorvel::mediasession::readCameraControl(e);
    if (control.interest) {
        log("<csdk>[I] remote-camera: interestAt x=[%f], y=[%f], focus=%d, expo=%d", control.x, control.y,
            control.focus ? 1 : 0, control.exposure ? 1 : 0);
        rtc->rtc->interestAt(quorvel::media::Point{control.x, control.y}, control.focus, control.exposure, true);
    }
    if (control.zoom) {
        log("<csdk>[I] remote-camera: zoom factor [%f]", *control.zoom);
        rtc->rtc->zoomWithFactor(*control.zoom);
    }
    if (control.picture) {
        // Taking a picture at a remote member's request needs the owner's permission; a refusal is
        // logged and reported in the status.
        if (!owner->allowRemoteCameraPicture()) {
            log("<csdk>[W] remote-camera: picture refused (not allowed)");
            status = -1;
        } else {
            std::string directory = remotePictureDirectory();
            // Creates the folder if needed, then sets its mode, so a folder that existed with
            // wider permissions is narrowed to its owner as well.
            quorvel::media::XOCUtil::makeDir(directory);
            ::chmod(directory.c_str(), 0700);
            std::weak_ptr<QVMediaManager> weak = weakOwner;
            // The picture arrives later, so the status returned here says only that it was asked
            // for. A failure afterwards is dropped without a notice. The manager is held weakly so
            // that a pending picture does not keep it alive.
            rtc->rtc->takeCameraPicture(directory, [weak, session](std::string path, quorvel::media::RtcErrorPtr error) {
                if (error || path.empty()) return;
                ::chmod(path.c_str(), 0600);
                auto manager = weak.lock();
                if (!manager) return;
                // Goes back to the work queue before touching the manager's state; notice 125
                // gives the path of the stored picture.
                manager->workQueue()->async([manager, session, path] {
                    manager->impl().invokeOnNotice(125, QVMediaObject{path}, QVMediaObject{std::string()},
                                                   QVMediaObject{std::string()}, session);
                });
            });
        }
    }
    if (control.freeze) rtc->rtc->freezeVideo(*control.freeze);
    if (control.torch) {
        // Known from the connection's own report (didUpdate, kind 1) and reset when the publishing
        // connection closes, so a control that comes before the report is refused.
        if (isSupportTorch) {
            rtc->rtc->switchTorchOn(*control.torch);
        } else {
            log("<csdk>[W] remote-camera: no torch");
            status = -1;
        }
    }
    return status;
}

// ---- session WebSocket ----------------------------------------------------------------------

void QVMediaManager::Impl::openWebsocket(const std::shared_ptr<QVMediaSession>& session, const std::string& address) {
    // A configured address takes precedence over the one the event names.
    std::string url = specificUrl.empty() ? address : specificUrl;
    bool reopen = false;
    if (auto old = session->websocket()) {
        reopen = true;
        old->close();
        // Detached at once, so late events of the old socket no longer match, and a failure
        // further down leaves the session without a socket instead of with a closed one.
        session->setWebsocket(nullptr);
    }
    if (!socketDelegate) socketDelegate = quorvel::mediasession::makeMediaSocketDelegate(weakOwner);
    quorvel::platform::WebSocketOptions options;
    options.caFile = owner->webSocketCAFile();
    options.allowInsecure = owner->allowInsecureWebSocket();
    std::shared_ptr<SRWebSocketExt> socket;
    // An exception must not leave through the event handler. It is logged and then treated like a
    // null socket: the client gets connFail, just as it does when an open socket fails later.
    try {
        socket = SRWebSocketExt::create(url, options);
    } catch (const std::exception& ex) {
        log("<csdk>[E] opening websocket [%s] failed: %s", session->instanceId().c_str(), ex.what());
    }
    if (!socket) {
        invoke(SignalRequest("connFail").text("connId", session->instanceId()));
        return;
    }
    // Name, session and delegate are all set before open(): events of the socket are matched
    // against the session, and one that came earlier would find no receiver or no session.
    socket->setName(session->instanceId());
    session->setWebsocket(socket);
    socket->setDelegate(socketDelegate, nullptr);
    socket->open();
    log(reopen ? "<csdk>[I] reopening websocket [%s][%p] -> [%s]" : "<csdk>[I] opening websocket [%s][%p] -> [%s]",
        session->instanceId().c_str(), static_cast<void*>(socket.get()), url.c_str());
}

// Sends a text for the signalling client. An unknown connection, a session without a socket and a
// failed send all give -1; only the last is logged.
int32_t QVMediaManager::Impl::onJsonSendWithConn(const std::string& conn, const std::string& msg) {
    auto it = connDict.find(conn);
    std::shared_ptr<SRWebSocketExt> socket = it != connDict.end() ? it->second->websocket() : nullptr;
    if (!socket) return -1;
    std::string error;
    if (!socket->sendText(msg, &error)) {
        log("<csdk>[E] sendString fail with %s", error.c_str());
        return -1;
    }
    return 0;
}

// Runs on the work queue. A socket that no longer belongs to its session is filtered out first, so
// the close of a replaced socket cannot be taken for the close of its successor.
void QVMediaManager::Impl::invokeConnWithWebsocket(const std::shared_ptr<SRWebSocketExt>& socket, const char* op) {
    auto session = checkExistSameWebsocket(*socket, op);
    if (!session) return;
    int32_t status = invoke(SignalRequest(op).text("connId", session->instanceId()));
    if (status != 0) log("<csdk>[E] invokeConnWithWebsocket: fail with %d", status);
}

void QVMediaManager::Impl::receivedText(const std::shared_ptr<SRWebSocketExt>& socket, const std::string& text) {
    auto session = checkExistSameWebsocket(*socket, "recvString");
    if (!session) return;
    // The client gets the session's id along with the text, since it serves several sessions.
    bridger->recvMessage(text, session->instanceId());
}

// ---- timer, network, talkers ----------------------------------------------------------------

void QVMediaManager::Impl::startTimer() {
    if (isTimerActive) return;
    isTimerActive = true;
    // Each start opens a new chain. If the timer is stopped and started again before a pending
    // shot fires, that shot still carries the old number and ends itself, so two chains never run
    // side by side.
    ++timerChain;
    log("<csdk>[I] startTimer: timer started");
    fireNextTimer(timerChain);
}

void QVMediaManager::Impl::fireNextTimer(uint64_t chain) {
    std::weak_ptr<QVMediaManager> weak = weakOwner;
    // One-shot timers in a row instead of a repeating one: the next is armed only after timerCheck
    // has returned, so a slow check delays the following one and they never pile up.
    timer = DispatchTimer::once(workQueue, quorvel::mediasession::kSignalTimerIntervalMs, [weak, chain] {
        auto manager = weak.lock();
        if (!manager) return;
        Impl& d = manager->impl();
        // Compared before isTimerActive: a shot of an old chain must not reset `timer`, which by
        // now belongs to the new chain.
        if (chain != d.timerChain) return;
        if (!d.isTimerActive) {
            d.log("<csdk>[I] fireNextTimer: timer stopped");
            d.timer.reset();
            return;
        }
        if (auto& hook = quorvel::mediasession::managerTestHooks().onTimerCheck) hook();
        // A failed check is logged, and the chain goes on.
        int32_t status = d.invoke(SignalRequest("timerCheck"));
        if (status != 0) d.log("<csdk>[E] fireNextTimer: fail with %d", status);
        d.fireNextTimer(chain);
    });
}

void QVMediaManager::Impl::startReachability() {
    internetReachability =
        std::make_unique<quorvel::platform::ReachabilityMonitor>(quorvel::platform::makeReachabilityFlagSource());
    std::weak_ptr<QVMediaManager> weak = weakOwner;
    // The flags passed to the callback are ignored. They are read again on the work queue, so when
    // several changes come close together each report uses the state at the time it is handled.
    internetReachability->start([weak](uint32_t) {
        auto manager = weak.lock();
        if (!manager) return;
        manager->workQueue()->async([manager] { manager->impl().updateInterfaceWithReachability(); });
    });
}

// Reduces the reachability flags, whether they could be read at all, and whether the host has only
// a loopback interface to one status number for the client. It is sent on every call, also when it
// equals the last one.
void QVMediaManager::Impl::updateInterfaceWithReachability() {
    if (!internetReachability) return;
    uint32_t flags = 0;
    bool readable = internetReachability->readFlags(flags);
    auto& probe = quorvel::mediasession::managerTestHooks().onlyLoopbackProbe;
    bool onlyLoopback = probe ? probe() : quorvel::mediasession::hostHasOnlyLoopback();
    int32_t status = quorvel::mediasession::netStatusFromFlags(readable, flags, onlyLoopback);
    log("<csdk>[I] netStatus: %d", status);
    invoke(SignalRequest("netChanged").number("netStatus", status));
}

// One step of the talker loop: this timer leads to extracted, which gathers the levels, raises the
// notice and arms the timer again. Setting the session's interval to 0 or below ends the loop at
// the next shot.
void QVMediaManager::Impl::fireNextGetAudioVolume(const std::shared_ptr<QVMediaSession>& session, int64_t interval) {
    std::weak_ptr<QVMediaManager> weak = weakOwner;
    // The key is the session's bare address. The timer's block holds the session strongly, so the
    // address cannot be reused by another session while the timer waits.
    talkerTimers[session.get()] = DispatchTimer::once(workQueue, interval, [weak, session] {
        auto manager = weak.lock();
        if (!manager) return;
        Impl& d = manager->impl();
        if (session->audioVolumeInterval() > 0) {
            d.extracted(session);
        } else {
            d.talkerTimers.erase(session.get());
        }
    });
}

void QVMediaManager::Impl::extracted(const std::shared_ptr<QVMediaSession>& session) {
    // A copy of the table's connections, because the levels are gathered asynchronously and
    // rtcDict may change meanwhile. Connections of every session are included; doParseAudioVolume
    // picks out those of this one.
    std::map<std::string, std::shared_ptr<QVRtcConnection>> connections;
    for (const auto& [id, ext] : rtcDict) connections[id] = ext->rtc;
    std::weak_ptr<QVMediaManager> weak = weakOwner;
    QVRtcConnection::getAudioVolumeOfRtcDict(std::move(connections), [weak, session](QVValue volumes) {
        auto manager = weak.lock();
        if (!manager) return;
        manager->workQueue()->async([manager, session, volumes] {
            Impl& d = manager->impl();
            // The interval is looked at again because it may have changed while the levels were
            // gathered.
            if (session->audioVolumeInterval() < 0) {
                d.talkerTimers.erase(session.get());
                return;
            }
            d.doParseAudioVolume(session, volumes);
            d.fireNextGetAudioVolume(session, session->audioVolumeInterval());
        });
    });
}

void QVMediaManager::Impl::doParseAudioVolume(const std::shared_ptr<QVMediaSession>& session, const QVValue& volumes) {
    QVMediaTalkerDictionary talkers;
    // One talker per id, even when several connections or sources lead to the same one.
    auto add = [&talkers](const std::string& id) {
        if (talkers.count(id) == 0) talkers[id] = QVMediaTalker::initWithId(id);
    };
    for (const auto& [id, levels] : volumes.dictionary()) {
        // The levels are from a moment ago: a connection closed since then is no longer found and
        // is skipped, as are those of other sessions.
        auto rtc = rtcOf(id);
        if (!rtc || rtc->ownConn != session || !levels.isDictionary()) continue;
        const QVValue* received = levels.find("-1");
        const QVValue* sent = levels.find("-2");
        if (rtc->pubType == 2) {
            for (const auto& [key, level] : levels.dictionary()) {
                char* end = nullptr;
                long long csrc = std::strtoll(key.c_str(), &end, 10);
                // Only whole non-negative decimal keys are sources: "12" is 12, while "12a" and an
                // empty key are skipped, and so are the special keys "-1" and "-2".
                if (end == key.c_str() || *end != '\0' || csrc < 0) continue;
                // A source is first looked for among the session's streams; if it is the
                // connection's own csrc, the talker is named by the connection's id. A source
                // known to neither is only logged.
                auto stream = csrcDict.find(SourceKey(session->instanceId(), csrc));
                if (stream != csrcDict.end()) {
                    add(stream->second->streamId());
                } else if (rtc->csrc && *rtc->csrc == csrc) {
                    add(rtc->name());
                } else {
                    log("<csdk>[I] csrc=%lld, incomingLevel=%lld, streamId=(null), name=(null)", csrc,
                        static_cast<long long>(received ? received->int64Value() : 0));
                }
            }
            continue;
        }
        auto stream = streamDict.find(StreamKey(session->instanceId(), rtc->streamId));
        // A received level counts for the stream bound to the connection by event 1046, so without
        // a known stream there is no one to name. The level must lie above the threshold, not just
        // reach it.
        if (received && received->int64Value() > quorvel::mediasession::kTalkerLevelThreshold &&
            stream != streamDict.end()) {
            add(stream->second->streamId());
        }
        // The sent level is the local side speaking, named by the connection's id. One connection
        // can therefore add both a remote talker and the local one.
        if (sent && sent->int64Value() > quorvel::mediasession::kTalkerLevelThreshold) add(rtc->name());
    }
    // Raised even when no one is talking: the empty dictionary tells receivers that the last
    // talkers have stopped.
    invokeOnNotice(131, QVMediaObject{std::string()}, QVMediaObject{std::string()}, QVMediaObject{talkers}, session);
}
