// What the browser tests share: the real server program started on an empty
// data folder on loopback, form filling, and the end of the run (every
// server started is killed; exit 0 when every check passed).
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const children = [];

function freePort() {
  return new Promise((resolve) => {
    const s = http.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startServer(program) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'executor-browser-'));
  const port = await freePort();
  const env = { ...process.env, EXECUTOR_METADATA_URL: '', EXECUTOR_IP_ECHO_URL: '' };
  for (const k of ['EXECUTOR_PORT', 'EXECUTOR_BIND', 'EXECUTOR_DATA', 'EXECUTOR_TLS', 'EXECUTOR_LINK_KEY']) delete env[k];
  const child = spawn(program, ['--data', data, '--port', String(port)], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  children.push(child);
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 300; i++) {
    try {
      const res = await fetch(base + '/api/auth');
      if (res.status === 200) return { base, data, port };
    } catch (e) { /* not yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the server did not start');
}

async function fill(page, form, values) {
  for (const [name, value] of Object.entries(values)) {
    const sel = `${form} [name=${name}]`;
    await page.$eval(sel, (el) => { el.value = ''; });
    await page.type(sel, value);
  }
  await page.click(`${form} button`);
}

function finish(run) {
  run().then(() => {
    for (const c of children) c.kill('SIGKILL');
    process.exit(0);
  }, (err) => {
    console.error(err);
    for (const c of children) c.kill('SIGKILL');
    process.exit(1);
  });
}

module.exports = { CHROMIUM, freePort, startServer, fill, finish };
