'use strict';
// A second conference media server, written apart from the local server's, for cross-checking
// the signalling client: the same two-party scenario against both must give the same events.
//
// It listens on 127.0.0.1 at a free port and prints {"listening":<port>} as its first line.
// Commands arrive as JSON lines on standard input; each gets one JSON line on standard output:
//   {"cmd":"ticket","confrId":..,"memName":..,"type":..}  -> {"ticket":<ticket text>}
//   {"cmd":"push","memId":..,"body":<object>}             -> {"ok":true|false}
//   {"cmd":"quit"}                                        -> {"ok":true}, then it exits
// Sockets live at ws://127.0.0.1:<port>/media/<conference id>. Requests are answered with op 1001
// and the request's "tsxId"; members, sessions, streams and server transactions are numbered
// m1, S1, st1, srv-1 ... in the order they are made.

const crypto = require('crypto');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const CLIENT_RES = '{"type":"ios","ver":"1.0.1","ops":[100201,100202,100203,100204,100205,100206,100230,1003]}';
const RTC_CONFIG = '{"iceServers":[]}';
const MAX_FRAME = 1 << 20;
const MAX_DEPTH = 64;

const tickets = new Map();      // ticket text -> {confrId, memName, type}
const conferences = new Map();  // confrId -> {cver, members: Map, streams: Map}
let nextMember = 0;
let nextStream = 0;
let nextTsx = 0;
let port = 0;

function conference(id) {
  if (!conferences.has(id)) conferences.set(id, { cver: 0, members: new Map(), streams: new Map() });
  return conferences.get(id);
}

function sortedValues(map) {
  return [...map.keys()].sort().map((k) => map.get(k));
}

function cannedAnswer(rtcId) {
  return 'v=0\r\no=media 1 1 IN IP4 127.0.0.1\r\ns=answer ' + rtcId + '\r\nt=0 0\r\n';
}

function tooDeep(text) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (inString) {
      if (c === '\\') ++i;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{' || c === '[') { if (++depth > MAX_DEPTH) return true; }
    else if ((c === '}' || c === ']') && depth > 0) --depth;
  }
  return false;
}

function int(v, fallback) {
  if (typeof v === 'boolean') return v ? 1 : 0;
  return Number.isInteger(v) ? v : fallback;
}

function str(v) {
  return typeof v === 'string' ? v : '';
}

function send(ws, obj) {
  if (ws && ws.readyState === ws.OPEN) ws.send(JSON.stringify(obj));
}

function serverRequest(body) {
  return Object.assign({}, body, { tsxId: 'srv-' + (++nextTsx) });
}

function pushOthers(conf, except, body) {
  for (const m of sortedValues(conf.members)) {
    if (m.memId !== except && m.ws) send(m.ws, serverRequest(body));
  }
}

function state(conf, self) {
  const mems = [];
  for (const m of sortedValues(conf.members)) {
    if (m.memId === self) continue;
    const mem = { id: m.memId, name: m.name };
    if (m.ext) mem.ext = m.ext;
    mem.vcodes = ['VP8'];
    mems.push(mem);
  }
  const streams = [];
  for (const s of sortedValues(conf.streams)) {
    if (s.memId === self) continue;
    const st = { id: s.id, memId: s.memId, name: s.name, type: s.type, voff: s.voff, aoff: s.aoff, sver: s.sver, csrc: s.csrc };
    if (s.ext) st.ext = s.ext;
    streams.push(st);
  }
  return { mems, streams, cver: conf.cver };
}

function newStream(conf, member, rtcId, pubS) {
  const n = ++nextStream;
  const s = { id: 'st' + n, memId: member.memId, rtcId, name: '', type: 0, voff: 0, aoff: 0, sver: 1, csrc: 1000 + n, ext: '' };
  conf.streams.set(s.id, s);
  ++conf.cver;
  return s;
}

function applyPubS(s, pubS) {
  s.name = str(pubS.name);
  s.type = int(pubS.type, 0);
  s.voff = int(pubS.voff, 0);
  s.aoff = int(pubS.aoff, 0);
  s.ext = str(pubS.ext);
}

function answer(tsxId, result) {
  return { op: 1001, tsxId, result };
}

function enter(ws, req) {
  const conf = conferences.get(ws.confrId);
  if (!conf) return send(ws, answer(req.tsxId, -506));
  const ticket = tickets.get(str(req.tkt));
  const resOk = req.res !== null && typeof req.res === 'object' && JSON.stringify(req.res) === CLIENT_RES;
  if (!resOk || !ticket || ticket.confrId !== ws.confrId) return send(ws, answer(req.tsxId, -500));
  let member = null;
  let rejoin = false;
  if (str(req.sessId)) {
    for (const m of conf.members.values()) {
      if (m.sessId === req.sessId && m.name === ticket.memName) member = m;
    }
    if (!member) return send(ws, answer(req.tsxId, -504));
    rejoin = true;
  } else {
    const n = ++nextMember;
    member = { memId: 'm' + n, sessId: 'S' + n, name: ticket.memName, ext: str(req.ext), role: 1, ws: null };
    conf.members.set(member.memId, member);
    ++conf.cver;
  }
  member.ws = ws;
  ws.memId = member.memId;
  const rtcId = str(req.rtcId);
  const hasSdp = str(req.sdp) !== '';
  let stream = null;
  if (rtcId && hasSdp && req.pubS && typeof req.pubS === 'object' && !Array.isArray(req.pubS)) {
    stream = newStream(conf, member, rtcId);
    applyPubS(stream, req.pubS);
  }
  const rsp = { op: 1001, tsxId: req.tsxId, result: 0, sessId: member.sessId, memId: member.memId, role: member.role,
                vcodes: ['VP8', 'H264'], rtcCfg: RTC_CONFIG };
  Object.assign(rsp, state(conf, member.memId));
  if (stream) { rsp.streamId = stream.id; rsp.csrc = stream.csrc; }
  if (rtcId && hasSdp) {
    rsp.rtcId = rtcId;
    rsp.sdp = cannedAnswer(rtcId);
    if ('cctx' in req) rsp.cctx = str(req.cctx);
  }
  send(ws, rsp);
  if (!rejoin) {
    const mem = { id: member.memId, name: member.name };
    if (member.ext) mem.ext = member.ext;
    mem.vcodes = ['VP8'];
    pushOthers(conf, member.memId, { op: 300, mem });
  }
}

function request(ws, op, req) {
  const conf = conferences.get(ws.confrId);
  const me = conf && conf.members.get(ws.memId);
  if (!me) return send(ws, answer(req.tsxId, -504));
  const rtcId = str(req.rtcId);
  const ownStream = () => {
    if (!rtcId) return null;
    for (const s of conf.streams.values()) if (s.memId === me.memId && s.rtcId === rtcId) return s;
    return null;
  };
  switch (op) {
    case 100:
    case 1000:
      return send(ws, Object.assign({ op: 1001, tsxId: req.tsxId, result: 0, sessId: me.sessId }, state(conf, me.memId)));
    case 102: {
      const subSId = str(req.subSId);
      if (subSId && !conf.streams.has(subSId)) return send(ws, answer(req.tsxId, -145));
      let s = null;
      let added = false;
      if (req.pubS && typeof req.pubS === 'object' && !Array.isArray(req.pubS) && rtcId) {
        s = ownStream();
        if (!s) { s = newStream(conf, me, rtcId); added = true; }
        applyPubS(s, req.pubS);
      }
      const rsp = { op: 1001, tsxId: req.tsxId, result: 0, sessId: me.sessId };
      if (s) { rsp.streamId = s.id; rsp.csrc = s.csrc; }
      if (rtcId && str(req.sdp)) {
        rsp.rtcId = rtcId;
        rsp.sdp = cannedAnswer(rtcId);
        if ('cctx' in req) rsp.cctx = str(req.cctx);
      }
      send(ws, rsp);
      if (added) pushOthers(conf, me.memId, { op: 302 });
      return;
    }
    case 107:
    case 303: {
      const s = ownStream();
      send(ws, answer(req.tsxId, 0));
      if (s) {
        conf.streams.delete(s.id);
        ++conf.cver;
        pushOthers(conf, me.memId, { op: 303 });
      }
      return;
    }
    case 400: {
      const s = ownStream();
      send(ws, answer(req.tsxId, s ? 0 : -145));
      if (!s) return;
      s.voff = int(req.voff, s.voff);
      s.aoff = int(req.aoff, s.aoff);
      ++s.sver;
      ++conf.cver;
      pushOthers(conf, me.memId, { op: 400, streamId: s.id, voff: s.voff, aoff: s.aoff, sver: s.sver, cver: conf.cver });
      return;
    }
    case 201: {
      send(ws, answer(req.tsxId, 0));
      for (const [id, s] of [...conf.streams]) if (s.memId === me.memId) conf.streams.delete(id);
      conf.members.delete(me.memId);
      ++conf.cver;
      ws.memId = '';
      pushOthers(conf, me.memId, { op: 301, memId: me.memId, reason: 0 });
      return;
    }
    case 105:
    case 205:
    case 206:
      return send(ws, answer(req.tsxId, 0));
    default:
      return send(ws, answer(req.tsxId, -507));
  }
}

function relay(ws, op, req) {
  const conf = conferences.get(ws.confrId);
  const target = conf && conf.members.get(str(req.memId));
  if (!target || !target.ws) return;
  const out = { op, memId: ws.memId, arg: str(req.arg), tsxId: req.tsxId };
  if (Number.isInteger(req.result)) out.result = req.result;
  send(target.ws, out);
}

function frame(ws, data, isBinary) {
  if (isBinary) return;
  const text = data.toString('utf8');
  if (tooDeep(text)) return;
  let req;
  try { req = JSON.parse(text); } catch (e) { return; }
  if (req === null || typeof req !== 'object' || Array.isArray(req)) return;
  if (typeof req.tsxId !== 'string' || req.tsxId === '') return;
  const op = int(req.op, -1);
  if (op === 1001) return;
  if (op === 200) return enter(ws, req);
  if (!ws.memId) return send(ws, answer(req.tsxId, -504));
  if (op === 1002 || op === 1003 || op === 1004) return relay(ws, op, req);
  return request(ws, op, req);
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: MAX_FRAME });
wss.on('connection', (ws, req) => {
  const path = req.url || '';
  ws.confrId = path.startsWith('/media/') ? path.slice('/media/'.length) : '';
  ws.memId = '';
  ws.on('message', (data, isBinary) => {
    try { frame(ws, data, isBinary); } catch (e) { process.stderr.write('frame failed: ' + e.message + '\n'); }
  });
  ws.on('error', () => {});
  ws.on('close', () => {
    const conf = conferences.get(ws.confrId);
    const m = conf && conf.members.get(ws.memId);
    if (m && m.ws === ws) m.ws = null;
  });
});

wss.on('listening', () => {
  port = wss.address().port;
  process.stdout.write(JSON.stringify({ listening: port }) + '\n');
});

function command(line) {
  let c;
  try { c = JSON.parse(line); } catch (e) { return { error: 'not json' }; }
  if (c.cmd === 'ticket') {
    const confrId = str(c.confrId);
    conference(confrId);
    const t = { url: 'ws://127.0.0.1:' + port + '/media/' + confrId, type: str(c.type) || 'normal', memName: str(c.memName), confrId };
    if (str(c.caller)) t.caller = c.caller;
    t.token = crypto.randomBytes(16).toString('hex');
    const text = JSON.stringify(t);
    tickets.set(text, { confrId, memName: t.memName, type: t.type });
    return { ticket: text };
  }
  if (c.cmd === 'push') {
    for (const conf of conferences.values()) {
      const m = conf.members.get(str(c.memId));
      if (m && m.ws) { send(m.ws, serverRequest(c.body || {})); return { ok: true }; }
    }
    return { ok: false };
  }
  if (c.cmd === 'quit') {
    setImmediate(() => {
      for (const client of wss.clients) client.terminate();
      wss.close(() => process.exit(0));
    });
    return { ok: true };
  }
  return { error: 'unknown command' };
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => process.stdout.write(JSON.stringify(command(line)) + '\n'));
rl.on('close', () => {
  for (const client of wss.clients) client.terminate();
  wss.close(() => process.exit(0));
});
