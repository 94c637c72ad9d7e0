#pragma once
// WebSocket client for the media layer's session sockets.
//
// Address policy:
//   - "wss://" always, with the server's certificate chain verified against the system's trust
//     store (plus the CA file of the options, when given) and its host name or IP address checked;
//   - "ws://" only to a loopback address (a loopback literal, or "localhost" whose addresses are
//     all loopback; such a socket never goes through the proxy), or anywhere with allowInsecure;
//   - anything else (another scheme, user information, a bad port, control characters or spaces)
//     is refused with webSocketDidFail.
// A proxy ("host:port") is an HTTP proxy reached with CONNECT. open() to the finished opening
// handshake is bounded by connectTimeoutMs; an inbound message above maxInboundBytes fails the
// socket and closes it (status 1009 to the server). Outgoing frames that wait to be written are
// bounded by kWebSocketMaxOutboundBytes: a send beyond it is refused and fails the socket
// (webSocketDidFail with Backlog), whose TCP connection is dropped without a closing handshake,
// since a peer that reads nothing would never read the close frame either.
//
// Reports reach the delegate on the queue given to setDelegate (the main queue when none), never
// on the caller's stack, in the order they happened. Once close() has returned, or the delegate is
// gone, no report reaches it; close() waits for a report that is running on another thread (so a
// report must not wait for the thread that calls close()). A socket reports at most one of
// webSocketDidFail and webSocketDidClose, and nothing after it:
//   - webSocketDidFail: the socket never opened (bad address, refused by policy, name lookup,
//     connect, proxy, TLS, handshake, time-out), or an open socket broke its protocol (a message
//     too large, a TLS or framing error);
//   - webSocketDidClose: an open socket closed from the other side; clean when the server sent a
//     close frame (its code and reason), else code 1006 and not clean.
// A socket is used once: open() after open() or close() does nothing. The object must be held by
// a std::shared_ptr (create(), or std::make_shared of a subclass) before open().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/platformconstants.h"

namespace quorvel::platform {

struct WebSocketOptions {
    std::string caFile;          // PEM file of extra trusted CAs (beside the system's); empty = none
    bool allowInsecure = false;  // "ws://" to other than loopback addresses
    std::string proxy;           // "host:port" of an HTTP CONNECT proxy, empty = none
    int connectTimeoutMs = kWebSocketConnectTimeoutMs;
    size_t maxInboundBytes = kWebSocketMaxInboundBytes;  // 0: the default, never "no limit"
};

// The codes of webSocketDidFail.
enum class WebSocketError : int {
    BadAddress = 1,      // not a ws:// or wss:// address this client can use
    InsecureRefused = 2, // ws:// to an address that is not loopback, without allowInsecure
    Resolve = 3,         // the host name (or the proxy's) did not resolve
    Connect = 4,         // TCP connect failed
    Proxy = 5,           // the proxy refused or broke the CONNECT tunnel
    Tls = 6,             // TLS set-up or certificate verification failed, or a bad CA file
    Handshake = 7,       // the WebSocket opening handshake failed
    Timeout = 8,         // the opening took longer than connectTimeoutMs
    MessageTooBig = 9,   // an inbound message above maxInboundBytes
    Broken = 10,         // an open socket failed (framing, TLS or read error)
    Internal = 11,       // an unexpected exception inside the client
    Backlog = 12,        // a send would have left more than kWebSocketMaxOutboundBytes unwritten
};

class WebSocket;

class WebSocketDelegate {
public:
    virtual ~WebSocketDelegate() = default;
    virtual void webSocketDidOpen(WebSocket&) {}
    virtual void webSocketDidReceiveText(WebSocket&, const std::string&) {}
    virtual void webSocketDidReceiveBinary(WebSocket&, const std::vector<uint8_t>&) {}
    virtual void webSocketDidFail(WebSocket&, int /*code*/, const std::string& /*text*/) {}
    virtual void webSocketDidClose(WebSocket&, int /*code*/, const std::string& /*reason*/, bool /*clean*/) {}
    virtual void webSocketDidReceivePong(WebSocket&, const std::vector<uint8_t>&) {}
};

class WebSocket : public std::enable_shared_from_this<WebSocket> {
public:
    static std::shared_ptr<WebSocket> create(const std::string& url, WebSocketOptions options = {});
    // Closes the socket (as close()).
    virtual ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The delegate is held weakly; a null queue means the main queue. Set it before open().
    void setDelegate(std::weak_ptr<WebSocketDelegate> delegate, std::shared_ptr<DispatchQueue> queue);
    // Starts connecting; the outcome comes as webSocketDidOpen or webSocketDidFail.
    void open();
    // Closes the socket (a close frame with status 1000 when it is open); no report follows.
    void close();
    // Queues one text frame. False (with the reason in `error` when given) when the socket is not
    // open, or when the frames not yet written would exceed kWebSocketMaxOutboundBytes (the socket
    // then fails with Backlog); the frame is written in order with the others, asynchronously.
    bool sendText(const std::string& text, std::string* error = nullptr);
    const std::string& url() const { return url_; }

    class Impl;

protected:
    // For subclasses, which are made with std::make_shared.
    WebSocket(const std::string& url, WebSocketOptions options);

private:
    const std::string url_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::platform
