#pragma once
// The object through which the media session manager talks to the signalling client: JSON
// values in, JSON values out, received frames in, and the client's two call-backs turned into
// calls on a delegate.
//
// The bridge adds no locking: every call, and every delegate call it causes, runs on the serial
// queue that owns the client.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "media/signal/xsignalagent.h"

namespace quorvel::xsig {

class XClientBridgerDelegate {
public:
    virtual ~XClientBridgerDelegate() = default;
    // Write `msg` on the WebSocket of `conn`; 0 means sent.
    virtual int32_t onJsonSendWithConn(const std::string& conn, const std::string& msg) = 0;
    // Handle one event; the reply's "status" number is the event's status (absent: 0).
    virtual rapidjson::Document onJsonCallback(const rapidjson::Value& event) = 0;
};

class QVMediaLoggerDelegate {
public:
    virtual ~QVMediaLoggerDelegate() = default;
    virtual void onLogMessage(const std::string& line) = 0;
};

class XClientBridger {
public:
    // The delegate is not owned: it must outlive the bridge.
    explicit XClientBridger(XClientBridgerDelegate* delegate);
    ~XClientBridger();
    XClientBridger(const XClientBridger&) = delete;
    XClientBridger& operator=(const XClientBridger&) = delete;

    // Routes the client's log lines to `logger` (nullptr drops them).
    static void setLoggerDelegate(std::shared_ptr<QVMediaLoggerDelegate> logger);

    // Sends one agent request; the reply object goes to `response` when given (an empty object
    // when the reply is empty). Returns the request's status.
    int32_t invokeWithDict(const rapidjson::Value& dict, rapidjson::Document* response = nullptr);
    // Hands one received frame of connection `conn` to the client.
    int32_t recvMessage(const std::string& msg, const std::string& conn);

    // Event replies dropped because they did not fit the client's buffer.
    uint64_t droppedEventReplies() const { return mDroppedReplies; }

private:
    static int32_t onInvoke(xsignal_client_json_st* agent, void* context, const char* event, int32_t eventLength,
                            char* reply, int32_t* replyLength);
    static int32_t onSend(xsignal_client_json_st* agent, void* context, const char* connId, int32_t connIdLength,
                          const char* frame, int32_t frameLength);

    XClientBridgerDelegate* mDelegate;
    xsignal_client_json_st* mClient;
    std::vector<char> mRspData;
    uint64_t mDroppedReplies = 0;
};

}  // namespace quorvel::xsig
