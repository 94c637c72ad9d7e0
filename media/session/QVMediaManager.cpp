// The operations of the media API: sessions, publish and subscribe, device and stream controls,
// remote controls and talker notices. Each returns at once and runs as one task on the work queue.

#include "media/session/QVMediaManager.h"

#include <cmath>
#include <limits>
#include <utility>

#include "media/session/qvmediamanagerimpl.h"

using quorvel::media::QVRtcConnection;
using quorvel::mediasession::SignalRequest;
using quorvel::platform::QVValue;

namespace {

// A reply that is no object, including a Document that was never filled, a missing key or a value
// that is no string all read as empty text. Callers can thus use the result without looking at the
// status first.
std::string replyText(const rapidjson::Document& reply, const char* key) {
    if (!reply.IsObject()) return {};
    auto it = reply.FindMember(key);
    return it != reply.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString()) : std::string();
}

// A fraction of the picture in ten-thousandths, truncated toward zero, within 32 bits.
int64_t tenThousandths(double value) {
    // Infinities and NaN have no integer value, and converting them would be undefined, so they
    // are sent as 0.
    if (!std::isfinite(value)) return 0;
    // 0.5 becomes 5000 and 0.12345 becomes 1234. The limits are applied while the value is still a
    // double, because converting one that is out of range would be undefined.
    double scaled = std::trunc(value * 10000.0);
    scaled = std::fmax(scaled, static_cast<double>(std::numeric_limits<int32_t>::min()));
    scaled = std::fmin(scaled, static_cast<double>(std::numeric_limits<int32_t>::max()));
    return static_cast<int64_t>(scaled);
}

}  // namespace

// ---- sessions -------------------------------------------------------------------------------

std::shared_ptr<QVMediaSession> QVMediaManager::newSessionWithTicket(const std::string& ticket,
                                                                     const std::string& nickName,
                                                                     const std::string& extension,
                                                                     std::weak_ptr<QVMediaSessionDelegate> delegate,
                                                                     quorvel::platform::DispatchQueuePtr delegateQueue) {
    // Parsing happens on the caller's thread, before anything is queued. The session is only
    // prepared here; join puts it into the session table.
    QVValue dict;
    if (!QVValue::fromJson(ticket, dict) || !dict.isDictionary()) {
        // The log gets the output of ticketForLog instead of the ticket text itself. The caller
        // learns of the failure from the null result alone, as the delegate is not attached yet.
        impl_->log("<csdk>[E] fail to parse ticket: %s", quorvel::mediasession::ticketForLog(ticket).c_str());
        return nullptr;
    }
    // shared_from_this requires that the manager itself is owned by a shared_ptr.
    auto session = QVMediaSession::initWithManager(shared_from_this(), ticket, dict, extension);
    session->setDelegate(std::move(delegate));
    session->setDelegateQueue(std::move(delegateQueue));
    session->setNickName(nickName);
    return session;
}

void QVMediaManager::join(std::shared_ptr<QVMediaSession> session, std::shared_ptr<QVMediaPubConfig> publishConfig,
                          QVMediaDone onDone) {
    impl_->log("<csdk>[I] join +++");
    // Session, config and block are captured by value, so they stay alive until the task has run,
    // even if the caller drops them right after the call.
    impl_->async([session, publishConfig, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        d.log("<csdk>[I] join ---");
        // The check receives onDone, so on false the task just returns; calling the block here as
        // well could answer the caller twice. Join passes false where the operations on a joined
        // session pass true, since connDict gets its entry further down.
        if (!d.checkExistSession(session, onDone, false, "join")) return;
        if (session->instanceId().empty()) {
            // A ticket without an id has no key in the session table and no "connId".
            d.log("<csdk>[E] join: ticket without id");
            d.invokeBlock(onDone, QVMediaObject{session}, d.newErrorWithCode(-500, ""), session);
            return;
        }
        SignalRequest request("tryTicket");
        // With a config the publish arguments travel inside the join request, so joining and
        // publishing take a single request. Without one the session joins without publishing.
        if (publishConfig) {
            d.bindLocalView(publishConfig->previewView);
            Impl::makePubArg(publishConfig->pubType, publishConfig, request);
            d.log("<csdk>[I] join with previewView %p", static_cast<void*>(d.localView.get()));
        }
        // The block and the table entry have to be in place before invoke, because the join result
        // can arrive while invoke is still running and is matched to the session through them.
        session->setJoinBlock(onDone);
        d.connDict[session->instanceId()] = session;
        d.startTimer();
        request.text("connId", session->instanceId()).text("ticket", session->ticket());
        if (!session->extension().empty()) request.text("ext", session->extension());
        if (!session->nickName().empty()) request.text("nickName", session->nickName());
        int32_t status = d.invoke(request);
        // A refusal normally arrives as join result inside the request; one that did not must
        // still end the join.
        if (status != 0 && session->joinBlock()) {
            // A join block still set means that nobody has answered the caller yet. It is taken
            // out and cleared before closeSession, so that closing the session cannot call it a
            // second time.
            QVMediaDone block = session->joinBlock();
            session->setJoinBlock(nullptr);
            // The session may have left the table while invoke ran, and then there is nothing left
            // to close.
            if (d.connDict.count(session->instanceId()) != 0) d.closeSession(session);
            d.invokeBlock(block, QVMediaObject{session}, d.newErrorWithCode(status, ""), session);
        }
    });
}

void QVMediaManager::exit(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone) {
    exit(std::move(session), 0, std::move(onDone));
}

void QVMediaManager::exit(std::shared_ptr<QVMediaSession> session, int32_t reason, QVMediaDone onDone) {
    impl_->async([session, reason, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "exit")) return;
        rapidjson::Document reply;
        int32_t status = d.invoke(
            SignalRequest("exitTicket").text("connId", session->instanceId()).number("reason", reason), &reply);
        // The table is checked again because the session may have closed during invoke. A block
        // parked after that would wait for a close that has already happened, so in this case the
        // result is reported right away.
        if (status == 0 && replyText(reply, "exit") == "pending" && d.connDict.count(session->instanceId()) != 0) {
            // The exit goes out once the lost socket is back: the leave completes when the session
            // closes, with whether it went out.
            d.log("<csdk>[I] exit of [%s] waits for the socket", session->instanceId().c_str());
            // The list lets several exits of the same session wait together, each with its own
            // block.
            if (onDone) d.pendingExits[session->instanceId()].emplace_back(session, onDone);
            return;
        }
        d.invokeResult(session, status, QVMediaObject{session}, onDone);
    });
}

// ---- publish and subscribe ------------------------------------------------------------------

void QVMediaManager::publish(std::shared_ptr<QVMediaSession> session, std::shared_ptr<QVMediaPubConfig> publishConfig,
                             QVMediaDone onDone) {
    impl_->async([session, publishConfig, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "pub-window")) return;
        // No config counts as type 0 for the request, but the views are treated differently below.
        int32_t type = publishConfig ? publishConfig->pubType : 0;
        bool hadLocal = false;
        // The views are changed before the request goes out, so the old ones are kept here to be
        // put back if it is refused.
        auto previousLocal = d.localView;
        auto previousRemote = d.remoteView;
        // Type 1 leaves both views alone. Types 0 and 2 bind the preview view of the config, and a
        // publish without config clears the local and the remote view.
        if (!publishConfig || type == 0 || type == 2) {
            hadLocal = previousLocal != nullptr;
            if (publishConfig) {
                d.bindLocalView(publishConfig->previewView);
                d.log("<csdk>[I] pub with previewView %p", static_cast<void*>(d.localView.get()));
            } else {
                d.localView.reset();
                d.remoteView.reset();
            }
        }
        SignalRequest request("publish");
        Impl::makePubArg(type, publishConfig, request);
        request.text("connId", session->instanceId());
        rapidjson::Document reply;
        int32_t status = d.invoke(request, &reply);
        std::string pubId = replyText(reply, "pubId");
        // A refused publish must not cost the user a preview that was already showing. hadLocal is
        // set only when this call touched the views and a local one existed before.
        if (status != 0 && hadLocal) {
            d.localView = previousLocal;
            d.remoteView = previousRemote;
        }
        if (status == 0 && type == 1 && publishConfig) {
            // The connection is found by the id in the reply, so the window can be attached only
            // after the request succeeded. The lookup may find nothing, in which case the window
            // is not attached.
            if (auto rtc = d.rtcOf(pubId)) {
                rtc->pubView = publishConfig->pubWindow;
                rtc->rtc->setCaptureFromView(publishConfig->pubWindow);
            }
        }
        // The answer carries the publish id from the reply, which is empty when the reply held
        // none.
        d.invokeResult(session, status, QVMediaObject{pubId}, onDone);
    });
}

void QVMediaManager::unpublish(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                               QVMediaDone onDone) {
    impl_->async([session, publishId, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "unpub-withId")) return;
        rapidjson::Document reply;
        int32_t status = d.invoke(
            SignalRequest("unpublish").text("rtcId", publishId).text("connId", session->instanceId()), &reply);
        d.invokeResult(session, status, QVMediaObject{replyText(reply, "pubId")}, onDone);
    });
}

void QVMediaManager::subscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                               std::shared_ptr<quorvel::media::QVCallRemoteView> view, QVMediaDone onDone) {
    impl_->async([session, streamId, view, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "sub")) return;
        // An empty stream id is answered with -102 before anything is stored or sent.
        if (streamId.empty()) {
            d.invokeBlock(onDone, QVMediaObject{}, d.newErrorWithCode(-102, ""), session);
            return;
        }
        // The id is derived from the session and the stream, so unsubscribe and updateSubscribe
        // reach the same entry by computing it again from the same two values.
        std::string subId = Impl::getSubcribeId(*session, streamId);
        d.log("<csdk>[I] subscribing stream[%s] with subsrId[%s] and view[%p]", streamId.c_str(), subId.c_str(),
              static_cast<void*>(view.get()));
        if (!d.checkExistSubscribe(session, onDone, false, streamId, subId)) return;
        auto subscription = std::make_shared<Impl::Subscription>();
        subscription->subscribeId = subId;
        subscription->view = view;
        // The entry is stored before the request, so whatever runs during invoke already finds the
        // subscription and its view.
        d.subsrDict[subId] = subscription;
        int32_t status = d.invoke(SignalRequest("subscribe")
                                      .text("subsrId", subId)
                                      .text("connId", session->instanceId())
                                      .text("streamId", streamId)
                                      .boolean("subSVideo", view != nullptr));
        if (status != 0) {
            // Takes back the entry after a refusal, but only if it is still the one made above.
            // Comparing the pointers protects an entry that was stored under the same id while
            // invoke ran.
            auto it = d.subsrDict.find(subId);
            if (it != d.subsrDict.end() && it->second == subscription) d.subsrDict.erase(it);
        }
        d.invokeResult(session, status, QVMediaObject{subId}, onDone);
    });
}

void QVMediaManager::unsubscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                                 QVMediaDone onDone) {
    impl_->async([session, streamId, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "unsub")) return;
        if (streamId.empty()) {
            d.invokeBlock(onDone, QVMediaObject{}, d.newErrorWithCode(-102, ""), session);
            return;
        }
        // Has to be computed exactly as in subscribe, or the request would name an unknown
        // subscription.
        std::string subId = Impl::getSubcribeId(*session, streamId);
        d.log("<csdk>[I] unsubscribing stream[%s] with subsrId[%s]", streamId.c_str(), subId.c_str());
        int32_t status =
            d.invoke(SignalRequest("unsubscribe").text("subsrId", subId).text("connId", session->instanceId()));
        d.invokeResult(session, status, QVMediaObject{subId}, onDone);
    });
}

void QVMediaManager::updateSubscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                                     std::shared_ptr<quorvel::media::QVCallRemoteView> view, QVMediaDone onDone) {
    impl_->async([session, streamId, view, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "upsub")) return;
        if (streamId.empty()) {
            d.invokeBlock(onDone, QVMediaObject{}, d.newErrorWithCode(-102, ""), session);
            return;
        }
        std::string subId = Impl::getSubcribeId(*session, streamId);
        d.log("<csdk>[I] updateSubscribe stream[%s] with subsrId[%s] and view[%p]", streamId.c_str(), subId.c_str(),
              static_cast<void*>(view.get()));
        // This check passes true where subscribe passes false, because here the entry has to exist
        // already. It must come before the lookup below: operator[] would insert a null pointer
        // for an unknown id, and the next line dereferences it.
        if (!d.checkExistSubscribe(session, onDone, true, streamId, subId)) return;
        auto subscription = d.subsrDict[subId];
        // Asking for the view already in use succeeds without touching the connection or sending a
        // request.
        if (subscription->view == view) {
            d.log("<csdk>[I] updateSubscribe stream[%s] with same view[%p], ignore", streamId.c_str(),
                  static_cast<void*>(view.get()));
            d.invokeBlock(onDone, QVMediaObject{subId}, nullptr, session);
            return;
        }
        // A subscription may not have its connection yet; then the view is just remembered in the
        // entry.
        if (subscription->rtc) {
            subscription->rtc->rtc->setRemoteVideoView(view);
            subscription->rtc->remoteVideoView = view;
        }
        // Replacing one view by another changes nothing for the other side, so no request is sent.
        // Only gaining or losing the view goes on: from a view to none sends "subSVideo" false,
        // from none to a view sends true.
        if (subscription->view && view) {
            d.log("<csdk>[I] updateSubscribe stream[%s] with new view[%p], only change it", streamId.c_str(),
                  static_cast<void*>(view.get()));
            subscription->view = view;
            d.invokeBlock(onDone, QVMediaObject{subId}, nullptr, session);
            return;
        }
        subscription->view = view;
        int32_t status = d.invoke(SignalRequest("upsubscribe")
                                      .text("subsrId", subId)
                                      .text("connId", session->instanceId())
                                      .text("streamId", streamId)
                                      .boolean("subSVideo", view != nullptr));
        d.invokeResult(session, status, QVMediaObject{subId}, onDone);
    });
}

void QVMediaManager::updateSession(std::shared_ptr<QVMediaSession> session, int32_t maxVideoKbps,
                                   QVMediaDone onDone) {
    impl_->async([session, maxVideoKbps, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        // ownRtcOf gets onDone and a name for the operation, so a null result ends the task
        // without another answer from here. The other controls that use it follow the same
        // pattern.
        auto rtc = d.ownRtcOf(session, d.myRtcId, onDone, "update-session");
        if (!rtc) return;
        // The limit is applied to the local connection alone, without a request, so success is
        // reported at once.
        rtc->rtc->setMaxVideoKBps(maxVideoKbps);
        d.invokeBlock(onDone, QVMediaObject{}, nullptr, session);
    });
}

// ---- device and stream controls -------------------------------------------------------------

void QVMediaManager::switchCamera(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone) {
    impl_->async([session, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        auto rtc = d.ownRtcOf(session, d.myRtcId, onDone, "switch-camera");
        if (!rtc) return;
        // Switching is purely local as well, and the caller is answered without waiting for the
        // new camera's first picture.
        rtc->rtc->switchCamera();
        d.invokeBlock(onDone, QVMediaObject{}, nullptr, session);
    });
}

void QVMediaManager::setMute(std::shared_ptr<QVMediaSession> session, bool enabled, QVMediaDone onDone) {
    impl_->async([session, enabled, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        // Muting looks up the connection through myMicRtcId, whereas the camera controls use
        // myRtcId; the two ids can name different connections.
        auto rtc = d.ownRtcOf(session, d.myMicRtcId, onDone, "set-mute");
        if (!rtc) return;
        rtc->rtc->setMuteEnabled(enabled);
        // The local mute comes first, so the sound is already off when "aoff" is announced. The
        // status reported to the caller is that of this request, not of the local change.
        int32_t status = d.invoke(SignalRequest("rtcUpd").text("rtcId", rtc->name()).boolean("aoff", enabled));
        d.invokeResult(session, status, QVMediaObject{}, onDone);
    });
}

void QVMediaManager::setVideo(std::shared_ptr<QVMediaSession> session, bool enabled, QVMediaDone onDone) {
    impl_->async([session, enabled, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        auto rtc = d.ownRtcOf(session, d.myRtcId, onDone, "set-video");
        if (!rtc) return;
        if (enabled) {
            rtc->rtc->startCapture();
        } else {
            rtc->rtc->stopCapture();
        }
        // "voff" is the inverse of enabled and a number, unlike the boolean "aoff": enabled sends
        // 0, disabled sends 1. Capture has already been switched at this point, whatever the
        // request returns.
        int32_t status = d.invoke(SignalRequest("rtcUpd").text("rtcId", rtc->name()).number("voff", enabled ? 0 : 1));
        d.invokeResult(session, status, QVMediaObject{}, onDone);
    });
}

void QVMediaManager::switchTorch(std::shared_ptr<QVMediaSession> session, bool on) {
    (void)session;
    impl_->async([on](QVMediaManager& m) {
        // Without a published connection the call has no effect, and as there is no completion
        // block the caller is not told.
        if (auto rtc = m.impl_->rtcOf(m.impl_->myRtcId)) rtc->rtc->switchTorchOn(on);
    });
}

void QVMediaManager::enableStatistics(std::shared_ptr<QVMediaSession> session, bool enabled) {
    // Tested before queueing because the task dereferences the session without a further check.
    // The flag is then changed on the work queue, in order with the other operations.
    if (!session) return;
    impl_->async([session, enabled](QVMediaManager&) { session->setEnableStati(enabled); });
}

namespace {

// Hands a frame completion from the RTC queue back to the work queue, which delivers it.
std::function<void()> frameDoneOnWorkQueue(QVMediaManager& m, std::shared_ptr<QVMediaSession> session,
                                           std::string publishId, QVMediaDone onDone, std::shared_ptr<void> keep) {
    // A frame still being processed must not keep the manager alive, so the completion holds it
    // weakly. If the manager is gone by then, onDone is not called.
    std::weak_ptr<QVMediaManager> weak = m.shared_from_this();
    return [weak, session, publishId, onDone, keep]() mutable {
        // Drops this function's hold on the frame buffer as soon as the frame is finished, instead
        // of keeping it through the trip to the work queue. The lambda is mutable for this reset.
        keep.reset();
        auto manager = weak.lock();
        if (!manager) return;
        // Here the manager is held strongly, so it lives until the block has been handed over.
        manager->workQueue()->async([manager, session, publishId, onDone] {
            manager->impl().invokeBlock(onDone, QVMediaObject{publishId}, nullptr, session);
        });
    };
}

}  // namespace

void QVMediaManager::inputVideoSampleBuffer(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                                            std::shared_ptr<quorvel::media::SampleBuffer> sampleBuffer, int32_t format,
                                            int32_t rotation, QVMediaDone onDone) {
    impl_->async([session, publishId, sampleBuffer, format, rotation, onDone](QVMediaManager& m) mutable {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "input-video-sample")) return;
        auto rtc = d.rtcOf(publishId);
        if (!rtc || !sampleBuffer) {
            // The missing connection wins: an unknown publish id gives -143 even when the buffer
            // is null too, and a null buffer on a known id gives -102.
            d.invokeBlock(onDone, QVMediaObject{}, d.newErrorWithCode(rtc ? -102 : -143, ""), session);
            return;
        }
        const quorvel::media::SampleBuffer& frame = *sampleBuffer;
        // The frame is passed by reference and the completion carries a shared pointer to the same
        // buffer, so the memory remains valid after this task ends and until the completion has
        // run.
        rtc->rtc->inputVideoSampleBuffer(frame, static_cast<uint32_t>(format), rotation,
                                         frameDoneOnWorkQueue(m, session, publishId, onDone, sampleBuffer));
    });
}

void QVMediaManager::inputVideoPixelBuffer(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                                           std::shared_ptr<quorvel::engine::PixelBuffer> pixelBuffer, int32_t format,
                                           int32_t rotation, QVMediaDone onDone) {
    impl_->async([session, publishId, pixelBuffer, format, rotation, onDone](QVMediaManager& m) mutable {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "input-video-pixel")) return;
        auto rtc = d.rtcOf(publishId);
        if (!rtc || !pixelBuffer) {
            // The same error choice as for sample buffers: -143 for an unknown publish id, -102
            // for a null buffer.
            d.invokeBlock(onDone, QVMediaObject{}, d.newErrorWithCode(rtc ? -102 : -143, ""), session);
            return;
        }
        const quorvel::engine::PixelBuffer& frame = *pixelBuffer;
        // The completion owns a share of the pixel buffer for the same reason as above; passing
        // null there would tie the buffer's life to the caller and this task.
        rtc->rtc->inputVideoPixelBuffer(frame, static_cast<uint32_t>(format), rotation,
                                        frameDoneOnWorkQueue(m, session, publishId, onDone, pixelBuffer));
    });
}

void QVMediaManager::inputVideoData(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                                    std::vector<uint8_t> data, uint64_t widthInPixels, uint64_t heightInPixels,
                                    int32_t format, int32_t rotation, QVMediaDone onDone) {
    // The bytes move into a shared vector, so copying the task copies a pointer and not the whole
    // picture.
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(data));
    impl_->async([session, publishId, bytes, widthInPixels, heightInPixels, format, rotation,
                  onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "input-video-data")) return;
        auto rtc = d.rtcOf(publishId);
        if (!rtc) {
            d.invokeBlock(onDone, QVMediaObject{}, d.newErrorWithCode(-143, ""), session);
            return;
        }
        // A size above the int64_t maximum would turn negative in the cast. Limiting it first
        // keeps it a huge positive number: the largest uint64_t becomes the largest int64_t.
        constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        rtc->rtc->inputVideoData(bytes->data(), static_cast<int64_t>(std::min(widthInPixels, kMax)),
                                 static_cast<int64_t>(std::min(heightInPixels, kMax)), static_cast<uint32_t>(format),
                                 rotation, frameDoneOnWorkQueue(m, session, publishId, onDone, nullptr), bytes->size());
    });
}

void QVMediaManager::takeCameraPicture(std::shared_ptr<QVMediaSession> session, const std::string& picturePath,
                                       QVMediaDone onDone) {
    impl_->async([session, picturePath, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        // Looks up the published connection directly, without checking the session first, so a
        // call before publishing ends with -102 and the text "NOT publish".
        auto rtc = d.rtcOf(d.myRtcId);
        if (!rtc) {
            d.invokeBlock(onDone, QVMediaObject{}, d.newErrorWithCode(-102, "NOT publish"), session);
            return;
        }
        // The picture arrives later through a callback, which holds the manager weakly and queues
        // the answer, so that onDone is delivered from the work queue like other results.
        std::weak_ptr<QVMediaManager> weak = m.shared_from_this();
        rtc->rtc->takeCameraPicture(picturePath, [weak, session, onDone](std::string path,
                                                                         quorvel::media::RtcErrorPtr error) {
            auto manager = weak.lock();
            if (!manager) return;
            manager->workQueue()->async([manager, session, onDone, path, error] {
                Impl& w = manager->impl();
                std::shared_ptr<QVMediaError> mediaError;
                // A capture error is passed on as code -1 with its own description. The path is
                // judged separately, so an empty path gives an empty object whether or not there
                // was an error.
                if (error) mediaError = w.newErrorWithCode(-1, error->localizedDescription);
                w.invokeBlock(onDone, path.empty() ? QVMediaObject{} : QVMediaObject{path}, mediaError, session);
            });
        });
    });
}

void QVMediaManager::startRecordPlayout(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone) {
    impl_->async([session, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "start-record-playout")) return;
        std::weak_ptr<QVMediaManager> weak = m.shared_from_this();
        // Recording is started through a static function, so it belongs to no single connection;
        // the session serves for the check and for the answer.
        QVRtcConnection::startRecordPlayoutWithOnDone([weak, session, onDone](bool ok) {
            auto manager = weak.lock();
            if (!manager) return;
            manager->workQueue()->async([manager, session, onDone, ok] {
                Impl& w = manager->impl();
                if (ok) {
                    // Success is answered with true, while a failed start gives an empty object
                    // and -1.
                    w.invokeBlock(onDone, QVMediaObject{true}, nullptr, session);
                } else {
                    w.invokeBlock(onDone, QVMediaObject{}, w.newErrorWithCode(-1, ""), session);
                }
            });
        });
    });
}

void QVMediaManager::stopRecordPlayout(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone) {
    impl_->async([session, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "stop-record-playout")) return;
        std::weak_ptr<QVMediaManager> weak = m.shared_from_this();
        QVRtcConnection::stopRecordPlayoutWithOnDone([weak, session, onDone](std::optional<std::string> path) {
            auto manager = weak.lock();
            if (!manager) return;
            manager->workQueue()->async([manager, session, onDone, path] {
                Impl& w = manager->impl();
                // A missing path and an empty one both mean that there is no recording to hand
                // out, and both are answered with -1.
                if (path && !path->empty()) {
                    w.invokeBlock(onDone, QVMediaObject{*path}, nullptr, session);
                } else {
                    w.invokeBlock(onDone, QVMediaObject{}, w.newErrorWithCode(-1, ""), session);
                }
            });
        });
    });
}

// ---- remote controls and talkers ------------------------------------------------------------

void QVMediaManager::remoteCamera(std::shared_ptr<QVMediaSession> session, const std::string& streamId, bool focus,
                                  bool exposure, QVMediaPoint atPoint, QVMediaDone onDone) {
    impl_->async([session, streamId, focus, exposure, atPoint, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "remote-focus")) return;
        int32_t status = d.invoke(SignalRequest("cameraCtrl")
                                      .text("connId", session->instanceId())
                                      .text("streamId", streamId)
                                      .number("x", tenThousandths(atPoint.x))
                                      .number("y", tenThousandths(atPoint.y))
                                      .number("focus", focus ? 1 : 0)
                                      .number("expo", exposure ? 1 : 0));
        d.invokeResult(session, status, QVMediaObject{}, onDone);
    });
}

void QVMediaManager::remoteCamera(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                                  double zoomWith, QVMediaDone onDone) {
    impl_->async([session, streamId, zoomWith, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "remote-zoom")) return;
        int32_t status = d.invoke(SignalRequest("cameraCtrl")
                                      .text("connId", session->instanceId())
                                      .text("streamId", streamId)
                                      .number("zoom", tenThousandths(zoomWith)));
        d.invokeResult(session, status, QVMediaObject{}, onDone);
    });
}

namespace {

// Shared by the two public senders, which differ only in idKey: "memId" addresses a member,
// "streamId" a stream. It uses the manager's tables directly and therefore has to run on the work
// queue.
void sendControl(QVMediaManager& m, const std::shared_ptr<QVMediaSession>& session, int32_t code, const char* idKey,
                 const std::string& id, const std::string& message, const std::string& context,
                 const QVMediaDone& onDone) {
    auto& d = m.impl();
    if (!d.checkExistSession(session, onDone, true, "send-custom")) return;
    if (id.empty()) {
        d.invokeBlock(onDone, QVMediaObject{}, d.newErrorWithCode(-102, ""), session);
        return;
    }
    // Codes 126 to 128 are mapped in reverse order: 126 becomes 1003, 127 becomes 1002 and 128
    // becomes 1001. Other codes go out unchanged.
    int32_t op = (code >= 126 && code <= 128) ? 1129 - code : code;
    // A message that did not go out (refused by the signalling client or by the socket) is an
    // error for the caller, never a success.
    int32_t status = d.invoke(SignalRequest("sendRCtrl")
                                  .text(idKey, id)
                                  .text("msg", message)
                                  .text("connId", session->instanceId())
                                  .text("context", context)
                                  .number("ctrlOP", op));
    if (status != 0) d.log("<csdk>[E] send-custom: not sent, status %d", status);
    // The caller gets back the id it addressed, together with the error if the status is not 0.
    d.invokeResult(session, status, QVMediaObject{id}, onDone);
}

}  // namespace

void QVMediaManager::sendCtrlCodeRemoteMemberIdMessageContextOnDone(std::shared_ptr<QVMediaSession> session,
                                                                    int32_t code, const std::string& remoteMemberId,
                                                                    const std::string& message,
                                                                    const std::string& context, QVMediaDone onDone) {
    // Capturing with = copies the texts behind the reference parameters, so the task does not
    // depend on the caller's strings after this function returns.
    impl_->async([=](QVMediaManager& m) { sendControl(m, session, code, "memId", remoteMemberId, message, context, onDone); });
}

void QVMediaManager::sendCtrlCodeRemoteStreamIdMessageContextOnDone(std::shared_ptr<QVMediaSession> session,
                                                                    int32_t code, const std::string& remoteStreamId,
                                                                    const std::string& message,
                                                                    const std::string& context, QVMediaDone onDone) {
    impl_->async(
        [=](QVMediaManager& m) { sendControl(m, session, code, "streamId", remoteStreamId, message, context, onDone); });
}

void QVMediaManager::setAudioTalker(std::shared_ptr<QVMediaSession> session, int64_t noticeInterval,
                                    QVMediaDone onDone) {
    impl_->async([session, noticeInterval, onDone](QVMediaManager& m) {
        Impl& d = *m.impl_;
        if (!d.checkExistSession(session, onDone, true, "set-audio-talker")) return;
        // An interval of 0 selects the default, while a negative one is kept and stands for no
        // notices.
        int64_t interval = noticeInterval == 0 ? quorvel::mediasession::kDefaultTalkerIntervalMs : noticeInterval;
        // Notices are started only when none were active, that is when the stored interval is
        // negative. Going from 300 to 500 ms just replaces the number, since firing again would
        // run two series side by side. The old value must therefore be tested before the next line
        // overwrites it.
        if (interval > 0 && session->audioVolumeInterval() < 0) d.fireNextGetAudioVolume(session, interval);
        session->setAudioVolumeInterval(interval);
        d.invokeBlock(onDone, QVMediaObject{}, nullptr, session);
    });
}
