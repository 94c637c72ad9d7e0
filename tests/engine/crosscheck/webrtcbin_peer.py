#!/usr/bin/python3
"""A webrtcbin peer for the engine's cross-check, driven over stdin and stdout.

One JSON object a line each way. In:
  {"type": "offer", "sdp": ...}          set it as the remote offer, answer it
  {"type": "create-offer"}               offer an audio (opus) and a video (VP8) section
  {"type": "send-video"}                 before create-offer: the video section sends VP8 of a
                                         test pattern (GStreamer's own encoder and payloader)
  {"type": "answer", "sdp": ...}         set it as the remote answer
  {"type": "candidate", "index": n, "candidate": "candidate:..."}
Out:
  {"type": "ready"}                      the pipeline plays
  {"type": "offer" | "answer", "sdp": ...}
  {"type": "candidate", "index": n, "mid": ..., "candidate": "candidate:..."}
  {"type": "ice", "state": "connected" | "completed" | "failed" | ...}
  {"type": "dtls", "state": "connected" | "failed" | "closed" | ...}
  {"type": "decoded", "state": "<n>"}    the n-th VP8 frame from the far end was decoded
  {"type": "error", "text": ...}
The process ends when its input ends.
"""
import json
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402


_out = threading.Lock()


def send(obj):
    # webrtcbin calls back on its own threads.
    with _out:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def enum_name(value):
    return value.value_nick if hasattr(value, "value_nick") else str(value)


class Peer:
    def __init__(self, loop):
        self.loop = loop
        self.pipe = Gst.Pipeline.new("peer")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.pipe.add(self.webrtc)
        self.webrtc.connect("on-ice-candidate", self.on_candidate)
        self.webrtc.connect("notify::ice-connection-state", self.on_ice_state)
        self.webrtc.connect("pad-added", self.on_pad)
        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self.on_error)
        self.watched = set()
        self.mids = {}
        self.decoded = 0
        self.sending_video = False
        self.video_pad = None
        self.pipe.set_state(Gst.State.PLAYING)

    # Signalling.
    def on_candidate(self, _element, index, candidate):
        send({"type": "candidate", "index": int(index), "mid": self.mids.get(int(index), ""), "candidate": candidate})

    def set_description(self, kind, text, then):
        res, msg = GstSdp.SDPMessage.new_from_text(text)
        if res != GstSdp.SDPResult.OK:
            send({"type": "error", "text": "unreadable " + kind})
            return
        sdp_type = GstWebRTC.WebRTCSDPType.OFFER if kind == "offer" else GstWebRTC.WebRTCSDPType.ANSWER
        desc = GstWebRTC.WebRTCSessionDescription.new(sdp_type, msg)
        promise = Gst.Promise.new_with_change_func(lambda p: self.after_set(p, then))
        self.webrtc.emit("set-remote-description", desc, promise)

    def after_set(self, promise, then):
        reply = promise.get_reply()
        if reply is not None and reply.has_field("error"):
            send({"type": "error", "text": "set-remote-description: " + str(reply.get_value("error"))})
            return False
        GLib.idle_add(self.watch_transports)
        if then:
            then()
        return False

    def create(self, kind):
        promise = Gst.Promise.new_with_change_func(lambda p: self.after_create(p, kind))
        self.webrtc.emit("create-" + kind, None, promise)

    def after_create(self, promise, kind):
        reply = promise.get_reply()
        if reply is None or not reply.has_field(kind):
            send({"type": "error", "text": "create-" + kind + " gave nothing"})
            return False
        desc = reply.get_value(kind)
        text = desc.sdp.as_text()
        # The mid of each m-line, in order (read off the text).
        index = -1
        for line in text.splitlines():
            if line.startswith("m="):
                index += 1
            elif line.startswith("a=mid:") and index >= 0:
                self.mids[index] = line[6:].strip()
        self.webrtc.emit("set-local-description", desc, None)
        send({"type": kind, "sdp": text})
        GLib.idle_add(self.watch_transports)
        return False

    def add_video_source(self):
        src = Gst.parse_bin_from_description(
            "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 ! "
            "vp8enc deadline=1 ! rtpvp8pay pt=100 ssrc=305419896", True)
        self.pipe.add(src)
        src.link(self.webrtc)
        src.sync_state_with_parent()
        self.video_pad = src.get_static_pad("src").get_peer()
        self.sending_video = True

    def create_offer_when_ready(self):
        # webrtcbin offers the sending video section only once caps reached its pad.
        if self.sending_video and not self.video_pad.has_current_caps():
            return True  # asked again shortly
        self.create("offer")
        return False

    def add_transceivers(self):
        rtp = GstWebRTC.WebRTCRTPTransceiverDirection.SENDRECV
        for caps in (
            "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2",
            "application/x-rtp,media=video,encoding-name=VP8,payload=100,clock-rate=90000",
        ):
            if self.sending_video and "media=video" in caps:
                continue  # the source's pad made the video transceiver
            self.webrtc.emit("add-transceiver", rtp, Gst.Caps.from_string(caps))

    # States.
    def on_ice_state(self, element, _param):
        send({"type": "ice", "state": enum_name(element.get_property("ice-connection-state"))})

    def watch_transports(self):
        index = 0
        while True:
            transceiver = self.webrtc.emit("get-transceiver", index)
            if transceiver is None:
                break
            index += 1
            receiver = transceiver.get_property("receiver")
            transport = receiver.get_property("transport") if receiver is not None else None
            if transport is None or id(transport) in self.watched:
                continue
            self.watched.add(id(transport))
            transport.connect("notify::state", self.on_dtls_state)
        return False

    def on_dtls_state(self, transport, _param):
        send({"type": "dtls", "state": enum_name(transport.get_property("state"))})

    def on_pad(self, _element, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        caps = pad.get_current_caps()
        name = caps.get_structure(0).get_string("encoding-name") if caps is not None and caps.get_size() > 0 else None
        if name == "VP8":
            # Received VP8 is decoded by GStreamer's own decoder; each decoded frame is reported.
            depay = Gst.ElementFactory.make("rtpvp8depay")
            dec = Gst.ElementFactory.make("vp8dec")
            sink = Gst.ElementFactory.make("fakesink")
            sink.set_property("async", False)
            sink.set_property("sync", False)
            sink.set_property("signal-handoffs", True)
            sink.connect("handoff", self.on_decoded)
            for e in (depay, dec, sink):
                self.pipe.add(e)
            depay.link(dec)
            dec.link(sink)
            for e in (depay, dec, sink):
                e.sync_state_with_parent()
            pad.link(depay.get_static_pad("sink"))
            return
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("async", False)
        self.pipe.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))

    def on_decoded(self, _sink, _buffer, _pad):
        self.decoded += 1
        send({"type": "decoded", "state": str(self.decoded)})

    def on_error(self, _bus, message):
        err, _debug = message.parse_error()
        send({"type": "error", "text": err.message})

    # Input.
    def handle(self, line):
        msg = json.loads(line)
        kind = msg.get("type")
        if kind == "offer":
            # webrtcbin answers only media it has a transceiver for.
            self.add_transceivers()
            self.set_description("offer", msg["sdp"], lambda: self.create("answer"))
        elif kind == "send-video":
            self.add_video_source()
        elif kind == "create-offer":
            self.add_transceivers()
            if self.create_offer_when_ready():
                GLib.timeout_add(10, self.create_offer_when_ready)
        elif kind == "answer":
            self.set_description("answer", msg["sdp"], None)
        elif kind == "candidate":
            self.webrtc.emit("add-ice-candidate", int(msg["index"]), msg["candidate"])


def main():
    Gst.init(None)
    loop = GLib.MainLoop()
    peer = Peer(loop)

    def on_input(channel, condition):
        if condition & (GLib.IOCondition.HUP | GLib.IOCondition.ERR):
            loop.quit()
            return False
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        try:
            peer.handle(line)
        except Exception as e:  # a bad line is reported, the peer goes on
            send({"type": "error", "text": repr(e)})
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    send({"type": "ready"})
    loop.run()
    peer.pipe.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
