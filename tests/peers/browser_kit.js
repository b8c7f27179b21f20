// What the browser tests share: the real server program started on an empty
// data folder on loopback, headless Chromium with a fresh profile, a watch
// on page errors and failed requests, form filling and the end of the run
// (every server started is killed and every folder made for the run removed;
// exit 0 when every check passed).
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const children = [];
// Every folder the kit makes (profiles, data folders, clocks): removed at the end.
const folders = [];

function tempFolder(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.push(dir);
  return dir;
}

// Headless Chromium on a profile of its own that talks to nothing but the
// pages it is sent to.
async function launch(extra = []) {
  const puppeteer = require('puppeteer-core');
  const profile = tempFolder('executor-chromium-');
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`, ...extra],
  });
}

// Page errors, failed requests and server errors of a page, as lines.
function watch(page) {
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    const why = r.failure() ? r.failure().errorText : '';
    // A navigation or refresh cut short by the next one is not a failure.
    if (why !== 'net::ERR_ABORTED') problems.push(`request failed: ${r.method()} ${r.url()} ${why}`);
  });
  page.on('response', (r) => { if (r.status() >= 500) problems.push(`server error ${r.status()}: ${r.url()}`); });
  return problems;
}

// A port the kernel hands to outgoing connections may be taken by any test's
// client before the server meant to have it listens: these come from below
// that range, at random (other test programs pick at the same time), and are
// bound once before they are given.
const givenPorts = new Set();

// [first, last] of the ports to pick from: below the kernel's range where
// there is room, else above it, else anywhere.
function pickRange() {
  let lo = 32768;
  let hi = 60999;
  try {
    [lo, hi] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  } catch {}
  if (lo > 12000) return [10000, lo - 1];
  return [hi < 64536 ? hi + 1 : 1024, 65535];
}

function binds(port) {
  return new Promise((resolve) => {
    const s = http.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

async function freePort() {
  const [first, last] = pickRange();
  for (let i = 0; i < 500; i++) {
    const port = first + Math.floor(Math.random() * (last - first + 1));
    if (!givenPorts.has(port) && (await binds(port))) {
      givenPorts.add(port);
      return port;
    }
  }
  throw new Error('no free port below the ephemeral range');
}

// `extraEnv` is added to the program's environment; with EXECUTOR_TLS "1"
// it serves HTTPS (its built-in certificate, which the caller must accept).
// `again` ({data, port} of a stopped server) starts it anew on its folder.
async function startServer(program, extraEnv = {}, again = null) {
  const data = again ? again.data : tempFolder('executor-browser-');
  const port = again ? again.port : await freePort();
  const env = { ...process.env, EXECUTOR_METADATA_URL: '', EXECUTOR_IP_ECHO_URL: '' };
  const own = ['EXECUTOR_PORT', 'EXECUTOR_BIND', 'EXECUTOR_DATA', 'EXECUTOR_TLS', 'EXECUTOR_LINK_KEY', 'EXECUTOR_UPDATE_KIND'];
  for (const k of own) delete env[k];
  Object.assign(env, extraEnv);
  // A moved clock: libfaketime, with the program's timerfd calls kept from it.
  if (env.LD_PRELOAD === FAKETIME) env.LD_PRELOAD = `${realTimers(program)}:${FAKETIME}`;
  const child = spawn(program, ['--data', data, '--port', String(port)], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  children.push(child);
  const base = `${env.EXECUTOR_TLS === '1' ? 'https' : 'http'}://127.0.0.1:${port}`;
  for (let i = 0; i < 300; i++) {
    try {
      const res = await fetch(base + '/api/auth');
      if (res.status === 200) return { base, data, port };
    } catch (e) { /* not yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the server did not start');
}

// The process of a server that startServer started on `port`: the one
// still running there, after any earlier run there.
function serverChild(port) {
  return children.find((c) => c.spawnargs.includes(String(port)) && !c.killed && c.exitCode === null);
}

// Stops a server that startServer started (to see the page lose it).
function stopServer(port) {
  const child = serverChild(port);
  if (child) child.kill('SIGKILL');
}

// Waits until the control `sel` is on screen, enabled and not being redrawn:
// the same element, in the same place, over two looks 50 ms apart (a refresh
// that replaces a table or shows a form moves or swaps it in between). Timed
// looks rather than animation frames, which a page in the background may
// not get.
async function ready(page, sel, timeout = 10000) {
  await page.waitForFunction((s) => {
    const e = document.querySelector(s);
    const seen = window.__kitSeen || (window.__kitSeen = {});
    if (!e || e.disabled || e.closest('[hidden]') || e.getAttribute('aria-busy') === 'true') {
      delete seen[s];
      return false;
    }
    const r = e.getBoundingClientRect();
    const st = getComputedStyle(e);
    if (!r.width || !r.height || st.visibility === 'hidden' || st.pointerEvents === 'none') {
      delete seen[s];
      return false;
    }
    const box = `${r.x},${r.y},${r.width},${r.height}`;
    const last = seen[s];
    if (!last || last.e !== e || last.box !== box) {
      seen[s] = { e, box, frames: 0 };
      return false;
    }
    return ++last.frames >= 2;
  }, { timeout, polling: 50 }, sel);
}

// An action on a control once it is ready; a control swapped out between
// the wait and the action (a refresh redrew it) is waited for again.
async function onReady(page, sel, action) {
  for (let i = 0; ; i++) {
    await ready(page, sel);
    try {
      return await action();
    } catch (e) {
      if (i >= 4 || !/not clickable|not an Element|detached|Node is|no longer|context was destroyed/i.test(String(e.message))) throw e;
    }
  }
}

async function click(page, sel) {
  await onReady(page, sel, () => page.click(sel));
}

async function fill(page, form, values) {
  for (const [name, value] of Object.entries(values)) {
    const sel = `${form} [name="${name}"]`;
    await onReady(page, sel, async () => {
      await page.$eval(sel, (el) => { el.value = ''; });
      await page.type(sel, value);
    });
  }
  await click(page, `${form} button`);
}

// The text shown beside a form's submit button once it is `text` (a string
// or a pattern); its class names say how (ok, bad).
async function said(page, form, text, timeout = 10000) {
  const pattern = text instanceof RegExp ? text.source : null;
  await page.waitForFunction((sel, t, p) => {
    const out = document.querySelector(`${sel} .result`);
    return out && (p ? new RegExp(p).test(out.textContent) : out.textContent === t);
  }, { timeout }, form, pattern ? '' : text, pattern);
  return page.$eval(`${form} .result`, (e) => e.className);
}

// Kills the servers still running and waits for them to exit, so none is
// still writing into a folder while it is removed.
async function cleanUp() {
  const running = children.filter((c) => c.exitCode === null && c.signalCode === null);
  const exited = running.map((c) => new Promise((r) => c.once('exit', r)));
  for (const c of running) c.kill('SIGKILL');
  await Promise.race([Promise.all(exited), new Promise((r) => setTimeout(r, 5000))]);
  for (const p of folders) fs.rmSync(p, { recursive: true, force: true, maxRetries: 3 });
}

// The run's outcome alone sets the exit code: a folder that cannot be
// removed is said, not counted as a failed check.
function finish(run) {
  const end = (code) => cleanUp().catch((e) => console.error(e)).then(() => process.exit(code));
  run().then(() => end(0), (err) => {
    console.error(err);
    return end(1);
  });
}

const FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1';
const IST_MS = 5.5 * 3600e3;

// The library that keeps a program's timers off the deadlines libfaketime
// shifts (tests/support/clock/real_timerfd.cpp), from the program's build.
function realTimers(program) {
  const lib = path.join(path.dirname(program), '..', 'lib', 'real_timerfd.so');
  if (!fs.existsSync(lib)) throw new Error(`${lib} is missing: build the target real_timerfd`);
  return lib;
}

// A server clock read from a file that libfaketime reads at every call:
// set(day, "HH:MM" or "HH:MM:SS" India time) moves it there, running on;
// `env` starts a server program on it.
function serverClock() {
  const file = path.join(tempFolder('executor-clock-'), 'now');
  const set = (day, time) => {
    const hms = time.length === 5 ? `${time}:00` : time;
    const utc = new Date(new Date(`${day}T${hms}Z`).getTime() - IST_MS).toISOString();
    fs.writeFileSync(file, `@${utc.slice(0, 10)} ${utc.slice(11, 19)}`);
  };
  const env = { LD_PRELOAD: FAKETIME, FAKETIME_TIMESTAMP_FILE: file, FAKETIME_NO_CACHE: '1',
    FAKETIME_DONT_FAKE_MONOTONIC: '1', TZ: 'UTC',
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':') };
  return { set, env };
}

module.exports = { CHROMIUM, IST_MS, serverClock, freePort, startServer, serverChild, stopServer, launch, watch, ready, click, fill, said, finish };
