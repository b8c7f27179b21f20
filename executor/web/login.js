// The brokers as the server lists them (filled when the Accounts view first
// opens) and the broker login that its cards and the dashboard's Log in
// share: the dashboard's may run before that view was ever opened, and its
// login window must open inside the click. Also an account's login and
// automatic login in words.

import { fmtClock, fmtTime, words } from "./formats.js";
import { api, ApiError, call, enc, sentence } from "./api.js";
import { refresh } from "./page.js";

export let brokerList = [];

export function setBrokers(list) { brokerList = list; }

export function brokerOf(name) { return brokerList.find((b) => b.name === name) || null; }

// The JSON login routes answer 202 and 409 with bodies the login needs.
export async function loginCall(method, path, body) {
  const { res, data } = await call(method, path, body);
  if (res.status >= 400 && res.status !== 409) throw new ApiError(sentence(res.status, data), res.status);
  return { status: res.status, data };
}

// The broker's page reports through the callback page's message. A window
// closed before that message, or a login that takes longer than
// LOGIN_WAIT_MS, ends the wait with its sentence, so the control never
// stays busy.
const LOGIN_WAIT_MS = 5 * 60000;
const LOGIN_POLL_MS = 400;

function brokerName(a) { return (brokerOf(a.broker) || {}).label || a.broker_label || a.broker; }

function waitLoginMessage(a, win) {
  const name = brokerName(a);
  return new Promise((resolve, reject) => {
    const started = Date.now();
    let poll = null;
    const end = () => { window.removeEventListener("message", onMessage); clearInterval(poll); };
    const onMessage = (ev) => {
      if (ev.origin !== location.origin || !ev.data || ev.data.t !== "broker-login") return;
      end();
      resolve(ev.data);
    };
    window.addEventListener("message", onMessage);
    poll = setInterval(() => {
      if (win && win.closed) {
        end();
        reject(new ApiError(`The ${name} login window was closed before ${name} sent you back. Log in again to retry.`, 400));
      } else if (Date.now() - started > LOGIN_WAIT_MS) {
        end();
        if (win) win.close();
        reject(new ApiError(`The ${name} login didn't finish within ${LOGIN_WAIT_MS / 60000} minutes. Log in again to retry.`, 400));
      }
    }, LOGIN_POLL_MS);
  });
}

// What a login says while the broker's page is open: this page cannot see
// that tab, so it says what it waits for and what to check there.
function loginWaitText(a) {
  const name = brokerName(a);
  return `Waiting for you to log in on ${name}'s page in the login window (up to ${LOGIN_WAIT_MS / 60000} minutes). ` +
    `If that window shows no ${name} page, check this computer's internet connection, then close the window and log in again.`;
}

async function finishByMessage(a, win, waiting) {
  if (!win) throw new ApiError("The browser blocked the login window: allow pop-ups for this page, then log in again.", 400);
  if (waiting) waiting(loginWaitText(a));
  const msg = await waitLoginMessage(a, win);
  await refresh();
  if (!msg.ok) throw new ApiError(msg.error || "The login didn't finish", 400);
  return `${a.label || a.account_ref} is logged in`;
}

export async function loginOutcome(a, out, waiting) {
  const d = out.data || {};
  if (out.status === 200) { await refresh(); return `${a.label || a.account_ref} is logged in`; }
  if (out.status === 202) return d.message;
  if (d.redirect) return finishByMessage(a, window.open(d.redirect, "broker-login"), waiting);
  // Typed values the broker asks for, then the same login again.
  const body = { _state: d.state || {} };
  for (const f of d.need || []) {
    const v = window.prompt(`${d.message}\n${f.label}`);
    if (v === null) throw new ApiError("Login stopped", 400);
    body[f.name] = v;
  }
  return loginOutcome(a, await loginCall("POST", `/api/accounts/${enc(a.account_ref)}/login`, body), waiting);
}

// `waiting` says beside the control what the login waits for.
export async function startLogin(a, waiting) {
  const ref = enc(a.account_ref);
  // Opened at once, inside the click, so that popup blockers let it through.
  const win = window.open("about:blank", "broker-login");
  let start;
  try {
    start = await api("GET", `/api/accounts/${ref}/login`);
  } catch (e) {
    if (win) win.close();
    throw e;
  }
  if (start.url) {
    if (win) win.location = start.url;
    return finishByMessage(a, win, waiting);
  }
  if (win) win.close();
  return loginOutcome(a, await loginCall("POST", `/api/accounts/${ref}/login`, {}), waiting);
}


export function autoLoginState(a) {
  const s = a.auto_login;
  if (!s) return { text: a.broker === "paper" ? "" : a.auto_login_off ? "Off for this account" : "Not used", kind: "" };
  if (!s.on) return { text: "Switched off", kind: "" };
  if (s.paused) return { text: "Paused: logged out by hand", kind: "warn" };
  if (s.gave_up) {
    const tries = `Gave up after ${s.tries} ${Number(s.tries) === 1 ? "try" : "tries"}`;
    return { text: `${tries}${s.error ? ": " + s.error : ""}`, short: tries, kind: "bad" };
  }
  if (s.waiting) return { text: `Waiting for approval in the broker's app${s.next_at ? " until " + fmtClock(s.next_at) : ""}`, kind: "warn" };
  if (s.ok === true) return { text: `Logged in automatically at ${fmtClock(s.done_at)}`, kind: "ok" };
  if (s.ok === false) {
    const next = s.next_at ? `next try ${fmtClock(s.next_at)}` : "";
    return { text: `Try ${s.tries} of ${s.max_tries} failed${s.error ? ": " + s.error.replace(/[.!]$/, "") : ""}${next ? "; " + next : ""}`,
      short: `Failed${next ? ", " + next : ""}`, kind: "warn" };
  }
  if (!s.trading_day) return { text: "Not a trading day", kind: "" };
  return { text: `Daily from ${s.at}${s.next_at ? "; next try " + fmtClock(s.next_at) : ""}`, kind: "" };
}

export function loginState(a) {
  if (a.broker === "paper") return { text: "Paper", kind: "info" };
  const st = (a.session && a.session.status) || "";
  if (a.logged_in) {
    const until = a.session && a.session.valid_until ? ` until ${fmtTime(a.session.valid_until)}` : "";
    return { text: (st === "expiring" ? "Expiring" : "Logged in") + until, kind: st === "expiring" ? "warn" : "ok" };
  }
  return { text: st === "expired" ? "Session ended" : "Not logged in", kind: "bad" };
}

export async function logInNow(a) {
  const reply = await api("POST", "/api/auto_login/run");
  await refresh();
  const r = (reply || {})[a.account_ref];
  if (!r) throw new ApiError("Nothing to log in: automatic login is off for this account or needs its saved login details.", 400);
  if (r.skipped) return `Not logged in again: ${words(r.skipped)}`;
  if (r.ok) return "Logged in";
  throw new ApiError(r.error || "The login didn't work", 400);
}
