#!/usr/bin/env node
// A headless Chromium peer for the engine's cross-check: serves a page on 127.0.0.1, starts
// Chromium on it and relays signalling between the page (over a WebSocket) and its own standard
// input and output, one JSON object a line (the messages of webrtcbin_peer.py, plus
// {"type": "connection", "state": ...} with the page's connectionState).
//
//   node chromium_peer.js CHROMIUM NODE_MODULES_DIR
// It ends, and ends Chromium, when its input ends.
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');

const [chromiumPath, modulesDir] = process.argv.slice(2);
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
function makePc() {
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate)
      send({ type: 'candidate', index: e.candidate.sdpMLineIndex, mid: e.candidate.sdpMid,
             candidate: e.candidate.candidate });
  };
  pc.oniceconnectionstatechange = () => send({ type: 'ice', state: pc.iceConnectionState });
  pc.onconnectionstatechange = () => send({ type: 'connection', state: pc.connectionState });
}
ws.onopen = () => { makePc(); send({ type: 'ready' }); };
ws.onmessage = async (ev) => {
  const m = JSON.parse(ev.data);
  try {
    if (m.type === 'offer') {
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      send({ type: 'answer', sdp: pc.localDescription.sdp });
      watchTransports();
    } else if (m.type === 'create-offer') {
      pc.addTransceiver('audio', { direction: 'sendrecv' });
      pc.addTransceiver('video', { direction: 'sendrecv' });
      await pc.setLocalDescription(await pc.createOffer());
      send({ type: 'offer', sdp: pc.localDescription.sdp });
      watchTransports();
    } else if (m.type === 'answer') {
      await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
      watchTransports();
    } else if (m.type === 'candidate') {
      await pc.addIceCandidate({ candidate: m.candidate, sdpMLineIndex: m.index });
    }
  } catch (e) {
    send({ type: 'error', text: String(e) });
  }
};
</script></body></html>`;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lumatrine-chromium-'));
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
    '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--user-data-dir=' + profile, url,
  ], { stdio: 'ignore', detached: true });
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
