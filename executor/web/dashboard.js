// The Dashboard view: tiles, the strategies with their day's money, the
// accounts with their login and funds, today's signals and the notices.

import { $, badge, el, fillTable, replaceIfChanged, td } from "./dom.js";
import { fmtInt, fmtMoney, fmtTime, istDay, num, RESULT_KIND, words } from "./formats.js";
import { pastReasonText, reasonText } from "./reasons.js";
import { api, ApiError } from "./api.js";
import { act, button } from "./feedback.js";
import { accountLabel, refresh, state, strategyName } from "./page.js";
import { figureCell, moneyFigure, plural } from "./figures.js";
import { closeAnswer, funds, mtmToday, mtmTotals, refreshFunds, sumBy } from "./book.js";
import { autoLoginState, loginState, startLogin } from "./login.js";

let alertsToday = [];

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

// A strategy's open legs that still trade: those of contracts that stopped
// trading are counted apart.
const stillTrading = (r) => (num(r.open_legs) || 0) - (num(r.expired_legs) || 0);
// Legs of contracts that stopped trading, counted apart from the open ones.
const expiredApart = (n) => (num(n) ? `${plural(num(n), "expired leg", "expired legs")}, settle${num(n) === 1 ? "s" : ""} with the broker` : "");

// A money stop of the day on one account, as the strategy's row tells it.
const moneyStopText = (m) => `stopped today on ${accountLabel(m.account_ref)}${m.why ? `: ${m.why}` : ""}`;

export function load(first) {
  const s = state;
  // Funds are the brokers' to tell: read once when the dashboard opens and
  // again on request, not at every refresh.
  if (first && !funds.size) refreshFunds().then(() => load(false), () => {});
  const strategies = s.strategies;
  const totals = mtmTotals();
  $("#t-working").textContent = fmtInt(s.working_orders);
  $("#t-legs").textContent = fmtInt(sumBy(strategies, stillTrading));
  $("#t-legs-by").textContent = expiredApart(sumBy(strategies, (r) => r.expired_legs));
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
    // The day's money stops stay in sight on a phone, under the name.
    const stops = (r.money_stops || []).map((m) => el("small", { class: "reason stop neg" }, moneyStopText(m)));
    const expired = expiredApart(r.expired_legs);
    return el("tr", { data: { strategy: r.id } },
      el("td", { class: "name" }, el("span", { title: r.id }, r.name || r.id), stops), td(trading),
      el("td", { class: "num open-legs" }, fmtInt(stillTrading(r)), expired ? el("small", { class: "reason" }, expired) : ""),
      td(fmtInt(r.working_orders), "num"),
      figureCell(mine && mine.realized_today, "pnl"), figureCell(mine && mine.mtm),
      // A reason is told as past, with its time: the row is read long after.
      td(last ? el("span", {}, last.reason ? "" : fmtTime(last.received_at) + " ",
        badge(words(last.result || "pending"), RESULT_KIND[last.result] || ""),
        last.reason ? el("small", { class: "reason" },
          pastReasonText(last.result, last.reason, last.received_at, last.detail && last.detail.text,
            last.detail && last.detail.accounts)) : "") : "", "last-signal"));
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
  replaceIfChanged(list, sig, () => notices.map((n) => el("li", { class: n.level || "" },
    el("span", { class: "when" }, fmtTime(n.ts)), n.text || "")));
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
    td(reasonText(r.reason, r.detail && r.detail.text, r.detail && r.detail.accounts), "reason")));
}

$("#d-funds").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  await refreshFunds();
  load();
  return "Funds refreshed";
}));
