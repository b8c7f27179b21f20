// Connections from 40 loopback addresses (127.0.0.2-41) held against a local
// server, as bench/connection_flood.sh runs them: `slow` ones ask /app.js and
// never read the answer; `idle` ones keep their connection alive, asking
// GET /api/auth every 4 s and reading each answer. A connection refused,
// reset or left unanswered for 10 s is opened again a second later. Prints
// the server's open descriptors and RSS every 5 s, then its peak RSS, and
// ends at the time given.
//   node bench/connection_flood.js PORT SERVER_PID slow|idle CONNECTIONS SECONDS
'use strict';
const fs = require('fs');
const net = require('net');

const ADDRESSES = Array.from({ length: 40 }, (_, i) => `127.0.0.${i + 2}`);
const sockets = new Set();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function connect(port, address) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port, localAddress: address });
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.once('error', reject);
    s.once('connect', () => {
      s.off('error', reject);
      // Errors after the connect (a reset while held) end the socket; the
      // flood's own waits notice that where they need to.
      s.on('error', () => {});
      resolve(s);
    });
  });
}

async function slow(port, address, until) {
  const s = await connect(port, address);
  s.write('GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
  // Node's net sockets take no receive buffer size (SO_RCVBUF), so the
  // answer is simply never read: paused, the socket stops reading once its
  // first chunk is in, the kernel's buffer fills and the server's writes
  // stall as they would behind a small window.
  s.pause();
  await sleep(until - Date.now());
  s.destroy();
}

// The next answer's first bytes, or null when the server closed; rejects
// after 10 s without either.
function answer(s) {
  return new Promise((resolve, reject) => {
    const done = (value, fail) => {
      clearTimeout(timer);
      s.off('data', onData);
      s.off('close', onClose);
      if (fail) reject(fail); else resolve(value);
    };
    const onData = (d) => done(d);
    const onClose = () => done(null);
    const timer = setTimeout(() => done(null, new Error('no answer in 10 s')), 10000);
    s.on('data', onData);
    s.on('close', onClose);
  });
}

async function idle(port, address, until) {
  while (Date.now() < until) {
    const s = await connect(port, address);
    try {
      while (Date.now() < until && !s.destroyed) {
        const next = answer(s);
        s.write('GET /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
        if (!(await next)) break; // closed by the server: open another
        await sleep(Math.min(4000, until - Date.now()));
      }
    } finally {
      s.destroy();
    }
  }
}

async function held(work, port, address, until) {
  while (Date.now() < until) {
    try {
      return await work(port, address, until);
    } catch (e) {
      await sleep(1000); // refused, reset or unanswered: try again
    }
  }
}

function serverFigures(pid) {
  const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]);
  return { fds, rss };
}

async function main() {
  const [portText, pidText, mode, countText, secondsText] = process.argv.slice(2);
  if (mode !== 'slow' && mode !== 'idle') {
    console.error('the mode is slow or idle');
    process.exit(1);
  }
  const port = Number(portText);
  const count = Number(countText);
  const start = Date.now();
  const until = start + Number(secondsText) * 1000;
  const work = mode === 'slow' ? slow : idle;
  // Opened 500 at a time, a tenth of a second apart, so that no more
  // connects wait at once than a listener's backlog holds.
  for (let i = 0; i < count; i++) {
    held(work, port, ADDRESSES[i % ADDRESSES.length], until);
    if (i % 500 === 499) await sleep(100);
  }
  let peak = 0;
  while (Date.now() < until) {
    const { fds, rss } = serverFigures(pidText);
    peak = Math.max(peak, rss);
    const at = ((Date.now() - start) / 1000).toFixed(1).padStart(5);
    console.log(`${at} s: ${fds} descriptors open, RSS ${rss} kB`);
    await sleep(5000);
  }
  console.log(`peak RSS ${peak} kB`);
  for (const s of sockets) s.destroy();
  process.exit(0);
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
