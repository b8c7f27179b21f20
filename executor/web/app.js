// The browser interface: a set-up or sign-in card, then the signed-in shell
// with a header that always shows the executor's state, one view per hash
// (#dashboard, #orders, ...) and a refresh every few seconds from
// /api/state and the lists the open view shows. Refreshes replace only the
// tables whose data changed, never a form, so nothing typed is lost.
// Everything from the server is put in as text, never as markup; refusals
// show the server's own sentence beside the control that asked.
"use strict";

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];
const REFRESH_MS = 4000;
const MTM_MS = 30000;
const PAGE_ROWS = 100;

// ---------------------------------------------------------------- elements

function el(tag, props, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k === "data") Object.assign(e.dataset, v);
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const kid of kids.flat()) {
    if (kid === null || kid === undefined || kid === false) continue;
    e.append(kid instanceof Node ? kid : String(kid));
  }
  return e;
}

function td(value, cls) {
  return el("td", { class: cls }, value instanceof Node ? value : value === null || value === undefined ? "" : String(value));
}

function badge(text, kind) { return el("span", { class: "badge " + (kind || "") }, text); }

// ---------------------------------------------------------------- formats

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const IST_MS = 19800000;
const p2 = (n) => String(n).padStart(2, "0");

// India time as "18 Dec 12:40:15"; text that is no time is shown as it is.
function fmtTime(v) {
  if (!v) return "";
  const d = new Date(v);
  if (Number.isNaN(d.getTime())) return String(v);
  const t = new Date(d.getTime() + IST_MS);
  return `${t.getUTCDate()} ${MONTHS[t.getUTCMonth()]} ${p2(t.getUTCHours())}:${p2(t.getUTCMinutes())}:${p2(t.getUTCSeconds())}`;
}

function fmtClock(v) {
  const d = new Date(v);
  if (!v || Number.isNaN(d.getTime())) return "";
  const t = new Date(d.getTime() + IST_MS);
  return `${p2(t.getUTCHours())}:${p2(t.getUTCMinutes())}`;
}

// India date "YYYY-MM-DD" of a time text.
function istDay(v) {
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? "" : new Date(d.getTime() + IST_MS).toISOString().slice(0, 10);
}

function num(v) {
  if (v === null || v === undefined || v === "") return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
}

// Indian grouping (1,23,456.50); one formatter per number of decimals,
// since making one costs far more than using it.
const formats = new Map();
function grouped(n, places) {
  let f = formats.get(places);
  if (!f) {
    f = new Intl.NumberFormat("en-IN", { minimumFractionDigits: places, maximumFractionDigits: places });
    formats.set(places, f);
  }
  // A figure that rounds to zero shows as 0.00, not "-0.00": the sign of a
  // zero, or of a loss smaller than a paisa, says nothing.
  return f.format(Math.abs(n) < 0.5 * 10 ** -places ? 0 : n);
}

// Prices with the exchange's decimals: currency contracts quote to 4.
function fmtPrice(v, exch) {
  const n = num(v);
  if (n === null) return "";
  return grouped(n, exch === "CDS" || exch === "BCD" ? 4 : 2);
}

function fmtMoney(v) {
  const n = num(v);
  return n === null ? "" : grouped(n, 2);
}

function moneyCell(v) {
  const n = num(v);
  return td(fmtMoney(v), "num" + (n >= 0.005 ? " pos" : n <= -0.005 ? " neg" : ""));
}

function fmtInt(v) { const n = num(v); return n === null ? "" : grouped(n, 0); }

const words = (code) => (code ? String(code).replace(/_/g, " ") : "");

const exchOfKey = (key) => String(key || "").split("|")[0];

function parseInst(text) {
  if (text && typeof text === "object") return text;
  try { const v = JSON.parse(text || "null"); return v && typeof v === "object" ? v : {}; } catch (e) { return {}; }
}

const RESULT_KIND = { traded: "ok", complete: "ok", refused: "bad", rejected: "bad", failed: "bad", error: "bad",
  bad_alert: "bad", bad_signature: "bad", expired: "warn", duplicate: "warn", unsupported: "warn", pending: "info",
  queued_confirm: "info", open: "info", sent: "info", new: "info", unknown: "warn", cancelled: "warn" };

const WORKING = ["new", "sent", "open", "pending", "unknown"];

// A refusal's reason in words; the code stays in the journals.
const REASONS = {
  outside_window: "Outside the trading window: live orders go out on trading days from 09:15, entries until 15 minutes before the close and exits until the close.",
  exchange_not_supported: "Only NSE F&O (NFO) contracts are traded for now.",
  expired: "The signal had expired before it was decided (entries are taken for 45 seconds).",
  kill_switch_on: "The kill switch is on: new entries are refused.",
  money_limit_hit: "Today's money limit of the strategy is hit: new entries are refused.",
  not_logged_in: "The account is not logged in: log in to it on the Accounts page.",
  standby: "This executor is the standby of a pair: the primary trades.",
  standby_executor: "This account trades on the other executor of the pair.",
  not_added: "The strategy is new and not added yet: add it on the Strategies page.",
  ignored: "The strategy is set to be ignored.",
  strategy_off: "The strategy's trading is off: switch it on on the Strategies page.",
  no_accounts: "No account is mapped to the strategy: map one on the Strategies page.",
  nothing_to_do: "There was nothing to trade for any account.",
  book_matches_target: "The position already matches the signal: nothing to trade.",
  difference_not_in_legs: "The position differs from the signal's target, and the signal's legs don't cover the difference.",
  above_freeze_qty: "An order is above the exchange's freeze quantity and splitting is off.",
  account_missing: "A mapped account no longer exists.",
  account_off: "The account is switched off.",
  client_mismatch: "The signal came for another Zentrovia client than the one set up here.",
  no_id: "The signal had no id.",
  no_expiry: "The signal had no expiry time.",
  older_than_applied: "The signal is older than one already applied for this strategy.",
  id_seen: "This signal had already been received.",
  trade_id_opened: "This trade had already been opened.",
  version: "The signal's format version is not supported.",
  kind: "The signal's kind is not supported.",
  broker_rejected: "The broker rejected the order.",
  not_sent: "None of its orders went out: each order's message says why.",
};
// The same reasons told as past, for a signal shown after its moment (a
// strategy's last signal, read hours or days later): "the kill switch was
// on", never "is on" while it may be off by now.
const PAST_REASONS = {
  outside_window: "it came outside the trading window",
  exchange_not_supported: "its contract was not an NSE F&O (NFO) one, the only ones traded",
  expired: "the signal had expired before it was decided",
  missed: "the exit signal had expired before it was decided",
  kill_switch_on: "the kill switch was on",
  money_limit_hit: "the strategy's money limit for that day was hit",
  not_logged_in: "the account was not logged in",
  standby: "this executor was the standby of its pair",
  standby_executor: "the account traded on the other executor of the pair",
  not_added: "the strategy was new and not added yet",
  ignored: "the strategy was set to be ignored",
  strategy_off: "the strategy's trading was off",
  no_accounts: "no account was mapped to the strategy",
  nothing_to_do: "there was nothing to trade for any account",
  book_matches_target: "the position already matched the signal",
  difference_not_in_legs: "the position differed from the signal's target, and the signal's legs didn't cover the difference",
  above_freeze_qty: "an order was above the exchange's freeze quantity and splitting was off",
  account_missing: "a mapped account no longer existed",
  account_off: "the account was switched off",
  client_mismatch: "the signal came for another Zentrovia client than the one set up here",
  no_id: "the signal had no id",
  no_expiry: "the signal had no expiry time",
  older_than_applied: "the signal was older than one already applied for this strategy",
  id_seen: "this signal had already been received",
  trade_id_opened: "this trade had already been opened",
  version: "the signal's format version was not supported",
  kind: "the signal's kind was not supported",
  broker_rejected: "the broker rejected the order",
  not_sent: "none of its orders went out",
  risk_limit: "a risk limit of the strategy or the account was reached",
  too_many_errors: "too many of that day's orders had failed",
  exit_failed_today: "an exit of that underlying had failed that day",
  bad_alert: "the signal could not be read",
  bad_signature: "the signal's signature did not match",
  error: "the executor could not decide it",
};
// How the past sentence begins, by the signal's result; others by the result's words.
const PAST_RESULTS = { duplicate: "Not traded", unsupported: "Not traded", bad_alert: "Not read", error: "Failed" };

// A signal's result and reason as past, with its time ("Refused at 09:20:
// the kill switch was on."), the day named when it was not today's. `text`
// is the executor's own sentence for it, said as written.
function pastReasonText(result, reason, at, text) {
  const clock = fmtClock(at);
  const today = istDay(at) === istDay(state ? state.now : Date.now());
  const when = clock ? (today ? ` at ${clock}` : ` on ${shortDay(istDay(at))} at ${clock}`) : "";
  const w = words(result || "refused");
  const head = PAST_RESULTS[result] || w[0].toUpperCase() + w.slice(1);
  const why = text || PAST_REASONS[reason] || words(reason);
  return `${head}${when}: ${why}${/[.!?]$/.test(why) ? "" : "."}`;
}

// The sentence of a result's reason; `text` the executor's own sentence for
// it when it wrote one (a contract whose own trading had ended). Today's signals, the dashboard's last signals,
// the activity and the test form all say a reason with this one function.
function reasonText(reason, text) {
  if (!reason) return "";
  if (text) return text;
  // After the close an exit lives as long as an entry, and each account's
  // window judges it: a missed exit aged before it was decided.
  if (reason === "missed") return "The exit signal had expired before it was decided.";
  if (REASONS[reason]) return REASONS[reason];
  const w = words(reason);
  return w[0].toUpperCase() + w.slice(1) + (/[.!?]$/.test(w) ? "" : ".");
}

// ---------------------------------------------------------------- calls

class ApiError extends Error {
  // `data`: the refusal's answer, whose "field" names the field it is about.
  constructor(message, status, silent, data) {
    super(message);
    this.status = status;
    this.silent = !!silent;
    this.data = data || null;
  }
}

// The server's sentence for a refusal; never a code or a JSON dump.
function sentence(status, data) {
  if (data && typeof data.detail === "string" && data.detail) return data.detail;
  if (data && Array.isArray(data.detail) && data.detail.length) {
    const d = data.detail[0];
    const where = Array.isArray(d.loc) ? d.loc[d.loc.length - 1] : "";
    return `${where ? `"${where}": ` : ""}${d.msg || "a value isn't valid"}`;
  }
  if (data && typeof data.error === "string" && data.error) return data.error;
  if (status === 404) return "This executor doesn't offer that.";
  if (status === 413) return "That is too large to send.";
  if (status >= 500) return "The executor could not do that (an internal error). Try again; the notices may say more.";
  return "The executor refused that.";
}

let online = true;
function setOnline(ok) {
  if (ok === online) return;
  online = ok;
  $("#st-conn").hidden = ok;
}

async function call(method, path, body) {
  const opts = { method, headers: {}, credentials: "same-origin" };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    setOnline(false);
    throw new ApiError("The executor can't be reached; it may be restarting.", 0);
  }
  setOnline(true);
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  if (res.status === 401 && data && data.error === "login required") {
    sessionEnded();
    throw new ApiError("Your session ended; sign in again.", 401, true);
  }
  return { res, data };
}

async function api(method, path, body) {
  const { res, data } = await call(method, path, body);
  if (!res.ok) throw new ApiError(sentence(res.status, data), res.status, false, data);
  return data;
}

const enc = encodeURIComponent;

// Every form is sent by its script; none may navigate the page, also not
// one whose script has not come yet.
document.addEventListener("submit", (ev) => ev.preventDefault());

// ---------------------------------------------------------------- feedback

function say(out, text, kind) {
  if (!out) return;
  out.textContent = text || "";
  out.className = "result" + (kind ? " " + kind : "");
  // A result tells of its day's data: it carries the day, and goes with it.
  if (text && kind !== "busy" && state) out.dataset.day = istDay(state.now);
  else delete out.dataset.day;
  delete out.dataset.of;
}

// What a result line is about, by its control's data-of: the line goes
// once that is read anew ("mark": the mark to market it told of).
const RESULT_OF = { mark: () => (state && state.mtm_last && state.mtm_last.at) || "" };

function resultOf(ctl) {
  const of = ctl && ctl.dataset.of;
  return of && RESULT_OF[of] ? `${of}|${RESULT_OF[of]()}` : "";
}

// The result lines of a view that no longer tell of what it shows: said on
// another day, or about data read anew since.
function dropStaleResults(view) {
  const day = state ? istDay(state.now) : "";
  for (const out of $$(".result[data-day]", view)) {
    const [of] = (out.dataset.of || "").split("|");
    if (out.dataset.day !== day || (of && RESULT_OF[of] && out.dataset.of !== `${of}|${RESULT_OF[of]()}`)) say(out, "");
  }
}

function toast(text, kind) {
  const t = el("div", { class: "toast " + (kind || ""), role: kind === "bad" ? "alert" : "status" }, text);
  $("#toasts").append(t);
  setTimeout(() => t.remove(), kind === "bad" ? 9000 : 5000);
}

// The result area beside a control: its own, or its row's, card's or form's.
function resultFor(ctl) {
  if (!ctl) return null;
  const box = ctl.closest(".actions, h1, h2, td, .account-card, #kill-banner, form");
  if (!box) return null;
  let out = box.querySelector(":scope > .result") || box.querySelector(".result");
  if (!out && box.tagName === "TD") out = box.appendChild(el("span", { class: "result" }));
  return out;
}

// Runs one request started by `ctl`: busy while it runs, then the sentence
// it returns (or the refusal) beside the control, or as a toast. `fn` is
// handed a function that says, while it runs, what it waits for.
async function act(ctl, fn, done) {
  const out = resultFor(ctl);
  clearSteps(ctl);
  if (ctl) { ctl.disabled = true; ctl.setAttribute("aria-busy", "true"); }
  say(out, "Working…", "busy");
  const waiting = (text) => { if (out && out.isConnected) say(out, text, "busy"); };
  try {
    const msg = await fn(waiting);
    // A sentence, or {text, kind} for a result that is no plain success.
    const text = typeof msg === "string" ? msg : msg && msg.text ? msg.text : done || "";
    const kind = (msg && msg.kind) || "ok";
    // A refresh may have redrawn the row that held the control.
    if (out && out.isConnected) {
      say(out, text, kind);
      const of = resultOf(ctl);
      if (of && text) out.dataset.of = of;
    } else if (text) toast(text, kind);
    return true;
  } catch (e) {
    if (e.silent) { say(out, ""); return false; }
    if (out && out.isConnected) say(out, e.message, "bad");
    else toast(e.message, "bad");
    return false;
  } finally {
    if (ctl) { ctl.disabled = false; ctl.removeAttribute("aria-busy"); }
  }
}

// The step lists of the control's form: the previous request's, stale once
// a new one starts.
function clearSteps(ctl) {
  const form = ctl && ctl.closest("form");
  if (!form) return;
  for (const list of $$(".steps", form)) { list.replaceChildren(); list.hidden = true; }
}

function button(text, fn, opts = {}) {
  const b = el("button", { type: "button", class: opts.cls || "plain small", data: { act: opts.act || text } }, text);
  b.addEventListener("click", () => act(b, fn, opts.done));
  return b;
}

function fields(form) {
  const out = {};
  for (const e of form.elements) {
    if (!e.name) continue;
    out[e.name] = e.type === "checkbox" ? e.checked : e.value;
  }
  return out;
}

// Checks the form's own rules before anything is sent: every broken one is
// marked on its input with its sentence beside it, the first focused; the
// submit button's line gives the one sentence, or how many need a change.
// `extra` is the form's own rules: a sentence (said when the inputs' own
// rules hold), or [field name, sentence] pairs, each marking its field.
function check(form, extra) {
  clearFieldMarks(form);
  const broken = [];
  for (const e of form.elements) {
    if (!e.name || e.disabled || !e.willValidate || e.closest("[hidden]")) continue;
    const v = e.type === "checkbox" ? e.checked : e.value.trim();
    const label = (e.closest("label")?.childNodes[0]?.textContent || e.name).trim();
    let why = "";
    if (e.required && !v) why = `Enter ${label.toLowerCase()}.`;
    else if (e.minLength > 0 && v && e.value.length < e.minLength) why = `${label}: use at least ${e.minLength} characters.`;
    if (why) broken.push([e, why]);
  }
  const more = extra ? extra() : "";
  if (Array.isArray(more)) {
    for (const [name, why] of more) {
      const e = form.elements[name];
      if (why && e && !broken.some(([b]) => b === e)) broken.push([e, why]);
    }
  } else if (more && !broken.length) {
    return more;
  }
  for (const [e, why] of broken) markField(e, why);
  if (broken.length) broken[0][0].focus();
  return broken.length > 1 ? `${broken.length} fields need a change.` : broken.length ? broken[0][1] : "";
}

// A sentence beside its field, as the settings forms show a refusal: the
// field marked, the sentence under it.
function markField(input, text) {
  input.setAttribute("aria-invalid", "true");
  (input.closest("label") || input.parentElement).append(el("small", { class: "field-error", role: "alert" }, text));
}

function clearFieldMarks(form) {
  for (const e of form.elements) e.removeAttribute("aria-invalid");
  for (const e of $$(".field-error", form)) e.remove();
}

// A refusal whose answer names its field (`nameOf` gives the form's name
// for it): its sentence goes beside that field, and the form's own line
// says one needs a change. Any other refusal is given back as it came.
function besideField(form, e, nameOf) {
  const name = e instanceof ApiError && e.data && e.data.field ? nameOf(e.data) : "";
  const input = name ? form.elements[name] : null;
  if (!input || !input.name) return e;
  markField(input, e.message);
  input.focus();
  return new ApiError("Not saved: one field needs a change.", e.status);
}

function onSubmit(sel, fn, opts = {}) {
  const form = $(sel);
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const submit = ev.submitter || form.querySelector("button:not([type=button])");
    const why = check(form, opts.check && (() => opts.check(fields(form), form)));
    if (why) {
      clearSteps(submit);
      if (opts.refused) opts.refused(why);
      return say(resultFor(submit), why, "bad");
    }
    act(submit, () => fn(fields(form), form), opts.done);
  });
}

// ---------------------------------------------------------------- sign-in

let auth = null;
let state = null;

function gate(which) {
  stopRefresh();
  // What the app said belonged to a session that has ended.
  for (const out of $$("#app .result")) say(out, "");
  $("#boot").hidden = true;
  $("#app").hidden = true;
  $("#gate").hidden = false;
  for (const id of ["#setup", "#login"]) $(id).hidden = id !== which;
  const first = $(`${which} input:not([value]), ${which} input`);
  if (first) first.focus();
}

// One look at /api/auth after another: an answer from before a sign-in
// must not land after the sign-in's own.
let booted = Promise.resolve();
function boot() {
  booted = booted.then(bootOnce, bootOnce);
  return booted;
}

async function bootOnce() {
  try {
    auth = await api("GET", "/api/auth");
  } catch (e) {
    if (!$("#app").hidden) return;  // a dropped connection: the app says "Reconnecting"
    $("#boot").hidden = false;
    $("#boot").textContent = e.message;
    setTimeout(boot, 3000);
    return;
  }
  $("#version").textContent = `${auth.app} ${auth.version}`;
  if (!auth.setup) return gate("#setup");
  if (!auth.authed) return gate("#login");
  enterApp();
}

// A session that ends under an open app brings back the sign-in card, which
// says why it is there.
function sessionEnded() {
  const inApp = !$("#app").hidden;
  if (!inApp && !$("#gate").hidden) return;
  boot().then(() => {
    if (inApp && !$("#login").hidden) say(resultFor($("#login button")), "Your session ended; sign in again.", "bad");
  });
}

onSubmit("#setup", async (f) => {
  try {
    await api("POST", "/api/setup", { username: f.username.trim(), password: f.password });
  } catch (e) {
    if (!/already set up/.test(e.message)) throw e;
    // Another browser finished the set-up first: its admin signs in here.
    $("#setup").reset();
    await boot();
    say(resultFor($("#login button")), "This executor was set up from another browser meanwhile: sign in with the admin made there.", "bad");
    return "";
  }
  $("#setup").reset();
  await boot();
}, { check: (f) => (f.password !== f.password2 ? "The two passwords differ." : "") });

onSubmit("#login", async (f, form) => {
  await api("POST", "/api/login", { username: f.username.trim(), password: f.password });
  form.reset();
  await boot();
});

$("#signout").addEventListener("click", async () => {
  try { await api("POST", "/api/logout"); } catch (e) { /* signed out either way */ }
  await boot();
});

function enterApp() {
  $("#boot").hidden = true;
  $("#gate").hidden = true;
  $("#app").hidden = false;
  $("#who").textContent = auth.user + (auth.admin ? " (admin)" : "");
  $("#who").title = $("#who").textContent;
  $("#user-save").hidden = !auth.admin;
  $("#quit").hidden = true;
  route();
  startRefresh();
}

// ---------------------------------------------------------------- views

// The views are the links of the page's nav: the hash a link opens is the
// view's name, its text the view's title (the page title and the phone
// menu's label).
const NAV_LINKS = [...document.querySelectorAll("#nav a[href^='#']")].map((a) => [a.hash.slice(1), a.textContent.trim()]);
const VIEWS = NAV_LINKS.map(([name]) => name);
const TITLES = Object.fromEntries(NAV_LINKS);

function currentView() {
  const v = location.hash.replace(/^#\/?/, "");
  return VIEWS.includes(v) ? v : "dashboard";
}

const opened = new Set();  // views whose one-time loads ran

function route() {
  if ($("#app").hidden) return;
  const v = currentView();
  for (const name of VIEWS) $(`#v-${name}`).hidden = name !== v;
  for (const a of $$("#nav a")) {
    if (a.getAttribute("href") === "#" + v) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  document.title = `${TITLES[v]} · Zentrovia Executor`;
  $("#nav-current").textContent = TITLES[v];
  openMenu(false);
  if (state) renderView(v);
}
window.addEventListener("hashchange", route);

// On a phone the views are a menu behind one button.
function openMenu(open) {
  $("#nav").classList.toggle("open", open);
  $("#nav-menu").setAttribute("aria-expanded", String(open));
}
$("#nav-menu").addEventListener("click", () => openMenu(!$("#nav").classList.contains("open")));
// The phone header's height varies with its pills; the opened menu sits under it.
new ResizeObserver(([e]) => document.documentElement.style.setProperty("--top-h", `${Math.ceil(e.target.offsetHeight)}px`))
  .observe($("#top"));
// A pick closes the menu, also the view already open (no hash change then).
$("#nav").addEventListener("click", (ev) => { if (ev.target.closest("a")) openMenu(false); });

// ---------------------------------------------------------------- refresh

let timer = null;
let refreshing = false;
let lastMtm = 0;

function startRefresh() {
  stopRefresh();
  // The first state is drawn, then marked at once (markIfDue).
  markedSig = null;
  refresh();
  timer = setInterval(refresh, REFRESH_MS);
}

function stopRefresh() {
  if (timer) clearInterval(timer);
  timer = null;
}

async function refresh() {
  if (refreshing || $("#app").hidden) return;
  refreshing = true;
  try {
    const next = await api("GET", "/api/state");
    // While the disk fails its reads the answer holds only what the server
    // keeps in memory: the stored pieces last shown stay.
    state = next.accounts ? next : { accounts: [], strategies: [], ...state, ...next };
    renderHeader();
    fillPickers();
    await renderView(currentView());
    readPaperFunds();
    if (await markIfDue()) await renderView(currentView());
  } catch (e) {
    // Kept: the last data stays on screen; the header says "Reconnecting".
    if (e.status === 0) markedSig = null;
  } finally {
    refreshing = false;
  }
}

async function renderView(v) {
  const first = !opened.has(v);
  opened.add(v);
  const view = $(`#v-${v}`);
  view.setAttribute("aria-busy", "true");
  try {
    await (LOADERS[v] || (() => {}))(first);
    dropStaleResults(view);
  } catch (e) {
    if (!e.silent && e.status !== 0) toast(e.message, "bad");
  } finally {
    view.removeAttribute("aria-busy");
  }
}

// ---------------------------------------------------------------- lookups

const strategyName = (id) => {
  const s = state && state.strategies.find((r) => r.id === id);
  return s ? s.name || s.id : id || "";
};
const accountLabel = (ref) => {
  const a = state && state.accounts.find((r) => r.account_ref === ref);
  return a ? a.label || a.account_ref : ref || "";
};

// Rebuilds a table body only when its rows changed.
const shown = new WeakMap();
function fillTable(table, rows, rowFn, sig) {
  const key = sig === undefined ? JSON.stringify(rows) : sig;
  const panel = table.closest(".panel, form, section");
  const empty = panel && panel.querySelector(".empty");
  if (empty) empty.hidden = rows.length > 0;
  if (shown.get(table) === key) return false;
  shown.set(table, key);
  table.tBodies[0].replaceChildren(...rows.map(rowFn));
  return true;
}

function setOptions(select, options, keepFirst) {
  const sig = JSON.stringify(options);
  if (select.dataset.sig === sig) return;
  select.dataset.sig = sig;
  const was = select.value;
  const head = keepFirst ? [...select.options].slice(0, 1) : [];
  select.replaceChildren(...head, ...options.map(([value, text]) => new Option(text, value)));
  if ([...select.options].some((o) => o.value === was)) select.value = was;
}

function fillPickers() {
  const strategies = state.strategies.map((s) => [s.id, s.name || s.id]);
  const accounts = state.accounts.map((a) => [a.account_ref, a.label || a.account_ref]);
  for (const s of $$(".pick-strategy")) setOptions(s, strategies, false);
  for (const s of $$(".pick-account")) setOptions(s, accounts, false);
  for (const s of $$(".pick-strategy-any")) setOptions(s, [["", "All"], ...strategies], false);
  for (const s of $$(".pick-account-any")) setOptions(s, [["", "All"], ...accounts], false);
  setOptions($("#o-filter [name=strategy]"), strategies, true);
  setOptions($("#o-filter [name=account]"), accounts, true);
  setOptions($("#account-pick"), accounts, true);
}

// ---------------------------------------------------------------- header

function pill(node, text, kind) {
  node.textContent = text;
  node.className = "pill " + (kind || "");
}

function renderHeader() {
  const s = state;
  pill($("#st-trading"), s.kill_all ? "Kill switch ON" : "Trading on", s.kill_all ? "bad" : "ok");
  const liveAccounts = s.accounts.filter((a) => a.mode === "live" && a.enabled);
  const live = s.live_allowed && liveAccounts.some((a) => a.logged_in);
  pill($("#st-mode"), live ? "Live" : "Paper", live ? "warn" : "info");
  $("#st-mode").title = live ? "A live account is logged in: its orders are real."
    : liveAccounts.length ? "No live account is logged in: only paper orders go out." : "Only paper accounts.";
  if (Date.now() - marketAt > MARKET_MS) {
    marketAt = Date.now();
    api("GET", "/api/market").then(showMarket, () => { marketAt = 0; });
  }
  const sig = s.signal || {};
  if (!sig.enabled) pill($("#st-link"), "Signals: off", "");
  else pill($("#st-link"), `Signals: ${words(sig.state) || "starting"}`, sig.state === "connected" || sig.state === "live" ? "ok" : "warn");
  $("#st-link").title = sig.error || "";
  // While the store's writes fail, alerts are refused: the pill says so until one succeeds.
  const disk = s.disk_warning || "";
  if (disk) pill($("#st-disk"), /read-only/.test(disk) ? "Data folder read-only" : /fails/.test(disk) ? "Disk failing" : "Disk full", "bad");
  $("#st-disk").title = disk;
  $("#st-disk").hidden = !disk;
  $("#kill-banner").hidden = !s.kill_all;
}

// The market pill: open or closed, why, and when it next opens.
const MARKET_MS = 60000;
let marketAt = 0;
function showMarket(m) {
  const next = m.open || !m.next_open_text ? "" : ` · opens ${m.next_open_text}`;
  pill($("#st-market"), `NSE ${m.text ? m.text[0].toLowerCase() + m.text.slice(1) : ""}${next}`, m.open ? "ok" : "");
  $("#st-market").hidden = false;
}

$("#kill-release").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  await api("POST", "/api/kill", { scope: "all", on: false });
  say(resultFor($("#kill-on")), "");
  await refresh();
  toast("Entries allowed again", "ok");
}));

// ---------------------------------------------------------------- dashboard

let alertsToday = [];
const funds = new Map();  // ref -> {available, error}

// The last mark when it was taken on the India day the server is on: a mark
// of another day is not today's money, whatever its figures.
function mtmToday() {
  const m = state && state.mtm_last;
  return m && m.at && istDay(m.at) === istDay(state.now) ? m : null;
}

function mtmTotals() { const m = mtmToday(); return (m && m.totals) || []; }

function sumBy(rows, pick) { return rows.reduce((n, r) => n + (num(pick(r)) || 0), 0); }

// "29 Dec" of a day "2026-12-29".
function shortDay(day) {
  const m = /^\d{4}-(\d{2})-(\d{2})$/.exec(day || "");
  return m ? `${Number(m[2])} ${MONTHS[Number(m[1]) - 1]}` : String(day || "");
}

// ---------------------------------------------------------------- money figures

// Every money figure the server hands out says what it rests on ({value,
// state, counts}): a line's price (today's from a broker, the paper market
// or an alert, none today, or its contract expired), a total's realized,
// unrealized or MTM (known, partly unknown, unknown, at an earlier day's
// mark). This is the one place that turns a figure and its state into what
// a cell shows: {text, words, cls}. `place` picks the words' length: "pnl"
// a day's realized that stands for the day (the dashboard's Day P&L),
// "tile" the Day MTM tile's whole sentence.
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const signCls = (v) => { const n = num(v); return n >= 0.005 ? " pos" : n <= -0.005 ? " neg" : ""; };
const lastKnownText = (day) => `at the last known price${day ? `, from ${shortDay(day)}` : ""}`;

function settledWords(f) {
  const n = num(f.settled) || 0;
  return n ? `no settlement price (${plural(n, "leg", "legs")} settled without one)` : "no settlement price";
}

function unpricedWords(f) {
  const missing = num(f.missing) || 0;
  const legs = Math.max(missing, num(f.open_legs) || 0);
  return `${missing} of ${plural(legs, "open leg", "open legs")} ${missing === 1 ? "has" : "have"} no price today`;
}

const expiredWords = (f) => {
  const n = num(f.expired_legs) || 0;
  return n ? `${plural(n, "expired leg", "expired legs")} left out (${n === 1 ? "settles" : "settle"} with the broker)` : "";
};

function lineWords(f) {
  if (f.state === "no_price") return "no price today";
  if (f.state === "expired") {
    const today = state && istDay(state.now);
    return `expired ${!f.expiry || f.expiry === today ? "" : `on ${shortDay(f.expiry)} `}at ${f.close}, settles with the broker`;
  }
  if (f.by === "alert") return `last alert price, ${f.alert_at ? fmtClock(f.alert_at) : "time unknown"}`;
  return f.by === "paper" ? "paper market" : `broker quote, ${f.source}`;
}

// The tile's sentence for a day's MTM that is not known: what is known of
// it, then what is not ("2,250.00 realized; 0.00 unrealized on 3 priced
// legs; 1 of 4 open legs has no price today").
function knownOfDay(f) {
  const missing = num(f.missing) || 0;
  const priced = Math.max(missing, num(f.open_legs) || 0) - missing;
  const parts = [f.state === "settled_unknown" ? `—, ${settledWords(f)}` : `${fmtMoney(f.realized)} realized`];
  if (priced) parts.push(`${fmtMoney(f.unrealized_priced)} unrealized${missing ? ` on ${plural(priced, "priced leg", "priced legs")}` : ""}`);
  if (missing) parts.push(unpricedWords(f));
  return parts.join("; ");
}

function moneyFigure(f, place) {
  if (!f) return { text: "", words: "", cls: "num" };
  const unknown = f.value === null || f.value === undefined;
  const join = (...w) => w.filter(Boolean).join("; ");
  if (f.state === "flat") return { text: "", words: "", cls: "num" };
  // A position line's figure names no total ("figure"): its state is its price's.
  if (!f.figure && (f.state === "priced" || f.state === "no_price" || f.state === "expired")) {
    const words = lineWords(f);
    return { text: unknown ? "—" : fmtMoney(f.value), words, cls: "num" + (unknown ? " unknown" : signCls(f.value)) };
  }
  if (unknown) {
    const words = place === "tile" ? knownOfDay(f)
      : f.state === "settled_unknown" ? settledWords(f) : unpricedWords(f);
    return { text: "—", words, cls: "num unknown" };
  }
  // A day's realized beside open legs without a price is not the day's
  // P&L; legs of expired contracts are left out of what open legs are worth.
  const realized = f.figure === "realized_today";
  const missing = num(f.missing) || 0;
  const words = join(f.state === "old_mark" ? lastKnownText(f.old_mark_day) : "",
    realized && place === "pnl" && missing ? `realized only: ${unpricedWords(f)}` : "", realized ? "" : expiredWords(f));
  return { text: fmtMoney(f.value), words, cls: "num" + signCls(f.value) + (f.state === "old_mark" ? " old-mark" : "") };
}

// The figure's nodes: the figure, then its words beneath or beside it.
function figureNodes(f, place) {
  const m = moneyFigure(f, place);
  const value = el("span", { class: "fig-value" }, m.text + (m.words && m.text === "—" ? "," : ""));
  return { m, nodes: m.words ? [value, " ", el("small", { class: "fig-words" }, m.words)] : [value] };
}

function figureCell(f, place) {
  const { m, nodes } = figureNodes(f, place);
  return el("td", { class: m.cls }, nodes);
}

// A labelled money figure of a card.
function figureCard(label, f, place) {
  const { m, nodes } = figureNodes(f, place);
  return figure(label, nodes, m.cls.replace(/^num ?/, ""));
}

// A stored figure without a state of its own (a book row's realized): known.
const known = (v) => ({ value: v, state: "known" });

// The mark's answer beside its button: how many legs it could not price.
function unpricedAnswer(overall) {
  const f = overall && overall.figures && overall.figures.unrealized;
  const n = (f && num(f.missing)) || 0;
  if (!n) return "";
  const m = Math.max(n, num(f.open_legs) || 0);
  return n === m ? `${m === 1 ? "The open leg has" : `All ${m} open legs have`} no price today`
    : `${n} of ${m} legs have no price today`;
}

function autoLoginState(a) {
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

function loginState(a) {
  if (a.broker === "paper") return { text: "Paper", kind: "info" };
  const st = (a.session && a.session.status) || "";
  if (a.logged_in) {
    const until = a.session && a.session.valid_until ? ` until ${fmtTime(a.session.valid_until)}` : "";
    return { text: (st === "expiring" ? "Expiring" : "Logged in") + until, kind: st === "expiring" ? "warn" : "ok" };
  }
  return { text: st === "expired" ? "Session ended" : "Not logged in", kind: "bad" };
}

async function logInNow(a) {
  const reply = await api("POST", "/api/auto_login/run");
  await refresh();
  const r = (reply || {})[a.account_ref];
  if (!r) throw new ApiError("Nothing to log in: automatic login is off for this account or needs its saved login details.", 400);
  if (r.skipped) return `Not logged in again: ${words(r.skipped)}`;
  if (r.ok) return "Logged in";
  throw new ApiError(r.error || "The login didn't work", 400);
}

$("#kill-on").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const closeAll = $("#kill-square").checked;
  if (!confirm(closeAll ? "Stop all new entries and close every position now?" : "Stop all new entries?")) return "";
  const data = await api("POST", "/api/kill", { scope: "all", on: true, square_off: closeAll });
  $("#kill-square").checked = false;  // the next kill closes positions only when asked again
  await refresh();
  if (!closeAll) return "Entries stopped";
  try {
    const closed = closeAnswer(data);
    return { text: `Entries stopped; ${closed.text}`, kind: closed.kind };
  } catch (e) {
    throw new ApiError(`Entries stopped, but ${e.message}`, 400);
  }
}));

// A close's answer {text, kind}: what went out and what did not, a failure
// as a failure.
function closeAnswer(data) {
  const n = data.orders || 0;
  const plural = (k) => `${k} close order${k === 1 ? "" : "s"}`;
  if (!n) return { text: "no position to close", kind: "ok" };
  const parts = [];
  if (data.placed) parts.push(`${plural(data.placed)} placed`);
  if (data.going_out) parts.push(`${plural(data.going_out)} still going out`);
  // A close at an earlier day's price is no market price: each account and
  // contract says so, and the answer is amber, not green.
  const old = data.stale_prices || [];
  const stale = old.map((t) => `; ${t}`).join("");
  if (!data.not_placed) return { text: parts.join(", ") + stale, kind: old.length ? "warn" : "ok" };
  const open = (data.still_open || []).join(", ");
  throw new ApiError(`${[...parts, `${plural(data.not_placed)} not placed`].join(", ")}${stale}: ${data.cause || "see the notices"}. `
    + `${open ? `${open} ${data.still_open.length === 1 ? "is" : "are"}` : "Those positions are"} still open.`, 400);
}

function loadDashboard(first) {
  const s = state;
  // Funds are the brokers' to tell: read once when the dashboard opens and
  // again on request, not at every refresh.
  if (first && !funds.size) refreshFunds().then(() => loadDashboard(false), () => {});
  const strategies = s.strategies;
  const totals = mtmTotals();
  $("#t-working").textContent = fmtInt(s.working_orders);
  $("#t-legs").textContent = fmtInt(sumBy(strategies, (r) => r.open_legs));
  const counts = Object.entries(s.counts || {});
  $("#t-signals").textContent = fmtInt(counts.reduce((n, [, c]) => n + c, 0));
  $("#t-signals-by").textContent = counts.map(([k, c]) => `${words(k)} ${c}`).join(" · ");
  const mark = mtmToday();
  const day = mark && mark.overall && totals.length ? mark.overall.figures.mtm : null;
  const tile = moneyFigure(day, "tile");
  const mtm = $("#t-mtm");
  mtm.textContent = day ? tile.text : "—";
  mtm.className = "big " + (day ? tile.cls : "num");
  const at = mark ? `as of ${fmtTime(mark.at)}` : "no mark yet today";
  $("#t-mtm-at").textContent = day && tile.words ? `${tile.words} (${at})` : at;
  const shownBy = new Map(((mark && mark.strategies) || []).map((r) => [r.strategy, r.figures]));

  fillTable($("#d-strategies"), strategies, (r) => {
    const mine = shownBy.get(r.id);
    const last = r.last_alert;
    const trading = !r.enabled ? badge("off", "") : r.kill ? badge("entries stopped", "bad") : badge("on", "ok");
    return el("tr", { data: { strategy: r.id } },
      td(el("span", { title: r.id }, r.name || r.id), "name"), td(trading),
      td(fmtInt(r.open_legs), "num open-legs"), td(fmtInt(r.working_orders), "num"),
      figureCell(mine && mine.realized_today, "pnl"), figureCell(mine && mine.mtm),
      // A reason is told as past, with its time: the row is read long after.
      td(last ? el("span", {}, last.reason ? "" : fmtTime(last.received_at) + " ",
        badge(words(last.result || "pending"), RESULT_KIND[last.result] || ""),
        last.reason ? el("small", { class: "reason" },
          pastReasonText(last.result, last.reason, last.received_at, last.detail && last.detail.text)) : "") : "", "last-signal"));
  }, JSON.stringify([strategies, mark && mark.strategies]));

  fillTable($("#d-accounts"), s.accounts, (a) => {
    const login = loginState(a);
    const auto = autoLoginState(a);
    const f = funds.get(a.account_ref);
    const actions = el("td", { class: "actions-cell" });
    // One login control; the account's card has the others.
    if (a.broker !== "paper" && !a.logged_in) actions.append(button("Log in", (waiting) => startLogin(a, waiting)));
    return el("tr", { data: { ref: a.account_ref } },
      td(el("span", { title: a.account_ref }, a.label || a.account_ref), "name"), td(a.broker_label || a.broker),
      td(badge(a.mode || "", a.mode === "live" ? "warn" : "info")), td(badge(login.text, login.kind), "login"),
      // The failure's sentence is the card's and the notices'; the table keeps to one short line.
      td(auto.text ? el("span", { class: "badge " + auto.kind, title: auto.text }, auto.short || auto.text) : "", "auto-login"),
      td(f ? (f.error ? el("span", { class: "neg", title: f.error }, "unavailable") : fmtMoney(f.available)) : "", "num"),
      actions);
  }, JSON.stringify([s.accounts, [...funds]]));

  const notices = [...(s.notices || [])].sort((a, b) => String(b.ts).localeCompare(String(a.ts)));
  const list = $("#d-notices");
  const sig = JSON.stringify(notices);
  $("#d-notices").closest(".panel").querySelector(".empty").hidden = notices.length > 0;
  if (shown.get(list) !== sig) {
    shown.set(list, sig);
    list.replaceChildren(...notices.map((n) => el("li", { class: n.level || "" },
      el("span", { class: "when" }, fmtTime(n.ts)), n.text || "")));
  }
  return loadTodaysSignals();
}

// The newest of today's signals; the activity view has them all.
const SIGNALS_SHOWN = 30;

// The list is read again only when the state says today's signals changed
// (a new one, a result or a strategy's last signal): a page's load and its
// refreshes draw the dashboard several times over one list.
let signalsRead = null;  // {sig, rows: a promise of the list}

function todaysSignalRows() {
  const s = state;
  const sig = JSON.stringify([istDay(s.now), s.counts, s.strategies.map((r) => r.last_alert)]);
  if (!signalsRead || signalsRead.sig !== sig) {
    const read = { sig, rows: api("GET", `/api/alerts?limit=${SIGNALS_SHOWN}`) };
    read.rows.catch(() => { if (signalsRead === read) signalsRead = null; });
    signalsRead = read;
  }
  return signalsRead.rows;
}

async function loadTodaysSignals() {
  const rows = await todaysSignalRows();
  const day = istDay(state.now);
  alertsToday = rows.filter((r) => istDay(r.received_at) === day);
  fillTable($("#d-signals"), alertsToday, (r) => el("tr", {},
    td(fmtTime(r.received_at), "time"), td(strategyName(r.strategy) || r.strategy_name || r.strategy, "name"),
    td(r.kind), td(badge(words(r.result || "pending"), RESULT_KIND[r.result] || "")),
    td(reasonText(r.reason, r.detail && r.detail.text), "reason")));
}

// What the book's money turns on: every fill or close moves one of these
// (an order ends or fills further, a leg opens or closes, profit is
// realized), and so is marked at once, open legs or not.
function bookSig(s) {
  return JSON.stringify([s.working_orders, s.pnl, s.strategies.map((r) => [r.id, r.open_legs,
    r.last_alert ? r.last_alert.orders.map((o) => [o.status, o.filled_qty]) : null])]);
}

// Null after a page load or a lost connection (the server may have
// restarted): the next state is marked at once, so no figure or time of an
// earlier run stays on screen.
let markedSig = null;

// Marks the book when it changed, and every MTM_MS while legs are open or
// no mark of today is kept; true when the mark shown changed. A load (or a
// connection back) first reads the kept mark: one the server made in this
// run over the same book stands (its open legs' prices up to MTM_MS old),
// so a reload writes nothing and asks no broker for quotes.
async function markIfDue() {
  const sig = bookSig(state);
  const waiting = sumBy(state.strategies, (r) => r.open_legs) > 0 || !mtmToday();
  if (sig === markedSig && !(waiting && Date.now() - lastMtm > MTM_MS)) return false;
  const loaded = markedSig === null;
  markedSig = sig;
  if (loaded && await keptMarkStands()) return true;
  await refreshMtm();
  return true;
}

// Takes the kept mark when the server calls it current (its own in this
// run, over a book and fills unchanged since, of today) and, with legs
// open, no older than MTM_MS; true when taken.
async function keptMarkStands() {
  const last = await api("GET", "/api/mtm");
  if (!last.current) return false;
  const age = Date.parse(state.now) - Date.parse(last.at);
  const open = sumBy(state.strategies, (r) => r.open_legs) > 0;
  if (!(age >= 0) || (open && age > MTM_MS)) return false;
  lastMtm = Date.now() - age;
  state.mtm_last = { at: last.at, totals: last.totals, strategies: last.strategies, overall: last.overall };
  mtmLines = last.lines || [];
  return true;
}

// Marks the whole book to market: the figures of the dashboard and positions.
async function refreshMtm() {
  lastMtm = Date.now();
  const snap = await api("POST", "/api/mtm/refresh", {});
  state.mtm_last = { at: snap.at, totals: snap.totals, strategies: snap.strategies, overall: snap.overall };
  mtmLines = snap.lines || [];
}

// One account's funds read: the figures, or the broker's sentence why not.
function keepFunds(ref, e) {
  const f = (e && e.funds) || e || {};
  funds.set(ref, { available: f.available, used: f.used, total: f.total, error: e && e.error });
}

const fundsAsked = new Set();  // refs whose funds were read or are being read

async function refreshFunds() {
  for (const a of (state && state.accounts) || []) fundsAsked.add(a.account_ref);
  const data = await api("POST", "/api/funds/refresh");
  for (const [ref, e] of Object.entries(data || {})) keepFunds(ref, e);
}

// A paper account's funds are this executor's own figures, read without a
// broker call: each one the page has none of (at load, whichever view
// opens first, or one added since) is read as soon as it shows.
function readPaperFunds() {
  for (const a of state.accounts) {
    const ref = a.account_ref;
    if (a.broker !== "paper" || !a.enabled || a.draft || funds.has(ref) || fundsAsked.has(ref)) continue;
    fundsAsked.add(ref);
    api("POST", `/api/accounts/${enc(ref)}/funds`).then((data) => {
      keepFunds(ref, data);
      return renderView(currentView());
    }, (e) => { if (e.status === 0) fundsAsked.delete(ref); });
  }
}

$("#d-funds").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  await refreshFunds();
  loadDashboard();
  return "Funds refreshed";
}));

// ---------------------------------------------------------------- orders

let orderRows = [];
let orderPage = 0;

async function loadOrders(first) {
  orderRows = await api("GET", "/api/orders?limit=2000");
  if (first) orderPage = 0;
  renderOrders();
}

function renderOrders() {
  const f = fields($("#o-filter"));
  const rows = orderRows.filter((o) => (!f.strategy || o.strategy === f.strategy) && (!f.account || o.account_ref === f.account) &&
    (!f.status || (f.status === "working" ? WORKING.includes(o.status) : o.status === f.status)));
  const pages = Math.max(1, Math.ceil(rows.length / PAGE_ROWS));
  orderPage = Math.min(Math.max(orderPage, 0), pages - 1);
  const page = rows.slice(orderPage * PAGE_ROWS, (orderPage + 1) * PAGE_ROWS);
  const sig = JSON.stringify([page, state.strategies.length, state.accounts.length]);
  if (shown.get($("#o-cards")) !== sig) {
    shown.set($("#o-cards"), sig);
    $("#o-cards").replaceChildren(...page.map(orderCard));
  }
  fillTable($("#o-table"), page, (o) => {
    const exch = exchOfKey(o.inst_key);
    const filled = num(o.filled_qty) || 0;
    return el("tr", { data: { order: o.order_ref } },
      td(fmtTime(o.created_at), "time"), td(strategyName(o.strategy), "name"), td(accountLabel(o.account_ref), "name"),
      td(badge(o.side || "", o.side === "buy" ? "ok" : "bad")), td(o.inst_label, "name"), td(fmtInt(o.qty), "num"),
      td(fmtInt(filled), "num"), td(filled ? fmtPrice(o.avg_price, exch) : "", "num"), td(fmtPrice(o.price, exch), "num"),
      td(badge(o.status || "", RESULT_KIND[o.status] || "")), td(o.message || "", "name"));
  }, sig);
  $("#v-orders .pages").textContent = rows.length
    ? `${orderPage * PAGE_ROWS + 1}–${orderPage * PAGE_ROWS + page.length} of ${rows.length}` : "";
  $("#v-orders [data-page='-1']").disabled = orderPage === 0;
  $("#v-orders [data-page='1']").disabled = orderPage >= pages - 1;
}

// An order as a card, for a phone (the style sheet picks the cards or the
// table by the screen's width), laid out like the position cards.
function orderCard(o) {
  const exch = exchOfKey(o.inst_key);
  const filled = num(o.filled_qty) || 0;
  return el("article", { class: "pos-card order-card", data: { order: o.order_ref } },
    el("div", { class: "pos-head" }, el("span", {}, badge(o.side || "", o.side === "buy" ? "ok" : "bad"), " ", el("strong", {}, o.inst_label)),
      badge(o.status || "", RESULT_KIND[o.status] || "")),
    el("div", { class: "pos-figs" }, figure("Qty / filled", `${fmtInt(o.qty)} / ${fmtInt(filled)}`),
      figure("Avg fill", filled ? fmtPrice(o.avg_price, exch) : "—"), figure("Limit", fmtPrice(o.price, exch) || "—")),
    o.message ? el("p", { class: "small" }, o.message) : "",
    el("p", { class: "muted small" }, `${fmtTime(o.created_at)} · ${strategyName(o.strategy)} · ${accountLabel(o.account_ref)}`));
}

$("#o-filter").addEventListener("change", () => { orderPage = 0; renderOrders(); });
$("#o-filter").addEventListener("submit", (ev) => ev.preventDefault());
for (const b of $$("#v-orders .pager button")) {
  b.addEventListener("click", () => { orderPage += Number(b.dataset.page); renderOrders(); });
}

// ---------------------------------------------------------------- positions

let mtmLines = null;

async function loadPositions(first) {
  const [rows, last] = await Promise.all([api("GET", "/api/positions"), mtmLines && !first ? null : api("GET", "/api/mtm")]);
  if (last) mtmLines = last.at && istDay(last.at) === istDay(state.now) ? last.lines || [] : [];
  const priced = new Map((mtmLines || []).map((l) => [`${l.strategy}|${l.account_ref}|${l.inst_key}`, l]));
  const open = rows.filter((r) => num(r.qty));
  const closed = rows.filter((r) => !num(r.qty));
  fillTable($("#p-open"), open, (r) => {
    const inst = parseInst(r.inst);
    const lot = num(inst.lot_size) || 1;
    const line = priced.get(`${r.strategy}|${r.account_ref}|${r.inst_key}`);
    const exch = inst.exch || exchOfKey(r.inst_key);
    return el("tr", {}, td(strategyName(r.strategy), "name"), td(accountLabel(r.account_ref), "name"), td(r.inst_label, "name"),
      td(String(Math.round((r.qty / lot) * 100) / 100), "num" + (r.qty < 0 ? " neg" : "")),
      td(fmtInt(r.qty), "num"), td(fmtPrice(r.avg_price, exch), "num"), td(ltpText(line, exch), "num"),
      figureCell(line && line.figure), figureCell(known(r.realized)));
  }, JSON.stringify([open, mtmLines]));
  showPositionCards(open, priced);
  if (fillTable($("#p-closed"), closed, (r) => el("tr", {}, td(strategyName(r.strategy), "name"), td(accountLabel(r.account_ref), "name"),
    td(r.inst_label, "name"), figureCell(r.realized_figure || known(r.realized)), td(fmtTime(r.updated_at), "time")))) showClosedCards(closed);
  const mark = mtmToday();
  $("#p-mtm-at").textContent = mark ? `Prices as of ${fmtTime(mark.at)}` : "No mark yet today";
}

// A labelled figure of a card.
const figure = (label, value, cls) => el("div", { class: "fig" }, el("span", { class: "label" }, label),
  el("span", { class: "num " + (cls || "") }, value));

// A line's price: none shown for a leg whose contract has expired, however
// it was last priced.
const ltpText = (line, exch) => (!line ? "" : line.figure && line.figure.state === "expired" ? "—" : fmtPrice(line.ltp, exch) || "—");

// The open positions as cards, MTM first: what a phone shows instead of the
// table (the style sheet picks one by the screen's width).
function showPositionCards(open, priced) {
  const box = $("#p-cards");
  const sig = JSON.stringify([open, mtmLines]);
  if (shown.get(box) === sig) return;
  shown.set(box, sig);
  box.replaceChildren(...open.map((r) => {
    const inst = parseInst(r.inst);
    const lot = num(inst.lot_size) || 1;
    const exch = inst.exch || exchOfKey(r.inst_key);
    const line = priced.get(`${r.strategy}|${r.account_ref}|${r.inst_key}`);
    return el("article", { class: "pos-card" },
      el("div", { class: "pos-head" }, el("strong", {}, r.inst_label), figureCard("MTM", line && line.figure)),
      el("div", { class: "pos-figs" },
        figure("Lots", String(Math.round((r.qty / lot) * 100) / 100), r.qty < 0 ? "neg" : ""),
        figure("Avg", fmtPrice(r.avg_price, exch)), figure("LTP", ltpText(line, exch) || "—"),
        figureCard("Realized", known(r.realized))),
      el("p", { class: "muted small" }, `${strategyName(r.strategy)} · ${accountLabel(r.account_ref)}`));
  }));
}

// The closed legs as cards, realized first, for a phone.
function showClosedCards(closed) {
  $("#p-closed-cards").replaceChildren(...closed.map((r) => el("article", { class: "pos-card" },
    el("div", { class: "pos-head" }, el("strong", {}, r.inst_label), figureCard("Realized", r.realized_figure || known(r.realized))),
    el("p", { class: "muted small" }, `${strategyName(r.strategy)} · ${accountLabel(r.account_ref)} · ${fmtTime(r.updated_at)}`))));
}

// Its answer tells of the mark it made, and goes with it.
$("#p-mtm").dataset.of = "mark";
$("#p-mtm").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  await refreshMtm();
  await loadPositions(false);
  const unpriced = unpricedAnswer(mtmToday() && mtmToday().overall);
  return unpriced ? { text: unpriced, kind: "warn" } : "Marked to market";
}));

// ---------------------------------------------------------------- strategies

const ADDED = { 0: "new", 1: "added", 2: "ignored" };

function mappedAccounts(r) {
  return ((r.settings && r.settings.accounts) || []).map((m) => `${accountLabel(m.account_ref)} ×${m.multiplier ?? 1}`).join(", ");
}

function loadStrategies() {
  showFeatures();
  fillTable($("#s-table"), state.strategies, (r) => {
    const actions = el("td", { class: "actions-cell" },
      button("Edit", async () => editStrategy(r.id), { act: "edit" }),
      button(r.kill ? "Allow entries" : "Stop entries", async () => {
        await api("POST", "/api/kill", { scope: "strategy", id: r.id, on: !r.kill });
        await refresh();
        return r.kill ? "Entries allowed" : "Entries stopped";
      }, { act: "kill" }),
      button("Close positions", async () => {
        if (!confirm(`Close every position of ${r.name || r.id}?`)) return "";
        const data = await api("POST", `/api/strategies/${enc(r.id)}/close`, {});
        return closeAnswer(data);
      }, { act: "close" }),
      button("Delete", async () => {
        if (!confirm(`Delete ${r.name || r.id}?`)) return "";
        await api("DELETE", `/api/strategies/${enc(r.id)}`);
        await refresh();
        return "Deleted";
      }, { act: "delete" }));
    return el("tr", { data: { strategy: r.id } },
      td(el("span", {}, el("strong", {}, r.name || r.id), el("br"), el("small", { class: "muted" }, r.id)), "name"),
      td(`${r.source || ""}${r.owner ? " · " + r.owner : ""}`),
      td(el("span", {}, badge(ADDED[r.added] || "added", r.added === 1 || r.added === undefined ? "info" : ""), " ",
        r.enabled ? badge("trading", "ok") : badge("off", ""))),
      td(mappedAccounts(r) || el("span", { class: "muted" }, "none")),
      td(r.kill ? badge("stopped", "bad") : badge("allowed", "ok")), actions);
  }, JSON.stringify([state.strategies, state.accounts.map((a) => a.label)]));

  fillTable($("#s-confirm"), state.pending_confirm || [], (p) => {
    const plan = parseInst(p.plan);
    const legs = (plan.orders || plan.legs || []).map((o) => `${o.side || ""} ${o.qty ?? ""} ${o.inst_label || (o.inst && o.inst.symbol) || ""}`.trim());
    return el("tr", {}, td(p.alert_id), td(fmtTime(p.expires_at), "time"),
      td(`${strategyName(plan.strategy)} on ${accountLabel(plan.account)}${legs.length ? ": " + legs.join("; ") : ""}`),
      el("td", { class: "actions-cell" },
        button("Place", async () => `Plan ${words((await api("POST", "/api/confirm", { key: p.alert_id, accept: true })).result)}`),
        button("Drop", async () => `Plan ${words((await api("POST", "/api/confirm", { key: p.alert_id, accept: false })).result)}`)));
  });
}

function editStrategy(id) {
  const r = state.strategies.find((s) => s.id === id);
  if (!r) return;
  const form = $("#s-edit");
  form.hidden = false;
  $(".s-name", form).textContent = r.name || r.id;
  form.elements.sid.value = r.id;
  form.elements.name.value = r.name || "";
  form.elements.added.value = String(r.added ?? 1);
  form.elements.enabled.checked = !!r.enabled;
  const mapped = new Map(((r.settings && r.settings.accounts) || []).map((m) => [m.account_ref, m.multiplier ?? 1]));
  $("#s-accounts").replaceChildren(...state.accounts.map((a) => {
    const id = `pick-${a.account_ref}`;
    return el("div", { class: "pick" },
      el("input", { type: "checkbox", id, name: "acc:" + a.account_ref, checked: mapped.has(a.account_ref) }),
      el("label", { for: id, class: "check" }, a.label || a.account_ref),
      el("input", { type: "text", inputmode: "decimal", name: "mult:" + a.account_ref, value: String(mapped.get(a.account_ref) ?? 1),
        "aria-label": `Multiplier for ${a.label || a.account_ref}` }));
  }));
  say(resultFor(form.querySelector("button")), "");
  form.scrollIntoView({ block: "nearest" });
  form.elements.name.focus();
}

$("#s-cancel").addEventListener("click", () => { $("#s-edit").hidden = true; });

// A multiplier as typed, for the server's one rule to judge: a plain number
// goes as that number, anything else as its text, so that the refusal is
// the rule's own sentence (an empty field is 1).
function typedMultiplier(text) {
  const t = String(text || "").trim();
  return !t ? 1 : /^[+-]?\d+(\.\d+)?$/.test(t) ? Number(t) : t;
}

onSubmit("#s-edit", async (f, form) => {
  const accounts = [];
  for (const a of state.accounts) {
    if (!f["acc:" + a.account_ref]) continue;
    accounts.push({ account_ref: a.account_ref, multiplier: typedMultiplier(f["mult:" + a.account_ref]) });
  }
  const body = { name: f.name.trim(), added: Number(f.added), enabled: f.enabled ? 1 : 0, settings: { accounts } };
  try {
    await api("POST", `/api/strategies/${enc(f.sid)}`, body);
  } catch (e) {
    throw besideField(form, e, (d) => (d.account_ref ? `mult:${d.account_ref}` : ""));
  }
  await refresh();
  return "Strategy saved";
});

onSubmit("#adopt", async (f) => {
  const inst = { exch: f.exch.trim(), symbol: f.symbol.trim(), type: f.type, lot_size: f.lot_size.trim() };
  if (f.expiry) inst.expiry = f.expiry;
  if (f.strike.trim()) inst.strike = f.strike.trim();
  const body = { strategy: f.strategy, account_ref: f.account_ref, inst, qty: f.qty.trim() };
  if (f.avg_price.trim()) body.avg_price = f.avg_price.trim();
  await api("POST", "/api/adopt", body);
  await refresh();
  return "Position adopted";
});

// ---------------------------------------------------------------- broker login

// The brokers as the server lists them, filled when the Accounts view
// (accounts.js) first opens, and the login that its cards and the
// dashboard's Log in share: the dashboard's may run before that view was
// ever opened, and its login window must open inside the click.
let brokerList = [];

function brokerOf(name) { return brokerList.find((b) => b.name === name) || null; }

// The JSON login routes answer 202 and 409 with bodies the login needs.
async function loginCall(method, path, body) {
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

async function loginOutcome(a, out, waiting) {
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
async function startLogin(a, waiting) {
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


// ---------------------------------------------------------------- signals

function loadSignals(first) {
  const sig = state.signal || {};
  pill($("#source-state"), sig.enabled ? words(sig.state) || "starting" : "off", sig.enabled && (sig.state === "connected" || sig.state === "live") ? "ok" : sig.enabled ? "warn" : "");
  $("#source-state").title = sig.error || "";
  if (first) $("#source-save").elements.enabled.checked = !!sig.enabled;
  showSourceUsers(sig.users || []);
  pill($("#tv-state"), state.tradingview_enabled ? "taken" : "not taken", state.tradingview_enabled ? "ok" : "");
  showFeatures();
  const sources = state.tv_sources || [];
  setOptions($("#tv-save [name=id]"), sources.map((s) => [s.id, `${s.name || s.id}`]), true);
  fillTable($("#tv-sources"), sources, (s) => el("tr", {}, td(s.id), td(s.name || "", "name"), td(s.strategy || "", "name"),
    td(el("code", {}, `${location.origin}/hook/tv/${s.id}`)),
    el("td", {}, button("Delete", async () => {
      if (!confirm(`Delete the TradingView source ${s.name || s.id}?`)) return "";
      await api("DELETE", `/api/sources/tv/${enc(s.id)}`);
      await refresh();
      return "Deleted";
    }))));
  if (first) restoreTest();
  if (first && !$("#test-alert").elements.expiry.value) $("#test-alert").elements.expiry.value = nextMonthEnd();
  if (first) showDayWords($("#test-alert").elements.expiry);
}

// A switched-off feature: its controls hidden, one line saying how to turn
// it on instead.
function showFeatures() {
  const on = (name) => !!(state && state.features && state.features[name]);
  for (const e of $$("[data-feature]")) {
    const off = e.classList.contains("feature-off");
    e.hidden = off ? on(e.dataset.feature) : !on(e.dataset.feature);
  }
}

// A date input's day in words ("Tue 5 Jan 2027") beside it: the input shows
// the browser's own order, and 01/05/2027 reads as 1 May in India.
const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

function dayInWords(v) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(v || "");
  if (!m) return "";
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return `${WEEKDAYS[d.getUTCDay()]} ${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()}`;
}

function showDayWords(input) {
  const out = input.parentElement.querySelector(".day-words");
  if (out) out.textContent = dayInWords(input.value);
}

for (const input of $$("input[type=date]")) {
  for (const kind of ["input", "change"]) input.addEventListener(kind, () => showDayWords(input));
}

// The last Thursday of next month: a plausible monthly expiry for a test.
function nextMonthEnd() {
  const now = new Date(Date.now() + IST_MS);
  const d = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() + 2, 0));
  while (d.getUTCDay() !== 4) d.setUTCDate(d.getUTCDate() - 1);
  return d.toISOString().slice(0, 10);
}

function showSourceUsers(users) {
  fillTable($("#source-users"), users, (u) => {
    const share = el("select", { "aria-label": "Sharing" }, ["none", "own", "all"].map((v) => new Option(v, v)));
    share.value = u.share;
    share.addEventListener("change", () => act(share, async () => {
      await api("POST", "/api/sources/zentrovia", { users: [{ key: u.key, share: share.value }] });
      await refresh();
      return "Sharing saved";
    }));
    return el("tr", {}, td((u.label || u.key) + (u.operator ? " (operator)" : ""), "name"), td(u.key),
      td(badge(words(u.status) + (u.reason ? ": " + u.reason : ""), u.status === "accepted" || u.status === "live" ? "ok" : "")),
      el("td", {}, share), el("td", {}, button("Remove", async () => {
        if (!confirm("Remove this key?")) return "";
        await api("POST", "/api/sources/zentrovia", { remove_key: u.key });
        await refresh();
        return "Key removed";
      })));
  });
}

onSubmit("#source-save", async (f, form) => {
  const body = { enabled: f.enabled, reports: f.reports };
  if (f.pairing_key.trim()) body.pairing_key = f.pairing_key.trim();
  await api("POST", "/api/sources/zentrovia", body);
  form.elements.pairing_key.value = "";
  await refresh();
  return "Saved";
});

$("#source-resync").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const data = await api("POST", "/api/sources/zentrovia/resync");
  return `${data.processed} missed alert${data.processed === 1 ? "" : "s"} fetched`;
}));

async function tvSwitch(ctl, enabled) {
  await act(ctl, async () => {
    const data = await api("POST", "/api/sources/tradingview", { enabled });
    await refresh();
    return data.enabled ? "TradingView alerts are taken" : "TradingView alerts are not taken";
  });
}
$("#tv-on").addEventListener("click", (ev) => tvSwitch(ev.currentTarget, true));
$("#tv-off").addEventListener("click", (ev) => tvSwitch(ev.currentTarget, false));

$("#tv-save [name=id]").addEventListener("change", (ev) => {
  const s = (state.tv_sources || []).find((x) => x.id === ev.target.value) || {};
  const form = $("#tv-save");
  form.elements.name.value = s.name || "";
  form.elements.strategy.value = s.strategy || "";
  form.elements.ip_allow.value = (s.ip_allow || []).join(", ");
  form.elements.tickers.value = s.tickers ? JSON.stringify(s.tickers, null, 2) : "";
});

onSubmit("#tv-save", async (f, form) => {
  const src = {};
  for (const k of ["id", "name", "strategy", "secret"]) if (f[k].trim()) src[k] = f[k].trim();
  if (f.ip_allow.trim()) src.ip_allow = f.ip_allow.split(",").map((s) => s.trim()).filter(Boolean);
  if (f.tickers.trim()) src.tickers = JSON.parse(f.tickers);
  const data = await api("POST", "/api/sources/tv", src);
  const template = { ...data.template };
  if (data.secret) template.secret = data.secret;
  $("#tv-url").textContent = `${location.origin}/hook/tv/${data.id}`;
  $("#tv-secret").textContent = data.secret || "";
  $("#tv-secret-line").hidden = !data.secret;
  $("#tv-template").textContent = JSON.stringify(template, null, 2);
  $("#tv-made").hidden = false;
  form.elements.secret.value = "";
  await refresh();
  form.elements.id.value = data.id;
  return `Source ${data.id} saved`;
}, {
  check: (f) => {
    if (f.secret && f.secret.trim().length < 16) return "Use 16 or more characters for the secret.";
    if (f.tickers.trim()) { try { JSON.parse(f.tickers); } catch (e) { return "The tickers must be JSON."; } }
    return "";
  },
});

// The position a test alert leads to follows its kind, side and lots (an
// exit goes flat) until the user types one of their own.
for (const name of ["kind", "side", "lots"]) {
  $(`#test-alert [name=${name}]`).addEventListener("change", () => {
    const f = fields($("#test-alert"));
    const lots = Number(f.lots) || 0;
    $("#test-alert [name=target_lots]").value = f.kind === "exit" ? 0 : f.side === "sell" ? -lots : lots;
  });
}

// A test alert: the decision, then its orders as the journal shows them
// until each has ended (or 20 seconds have passed).
function step(list, text, kind) {
  const li = el("li", { class: kind || "" }, text);
  list.append(li);
  return li;
}

function orderText(o) {
  const lot = num(o.lot) || 1;
  const lots = num(o.qty) / lot;
  return `${o.side} ${lots} lot${lots === 1 ? "" : "s"} ${o.inst} on ${accountLabel(o.account_ref)}`;
}

// The executor out of reach for this long ends the watch on this page; the
// kept alert is followed again at the next reload.
const AWAY_TRIES = 600;

// The alert's activity entry; a stop or a restart is waited out, since the
// executor keeps the alert and its orders across it.
async function alertActivity(strategy, list) {
  let away = null;
  for (let i = 0; ; i++) {
    try {
      const items = await api("GET", `/api/activity?strategy=${enc(strategy)}&limit=20`);
      if (away) away.remove();
      return items;
    } catch (e) {
      if (e.status !== 0 || i >= AWAY_TRIES) throw e;
      if (!away) away = step(list, `${e.message} Its orders are followed again once it is back.`, "");
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
}

async function watchOrders(strategy, id, list) {
  const seen = step(list, "Waiting for its orders…", "");
  for (let i = 0; i < 40; i++) {
    const items = await alertActivity(strategy, list);
    const item = items.find((x) => x.type === "alert" && x.id === id);
    const orders = (item && item.orders) || [];
    if (orders.length) {
      // Sent once it has left the executor; a refused one never did.
      const out = orders.filter((o) => !["new", "sent", "failed", "rejected"].includes(o.status)).length;
      const going = orders.filter((o) => ["new", "sent"].includes(o.status)).length;
      seen.textContent = out ? `${out} of ${orders.length} order${orders.length === 1 ? "" : "s"} sent`
        : going ? `${going} order${going === 1 ? "" : "s"} going out` : "No order went out";
      seen.className = out ? "ok" : going ? "" : "bad";
      if (orders.every((o) => !WORKING.includes(o.status))) {
        const bad = orders.filter((o) => o.status !== "complete");
        for (const o of orders) {
          step(list, o.status === "complete" ? `Filled: ${orderText(o)} at ${fmtPrice(o.avg_price)}`
            : `${words(o.status)[0].toUpperCase()}${words(o.status).slice(1)}: ${orderText(o)}${o.message ? ". " + o.message : ""}`,
          o.status === "complete" ? "ok" : "bad");
        }
        // The alert's own outcome has the last word: refused everywhere, it traded nothing.
        if (item.result === "rejected") {
          const why = reasonText(item.reason);
          step(list, `Rejected: ${why}`, "bad");
          throw new ApiError(`Not traded: ${bad[0] ? bad[0].message || words(bad[0].status) : why}`, 400);
        }
        if (bad.length) throw new ApiError(`${bad.length} of ${orders.length} order${orders.length === 1 ? " was" : "s were"} not filled: ${bad[0].message || words(bad[0].status)}`, 400);
        return `Filled (${orders.length} order${orders.length === 1 ? "" : "s"})`;
      }
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  if (seen.className !== "ok") {
    seen.textContent = "No orders were placed";
    seen.className = "bad";
    throw new ApiError("Decided, but no orders were placed: see the activity for each account's reason.", 400);
  }
  return "Orders sent; still working";
}

// "A", "A and B", "A, B and C".
function namesText(names) {
  return names.length < 2 ? names.join("") : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

// A test alert's refusal in words; the accounts not logged in are named,
// each by the label its row of the answer carries.
function testRefusalText(ack) {
  const out = (ack.accounts || []).filter((a) => a.reason === "not_logged_in");
  const names = [...new Set(out.map((a) => a.label || accountLabel(a.account)))];
  if (ack.reason === "not_logged_in" && !ack.text && names.length) {
    return names.length === 1 ? `${names[0]} is not logged in: log in to it on the Accounts page.`
      : `${namesText(names)} are not logged in: log in to them on the Accounts page.`;
  }
  return reasonText(ack.reason, ack.text) || words(ack.result || "no decision");
}

// The test form's values, its steps and its outcome survive a reload (kept
// in this browser); an alert still being watched is watched again.
const TEST_KEY = "executor.test-alert";

function keepTest(extra) {
  const form = $("#test-alert");
  const out = resultFor(form.querySelector("button"));
  const kept = { values: fields(form), steps: $$("#test-steps li").map((li) => [li.textContent, li.className]),
    result: [out.textContent, out.className], ...extra };
  try { localStorage.setItem(TEST_KEY, JSON.stringify(kept)); } catch (e) { /* private mode: not kept */ }
}

function restoreTest() {
  let kept = null;
  try { kept = JSON.parse(localStorage.getItem(TEST_KEY) || "null"); } catch (e) { kept = null; }
  if (!kept) return;
  const form = $("#test-alert");
  for (const [k, v] of Object.entries(kept.values || {})) if (form.elements[k] && v !== "") form.elements[k].value = v;
  const list = $("#test-steps");
  list.replaceChildren(...(kept.steps || []).map(([t, c]) => el("li", { class: c }, t)));
  list.hidden = !list.children.length;
  const out = resultFor(form.querySelector("button"));
  if (kept.result && !kept.watching) { out.textContent = kept.result[0]; out.className = kept.result[1]; }
  if (kept.watching) {
    const button = form.querySelector("button");
    act(button, async () => {
      list.hidden = false;
      step(list, "Watching its orders again after the reload…");
      return finishTest(kept.watching.strategy, kept.watching.id, list);
    });
  }
}

async function finishTest(strategy, id, list) {
  keepTest({ watching: { strategy, id } });
  try {
    const outcome = await watchOrders(strategy, id, list);
    keepTest({ result: [outcome, "result ok"] });
    return outcome;
  } catch (e) {
    // Out of reach or signed out, the alert's outcome is not known here
    // yet: still watched after the next reload.
    if (e.status === 0 || e.silent) keepTest({ watching: { strategy, id } });
    else keepTest({ result: [e.message, "result bad"] });
    throw e;
  }
}

onSubmit("#test-alert", async (f) => {
  const list = $("#test-steps");
  list.replaceChildren();
  list.hidden = false;
  const inst = { exch: f.exch.trim().toUpperCase(), symbol: f.symbol.trim().toUpperCase(), type: f.type,
    lot_size: f.lot_size.trim() };
  if (f.expiry) inst.expiry = f.expiry;
  if (f.strike.trim()) inst.strike = f.strike.trim();
  $("#test-alert [name=symbol]").value = inst.symbol;
  $("#test-alert [name=exch]").value = inst.exch;
  const body = { kind: f.kind, strategy: f.strategy.trim(), side: f.side, lots: f.lots.trim(), price: f.price.trim(),
    target_lots: f.target_lots.trim(), inst };
  const sent = step(list, "Sending…");
  keepTest();
  const refused = (text) => {
    keepTest({ result: [text, "result bad"] });
    return new ApiError(text, 400);
  };
  let ack;
  try {
    ack = await api("POST", "/api/test-alert", body);
  } catch (e) {
    // Unanswered, the alert may have been taken before a stop: the
    // activity tells once the executor is back.
    if (e.status === 0) {
      sent.textContent = `Not answered: ${e.message} Whether it was taken shows in the activity once it is back.`;
      sent.className = "bad";
      throw refused(e.message);
    }
    // A disk fault's answer (503) itself says how far the alert got: not
    // taken, decided, or perhaps taken; only a refusal came before deciding.
    sent.textContent = e.status === 503 ? e.message : "Refused before deciding: " + e.message;
    sent.className = "bad";
    throw refused(e.message);
  }
  // The answer comes once the orders have gone out or been refused; one
  // still going out is followed below.
  if (ack.result === "sending") {
    sent.textContent = `Decided: ${ack.text || "its orders are going out"}`;
  } else if (ack.result === "rejected") {
    sent.textContent = "Decided, but none of its orders went out";
    sent.className = "bad";
    const why = ack.text || reasonText(ack.reason);
    step(list, `Rejected: ${why}`, "bad");
    throw refused(`Not traded: ${why}`);
  } else if (ack.result !== "traded") {
    sent.textContent = `Decided: ${words(ack.result || "pending")}`;
    sent.className = "bad";
    const why = testRefusalText(ack);
    step(list, why, "bad");
    throw refused(`Not traded: ${why}`);
  } else {
    sent.textContent = "Decided: traded";
    sent.className = "ok";
  }
  const outcome = await finishTest("test:" + body.strategy, ack.id, list);
  lastMtm = 0;
  refresh();
  return outcome;
}, {
  check: (f) => {
    if (!(Number(f.lots) >= 0 && Number.isInteger(Number(f.lots)))) return "Lots must be a whole number.";
    if (!Number.isInteger(Number(f.target_lots))) return "The position after must be a whole number of lots.";
    if (!(Number(f.price) > 0)) return "Enter a price above 0.";
    if (!(Number(f.lot_size) > 0)) return "The lot size must be a whole number above 0.";
    if ((f.type === "CE" || f.type === "PE") && !(Number(f.strike) > 0)) return "An option needs its strike price.";
    return "";
  },
  refused: (why) => keepTest({ result: [why, "result bad"] }),
});

// ---------------------------------------------------------------- money

function loadMoney(first) {
  showFeatures();
  const rows = state.accounts.map((a) => ({ a, f: funds.get(a.account_ref) }));
  const PAPER_FUNDS = "Simulated capital: the paper exchange reports it whole, not reduced by what the positions cost.";
  fillTable($("#m-funds-table"), rows, ({ a, f }) => {
    const paper = a.broker === "paper";
    const note = f ? f.error || (paper ? PAPER_FUNDS : "") : "not read yet";
    return el("tr", {}, td(a.label || a.account_ref, "name"),
      td(f ? fmtMoney(f.available) : "", "num"), td(f ? (paper && !f.used ? "—" : fmtMoney(f.used)) : "", "num"),
      td(f ? (paper && !f.total ? "—" : fmtMoney(f.total)) : "", "num"), td(note, f && f.error ? "neg" : "muted"));
  }, JSON.stringify([state.accounts, [...funds]]));
  const money = new Map((state.money || []).map((m) => [`${m.strategy}|${m.account_ref}`, m]));
  const totals = mtmTotals();
  const keys = new Set(totals.map((t) => `${t.strategy}|${t.account_ref}`));
  const lines = [...totals, ...(state.money || []).filter((m) => !keys.has(`${m.strategy}|${m.account_ref}`))];
  fillTable($("#m-totals"), lines, (t) => {
    const m = money.get(`${t.strategy}|${t.account_ref}`);
    const stop = m && m.stop;
    const stopText = stop ? `stopped${stop.reason ? ": " + words(stop.reason) : ""}` : m && m.state ? "watching" : "";
    const f = t.figures || {};
    return el("tr", {}, td(strategyName(t.strategy), "name"), td(accountLabel(t.account_ref), "name"),
      figureCell(f.realized_today), figureCell(f.unrealized), figureCell(f.mtm),
      td(stopText ? badge(stopText, stop ? "bad" : "") : ""),
      el("td", {}, stop ? button("Resume today", async () => {
        await api("POST", "/api/money/resume", { strategy: t.strategy, account_ref: t.account_ref });
        await refresh();
        return "Trading resumed for today";
      }) : ""));
  }, JSON.stringify([lines, money.size, state.money]));
  if (first) fillLimits();
}

function fillLimits() {
  const form = $("#m-limits");
  const r = state.strategies.find((s) => s.id === form.elements.sid.value);
  const m = (r && r.settings && r.settings.money) || {};
  for (const k of ["max_loss", "target", "lock_trigger", "lock_floor", "trail_step", "trail_by"]) form.elements[k].value = m[k] ?? 0;
}
$("#m-limits [name=sid]").addEventListener("change", fillLimits);

onSubmit("#m-limits", async (f) => {
  const money = {};
  for (const k of ["max_loss", "target", "lock_trigger", "lock_floor", "trail_step", "trail_by"]) {
    const n = Number(f[k] || 0);
    if (!Number.isFinite(n) || n < 0) throw new ApiError(`${words(k)} must be a number of rupees (0 for none).`, 400);
    money[k] = n;
  }
  await api("POST", `/api/strategies/${enc(f.sid)}`, { settings: { money } });
  await refresh();
  return "Limits saved";
}, { check: (f) => (f.sid ? "" : "Choose a strategy.") });

$("#m-funds").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  await refreshFunds();
  loadMoney(false);
  return "Funds refreshed";
}));

// An instrument key ("NFO|NIFTY|FUT|2027-01-28|") as the Orders view names
// it: "NIFTY 2027-01-28 FUT", "NIFTY 2027-01-28 24500 CE".
function keyLabel(key) {
  const [exch, symbol, type, expiry, strike] = String(key || "").split("|");
  if (symbol === undefined) return String(key || "");
  return [symbol, expiry, strike, type === "EQ" ? "" : type].filter(Boolean).join(" ") + (exch && exch !== "NFO" ? ` (${exch})` : "");
}

function bookTable(head, rows, rowFn) {
  if (!rows.length) return el("p", { class: "muted" }, "Nothing.");
  return el("div", { class: "scroll" }, el("table", {},
    el("thead", {}, el("tr", {}, head.map(([t, cls]) => el("th", { class: cls || "" }, t)))),
    el("tbody", {}, rows.map(rowFn))));
}

onSubmit("#broker-book", async (f) => {
  const book = await api("GET", `/api/accounts/${enc(f.ref)}/broker-book`);
  const box = $("#broker-book-out");
  const name = (r) => (String(r.symbol || "").includes("|") ? keyLabel(r.symbol) : r.symbol || "");
  const positions = bookTable([["Instrument"], ["Net qty", "num"], ["Avg price", "num"], ["P&L", "num"], ["Product"], ["Ours", "num"]],
    book.positions || [], (p) => el("tr", {}, td(name(p), "name"), td(fmtInt(p.net_qty), "num"), td(fmtPrice(p.avg_price, p.exch), "num"),
      moneyCell(p.pnl), td(p.product || ""), td(p.executor_qty === null || p.executor_qty === undefined ? "" : fmtInt(p.executor_qty), "num")));
  const orders = bookTable([["Placed"], ["Side"], ["Instrument"], ["Qty", "num"], ["Filled", "num"], ["Avg fill", "num"],
    ["Limit", "num"], ["Status"], ["Message"], ["Ours"]],
    book.orders || [], (o) => el("tr", {}, td(fmtTime(o.placed_on || o.placed_at), "time"),
      td(o.side ? badge(o.side, o.side === "buy" ? "ok" : "bad") : ""), td(name(o), "name"), td(fmtInt(o.qty), "num"),
      td(fmtInt(o.filled_qty), "num"), td(num(o.filled_qty) ? fmtPrice(o.avg_price, o.exch) : "", "num"),
      td(fmtPrice(o.price, o.exch), "num"), td(badge(o.status || "", RESULT_KIND[o.status] || "")), td(o.message || "", "name"),
      td(o.ours ? "yes" : "")));
  const failed = (text) => (text ? el("p", { class: "neg" }, text) : "");
  box.replaceChildren(el("h3", {}, "Positions"), failed(book.positions_error), positions,
    el("h3", {}, "Orders"), failed(book.orders_error), orders);
  if (book.orders_error && book.positions_error) throw new ApiError(book.orders_error, 400);
  return "";
}, { check: (f) => (f.ref ? "" : "Choose an account.") });

// ---------------------------------------------------------------- activity

// What started orders that came with no signal, by the cause the feed names.
const CAUSES = { ui: "positions closed from this page", kill_switch: "positions closed by the kill switch",
  money_limit: "positions closed at today's money limit", square_off_time: "positions closed at the square-off time",
  manual_exit_all: "positions closed on an order from Zentrovia", broker_adopted: "an order found at the broker",
  exit_retry: "an exit sent again" };

function activityLine(item) {
  if (item.type === "notice") return [item.text || ""];
  if (item.type === "orders") return [`${strategyName(item.strategy)}: ${CAUSES[item.cause] || "orders placed by the executor"}`];
  const legs = (item.legs || []).map((l) => `${l.side || ""} ${l.qty ?? ""} ${l.inst}`.trim()).join("; ");
  return [`${strategyName(item.strategy)} ${item.kind} `, badge(words(item.result || "pending"), RESULT_KIND[item.result] || ""),
    item.reason ? ` ${reasonText(item.reason, item.detail && item.detail.text)}` : "", item.target || legs ? ` · ${item.target || legs}` : ""];
}

async function loadActivity() {
  const f = fields($("#a-filter"));
  const q = new URLSearchParams({ strategy: f.strategy || "", account: f.account || "", problems: f.problems ? "1" : "0", limit: "150" });
  const items = await api("GET", "/api/activity?" + q);
  const list = $("#activity-list");
  const sig = JSON.stringify(items);
  $("#v-activity .panel .empty").hidden = items.length > 0;
  if (shown.get(list) === sig) return;
  shown.set(list, sig);
  list.replaceChildren(...items.map((item) => {
    const problem = item.type === "alert" && ["refused", "bad_signature", "error", "bad_alert"].includes(item.result);
    const li = el("li", { class: `${item.type} ${item.level || ""} ${problem ? "problem" : ""}` },
      el("span", { class: "when" }, fmtTime(item.ts)), activityLine(item));
    if (item.orders && item.orders.length) {
      li.append(el("ul", {}, item.orders.map((o) => el("li", {}, `${accountLabel(o.account_ref)} ${orderText(o).replace(/ on .*$/, "")} `,
        badge(o.status || "", RESULT_KIND[o.status] || ""), o.price ? ` limit ${fmtPrice(o.price)}` : "",
        num(o.filled_qty) ? ` filled ${o.filled_qty} at ${fmtPrice(o.avg_price)}` : "", o.message ? ` — ${o.message}` : ""))));
    }
    return li;
  }));
}
$("#a-filter").addEventListener("change", () => act(null, loadActivity));
$("#a-filter").addEventListener("submit", (ev) => ev.preventDefault());

const JOURNALS = {
  alerts: { path: (n) => `/api/alerts?limit=${n}`, cols: [["Time", (r) => fmtTime(r.received_at), "time"], ["Strategy", (r) => strategyName(r.strategy)],
    ["Kind", (r) => r.kind], ["Result", (r) => words(r.result)], ["Reason", (r) => words(r.reason)],
    ["Legs", (r) => (r.legs || []).map((l) => `${l.side || ""} ${l.qty ?? ""} ${l.inst}`).join("; ")]] },
  audit: { path: (n) => `/api/audit?limit=${n}`, cols: [["Time", (r) => fmtTime(r.ts), "time"], ["Who", (r) => r.who],
    ["What", (r) => words(r.what)], ["Detail", (r) => r.detail || ""]] },
  traffic: { path: (n) => `/api/traffic?limit=${n}`, rows: (d) => d.rows || [], cols: [["Time", (r) => fmtTime(r.ts), "time"],
    ["Channel", (r) => r.channel], ["Dir", (r) => r.direction], ["Platform", (r) => r.platform], ["Strategy", (r) => strategyName(r.strategy)],
    ["Kind", (r) => r.kind], ["Status", (r) => words(r.status)], ["Detail", (r) => (typeof r.detail === "string" ? r.detail : JSON.stringify(r.detail || ""))]] },
};

onSubmit("#journal-pick", async (f) => {
  const j = JOURNALS[f.journal];
  const data = await api("GET", j.path(f.limit));
  const rows = j.rows ? j.rows(data) : data;
  const table = $("#journal-table");
  table.tHead.rows[0].replaceChildren(...j.cols.map(([name]) => el("th", {}, name)));
  shown.delete(table);
  fillTable(table, rows, (r) => el("tr", {}, j.cols.map(([, pick, cls]) => td(pick(r), cls || ""))));
  return `${rows.length} row${rows.length === 1 ? "" : "s"}`;
});

// ---------------------------------------------------------------- settings

// Large views, and views seldom opened, bring their code with their first
// opening, not with the first paint: the loader `name` of the script at
// `src`. Until one of its loads has gone through, each call is a first one.
function later(src, name) {
  let code = null;
  let ran = false;
  return (first) => {
    code = code || new Promise((resolve, reject) => {
      document.head.append(el("script", { src, onload: resolve, onerror: () => {
        code = null;
        reject(new ApiError("This page could not be loaded; open it again.", 400));
      } }));
    });
    return code.then(() => window[name](first || !ran)).then(() => { ran = true; });
  };
}

onSubmit("#my-password", async (f, form) => {
  await api("POST", "/api/me/password", { current: f.current, password: f.password });
  form.reset();
  return "Password changed";
});

// ---------------------------------------------------------------- users

async function loadUsers() {
  const data = await api("GET", "/api/users");
  fillTable($("#users"), data.users, (u) => el("tr", { data: { user: u.username } },
    td(u.username, "name"), td(u.role), td(fmtTime(u.created), "time"), td(u.disabled ? badge("disabled", "bad") : badge("active", "ok")),
    el("td", { class: "actions-cell" },
      data.admin ? button("Change", async () => {
        const form = $("#user-save");
        form.elements.username.value = u.username;
        form.elements.role.value = u.role;
        form.elements.disabled.checked = !!u.disabled;
        form.elements.password.value = "";
        form.elements.password.focus();
        return "";
      }, { act: "change" }) : "",
      data.admin && u.username !== data.me ? button("Remove", async () => {
        if (!confirm(`Remove the user ${u.username}?`)) return "";
        await api("DELETE", "/api/users/" + enc(u.username));
        await loadUsers();
        return "";
      }, { act: "remove", cls: "plain small remove" }) : "")), JSON.stringify(data));
  $("#user-save").hidden = !data.admin;
}

onSubmit("#user-save", async (f, form) => {
  const body = { username: f.username.trim(), role: f.role, disabled: f.disabled };
  if (f.password) body.password = f.password;
  await api("POST", "/api/users", body);
  form.reset();
  await loadUsers();
  return "User saved";
}, {
  // The server's rules, each marked on its own field.
  check: (f) => [
    ["username", /^[\p{L}\p{N}._-]{2,32}$/u.test(f.username.trim().toLowerCase()) ? ""
      : "Use 2-32 letters, digits, dot, dash or underscore for the user name."],
    ["password", f.password && [...f.password].length < 10 ? "Use at least 10 characters for the password." : ""],
  ],
});

// ---------------------------------------------------------------- machine

async function loadMachine(first) {
  if (first) showMachine(await api("GET", "/api/machine"));
  showUpdates(await api("GET", "/api/updates"));
  showRecording(await api("GET", "/api/recording"));
  $("#setup-file").hidden = !(auth && auth.admin);
  const s = state;
  const resync = s.resync || {};
  const facts = [["Version", `${s.app} ${s.version}`], ["Interface build", s.ui_build], ["India time now", fmtTime(s.now)],
    ["Default product", s.default_product], ["Live orders", s.live_allowed ? "allowed" : "switched off"],
    ["Signal link", (s.signal && s.signal.enabled) ? `${words(s.signal.state)}${s.signal.error ? " (" + s.signal.error + ")" : ""}` : "off"],
    ["Book resync", resync.running ? `running for ${resync.running}` : "idle"]];
  const dl = $("#about");
  const sig = JSON.stringify(facts);
  if (shown.get(dl) !== sig) {
    shown.set(dl, sig);
    dl.replaceChildren(...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v ?? ""))]));
  }
}

// Without a release found, "this one" is only true after a check that went through.
function newestUnknown(u) {
  if (u.newest) return u.newest === u.version ? "this one" : u.newest;
  return u.error ? "not known: the last check failed" : "not checked yet";
}

function showUpdates(u) {
  const rel = (r) => (r && r.version ? `${r.version}${r.at ? " (" + fmtTime(r.at) + ")" : ""}` : "none");
  const facts = [["Running", `${u.version} (${u.kind})`], ["Automatic updates", u.enabled ? "on" : "off"],
    ["Last check", u.last_check ? fmtTime(u.last_check) : "never"], ["Check error", u.error || "none"],
    ["Newest release", u.available ? u.available.version : newestUnknown(u)], ["Downloaded", rel(u.staged)],
    ["Needs a new image", u.needs_image || "no"],
    ["Last install", u.installed ? `${u.installed.version} by ${u.installed.by}` : "none"],
    ["Install window", `${u.window}${u.in_window ? " (open now)" : ""}`],
    ["Waiting for", u.waiting_for || "nothing"], ["Required by the service", u.required ?? "nothing"]];
  const dl = $("#updates");
  const sig = JSON.stringify(facts);
  if (shown.get(dl) !== sig) {
    shown.set(dl, sig);
    dl.replaceChildren(...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v ?? ""))]));
  }
  // Release notes are the publisher's text: shown as text, never as markup.
  const notes = $("#update-notes");
  notes.textContent = (u.available && u.available.notes) || "";
  notes.hidden = !notes.textContent;
  $("#update-actions").hidden = !(auth && auth.admin);
  showQuit(u.kind);
  $("#update-install").disabled = !u.can_install;
}

$("#update-check").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const u = await api("POST", "/api/updates/check");
  showUpdates(u);
  if (u.error) throw new ApiError(`The update check failed: ${u.error}`, 400);
  return u.available ? `Release ${u.available.version} found` : "This is the newest release";
}));

$("#update-install").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const anyway = $("#update-anyway").checked;
  if (!confirm("Install the downloaded release? The executor restarts.")) return "";
  await api("POST", "/api/updates/install", { anyway });
  return "Installing: the executor restarts in a few seconds";
}));

function showRecording(r) {
  const facts = [["State", r.on ? "recording" : (r.until ? "not recording now" : "off")],
    ["Until", r.until ? fmtTime(r.until) : "-"], ["Folder", r.dir], ["Written today", `${r.written_today} characters`]];
  $("#recording").replaceChildren(...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v ?? ""))]));
}

$("#recording-open").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const hours = Number($("#recording-hours").value);
  if (!(hours >= 1 && hours <= 24)) return "Record for 1 to 24 hours";
  showRecording(await api("POST", "/api/recording", { hours }));
  return `Recording for ${hours} h`;
}));

$("#recording-stop").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  showRecording(await api("POST", "/api/recording", { hours: 0 }));
  return "Recording stopped";
}));

$("#setup-export").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const passphrase = $("#setup-pass").value;
  const { res, data } = await call("POST", "/api/setup_file/export", { passphrase });
  if (!res.ok) throw new ApiError(sentence(res.status, data), res.status);
  const name = ((res.headers.get("Content-Disposition") || "").match(/filename="([^"]+)"/) || [])[1] || "executor-setup.json";
  const link = el("a", { href: URL.createObjectURL(new Blob([JSON.stringify(data)], { type: "application/json" })), download: name });
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  return data.has_secrets ? "Exported with the keys sealed" : "Exported without keys";
}));

$("#setup-import").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const input = $("#setup-file-input");
  if (!input.files || !input.files[0]) return "Choose a setup file first";
  let file;
  try { file = JSON.parse(await input.files[0].text()); } catch (e) { return "This is not an executor setup file"; }
  const r = await api("POST", "/api/setup_file/import", { file, passphrase: $("#setup-pass").value });
  const facts = [["Accounts added", r.accounts_added], ["Accounts updated", r.accounts_updated],
    ["Accounts skipped", (r.accounts_skipped || []).join(", ") || "none"], ["Strategies added", r.strategies_added],
    ["Strategies updated", r.strategies_updated], ["Keys imported", r.keys_imported ? "yes" : "no"],
    ["Keys left out", (r.keys_left_out || []).join("; ") || "none"],
    ["Signal-service keys", `${r.zentrovia_keys} kept, ${r.zentrovia_keys_missing} without a secret`],
    ["Signal service", r.zentrovia_was_on ? "was on in the file; switched off here" : "off"],
    ["From version", r.from_version || "-"], ["Exported at", r.exported_at ? fmtTime(r.exported_at) : "-"]];
  $("#setup-summary").replaceChildren(...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v ?? ""))]));
  return "Setup imported";
}));

function showMachine(m) {
  const u = m.in_use || {};
  // An empty address comes with the server's reason, in the source's place.
  const ip = u.public_ip ? [u.public_ip, words(u.public_ip_source)] : ["—", el("span", { class: "muted" }, m.public_ip_why || "")];
  const rows = [["Public IP", ...ip], ["MAC", u.mac, words(u.mac_source)], ["Local IP", u.local_ip, ""]];
  fillTable($("#machine-table"), rows, (r) => el("tr", {}, td(r[0]), td(r[1] || ""), td(r[2])));
}

$("#machine-detect").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  showMachine(await api("POST", "/api/machine/detect"));
  return "Machine identity detected";
}));

// Only the Windows app stops itself from here; another install is stopped
// where it was started, and the panel says how before anyone clicks.
function showQuit(kind) {
  const admin = !!(auth && auth.admin);
  const windows = String(kind || "").startsWith("windows");
  $("#quit").hidden = !admin || !windows;
  const where = $("#quit-where");
  where.hidden = !admin || windows;
  where.textContent = kind === "docker" || kind === "cloud"
    ? "This executor runs in a container: stop it from its host (docker stop)."
    : "This executor runs as a program on this machine: stop it where it was started (Ctrl+C in its terminal, or its service manager).";
}

$("#quit").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  if (!confirm("Stop the executor? Nothing is traded until it is started again.")) return "";
  await api("POST", "/api/quit");
  return "The executor is stopping";
}));

// ---------------------------------------------------------------- https

let httpsPoll = null;

async function loadHttps(first) {
  const s = await api("GET", "/api/https");
  showHttps(s, first);
  clearTimeout(httpsPoll);
  if (s.job && s.job.state === "running") httpsPoll = setTimeout(() => loadHttps(false).catch(() => {}), 2000);
}

function showHttps(s, first) {
  const job = s.job || {};
  const cur = s.current;
  const facts = [["Served over HTTPS", s.server_mode ? "yes" : "no (this computer only)"],
    ["Certificate", s.source === "letsencrypt" ? "Let's Encrypt" : s.source === "builtin" ? "built-in (browsers warn)" : "none"],
    ["Names", cur ? (cur.names || []).join(", ") : ""], ["Valid until", cur ? cur.not_after : ""],
    ["Public IP", s.public_ip || "unknown"], ["Request", words(job.state) + (job.step ? ": " + job.step : "")]];
  if (s.staging) facts.push(["Directory", "Let's Encrypt staging (test certificates)"]);
  const dl = $("#https-facts");
  dl.replaceChildren(...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v ?? ""))]));
  showExplanation(job.state === "failed" ? job.error : null, job.can_force);
  const form = $("#https-form");
  if (first && s.settings) {
    form.elements.address_type.value = s.settings.address_type === "domain" ? "domain" : "ip";
    form.elements.domain.value = s.settings.domain || "";
    form.elements.email.value = s.settings.email || "";
  }
  $("#https-domain").hidden = form.elements.address_type.value !== "domain";
  const admin = !!(auth && auth.admin);
  for (const id of ["#https-issue", "#https-builtin"]) $(id).hidden = !admin;
  if (!admin) $("#https-force").hidden = true;
}

// A finding in plain words; every value goes in as text.
function showExplanation(e, canForce) {
  const box = $("#https-explain");
  box.hidden = !e;
  $("#https-force").hidden = !(e && canForce && auth && auth.admin);
  if (!e) return;
  box.querySelector(".title").textContent = e.title || "";
  box.querySelector(".message").textContent = e.message || "";
  box.querySelector(".fix").replaceChildren(...(e.fix || []).map((line) => el("li", {}, line)));
  box.querySelector(".detail").textContent = e.detail || "";
}

function httpsBody(form, force) {
  const f = fields(form);
  return { address_type: f.address_type, domain: f.domain, email: f.email.trim(), agreed: f.agreed, force };
}

$("#https-form").elements.address_type.addEventListener("change", (ev) => {
  $("#https-domain").hidden = ev.target.value !== "domain";
});

$("#https-check").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const r = await api("POST", "/api/https/check", httpsBody($("#https-form"), false));
  showExplanation(r.ok ? null : r, r.can_force);
  return r.ok ? `A certificate can be had for ${r.address}` : r.title;
}));

async function requestCertificate(force) {
  const job = await api("POST", "/api/https/issue", httpsBody($("#https-form"), force));
  await loadHttps(false);
  return job.state === "failed" ? (job.error || {}).title : job.state === "done" ? "Certificate in use" : "Working on it…";
}

onSubmit("#https-form", () => requestCertificate(false));
$("#https-force").addEventListener("click", (ev) => act(ev.currentTarget, () => requestCertificate(true)));

$("#https-builtin").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  showHttps(await api("POST", "/api/https/builtin"), false);
  return "The built-in certificate is in use";
}));

// ---------------------------------------------------------------- start

// ---------------------------------------------------------------- diagnostics

async function loadDiagnostics() {
  const d = await api("GET", "/api/diagnostics");
  const f = d.frame || {};
  $("#diag-state").textContent = d.on ? "on" : "off";
  $("#diag-counts").textContent =
    `Today: ${f.errors_total || 0} ${f.errors_total === 1 ? "warning or error" : "warnings and errors"} at ${f.error_places || 0} ` +
    `place${f.error_places === 1 ? "" : "s"}, ${(f.traces || []).length} exception report${(f.traces || []).length === 1 ? "" : "s"}, ` +
    `${Object.keys(f.problems || {}).length} problem kind${Object.keys(f.problems || {}).length === 1 ? "" : "s"}.`;
  const sends = Object.entries(d.sent || {}).map(([why, at]) => `${why} at ${at.slice(11, 19)}`);
  $("#diag-sent").textContent = sends.length ? `Sent today: ${sends.join(", ")}.` : "Nothing sent today.";
  $("#diag-places tbody").replaceChildren(...(f.errors || []).slice(0, 10).map((e) =>
    el("tr", {}, el("td", {}, el("code", {}, e.where)), el("td", {}, e.level), el("td", {}, String(e.n)),
      el("td", {}, (e.last || "").slice(11, 19)), el("td", {}, e.sample))));
}

$("#diag-send").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const r = await api("POST", "/api/diagnostics/send");
  await loadDiagnostics();
  return `Sent by ${r.channel}`;
}));

const LOADERS = {
  dashboard: loadDashboard, orders: loadOrders, positions: loadPositions, strategies: loadStrategies,
  accounts: later("/accounts.js", "loadAccounts"), signals: async (first) => { await loadSignals(first); await loadDiagnostics(); },
  money: loadMoney, activity: loadActivity, settings: later("/settings.js", "loadSettings"),
  users: loadUsers, machine: loadMachine, https: loadHttps, pair: later("/pair.js", "loadPair"),
};

boot();
