// Websocket test peer on 127.0.0.1, built on the `ws` package.
//   node ws_peer.js PORT [--tls CERT KEY]
// Paths (the query string picks the details):
//   /echo           sends every message back as it came (text or binary)
//   /silent         never answers pings
//   /headers        sends {"url", "headers"} of the opening request as seen, raw
//   /close?code=C&reason=R   closes at once with that code (none without code)
//   /big?bytes=N    sends one binary message of N bytes
//   /last-close     sends {"code", "reason"} of the last close a client sent
//   /frames?f=K,K.. sends frames of these kinds in order: binary (2 bytes),
//                   empty (an empty text frame), order ({"type": "order"}),
//                   bad-utf8 (a text frame that is not UTF-8), big (4 MiB + 1)
//   /refuse         refuses the upgrade with 403 and a JSON body
//   /hop?left=N     answers the upgrade with a 302 to /hop?left=N-1 on this
//                   peer (a path only with &relative=1) until N is 0, then
//                   acts as /headers
//   /redirect?to=U&status=S   answers the upgrade with S (302 by default) and
//                   Location U (no Location when U is empty)
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const tlsAt = process.argv.indexOf('--tls');
const server = tlsAt > 0
  ? https.createServer({ cert: fs.readFileSync(process.argv[tlsAt + 1]), key: fs.readFileSync(process.argv[tlsAt + 2]) })
  : http.createServer();

const common = { noServer: true, perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 };
const answering = new WebSocketServer(common);
const silent = new WebSocketServer({ ...common, autoPong: false });
let lastClose = null;

const FRAMES = {
  binary: () => [Buffer.from([0x80, 0x01]), true],
  empty: () => ['', false],
  order: () => ['{"type": "order"}', false],
  'bad-utf8': () => [Buffer.from([0x6f, 0xff, 0xfe]), false],
  big: () => ['a'.repeat(4 * 1024 * 1024 + 1), false],
};

const handlers = {
  '/echo': (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })),
  '/silent': () => {},
  '/headers': (ws, req) => ws.send(JSON.stringify({ url: req.url, headers: req.rawHeaders })),
  '/hop': (ws, req) => ws.send(JSON.stringify({ url: req.url, headers: req.rawHeaders })),
  '/close': (ws, req, q) => (q.has('code') ? ws.close(Number(q.get('code')), q.get('reason') || '') : ws.close()),
  '/big': (ws, req, q) => ws.send(Buffer.alloc(Number(q.get('bytes')), 0x61), { binary: true }),
  '/last-close': (ws) => ws.send(JSON.stringify(lastClose)),
  '/frames': (ws, req, q) => {
    for (const kind of (q.get('f') || '').split(',')) {
      const [data, binary] = FRAMES[kind]();
      ws.send(data, { binary });
    }
  },
};

function refuse(socket) {
  const body = JSON.stringify({ detail: 'not allowed here', padding: 'x'.repeat(400) });
  socket.end('HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nConnection: close\r\n' +
             `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
}

function redirect(socket, status, location) {
  socket.end(`HTTP/1.1 ${status} Found\r\n` + (location ? `Location: ${location}\r\n` : '') +
             'Content-Length: 0\r\nConnection: close\r\n\r\n');
}

function redirects(req, socket, url) {
  const q = url.searchParams;
  if (url.pathname === '/redirect') {
    redirect(socket, Number(q.get('status') || 302), q.get('to') || '');
    return true;
  }
  const left = Number(q.get('left') || 0);
  if (url.pathname !== '/hop' || left <= 0) return false;
  const rest = `/hop?left=${left - 1}` + (q.has('relative') ? '&relative=1' : '');
  redirect(socket, 302, q.has('relative') ? rest : `${tlsAt > 0 ? 'wss' : 'ws'}://${req.headers.host}${rest}`);
  return true;
}

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://peer');
  if (redirects(req, socket, url)) return;
  const handler = handlers[url.pathname];
  if (!handler) return refuse(socket);
  const wss = url.pathname === '/silent' ? silent : answering;
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on('close', (code, reason) => {
      if (url.pathname === '/echo') lastClose = { code, reason: reason.toString() };
    });
    handler(ws, req, url.searchParams);
  });
});

server.listen(port, '127.0.0.1', () => console.log(`listening on ${port}`));
process.on('SIGTERM', () => process.exit(0));
