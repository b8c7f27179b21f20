// The Orders view: every order, filtered and paged, as a table or cards.

import { $, $$, badge, el, fields, fillTable, replaceIfChanged, td } from "./dom.js";
import { exchOfKey, fmtInt, fmtPrice, fmtTime, num, RESULT_KIND, WORKING } from "./formats.js";
import { api } from "./api.js";
import { accountLabel, state, strategyName } from "./page.js";
import { figure } from "./figures.js";

const PAGE_ROWS = 100;

let orderRows = [];
let orderPage = 0;

export async function load(first) {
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
  replaceIfChanged($("#o-cards"), sig, () => page.map(orderCard));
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
