// The book's money as the page keeps it: today's mark to market (kept,
// made when due), the accounts' funds, and a close's answer in words.

import { istDay, num } from "./formats.js";
import { api, ApiError, enc } from "./api.js";
import { redraw, state } from "./page.js";

const MTM_MS = 30000;
let lastMtm = 0;
export let mtmLines = null;

export const funds = new Map();  // ref -> {available, error}

// The last mark when it was taken on the India day the server is on: a mark
// of another day is not today's money, whatever its figures.
export function mtmToday() {
  const m = state && state.mtm_last;
  return m && m.at && istDay(m.at) === istDay(state.now) ? m : null;
}

export function mtmTotals() { const m = mtmToday(); return (m && m.totals) || []; }

export function sumBy(rows, pick) { return rows.reduce((n, r) => n + (num(pick(r)) || 0), 0); }

// What the book's money turns on: every fill or close moves one of these
// (an order ends or fills further, a leg opens or closes, profit is
// realized), and so is marked at once, open legs or not.
function bookSig(s) {
  return JSON.stringify([s.working_orders, s.pnl, s.strategies.map((r) => [r.id, r.open_legs, r.expired_legs,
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
export async function markIfDue() {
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
export async function refreshMtm() {
  lastMtm = Date.now();
  const snap = await api("POST", "/api/mtm/refresh", {});
  state.mtm_last = { at: snap.at, totals: snap.totals, strategies: snap.strategies, overall: snap.overall };
  mtmLines = snap.lines || [];
}

// One account's funds read: the figures, or the broker's sentence why not.
export function keepFunds(ref, e) {
  const f = (e && e.funds) || e || {};
  funds.set(ref, { available: f.available, used: f.used, total: f.total, error: e && e.error });
}

const fundsAsked = new Set();  // refs whose funds were read or are being read

export async function refreshFunds() {
  for (const a of (state && state.accounts) || []) fundsAsked.add(a.account_ref);
  const data = await api("POST", "/api/funds/refresh");
  for (const [ref, e] of Object.entries(data || {})) keepFunds(ref, e);
}

// A paper account's funds are this executor's own figures, read without a
// broker call: each one the page has none of (at load, whichever view
// opens first, or one added since) is read as soon as it shows.
export function readPaperFunds() {
  for (const a of state.accounts) {
    const ref = a.account_ref;
    if (a.broker !== "paper" || !a.enabled || a.draft || funds.has(ref) || fundsAsked.has(ref)) continue;
    fundsAsked.add(ref);
    api("POST", `/api/accounts/${enc(ref)}/funds`).then((data) => {
      keepFunds(ref, data);
      return redraw();
    }, (e) => { if (e.status === 0) fundsAsked.delete(ref); });
  }
}

// A close's answer {text, kind}: what went out and what did not, a failure
// as a failure.
export function closeAnswer(data) {
  const n = data.orders || 0;
  const plural = (k) => `${k} close order${k === 1 ? "" : "s"}`;
  // A leg whose contract stopped trading gets no order: it stays open until
  // the broker settles it, which the answer says, in amber, naming the
  // accounts each contract is held on.
  const ended = data.settles_with_broker || [];
  const legs = ended.reduce((n, e) => n + (num(e.legs) || 0), 0);
  const named = (names) => (names.length > 1 ? `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}` : names.join(""));
  const settling = ended.length ? `${ended.map((e) => `${named(e.accounts || [])}: ${e.text}`).join("; ")}; `
    + `${legs === 1 ? "it settles" : "they settle"} with the broker, so no closing order was sent` : "";
  if (!n) return settling ? { text: settling, kind: "warn" } : { text: "no position to close", kind: "ok" };
  const parts = [];
  if (data.placed) parts.push(`${plural(data.placed)} placed`);
  if (data.going_out) parts.push(`${plural(data.going_out)} still going out`);
  // A close at an earlier day's price is no market price: each account and
  // contract says so, and the answer is amber, not green.
  const old = data.stale_prices || [];
  const stale = [...old, settling].filter(Boolean).map((t) => `; ${t}`).join("");
  if (!data.not_placed) return { text: parts.join(", ") + stale, kind: old.length || settling ? "warn" : "ok" };
  const open = (data.still_open || []).join(", ");
  throw new ApiError(`${[...parts, `${plural(data.not_placed)} not placed`].join(", ")}${stale}: ${data.cause || "see the notices"}. `
    + `${open ? `${open} ${data.still_open.length === 1 ? "is" : "are"}` : "Those positions are"} still open.`, 400);
}

// The kept mark's lines, as the positions view reads them when it opens.
export function setMtmLines(lines) { mtmLines = lines; }
// The next refresh marks anew (after a test alert traded).
export function markSoon() { lastMtm = 0; }
// After a page load or a lost connection the next state is marked at once.
export function markAfresh() { markedSig = null; }
