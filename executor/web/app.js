// The browser interface: a set-up or sign-in card, then the signed-in shell
// with a header that always shows the executor's state, one view per hash
// (#dashboard, #orders, ...) and a refresh every few seconds from
// /api/state and the lists the open view shows. Refreshes replace only the
// tables whose data changed, never a form, so nothing typed is lost.
// Everything from the server is put in as text, never as markup; refusals
// show the server's own sentence beside the control that asked.
//
// This is the page's entry module: the shell (sign-in, header, routing and
// the refresh). The views are modules of their own with one entry each,
// `load(first)`; the helpers every view uses are the shared modules
// (dom, formats, reasons, api, feedback, page, figures, book, login).
import { $, $$, pill, setOptions } from "./dom.js";
import { words } from "./formats.js";
import { api, ApiError, onSessionEnd, SESSION_ENDED } from "./api.js";
import { act, dropStaleResults, onSubmit, resultFor, say, showDayWords, toast } from "./feedback.js";
import { markAfresh, markIfDue, readPaperFunds } from "./book.js";
import { auth, setAuth, setPageHooks, setState, state } from "./page.js";
import * as dashboard from "./dashboard.js";
import * as orders from "./orders.js";
import * as positions from "./positions.js";
import * as strategies from "./strategies.js";
import * as signals from "./signals.js";
import * as money from "./money.js";
import * as activity from "./activity.js";
import * as users from "./users.js";
import * as machine from "./machine.js";
import * as https from "./https.js";
import * as cloud from "./cloud.js";

const REFRESH_MS = 4000;

// Every form is sent by its script; none may navigate the page, also not
// one whose script has not come yet.
document.addEventListener("submit", (ev) => ev.preventDefault());

// ---------------------------------------------------------------- sign-in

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
    setAuth(await api("GET", "/api/auth"));
  } catch (e) {
    if (!$("#app").hidden) return;  // a dropped connection: the app says "Reconnecting"
    $("#boot").hidden = false;
    $("#boot").textContent = e.message;
    setTimeout(boot, 3000);
    return;
  }
  $("#version").textContent = `${auth.app} ${auth.version}`;
  if (!auth.setup) return gate("#setup");
  if (!auth.authed) {
    gate("#login");
    // A page opened after its session ended (a reload the next morning)
    // says so, as an open page does when its session ends under it.
    if (signedInHere()) say(resultFor($("#login button")), SESSION_ENDED, "bad");
    return;
  }
  enterApp();
}

// Whether this browser's last session here ended without a sign-out: kept
// in this browser from each sign-in to the sign-out.
const SIGNED_IN_KEY = "executor.signed-in";
function signedInHere(on) {
  try {
    if (on === true) localStorage.setItem(SIGNED_IN_KEY, "1");
    else if (on === false) localStorage.removeItem(SIGNED_IN_KEY);
    return localStorage.getItem(SIGNED_IN_KEY) === "1";
  } catch (e) {
    return false;  // private mode: not kept
  }
}

// A session that ends under an open app brings back the sign-in card, which
// says why it is there.
function sessionEnded() {
  const inApp = !$("#app").hidden;
  if (!inApp && !$("#gate").hidden) return;
  boot().then(() => {
    if (inApp && !$("#login").hidden) say(resultFor($("#login button")), SESSION_ENDED, "bad");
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
  signedInHere(false);
  try { await api("POST", "/api/logout"); } catch (e) { /* signed out either way */ }
  await boot();
});

function enterApp() {
  signedInHere(true);
  $("#boot").hidden = true;
  $("#gate").hidden = true;
  $("#app").hidden = false;
  $("#who").textContent = auth.user + (auth.admin ? " (admin)" : "");
  $("#who").title = $("#who").textContent;
  $("#user-save").hidden = !auth.admin;
  $("#quit").hidden = true;
  // The cloud executor's screen is for admins; others never see its link.
  $("#nav-cloud").hidden = !(auth && auth.admin);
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


function startRefresh() {
  stopRefresh();
  // The first state is drawn, then marked at once (markIfDue).
  markAfresh();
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
    setState(next.accounts ? next : { accounts: [], strategies: [], ...state, ...next });
    checkBuild(next.ui_build);
    renderHeader();
    fillPickers();
    await renderView(currentView());
    readPaperFunds();
    if (await markIfDue()) await renderView(currentView());
  } catch (e) {
    // Kept: the last data stays on screen; the header says "Reconnecting".
    if (e.status === 0) markAfresh();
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

// Each date input says its day in words beside it (the adopt form's, the test alert's).
for (const input of $$("input[type=date]")) {
  for (const kind of ["input", "change"]) input.addEventListener(kind, () => showDayWords(input));
}

// ---------------------------------------------------------------- a new interface

// An open page keeps the modules it loaded when the server is updated under
// it; a view that comes later would load its new file over the old shared
// ones, which may lack what it imports. The interface build the page first
// hears of is taken for its own (the server it was loaded from), and a
// later one that differs asks for a reload, as a late view whose code
// fails to load does: opening it again cannot help.
const NEW_VERSION = "A new version of this interface is ready: reload the page.";
const NOT_LOADED = "This page could not be loaded: reload the page.";
let ownBuild = "";

function checkBuild(build) {
  if (!build) return;
  if (!ownBuild) ownBuild = build;
  else if (build !== ownBuild) askReload(NEW_VERSION);
}

function askReload(text) {
  $("#reload-banner span").textContent = text;
  $("#reload-banner").hidden = false;
}
$("#reload-page").addEventListener("click", () => location.reload());

// ---------------------------------------------------------------- views opened late

// Large views, and views seldom opened, bring their code with their first
// opening, not with the first paint: the view module at `src`, imported
// then. Until one of its loads has gone through, each call is a first one.
// Code that fails to load asks for a reload (the line above the views).
function later(src) {
  let code = null;
  let ran = false;
  return (first) => {
    code = code || import(src).catch(() => {
      code = null;
      if ($("#reload-banner").hidden) askReload(NOT_LOADED);
      throw new ApiError(NOT_LOADED, 400, true);
    });
    return code.then((view) => view.load(first || !ran)).then(() => { ran = true; });
  };
}

// The signed-in user's own password, on the Settings view.
onSubmit("#my-password", async (f, form) => {
  await api("POST", "/api/me/password", { current: f.current, password: f.password });
  form.reset();
  return "Password changed";
});

const LOADERS = {
  dashboard: dashboard.load, orders: orders.load, positions: positions.load, strategies: strategies.load,
  accounts: later("./accounts.js"), signals: signals.load, money: money.load, activity: activity.load,
  settings: later("./settings.js"), users: users.load, machine: machine.load, https: https.load,
  cloud: cloud.load, pair: later("./pair.js"),
};

// What the views call: the refresh, and the open view drawn again.
setPageHooks({ refresh, redraw: () => renderView(currentView()) });
onSessionEnd(sessionEnded);

// The page's functions for the browser tests, which reach them by importing
// this module (`await import("/app.js")` in the page).
export { showMarket };

boot();
