// socket.io test peer on 127.0.0.1: Engine.IO v4, and v3 through allowEIO3.
//   node sio_peer.js PORT [PING_INTERVAL_MS PING_TIMEOUT_MS [USER]]
// A client is let in only with the token "good" (v4: the connect frame's
// auth data; v3: the query's `token`), and, when USER is given, only with
// that `user` in its v4 auth data; any other gets the connect error
// "invalid token". Once in, it gets the event "order" with {"order_id": 1} after
// ORDER_AFTER_MS. The peer prints one line per heartbeat packet it sees or
// sends ("ping v3", "pong v4") and one per connection ("connected v4").
'use strict';
const http = require('http');
const { Server } = require('socket.io');

const port = Number(process.argv[2]);
const pingInterval = Number(process.argv[3] || 1000);
const pingTimeout = Number(process.argv[4] || 1000);
const user = process.argv[5];
const ORDER_AFTER_MS = 300;

const server = http.createServer();
const io = new Server(server, { allowEIO3: true, pingInterval, pingTimeout, perMessageDeflate: false,
                                transports: ['websocket'] });

io.engine.on('connection', (conn) => {
  const v = `v${conn.protocol}`;
  conn.on('packet', (p) => { if (p.type === 'ping' || p.type === 'pong') console.log(`${p.type} ${v}`); });
});

io.use((socket, next) => {
  const token = socket.handshake.auth.token || socket.handshake.query.token;
  if (token === 'good' && (user === undefined || socket.handshake.auth.user === user)) return next();
  return next(new Error('invalid token'));
});

io.on('connection', (socket) => {
  console.log(`connected v${socket.conn.protocol}`);
  setTimeout(() => socket.emit('order', { order_id: 1 }), ORDER_AFTER_MS);
});

server.listen(port, '127.0.0.1', () => console.log(`listening on ${port}`));
process.on('SIGTERM', () => process.exit(0));
