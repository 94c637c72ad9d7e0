/*
 * Carries JSON between a delegate and the C signalling client. Requests and received frames go
 * down through invokeWithDict and recvMessage; events and outgoing frames come back through two
 * static functions, which recover the object from the context pointer given at creation and call
 * the delegate. Events and replies pass through xsig_parse_json before they are used as objects.
 * Logging is separate and process-wide: one logger, guarded by a mutex, serves all bridges.
 */
#include "media/signal/XClientBridger.h"

#include <atomic>
#include <cstring>
#include <utility>
#include <mutex>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "media/signal/xproto.h"
#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignallog.h"

namespace quorvel::xsig {

namespace {

// Never destroyed: signalling threads still log while the process exits.
std::mutex gLoggerMutex;
std::shared_ptr<QVMediaLoggerDelegate>& gLogger = *new std::shared_ptr<QVMediaLoggerDelegate>;
// Whether a logger is set: without one the signalling client builds no log line at all.
std::atomic<bool> gHasLogger{false};

// Relaxed is enough because this is only a hint: onSignalLog looks at the pointer again under the
// lock.
bool signalLogWanted() { return gHasLogger.load(std::memory_order_relaxed); }

void onSignalLog(const char* text, int len) {
    std::shared_ptr<QVMediaLoggerDelegate> logger;
    {
        // The pointer is copied under the lock and called after it, so a logger may itself call
        // setLoggerDelegate, and one replaced meanwhile lives until its call returns.
        std::lock_guard<std::mutex> lock(gLoggerMutex);
        logger = gLogger;
    }
    if (!logger || !text || len <= 0) return;
    // The length counts the newline and the terminating zero.
    size_t n = strnlen(text, static_cast<size_t>(len));
    logger->onLogMessage(std::string(text, n));
}

std::string toText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

XClientBridger::XClientBridger(XClientBridgerDelegate* delegate)
    : mDelegate(delegate),
      mClient(xsignal_client_json_create(this, &XClientBridger::onInvoke, &XClientBridger::onSend)),
      mRspData(XSIG_BRIDGE_REPLY_BYTES) {}

XClientBridger::~XClientBridger() { xsignal_client_json_delete(mClient); }

void XClientBridger::setLoggerDelegate(std::shared_ptr<QVMediaLoggerDelegate> logger) {
    {
        std::lock_guard<std::mutex> lock(gLoggerMutex);
        gLogger = std::move(logger);
        // Set under the same lock as the pointer, so concurrent setters cannot leave the two
        // disagreeing.
        gHasLogger.store(gLogger != nullptr);
    }
    ::xsignal_set_log_func(&onSignalLog);
    quorvel::xsig::xsignal_set_log_wanted(&signalLogWanted);
}

int32_t XClientBridger::invokeWithDict(const rapidjson::Value& dict, rapidjson::Document* response) {
    const std::string text = toText(dict);
    // Goes in as the buffer's capacity and comes back as the reply's length.
    int32_t length = static_cast<int32_t>(mRspData.size());
    const int32_t status =
        xsignal_client_json_req(mClient, text.data(), static_cast<int32_t>(text.size()), mRspData.data(), &length);
    if (response) {
        if (length < 1) {
            response->SetObject();
        } else {
            std::string reply(mRspData.data(), static_cast<size_t>(length));
            // A reply that does not parse or is no object becomes an empty one, so the caller can
            // look up members at once; the returned status is not changed by that.
            if (!xsig_parse_json(*response, reply.c_str()) || !response->IsObject()) response->SetObject();
        }
    }
    return status;
}

int32_t XClientBridger::recvMessage(const std::string& msg, const std::string& conn) {
    return xsignal_client_json_recv_string(mClient, conn.data(), static_cast<int32_t>(conn.size()), msg.data(),
                                           static_cast<int32_t>(msg.size()));
}

int32_t XClientBridger::onInvoke(xsignal_client_json_st*, void* context, const char* event, int32_t eventLength,
                                 char* reply, int32_t* replyLength) {
    auto* self = static_cast<XClientBridger*>(context);
    if (!self || !self->mDelegate || !event || eventLength < 0) return -1;
    std::string text(event, static_cast<size_t>(eventLength));
    rapidjson::Document doc;
    // The parser stops at the first zero byte, so {"a":1} followed by a zero and more bytes would
    // pass as complete without this check.
    if (std::memchr(text.data(), 0, text.size()) || !xsig_parse_json(doc, text.c_str()) || !doc.IsObject()) return -1;
    rapidjson::Document answer = self->mDelegate->onJsonCallback(doc);
    int32_t status = 0;
    if (answer.IsObject()) {
        auto it = std::as_const(answer).FindMember("status");
        if (it != std::as_const(answer).MemberEnd() && it->value.IsInt()) status = it->value.GetInt();
    }
    // A null answer means no reply: written out, it would be the four letters null.
    const std::string out = answer.IsNull() ? std::string() : toText(answer);
    if (reply && replyLength) {
        // One byte is kept for the zero, which the length leaves out. The incoming length is not
        // read, so the client's buffer must hold XSIG_EVENT_REPLY_BYTES.
        if (out.size() + 1 <= XSIG_EVENT_REPLY_BYTES) {
            std::memcpy(reply, out.data(), out.size());
            reply[out.size()] = '\0';
            *replyLength = static_cast<int32_t>(out.size());
        } else {
            ++self->mDroppedReplies;
            XSIG_LOGE("event reply of %zu bytes dropped: over %zu", out.size(), XSIG_EVENT_REPLY_BYTES);
            *replyLength = 0;
        }
    }
    return status;
}

int32_t XClientBridger::onSend(xsignal_client_json_st*, void* context, const char* connId, int32_t connIdLength,
                               const char* frame, int32_t frameLength) {
    auto* self = static_cast<XClientBridger*>(context);
    if (!self || !self->mDelegate || !connId || !frame || connIdLength < 0 || frameLength < 0) return -1;
    return self->mDelegate->onJsonSendWithConn(std::string(connId, static_cast<size_t>(connIdLength)),
                                               std::string(frame, static_cast<size_t>(frameLength)));
}

}  // namespace quorvel::xsig
