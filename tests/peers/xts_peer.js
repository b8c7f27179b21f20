// The XTS order stream as a socket.io server on 127.0.0.1: Engine.IO v3
// (allowEIO3) over TLS at /interactive/socket.io.
//   node xts_peer.js PORT CERT KEY TOKEN USER
// A client is let in only with the query's token TOKEN, userID USER and
// apiType INTERACTIVE; any other gets the connect error "Invalid Token".
// Once in, it gets "joined"; on SIGUSR1 every client gets the event "order",
// on SIGUSR2 the event "logout" that names the session. One line is printed
// per connection and per event sent.
'use strict';
const fs = require('fs');
const https = require('https');
const { Server } = require('socket.io');

const [port, cert, key, token, user] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
const io = new Server(server, { path: '/interactive/socket.io', allowEIO3: true, transports: ['websocket'],
                                perMessageDeflate: false });

io.use((socket, next) => {
  const q = socket.handshake.query;
  if (q.token === token && q.userID === user && q.apiType === 'INTERACTIVE') return next();
  console.log(`refused ${q.userID}`);
  return next(new Error('Invalid Token'));
});

io.on('connection', (socket) => {
  console.log(`connected v${socket.conn.protocol} ${socket.handshake.query.userID}`);
  socket.emit('joined', `Welcome ${user}`);
});

function emitAll(name, payload) {
  io.emit(name, payload);
  console.log(`sent ${name}`);
}
process.on('SIGUSR1', () => emitAll('order', { AppOrderID: 1100012345, OrderStatus: 'Filled' }));
process.on('SIGUSR2', () => emitAll('logout', 'Your session has been logged out'));
process.on('SIGTERM', () => process.exit(0));

server.listen(Number(port), '127.0.0.1', () => console.log(`listening on ${port}`));
