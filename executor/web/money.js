// The Money view: funds, the day's money by strategy and account, the money
// limits and the broker's own book.

import { $, badge, el, fillTable, replaceIfChanged, td } from "./dom.js";
import { fmtInt, fmtMoney, fmtPrice, fmtTime, moneyCell, num, RESULT_KIND, words } from "./formats.js";
import { api, ApiError, enc } from "./api.js";
import { act, button, onSubmit } from "./feedback.js";
import { accountLabel, refresh, showFeatures, state, strategyName } from "./page.js";
import { figureCard, figureCell } from "./figures.js";
import { funds, mtmTotals, refreshFunds } from "./book.js";

export function load(first) {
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
  const limitOf = (t) => money.get(`${t.strategy}|${t.account_ref}`);
  const sig = JSON.stringify([lines, money.size, state.money]);
  fillTable($("#m-totals"), lines, (t) => {
    const f = t.figures || {};
    // The limit's state comes before the figures, so that a stop and its
    // button stay in sight.
    return el("tr", {}, td(strategyName(t.strategy), "name"), td(accountLabel(t.account_ref), "name"),
      el("td", { class: "money-stop" }, limitState(t, limitOf(t))),
      figureCell(f.realized_today), figureCell(f.unrealized), figureCell(f.mtm));
  }, sig);
  replaceIfChanged($("#m-cards"), sig, () => lines.map((t) => moneyCard(t, limitOf(t))));
  if (first) fillLimits();
}

// A line's money limit today: its state in words, and for a stop the
// button that resumes trading.
function limitState(t, m) {
  const stop = m && m.stop;
  const text = stop ? `stopped${stop.why ? ": " + stop.why : ""}` : m && m.state ? "watching" : "";
  return [text ? badge(text, stop ? "bad" : "") : "", stop ? button("Resume today", async () => {
    await api("POST", "/api/money/resume", { strategy: t.strategy, account_ref: t.account_ref });
    await refresh();
    return "Trading resumed for today";
  }) : ""];
}

// A line as a card, what a phone shows instead of the table: MTM first,
// the limit's state, then the day's realized and unrealized, each figure
// with its words.
function moneyCard(t, m) {
  const f = t.figures || {};
  const [limit, resume] = limitState(t, m);
  return el("article", { class: "pos-card money-card" },
    el("div", { class: "pos-head" }, el("strong", {}, strategyName(t.strategy)), figureCard("MTM", f.mtm)),
    limit ? el("div", { class: "actions money-stop" }, limit, resume, el("span", { class: "result" })) : "",
    el("div", { class: "pos-figs" }, figureCard("Realized today", f.realized_today), figureCard("Unrealized", f.unrealized)),
    el("p", { class: "muted small" }, accountLabel(t.account_ref)));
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
  load(false);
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
