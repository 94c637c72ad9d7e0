#!/usr/bin/python3
"""A webrtcbin peer for the engine's cross-check, driven over stdin and stdout.

One JSON object a line each way. In:
  {"type": "offer", "sdp": ...}          set it as the remote offer, answer it
  {"type": "create-offer"}               offer an audio (opus) and a video (VP8) section
  {"type": "video-codec", "codec": c}    first: the video section carries c ("VP8" or "H264")
                                         instead of VP8, in offers and answers
  {"type": "send-video", "pt": n}        before create-offer or an offer: the video section sends the video
                                         codec (VP8 by libvpx, H.264 by x264) of a 320x240 noise
                                         pattern with GStreamer's own encoder and payloader (under
                                         payload type n when given: an answer sends only when its
                                         source's payload type is the offer's)
  {"type": "send-audio", "hz": f, "frame-ms": n}
                                         before create-offer: the audio section sends a sine of
                                         f Hz encoded by GStreamer's Opus encoder, n ms a packet
                                         (20 when not given)
  {"type": "answer", "sdp": ...}         set it as the remote answer
  {"type": "local-address", "address": a}
                                         first: ICE gathers on that local address only (the
                                         loopback one for a path through a relay on it)
  {"type": "nack", "on": "true"}         first: what it receives is repaired by NACK (each
                                         transceiver's do-nack; off otherwise)
  {"type": "decoded-pictures", "on": "true" | "false"}
                                         whether "decoded" carries the picture (on at start;
                                         off, "frame" is empty: a long run of frames)
  {"type": "candidate", "index": n, "candidate": "candidate:..."}
Out:
  {"type": "ready"}                      the pipeline plays
  {"type": "offer" | "answer", "sdp": ...}
  {"type": "candidate", "index": n, "mid": ..., "candidate": "candidate:..."}
  {"type": "ice", "state": "connected" | "completed" | "failed" | ...}
  {"type": "dtls", "state": "connected" | "failed" | "closed" | ...}
  {"type": "decoded", "state": "<codec> <w>x<h>", "frame": ...}
                                         one video frame from the far end was decoded (VP8 by
                                         libvpx, H.264 by libavcodec) at that size; "frame" is
                                         its picture, I420 with tight strides in base64 (empty
                                         when the decoder gave another format)
  {"type": "sent", "state": "<sha256>"}  one picture of what it sends, as its own decoder gives it
                                         (I420 with tight strides)
  {"type": "audio", "state": "<hz> <db>"}
                                         Opus from the far end was decoded: the centre of the
                                         strongest spectrum band of the last 100 ms and the RMS
                                         level (dB of full scale, loudest channel)
  {"type": "error", "text": ...}
The process ends when its input ends.
"""
import base64
import hashlib
import json
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstVideo", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstVideo, GstWebRTC  # noqa: E402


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
        bus.connect("message::element", self.on_element)
        self.watched = set()
        self.mids = {}
        self.video_codec = "VP8"
        self.sending_video = False
        self.sending_audio = False
        self.source_pads = []
        self.last_rms = None
        self.send_pictures = True
        self.nack = False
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
        if self.nack:
            self.set_nack()
        if then:
            then()
        return False

    def set_nack(self):
        index = 0
        while True:
            transceiver = self.webrtc.emit("get-transceiver", index)
            if transceiver is None:
                break
            index += 1
            transceiver.set_property("do-nack", True)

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

    # Encoders and payloaders of what it sends. The payload types (VP8 96, H.264 102, Opus 109)
    # are not the far end's own (100, 107, 111), so that it has to follow this side's description.
    ENCODERS = {
        "VP8": "vp8enc deadline=1",
        "H264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=600 ! "
                "video/x-h264,profile=constrained-baseline",
    }
    PAYLOADERS = {
        "VP8": "rtpvp8pay pt=%d ssrc=305419896",
        "H264": "rtph264pay pt=%d ssrc=305419896 config-interval=-1 aggregate-mode=zero-latency",
    }
    VIDEO_PT = {"VP8": 96, "H264": 102}
    # Decoders of a stream (libvpx for VP8, libavcodec for H.264). One decoding thread:
    # libavcodec's frame threads would hold each frame back until later ones come.
    DECODERS = {"VP8": "vp8dec", "H264": "h264parse ! avdec_h264 max-threads=1"}
    # What a receiving video section offers or answers. They name no payload type: webrtcbin
    # (1.22) matches these caps against the offer payload type and all, and when they differ it
    # answers with the offer's first codec instead.
    RECEIVE_CAPS = {
        "VP8": "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000",
        "H264": "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
                "packetization-mode=(string)1,profile-level-id=(string)42e01f",
    }
    OPUS_CAPS = ("application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
                 "encoding-params=(string)2")

    def add_source(self, description):
        src = Gst.parse_bin_from_description(description, True)
        self.pipe.add(src)
        src.link(self.webrtc)
        src.sync_state_with_parent()
        self.source_pads.append(src.get_static_pad("src").get_peer())

    def add_video_source(self, pt=None):
        # What is sent is also decoded here, and each picture's digest reported ("sent").
        codec = self.video_codec
        self.add_source(
            "videotestsrc is-live=true pattern=snow ! video/x-raw,width=320,height=240,framerate=15/1 ! "
            + self.ENCODERS[codec] + " ! tee name=t ! queue ! "
            + self.PAYLOADERS[codec] % (int(pt) if pt is not None else self.VIDEO_PT[codec])
            + " t. ! queue ! " + self.DECODERS[codec]
            + " ! fakesink name=sent async=false sync=false signal-handoffs=true")
        sent = self.pipe.get_by_name("sent")
        sent.connect("handoff", self.on_sent)
        self.sending_video = True

    def add_audio_source(self, hz, frame_ms):
        self.add_source(
            "audiotestsrc is-live=true wave=sine freq=%f volume=0.3 ! audio/x-raw,rate=48000,channels=2 ! "
            "opusenc frame-size=%d ! rtpopuspay pt=109 ssrc=2271560481" % (float(hz), int(frame_ms)))
        self.sending_audio = True

    def create_offer_when_ready(self):
        # webrtcbin offers a sending section only once caps reached its pad.
        if any(not pad.has_current_caps() for pad in self.source_pads):
            return True  # asked again shortly
        self.create("offer")
        return False

    def add_transceivers(self):
        rtp = GstWebRTC.WebRTCRTPTransceiverDirection.SENDRECV
        if not self.sending_audio:  # else the source's pad made the audio transceiver
            self.webrtc.emit("add-transceiver", rtp, Gst.Caps.from_string(self.OPUS_CAPS))
        if not self.sending_video:
            self.webrtc.emit("add-transceiver", rtp, Gst.Caps.from_string(self.RECEIVE_CAPS[self.video_codec]))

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
            # This runs from the main loop, late on a busy machine: the state may have changed
            # before the handler was there, so the present one is reported too.
            self.on_dtls_state(transport, None)
        return False

    def on_dtls_state(self, transport, _param):
        send({"type": "dtls", "state": enum_name(transport.get_property("state"))})

    def add_chain(self, pad, description):
        # The elements of `description` in a row from `pad`, then a fakesink.
        chain = Gst.parse_bin_from_description(description, True)
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("async", False)
        sink.set_property("sync", False)
        self.pipe.add(chain)
        self.pipe.add(sink)
        chain.link(sink)
        chain.sync_state_with_parent()
        sink.sync_state_with_parent()
        pad.link(chain.get_static_pad("sink"))
        return sink

    def on_pad(self, _element, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        caps = pad.get_current_caps()
        name = caps.get_structure(0).get_string("encoding-name") if caps is not None and caps.get_size() > 0 else None
        depayloaders = {"VP8": "rtpvp8depay", "H264": "rtph264depay"}
        if name in depayloaders:
            # Received video is decoded by GStreamer's decoders; each decoded frame is reported.
            sink = self.add_chain(pad, depayloaders[name] + " ! " + self.DECODERS[name])
            sink.set_property("signal-handoffs", True)
            sink.connect("handoff", lambda _s, buf, sink_pad: self.on_decoded(name, buf, sink_pad))
            return
        if name == "OPUS":
            # Received Opus is decoded by GStreamer's decoder, then measured.
            self.add_chain(pad, "rtpopusdepay ! opusdec ! audioconvert ! "
                           "level interval=100000000 ! spectrum bands=1200 threshold=-90 interval=100000000")
            return
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("async", False)
        self.pipe.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))

    @staticmethod
    def tight_i420(info, buf):
        # The planes of an I420 picture without row padding.
        ok, mapped = buf.map(Gst.MapFlags.READ)
        if not ok:
            return b""
        try:
            data = mapped.data
            out = bytearray()
            for plane in range(3):
                width = info.width if plane == 0 else (info.width + 1) // 2
                height = info.height if plane == 0 else (info.height + 1) // 2
                offset, stride = info.offset[plane], info.stride[plane]
                for row in range(height):
                    start = offset + row * stride
                    out += data[start:start + width]
            return bytes(out)
        finally:
            buf.unmap(mapped)

    def on_sent(self, _sink, buf, sink_pad):
        caps = sink_pad.get_current_caps()
        info = GstVideo.VideoInfo.new_from_caps(caps) if caps is not None else None
        if info is None or info.finfo.format != GstVideo.VideoFormat.I420:
            send({"type": "error", "text": "what is sent does not decode to I420"})
            return
        send({"type": "sent", "state": hashlib.sha256(self.tight_i420(info, buf)).hexdigest()})

    def on_decoded(self, name, buf, sink_pad):
        caps = sink_pad.get_current_caps()
        size = "?"
        frame = b""
        if caps is not None and caps.get_size() > 0:
            info = GstVideo.VideoInfo.new_from_caps(caps)
            if info is not None:
                size = "%dx%d" % (info.width, info.height)
                if info.finfo.format == GstVideo.VideoFormat.I420 and self.send_pictures:
                    frame = self.tight_i420(info, buf)
        send({"type": "decoded", "state": name + " " + size, "frame": base64.b64encode(frame).decode("ascii")})

    @staticmethod
    def numbers(text, field):
        # The values of a list field in a structure's text ("rms=(GValueArray)< -13.4 >",
        # "magnitude=(float){ -90, -12.5 }"); python cannot read those lists directly.
        start = text.find(field + "=")
        if start < 0:
            return []
        opening = min(i for i in (text.find("<", start), text.find("{", start)) if i >= 0)
        closing = text.find(">" if text[opening] == "<" else "}", opening)
        return [float(v) for v in text[opening + 1:closing].split(",") if v.strip()]

    def on_element(self, _bus, message):
        st = message.get_structure()
        if st is None:
            return
        if st.get_name() == "level":
            rms = self.numbers(st.to_string(), "rms")
            if rms:
                self.last_rms = max(rms)
        elif st.get_name() == "spectrum" and self.last_rms is not None:
            magnitudes = self.numbers(st.to_string(), "magnitude")
            caps = message.src.get_static_pad("sink").get_current_caps()
            if not magnitudes or caps is None:
                return
            ok, rate = caps.get_structure(0).get_int("rate")
            if not ok:
                return
            band = max(range(len(magnitudes)), key=lambda i: magnitudes[i])
            hz = (band + 0.5) * rate / 2.0 / len(magnitudes)
            send({"type": "audio", "state": "%.0f %.1f" % (hz, self.last_rms)})

    def on_error(self, _bus, message):
        err, _debug = message.parse_error()
        send({"type": "error", "text": err.message})

    # Input.
    def handle(self, line):
        msg = json.loads(line)
        kind = msg.get("type")
        if kind == "offer":
            # webrtcbin answers only media it has a transceiver for, and names a sending
            # section's source only once caps reached its pad.
            self.add_transceivers()
            offer = msg["sdp"]

            def answer_when_ready():
                if any(not pad.has_current_caps() for pad in self.source_pads):
                    return True  # asked again shortly
                self.set_description("offer", offer, lambda: self.create("answer"))
                return False

            if answer_when_ready():
                GLib.timeout_add(10, answer_when_ready)
        elif kind == "video-codec":
            if msg.get("codec") not in self.ENCODERS:
                send({"type": "error", "text": "unknown video codec " + str(msg.get("codec"))})
                return
            self.video_codec = msg["codec"]
        elif kind == "send-video":
            self.add_video_source(msg.get("pt"))
        elif kind == "send-audio":
            self.add_audio_source(msg.get("hz", "440"), msg.get("frame-ms", "20"))
        elif kind == "create-offer":
            self.add_transceivers()
            if self.create_offer_when_ready():
                GLib.timeout_add(10, self.create_offer_when_ready)
        elif kind == "answer":
            self.set_description("answer", msg["sdp"], None)
        elif kind == "local-address":
            # The agent is kept for the life of the process: webrtcbin never sinks its floating
            # reference, which the binding's wrapper takes, so a wrapper let go would free it.
            self.ice = self.webrtc.get_property("ice-agent")
            if not self.ice.emit("add-local-ip-address", msg["address"]):
                send({"type": "error", "text": "local address refused: " + str(msg["address"])})
        elif kind == "nack":
            self.nack = str(msg.get("on", "true")).lower() != "false"
        elif kind == "decoded-pictures":
            self.send_pictures = str(msg.get("on", "true")).lower() != "false"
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
