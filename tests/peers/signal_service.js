// A stand-in for the Zentrovia signal service on 127.0.0.1 (wss), built on
// the `ws` package, scripted by the tests through a control endpoint.
//   node signal_service.js PORT --tls CERT KEY
// Websocket: /v0/ws?executor_id=ID. On each hello it checks every key's HMAC
// proof with Node's crypto, answers a welcome (accepted and refused keys, its
// Ed25519 signing key, plus the scripted extra fields), replays each accepted
// user's stored alerts after its resume point and sends "replay_done".
// Control (JSON over HTTPS):
//   POST /ctl/setup {keys: {kid: {secret, client, label}}, welcome: {...},
//                    replay_done: true|false}   resets the log
//   POST /ctl/alert {client, msg}      stores a signed alert under the next
//                                      sequence number of that user and sends
//                                      it when a connection is open -> {seq}
//   POST /ctl/send {frame} | {raw}     sends one message as it is
//   POST /ctl/close {code, reason}     closing handshake with that code
//   POST /ctl/drop                     drops the connection without a close
//   GET  /ctl/log                      what was received so far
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

let setup = { keys: {}, welcome: {}, replay_done: true };
const alerts = {};  // client -> [{seq, msg}]
let current = null;
let log = freshLog();

function freshLog() {
  return { connections: 0, upgrades: [], hellos: [], received: [], closes: [] };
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
  send(ws, { t: 'welcome', caps: ['ack_update'], keys: [{ kid: KID, pub: PUB }], accepted, refused,
             ...setup.welcome });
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
    ws.on('message', (data) => {
      let frame;
      try {
        frame = JSON.parse(data.toString());
      } catch (e) {
        frame = { unreadable: data.toString() };
      }
      if (frame.t === 'hello') onHello(ws, req, frame);
      else log.received.push(frame);
    });
    ws.on('close', (code) => {
      log.closes.push(code);
      if (current === ws) current = null;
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
    setup = { keys: b.keys || {}, welcome: b.welcome || {}, replay_done: b.replay_done !== false };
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
  'POST /ctl/send': (b) => {
    if (!current) return { sent: false };
    send(current, b.raw !== undefined ? b.raw : b.frame);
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
};

server.on('request', async (req, res) => {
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
