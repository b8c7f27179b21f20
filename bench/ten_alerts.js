// Rounds of ten test alerts sent at once over ten connections opened and
// kept alive before the first round, so a round's time is the server's:
// from the round's start to its last answer, with no client start-up or
// connecting in it. Rounds follow each other at once, or GAP_MS apart (so
// that a round's fills land before the next round's first alert). Prints a
// line per round: its milliseconds to the last answer, then the ten alerts'
// ids, comma-separated, for the store's own times of their fills.
//   node bench/ten_alerts.js BASE COOKIE FIRST_LOTS ROUNDS [GAP_MS]
'use strict';
const http = require('http');

const [base, cookie, firstText, roundsText, gapText] = process.argv.slice(2);
const gapMs = Number(gapText || 0);
const url = new URL(base);
const agent = new http.Agent({ keepAlive: true, maxSockets: 10 });
const inst = { exch: 'NFO', symbol: 'NIFTY', type: 'FUT', expiry: '2031-03-27', lot_size: 75 };

function request(method, path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, method, path, agent,
        headers: { Cookie: cookie, 'Content-Type': 'application/json' } },
      (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts).toString() }));
      });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

async function main() {
  // Ten requests at once open the ten connections the rounds then reuse.
  await Promise.all(Array.from({ length: 10 }, () => request('GET', '/api/auth')));
  let lots = Number(firstText);
  for (let r = 0; r < Number(roundsText); r++) {
    if (r > 0 && gapMs > 0) await new Promise((resolve) => setTimeout(resolve, gapMs));
    const t0 = process.hrtime.bigint();
    const answers = await Promise.all(Array.from({ length: 10 }, () =>
      request('POST', '/api/test-alert', JSON.stringify({ inst, target_lots: lots++ }))));
    const t1 = process.hrtime.bigint();
    const bad = answers.find((a) => a.status !== 200);
    if (bad) throw new Error(`a round of ten: ${bad.status} ${bad.body.slice(0, 300)}`);
    const ids = answers.map((a) => JSON.parse(a.body).id).join(',');
    console.log(`${(Number(t1 - t0) / 1e6).toFixed(3)} ${ids}`);
  }
  agent.destroy();
}
main().catch((e) => { console.error(e.message); process.exit(1); });
