// The Positions view: open positions with their mark to market, the legs of
// contracts that stopped trading apart, and closed legs, as tables or cards.

import { $, el, fillTable, replaceIfChanged, td } from "./dom.js";
import { exchOfKey, fmtInt, fmtPrice, fmtTime, istDay, num, parseInst } from "./formats.js";
import { api } from "./api.js";
import { act } from "./feedback.js";
import { accountLabel, state, strategyName } from "./page.js";
import { figure, figureCard, figureCell, known, unpricedAnswer } from "./figures.js";
import { mtmLines, mtmToday, refreshMtm, setMtmLines } from "./book.js";

export async function load(first) {
  const [rows, last] = await Promise.all([api("GET", "/api/positions"), mtmLines && !first ? null : api("GET", "/api/mtm")]);
  if (last) setMtmLines(last.at && istDay(last.at) === istDay(state.now) ? last.lines || [] : []);
  const priced = new Map((mtmLines || []).map((l) => [`${l.strategy}|${l.account_ref}|${l.inst_key}`, l]));
  const lineOf = (r) => priced.get(`${r.strategy}|${r.account_ref}|${r.inst_key}`);
  // Legs whose contract stopped trading are grouped apart: they settle with
  // the broker, and no order of this page can close them.
  const ended = (r) => { const l = lineOf(r); return !!(l && l.figure && l.figure.state === "expired"); };
  const held = rows.filter((r) => num(r.qty));
  const open = held.filter((r) => !ended(r));
  const expired = held.filter(ended);
  const closed = rows.filter((r) => !num(r.qty));
  const openRow = (r) => {
    const inst = parseInst(r.inst);
    const lot = num(inst.lot_size) || 1;
    const line = lineOf(r);
    const exch = inst.exch || exchOfKey(r.inst_key);
    return el("tr", {}, td(strategyName(r.strategy), "name"), td(accountLabel(r.account_ref), "name"), td(r.inst_label, "name"),
      td(String(Math.round((r.qty / lot) * 100) / 100), "num" + (r.qty < 0 ? " neg" : "")),
      td(fmtInt(r.qty), "num"), td(fmtPrice(r.avg_price, exch), "num"), td(ltpText(line, exch), "num"),
      figureCell(line && line.figure), figureCell(known(r.realized)));
  };
  fillTable($("#p-open"), open, openRow, JSON.stringify([open, mtmLines]));
  fillTable($("#p-expired"), expired, openRow, JSON.stringify([expired, mtmLines]));
  $("#p-expired-panel").hidden = !expired.length;
  showPositionCards($("#p-cards"), open, lineOf);
  showPositionCards($("#p-expired-cards"), expired, lineOf);
  if (fillTable($("#p-closed"), closed, (r) => el("tr", {}, td(strategyName(r.strategy), "name"), td(accountLabel(r.account_ref), "name"),
    td(r.inst_label, "name"), figureCell(r.realized_figure || known(r.realized)), td(fmtTime(r.updated_at), "time")))) showClosedCards(closed);
  const mark = mtmToday();
  $("#p-mtm-at").textContent = mark ? `Prices as of ${fmtTime(mark.at)}` : "No mark yet today";
}

// A line's price; an expired leg's is the last one found for it.
const ltpText = (line, exch) => (!line ? "" : fmtPrice(line.ltp, exch) || "—");

// The open positions as cards, MTM first: what a phone shows instead of the
// table (the style sheet picks one by the screen's width).
function showPositionCards(box, open, lineOf) {
  replaceIfChanged(box, JSON.stringify([open, mtmLines]), () => open.map((r) => {
    const inst = parseInst(r.inst);
    const lot = num(inst.lot_size) || 1;
    const exch = inst.exch || exchOfKey(r.inst_key);
    const line = lineOf(r);
    return el("article", { class: "pos-card" },
      el("div", { class: "pos-head" }, el("strong", {}, r.inst_label), figureCard("MTM", line && line.figure)),
      el("div", { class: "pos-figs" },
        figure("Lots", String(Math.round((r.qty / lot) * 100) / 100), r.qty < 0 ? "neg" : ""),
        figure("Avg", fmtPrice(r.avg_price, exch)), figure("LTP", ltpText(line, exch) || "—"),
        figureCard("Realized, all days", known(r.realized))),
      el("p", { class: "muted small" }, `${strategyName(r.strategy)} · ${accountLabel(r.account_ref)}`));
  }));
}

// The closed legs as cards, realized first, for a phone.
function showClosedCards(closed) {
  $("#p-closed-cards").replaceChildren(...closed.map((r) => el("article", { class: "pos-card" },
    el("div", { class: "pos-head" }, el("strong", {}, r.inst_label), figureCard("Realized, all days", r.realized_figure || known(r.realized))),
    el("p", { class: "muted small" }, `${strategyName(r.strategy)} · ${accountLabel(r.account_ref)} · ${fmtTime(r.updated_at)}`))));
}

// Its answer tells of the mark it made, and goes with it.
$("#p-mtm").dataset.of = "mark";
$("#p-mtm").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  await refreshMtm();
  await load(false);
  const unpriced = unpricedAnswer(mtmToday() && mtmToday().overall);
  return unpriced ? { text: unpriced, kind: "warn" } : "Marked to market";
}));
