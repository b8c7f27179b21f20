// A stand-in for the Zentrovia signal service on 127.0.0.1 (wss), built on
// the `ws` package, scripted by the tests through a control endpoint.
//   node signal_service.js PORT --tls CERT KEY
// Websocket: /v0/ws?executor_id=ID. On each hello it checks every key's HMAC
// proof with Node's crypto, answers a welcome (accepted and refused keys, its
// Ed25519 signing key, plus the scripted extra fields), replays each accepted
// user's stored alerts after its resume point and sends "replay_done".
// A "pair_info" frame from one connection goes on to every other one.
// Control (JSON over HTTPS):
//   POST /ctl/setup {keys: {kid: {secret, client, label}}, welcome: {...},
//                    replay_done: true|false,
//                    pair: {relay: true, welcome: {role: {...}}}}   resets the log
//   With pair.relay, the two executors of a pair (told apart by the role in
//   their hellos) get each other's "pair_state" and "pair_info" frames, and
//   each its role's welcome fields; the log keeps each frame's sender role.
//   POST /ctl/alert {client, msg}      stores a signed alert under the next
//                                      sequence number of that user and sends
//                                      it when a connection is open -> {seq}
//   POST /ctl/alerts {client, count, prefix}  stores count signed alerts
//                                      of that user without sending them
//   POST /ctl/send {frame} | {raw}     sends one message as it is
//                                      (with "to": role, to the connection
//                                      whose hello named that pair role)
//   POST /ctl/close {code, reason}     closing handshake with that code
//   POST /ctl/drop                     drops the connection without a close
//   GET  /ctl/log                      what was received so far
//   GET  /ctl/reports                  the report frames received (websocket
//                                      and POST /v0/reports) in order, the
//                                      parts of a split frame joined into one
//                                      by snap_id once all have come
//   POST /ctl/key {addr, key, client, secret, keys}  a service key as the
//                                      service writes it -> {key}
// REST (signed with X-Key .. X-Sig; each call is logged in log.rest with
// whether its proof and header order were right):
//   GET  /v0/alerts?from_seq=N|from=day_start&limit=L   the stored alerts of
//        the key's user (of every user with setup rest.all_users), pages of
//        rest.page (else limit) items: {alerts, more, next_seq}; the first
//        page also carries rest.extra_items; rest.stuck pages never move on
//   POST /v0/acks, POST /v0/reports    recorded
//   setup rest.fail {"METHOD /path": status} answers that status (426 with
//   rest.body as it is) instead; a wrong proof answers 401.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const tlsAt = process.argv.indexOf('--tls');
const server = https.createServer({
  cert: fs.readFileSync(process.argv[tlsAt + 1]),
  key: fs.readFileSync(process.argv[tlsAt + 2]),
});

const signing = crypto.generateKeyPairSync('ed25519');
const KID = 'svc1';
const PUB = signing.publicKey.export({ format: 'jwk' }).x;

let setup = { keys: {}, welcome: {}, replay_done: true, rest: {}, pair: {} };
const byRole = {};  // pair role -> connection
const alerts = {};  // client -> [{seq, msg}]
let current = null;
// Every open connection: a "pair_info" frame from one executor is relayed
// to the others, as the service relays it between the two of a pair.
const open = new Set();
let log = freshLog();

function freshLog() {
  return { connections: 0, upgrades: [], hellos: [], received: [], closes: [], rest: [] };
}

// The canonical form the executor verifies: sorted keys, no white space.
function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v && typeof v === 'object') {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
}

function sign(msg) {
  const env = { ...msg, kid: KID };
  delete env.sig;
  env.sig = crypto.sign(null, Buffer.from(canonical(env)), signing.privateKey).toString('base64url');
  return env;
}

function proofOk(path, entry) {
  const key = setup.keys[entry.key];
  const auth = entry.auth || {};
  if (!key || typeof auth.ts !== 'string' || typeof auth.nonce !== 'string') return false;
  const empty = crypto.createHash('sha256').update('').digest('hex');
  const text = ['GET', path, empty, auth.ts, auth.nonce].join('\n');
  const want = crypto.createHmac('sha256', key.secret).update(text).digest('hex');
  return auth.sig === want;
}

function send(ws, frame) {
  ws.send(typeof frame === 'string' ? frame : JSON.stringify(frame));
}

function onHello(ws, req, hello) {
  const checked = (hello.keys || []).map((k) => ({ key: k.key, ok: proofOk(req.url, k) }));
  log.hellos.push({ hello, checked });
  const accepted = [];
  const refused = [];
  for (const c of checked) {
    const key = setup.keys[c.key] || {};
    if (c.ok) accepted.push({ key: c.key, client: key.client, label: key.label || '', strategies: key.strategies });
    else refused.push({ key: c.key, code: 'bad_sig', text: 'bad proof' });
  }
  ws.role = (hello.pair || {}).role || '';
  if (ws.role) byRole[ws.role] = ws;
  send(ws, { t: 'welcome', caps: ['ack_update'], keys: [{ kid: KID, pub: PUB }], accepted, refused,
             ...setup.welcome, ...((setup.pair.welcome || {})[ws.role] || {}) });
  ws.accepted = new Set(accepted.map((a) => a.client));
  for (const a of accepted) {
    const point = (hello.resume || {})[a.client] || {};
    const from = point.from_seq || 0;
    for (const stored of alerts[a.client] || []) {
      if (stored.seq > from) send(ws, { t: 'alert', client: a.client, seq: stored.seq, msg: stored.msg });
    }
    if (setup.replay_done) send(ws, { t: 'replay_done', client: a.client });
  }
}

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'https://peer');
  if (url.pathname !== '/v0/ws') return socket.destroy();
  log.upgrades.push({ url: req.url, headers: req.rawHeaders });
  wss.handleUpgrade(req, socket, head, (ws) => {
    log.connections += 1;
    current = ws;
    open.add(ws);
    ws.on('message', (data) => {
      let frame;
      try {
        frame = JSON.parse(data.toString());
      } catch (e) {
        frame = { unreadable: data.toString() };
      }
      if (frame.t === 'hello') onHello(ws, req, frame);
      else if (setup.pair.relay && ws.role) {
        log.received.push({ ...frame, from_role: ws.role });
        const other = byRole[ws.role === 'primary' ? 'backup' : 'primary'];
        if (other && (frame.t === 'pair_state' || frame.t === 'pair_info')) send(other, frame);
      } else {
        log.received.push(frame);
        if (frame.t === 'pair_info') for (const other of open) if (other !== ws) send(other, frame);
      }
    });
    ws.on('close', (code) => {
      log.closes.push(code);
      open.delete(ws);
      if (current === ws) current = null;
      if (ws.role && byRole[ws.role] === ws) delete byRole[ws.role];
    });
  });
});

function body(req) {
  return new Promise((resolve) => {
    let text = '';
    req.on('data', (d) => { text += d; });
    req.on('end', () => resolve(text ? JSON.parse(text) : {}));
  });
}

const control = {
  'POST /ctl/setup': (b) => {
    setup = { keys: b.keys || {}, welcome: b.welcome || {}, replay_done: b.replay_done !== false,
              rest: b.rest || {}, pair: b.pair || {} };
    log = freshLog();
    return {};
  },
  'POST /ctl/alert': (b) => {
    const list = alerts[b.client] || (alerts[b.client] = []);
    const seq = list.length ? list[list.length - 1].seq + 1 : 1;
    const msg = sign(b.msg);
    list.push({ seq, msg });
    if (current) send(current, { t: 'alert', client: b.client, seq, msg });
    return { seq };
  },
  'POST /ctl/alerts': (b) => {
    const list = alerts[b.client] || (alerts[b.client] = []);
    for (let i = 0; i < b.count; i += 1) {
      const seq = list.length ? list[list.length - 1].seq + 1 : 1;
      list.push({ seq, msg: sign({ v: 1, id: `${b.prefix}${seq}`, client: b.client, kind: 'entry' }) });
    }
    return { count: list.length };
  },
  'POST /ctl/send': (b) => {
    const to = b.to ? byRole[b.to] : current;
    if (!to) return { sent: false };
    send(to, b.raw !== undefined ? b.raw : b.frame);
    return { sent: true };
  },
  'POST /ctl/close': (b) => {
    if (current) current.close(b.code, b.reason || '');
    return {};
  },
  'POST /ctl/drop': () => {
    if (current) current.terminate();
    return {};
  },
  'GET /ctl/log': () => ({ ...log, connected: current !== null, pub: PUB }),
  'GET /ctl/reports': () => joinedReports(),
  'POST /ctl/key': (b) => {
    const doc = { v: 2, addr: b.addr, key: b.key, client: b.client, secret: b.secret };
    if (b.keys) doc.keys = b.keys;
    return { key: `zntv_${Buffer.from(JSON.stringify(doc)).toString('base64url')}` };
  },
};

const SIGNED = ['x-key', 'x-executor-id', 'x-ts', 'x-nonce', 'x-sig', 'content-type', 'user-agent',
                'x-executor-version', 'x-executor-kind'];

// Checks the proof over the exact bytes received and the header order.
function restCall(req, raw) {
  const names = [];
  const headers = {};
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    const name = req.rawHeaders[i].toLowerCase();
    headers[name] = req.rawHeaders[i + 1];
    if (SIGNED.includes(name)) names.push(name);
  }
  const key = setup.keys[headers['x-key']];
  const hash = crypto.createHash('sha256').update(raw).digest('hex');
  const text = [req.method, req.url, hash, headers['x-ts'], headers['x-nonce']].join('\n');
  const sigOk = !!key && crypto.createHmac('sha256', key.secret).update(text).digest('hex') === headers['x-sig'];
  const entry = { method: req.method, url: req.url, headers, raw: raw.toString(), sig_ok: sigOk,
                  order_ok: JSON.stringify(names) === JSON.stringify(SIGNED) };
  log.rest.push(entry);
  return { key, entry };
}

function alertsPage(key, url) {
  const limit = Number(setup.rest.page || url.searchParams.get('limit'));
  const from = url.searchParams.get('from') === 'day_start' ? 0 : Number(url.searchParams.get('from_seq'));
  const clients = setup.rest.all_users ? Object.keys(alerts) : [key.client];
  const all = clients.flatMap((c) => (alerts[c] || []).map((a) => ({ seq: a.seq, msg: a.msg })))
    .filter((a) => a.seq > from).sort((x, y) => x.seq - y.seq);
  const items = all.slice(0, limit);
  const more = all.length > limit;
  const next = more ? items[items.length - 1].seq : null;
  if (!url.searchParams.get('from_seq')) items.push(...(setup.rest.extra_items || []));
  if (setup.rest.stuck) return { alerts: items, more: true, next_seq: from || null };
  return { alerts: items, more, next_seq: next };
}

function rest(req, res, raw) {
  const url = new URL(req.url, 'https://peer');
  const route = `${req.method} ${url.pathname}`;
  const { key, entry } = restCall(req, raw);
  const answer = (status, text) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(text);
  };
  const fail = (setup.rest.fail || {})[route];
  if (fail) return answer(fail, fail === 426 && setup.rest.body !== undefined ? setup.rest.body : '{}');
  if (!entry.sig_ok) return answer(401, '{"detail": "bad proof"}');
  if (route === 'GET /v0/alerts') return answer(200, JSON.stringify(alertsPage(key, url)));
  if (route === 'POST /v0/acks' || route === 'POST /v0/reports') return answer(200, '{"ok": true}');
  return answer(404, '{}');
}

// A split frame's parts carry snap_id, part and parts; the list key is the
// first of orders, trades, positions that holds a list.
function joinedReports() {
  const posted = log.rest.filter((e) => e.method === 'POST' && e.url.startsWith('/v0/reports'))
    .map((e) => JSON.parse(e.raw));
  const frames = log.received.concat(posted).filter((f) => f && f.t === 'report');
  const out = [];
  const open = {};
  for (const f of frames) {
    if (!f.snap_id) {
      out.push(f);
      continue;
    }
    const key = ['orders', 'trades', 'positions'].find((k) => Array.isArray(f[k]));
    const whole = open[f.snap_id] || (open[f.snap_id] = { frame: { ...f, [key]: [] }, seen: 0 });
    whole.frame[key] = whole.frame[key].concat(f[key]);
    whole.seen += 1;
    if (whole.seen === f.parts) {
      const joined = whole.frame;
      delete joined.snap_id;
      delete joined.part;
      joined.joined_parts = f.parts;
      delete joined.parts;
      out.push(joined);
    }
  }
  return out;
}

function rawBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts)));
  });
}

server.on('request', async (req, res) => {
  if (req.url.startsWith('/v0/')) return rest(req, res, await rawBody(req));
  const handler = control[`${req.method} ${new URL(req.url, 'https://peer').pathname}`];
  if (!handler) {
    res.writeHead(404);
    return res.end();
  }
  const out = JSON.stringify(handler(await body(req)));
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(out);
});

server.listen(port, '127.0.0.1', () => console.log(`listening on ${port}`));
process.on('SIGTERM', () => process.exit(0));
