#!/usr/bin/env node
// A headless Chromium peer for the engine's cross-check: serves a page on 127.0.0.1, starts
// Chromium on it and relays signalling between the page (over a WebSocket) and its own standard
// input and output, one JSON object a line (the messages of webrtcbin_peer.py, plus
// {"type": "connection", "state": ...} with the page's connectionState).
//
// Media (the page's fake camera and microphone, asked for before the descriptions):
//   {"type": "media"}    getUserMedia without audio processing; answers {"type": "media",
//                        "state": "ready"}; the tracks then go into every description it makes;
//   {"type": "stats"}    answers {"type": "stats", "inbound": {kind: {...}}, "outbound": {...}}
//                        with the counters of its inbound-rtp and outbound-rtp reports;
//   {"type": "key-request"}  puts a transform on its video receiver that passes every frame on
//                        and asks the sender for a key frame (RTCRtpScriptTransform's
//                        sendKeyFrameRequest); answers {"type": "key-request", "state": "sent"}.
//   {"type": "media", "attach": "false"}  the same devices, kept for the loop only: the page's
//                        own connection then receives and sends nothing; with "audio": "false"
//                        the camera alone;
//   {"type": "stats", "pc": "loop-a" | "loop-b"}  the same counters of a loop connection.
//
// A loop: two more connections in the page, "loop-a" sending the fake camera and microphone to
// "loop-b", their descriptions exchanged inside the page (no candidates in them; with
// "remb-only", no transport-wide feedback either, so that the sender rates the path from REMB,
// receiver reports and NACKs alone). Their candidates go out for the driver to route:
//   {"type": "loop", "remb-only": "true"|"false"}  answers {"type": "loop", "state": "ready"};
//   out {"type": "loop-candidate", "side": "a"|"b", "index": n, "mid": ..., "candidate": ...};
//   in  {"type": "loop-candidate", "to": "a"|"b", ...}  added to that side (once it has the
//                        other side's description);
//   out {"type": "loop-connection", "side": "a"|"b", "state": <connectionState>};
//   {"type": "loop-close"}  closes both; answers {"type": "loop", "state": "closed"}.
//
// Watching the decoded video of a receiver (the page's own connection, "main", or "loop-b"):
//   {"type": "watch", "pc": ...}  from now on its inbound-rtp framesDecoded is read every 20 ms;
//   {"type": "watch-end"}    answers {"type": "watch", "state": "done", "framesDecoded": the
//                        frames decoded since the watch began, "longestGapMs": the longest time
//                        without a new decoded frame (the time since the last one included)}.
//
// A candidate given to it ({"type": "candidate", "mid": ..., "index": n, ...}) is added under its
// mid (when given) and m-line index, as a browser's application adds it; each one added answers
// {"type": "added", "state": <the candidate>}, one it refuses {"type": "error", ...}.
//
//   node chromium_peer.js CHROMIUM NODE_MODULES_DIR [CHROMIUM_FLAG...]
// It ends, and ends Chromium, when its input ends.
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');

const [chromiumPath, modulesDir, ...extraFlags] = process.argv.slice(2);
const { WebSocketServer } = require(path.join(modulesDir, 'ws'));

function emit(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

const PAGE = `<!doctype html><html><body><script>
'use strict';
const ws = new WebSocket('ws://' + location.host + '/ws');
let pc = null;
const watched = new Set();
function send(o) { ws.send(JSON.stringify(o)); }
function watchTransports() {
  for (const t of pc.getTransceivers()) {
    const tr = t.sender && t.sender.transport;
    if (!tr || watched.has(tr)) continue;
    watched.add(tr);
    send({ type: 'dtls', state: tr.state });
    tr.onstatechange = () => send({ type: 'dtls', state: tr.state });
  }
}
let media = null;      // the devices the page's own connection sends
let loopMedia = null;  // the devices the loop sends
const KEY_WORKER = URL.createObjectURL(new Blob([[
  'onrtctransform = (e) => {',
  '  const t = e.transformer;',
  '  t.readable.pipeTo(t.writable);',
  "  t.sendKeyFrameRequest().then(() => postMessage('sent'), (err) => postMessage('failed: ' + err));",
  '};',
].join('\\n')], { type: 'text/javascript' }));
async function attachMedia() {
  if (!media) return;
  for (const t of pc.getTransceivers()) {
    const track = media.getTracks().find((x) => x.kind === t.receiver.track.kind);
    if (!track) continue;
    await t.sender.replaceTrack(track);
    t.sender.setStreams(media);
    t.direction = 'sendrecv';
  }
}
const INBOUND = ['ssrc', 'packetsReceived', 'packetsLost', 'jitter', 'framesDecoded', 'keyFramesDecoded',
                 'pliCount', 'firCount', 'nackCount', 'frameWidth', 'frameHeight', 'totalSamplesReceived',
                 'audioLevel', 'framesReceived', 'framesDropped', 'freezeCount', 'totalFreezesDuration'];
const OUTBOUND = ['ssrc', 'packetsSent', 'bytesSent', 'framesEncoded', 'keyFramesEncoded', 'pliCount', 'frameWidth',
                  'frameHeight', 'targetBitrate'];
const REMOTE_INBOUND = ['ssrc', 'packetsLost', 'jitter', 'roundTripTime', 'fractionLost', 'roundTripTimeMeasurements'];
function connectionNamed(name) {
  return name === 'loop-a' ? loopA : name === 'loop-b' ? loopB : pc;
}
async function stats(name) {
  const report = await connectionNamed(name).getStats();
  const codecs = {};
  report.forEach((s) => { if (s.type === 'codec') codecs[s.id] = s.mimeType; });
  const out = { type: 'stats', inbound: {}, outbound: {}, remoteInbound: {} };
  report.forEach((s) => {
    const keys = { 'inbound-rtp': INBOUND, 'outbound-rtp': OUTBOUND, 'remote-inbound-rtp': REMOTE_INBOUND }[s.type];
    if (!keys) return;
    const o = { codec: codecs[s.codecId] || '' };
    for (const k of keys) if (typeof s[k] === 'number') o[k] = s[k];
    ({ 'inbound-rtp': out.inbound, 'outbound-rtp': out.outbound, 'remote-inbound-rtp': out.remoteInbound })[s.type][s.kind] = o;
  });
  send(out);
}
function makePc() {
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  pc.ontrack = (e) => {
    // A sink for each track, as a page that plays them has (audio is decoded as it is played).
    const el = document.createElement(e.track.kind);
    el.muted = e.track.kind === 'video';
    el.autoplay = true;
    el.srcObject = new MediaStream([e.track]);
    document.body.appendChild(el);
  };
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate)
      send({ type: 'candidate', index: e.candidate.sdpMLineIndex, mid: e.candidate.sdpMid,
             candidate: e.candidate.candidate });
  };
  pc.oniceconnectionstatechange = () => send({ type: 'ice', state: pc.iceConnectionState });
  pc.onconnectionstatechange = () => send({ type: 'connection', state: pc.connectionState });
}
// The loop (see the header of the driver): descriptions without candidates, routed by the driver.
let loopA = null;
let loopB = null;
const loopRemote = {};  // side -> a promise settled once that side has the other's description
function withoutCandidates(sdp) {
  return sdp.split('\\r\\n').filter((l) => !l.startsWith('a=candidate:') && l !== 'a=end-of-candidates').join('\\r\\n');
}
function withoutTransportFeedback(sdp) {
  return sdp.split('\\r\\n').filter((l) => !/^a=rtcp-fb:\\d+ transport-cc/.test(l) &&
                                          !/^a=extmap:\\d+ .*transport-wide-cc/.test(l)).join('\\r\\n');
}
async function makeLoop(rembOnly) {
  const edit = (sdp) => rembOnly ? withoutTransportFeedback(withoutCandidates(sdp)) : withoutCandidates(sdp);
  loopA = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  loopB = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  for (const [side, c] of [['a', loopA], ['b', loopB]]) {
    c.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate)
        send({ type: 'loop-candidate', side, index: e.candidate.sdpMLineIndex, mid: e.candidate.sdpMid,
               candidate: e.candidate.candidate });
    };
    c.onconnectionstatechange = () => send({ type: 'loop-connection', side, state: c.connectionState });
  }
  loopB.ontrack = (e) => {
    const el = document.createElement(e.track.kind);
    el.muted = e.track.kind === 'video';
    el.autoplay = true;
    el.srcObject = new MediaStream([e.track]);
    document.body.appendChild(el);
  };
  for (const t of loopMedia.getTracks()) loopA.addTrack(t, loopMedia);
  let haveA, haveB;
  loopRemote.a = new Promise((r) => { haveA = r; });
  loopRemote.b = new Promise((r) => { haveB = r; });
  const offer = await loopA.createOffer();
  await loopA.setLocalDescription(offer);
  await loopB.setRemoteDescription({ type: 'offer', sdp: edit(offer.sdp) });
  haveB();
  const answer = await loopB.createAnswer();
  await loopB.setLocalDescription(answer);
  await loopA.setRemoteDescription({ type: 'answer', sdp: edit(answer.sdp) });
  haveA();
}
// A receiver's decoded video, read every 20 ms while the watch runs.
let watch = null;
function startWatch(name) {
  const c = name === 'loop-b' ? loopB : pc;
  const r = c.getReceivers().find((x) => x.track.kind === 'video');
  if (!r) throw new Error('no video receiver to watch');
  const w = { running: true, first: -1, decoded: -1, last: performance.now(), longest: 0 };
  watch = w;
  const step = async () => {
    if (!w.running) return;
    const report = await r.getStats();
    const now = performance.now();
    report.forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
      const n = s.framesDecoded || 0;
      if (w.first < 0) {
        w.first = n;
        w.decoded = n;
      } else if (n !== w.decoded) {
        w.longest = Math.max(w.longest, now - w.last);
        w.last = now;
        w.decoded = n;
      }
    });
    if (w.running) setTimeout(step, 20);
  };
  step();
}
function endWatch() {
  const w = watch;
  if (!w) throw new Error('no watch');
  w.running = false;
  watch = null;
  const longest = Math.max(w.longest, performance.now() - w.last);
  send({ type: 'watch', state: 'done', framesDecoded: Math.max(0, w.decoded - w.first), longestGapMs: longest });
}
ws.onopen = () => { makePc(); send({ type: 'ready' }); };
ws.onmessage = async (ev) => {
  const m = JSON.parse(ev.data);
  try {
    if (m.type === 'offer') {
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      await attachMedia();
      await pc.setLocalDescription(await pc.createAnswer());
      send({ type: 'answer', sdp: pc.localDescription.sdp });
      watchTransports();
    } else if (m.type === 'create-offer') {
      pc.addTransceiver('audio', { direction: 'sendrecv' });
      pc.addTransceiver('video', { direction: 'sendrecv' });
      await attachMedia();
      await pc.setLocalDescription(await pc.createOffer());
      send({ type: 'offer', sdp: pc.localDescription.sdp });
      watchTransports();
    } else if (m.type === 'answer') {
      await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
      watchTransports();
    } else if (m.type === 'candidate') {
      const init = { candidate: m.candidate, sdpMLineIndex: m.index };
      if (typeof m.mid === 'string' && m.mid !== '') init.sdpMid = m.mid;
      await pc.addIceCandidate(init);
      send({ type: 'added', state: m.candidate });
    } else if (m.type === 'media') {
      const devices = await navigator.mediaDevices.getUserMedia({
        audio: m.audio === 'false' ? false : { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
        video: { width: 640, height: 480, frameRate: 15 },
      });
      if (m.attach === 'false') loopMedia = devices;
      else media = loopMedia = devices;
      send({ type: 'media', state: 'ready' });
    } else if (m.type === 'stats') {
      await stats(m.pc);
    } else if (m.type === 'loop') {
      await makeLoop(m['remb-only'] === 'true');
      send({ type: 'loop', state: 'ready' });
    } else if (m.type === 'loop-candidate') {
      const c = m.to === 'a' ? loopA : loopB;
      await loopRemote[m.to === 'a' ? 'a' : 'b'];
      await c.addIceCandidate({ candidate: m.candidate, sdpMLineIndex: m.index, sdpMid: m.mid });
    } else if (m.type === 'loop-close') {
      for (const c of [loopA, loopB]) if (c) c.close();
      loopA = loopB = null;
      send({ type: 'loop', state: 'closed' });
    } else if (m.type === 'watch') {
      startWatch(m.pc);
    } else if (m.type === 'watch-end') {
      endWatch();
    } else if (m.type === 'key-request') {
      // A receiver transform that passes every frame on and asks the sender for a key frame.
      const r = pc.getReceivers().find((x) => x.track.kind === 'video');
      if (!r) throw new Error('no video receiver');
      const worker = new Worker(KEY_WORKER);
      const result = new Promise((resolve) => { worker.onmessage = (e) => resolve(e.data); });
      r.transform = new RTCRtpScriptTransform(worker, {});
      send({ type: 'key-request', state: await result });
    }
  } catch (e) {
    send({ type: 'error', text: String(e) });
  }
};
</script></body></html>`;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lumatrine-chromium-'));
// Chromium's own temporary files (its singleton socket folder among them, which a killed browser
// leaves behind) go inside the profile and are removed with it.
const browserTmp = path.join(profile, 'tmp');
fs.mkdirSync(browserTmp);
let browser = null;
let page = null;
const pending = [];

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end(PAGE);
});
const wss = new WebSocketServer({ server, path: '/ws' });
wss.on('connection', (socket) => {
  page = socket;
  socket.on('message', (data) => {
    let msg;
    try { msg = JSON.parse(String(data)); } catch (e) { return; }
    emit(msg);
  });
  for (const line of pending.splice(0)) socket.send(line);
});

// Chromium runs in a process group of its own: ending the group ends its helper processes too.
function finish() {
  const done = () => {
    server.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
    process.exit(0);
  };
  if (!browser) return done();
  browser.removeAllListeners('exit');
  browser.once('exit', done);
  try { process.kill(-browser.pid, 'SIGKILL'); } catch (e) { done(); }
}

server.listen(0, '127.0.0.1', () => {
  const url = 'http://127.0.0.1:' + server.address().port + '/';
  browser = spawn(chromiumPath, [
    '--headless', '--no-sandbox', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--user-data-dir=' + profile,
    '--autoplay-policy=no-user-gesture-required', ...extraFlags, url,
  ], { stdio: 'ignore', detached: true, env: { ...process.env, TMPDIR: browserTmp } });
  browser.on('exit', (code) => {
    browser = null;
    emit({ type: 'error', text: 'chromium ended (' + code + ')' });
  });
});

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (page && page.readyState === 1) page.send(line);
  else pending.push(line);
});
input.on('close', finish);
process.on('SIGTERM', finish);
