// The Activity view: the feed of signals, orders and notices, and the journals.

import { $, badge, el, fields, fillTable, forget, replaceIfChanged, td } from "./dom.js";
import { fmtPrice, fmtTime, num, RESULT_KIND, words } from "./formats.js";
import { reasonText } from "./reasons.js";
import { api } from "./api.js";
import { act, onSubmit } from "./feedback.js";
import { accountLabel, orderText, strategyName } from "./page.js";

// What started orders that came with no signal, by the cause the feed
// names: a close says by what, and its label says what became of it.
const CLOSED_BY = { ui: "from this page", kill_switch: "by the kill switch", money_limit: "at today's money limit",
  square_off_time: "at the square-off time", manual_exit_all: "on an order from Zentrovia" };
const CAUSES = { broker_adopted: "an order found at the broker", exit_retry: "an exit sent again" };

// A close's label from what the server says became of its orders: closed
// only when they all filled, refused when none did and one failed (with its
// own message), being closed while some may still change, and otherwise
// (some filled, or cancelled) not completed.
function closeLabel(by, item) {
  switch (item.outcome) {
    case "done": return `positions closed ${by}`;
    case "working": return `positions being closed ${by}`;
    case "refused": return `close refused ${by}${item.outcome_text ? `: ${item.outcome_text}` : ""}`;
    default: return `close not completed ${by}: see each order`;
  }
}

function ordersLabel(item) {
  const by = CLOSED_BY[item.cause];
  if (by) return closeLabel(by, item);
  return CAUSES[item.cause] || "orders placed by the executor";
}

function activityLine(item) {
  if (item.type === "notice") return [item.text || ""];
  if (item.type === "orders") return [`${strategyName(item.strategy)}: ${ordersLabel(item)}`];
  const legs = (item.legs || []).map((l) => `${l.side || ""} ${l.qty ?? ""} ${l.inst}`.trim()).join("; ");
  return [`${strategyName(item.strategy)} ${item.kind} `, badge(words(item.result || "pending"), RESULT_KIND[item.result] || ""),
    item.reason ? ` ${reasonText(item.reason, item.detail && item.detail.text, item.detail && item.detail.accounts)}` : "", item.target || legs ? ` · ${item.target || legs}` : ""];
}

export async function load() {
  const f = fields($("#a-filter"));
  const q = new URLSearchParams({ strategy: f.strategy || "", account: f.account || "", problems: f.problems ? "1" : "0", limit: "150" });
  const items = await api("GET", "/api/activity?" + q);
  const list = $("#activity-list");
  const sig = JSON.stringify(items);
  $("#v-activity .panel .empty").hidden = items.length > 0;
  replaceIfChanged(list, sig, () => items.map((item) => {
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
$("#a-filter").addEventListener("change", () => act(null, load));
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
  forget(table);
  fillTable(table, rows, (r) => el("tr", {}, j.cols.map(([, pick, cls]) => td(pick(r), cls || ""))));
  return `${rows.length} row${rows.length === 1 ? "" : "s"}`;
});
