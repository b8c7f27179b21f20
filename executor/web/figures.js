// The money renderer: every money figure the server hands out, with the
// words of what it rests on, as a table cell or a card's figure.

import { el } from "./dom.js";
import { fmtClock, fmtMoney, istDay, num, shortDay, words } from "./formats.js";
import { state } from "./page.js";

// Every money figure the server hands out says what it rests on ({value,
// state, counts}): a line's price (today's from a broker, the paper market
// or an alert, or none today; a leg whose contract stopped trading at the
// last price found for it, or none, until it settles), a total's realized,
// unrealized or MTM (known, partly unknown, unknown, at an earlier day's
// mark). This is the one place that turns a figure and its state into what
// a cell shows: {text, words, cls}. A figure with an unknown part shows its
// known part ("known", from the server) and names what is left out, in one
// wording whatever left it out. `place` picks the words' length: "pnl" a
// day's realized that stands for the day (the dashboard's Day P&L), "tile"
// the Day MTM tile's whole sentence.
export const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const signCls = (v) => { const n = num(v); return n >= 0.005 ? " pos" : n <= -0.005 ? " neg" : ""; };
const lastKnownText = (day) => `at the last known price${day ? `, from ${shortDay(day)}` : ""}`;

function unpricedWords(f) {
  const missing = num(f.missing) || 0;
  const legs = Math.max(missing, num(f.open_legs) || 0);
  return `${missing} of ${plural(legs, "open leg", "open legs")} ${missing === 1 ? "has" : "have"} no price today`;
}

// A total's expired legs: counted at their last price, or without one,
// until the broker settles them.
function expiredWords(f) {
  const n = num(f.expired_legs) || 0;
  if (!n) return "";
  const unpriced = num(f.expired_unpriced) || 0;
  const priced = n - unpriced;
  const parts = [priced ? `${plural(priced, "expired leg", "expired legs")} at ${priced === 1 ? "its" : "their"} last price` : "",
    unpriced ? `${priced ? unpriced : plural(unpriced, "expired leg", "expired legs")} with no price known` : ""];
  return `${parts.filter(Boolean).join(" and ")}, ${n === 1 ? "settles" : "settle"} with the broker`;
}

// What a total leaves out or rests on besides today's prices: settlements
// without a price and closes at an earlier day's mark (in its realized),
// open legs without a price and expired legs at their last price or
// without one (in what open legs are worth).
function leftOutWords(f) {
  const settled = num(f.settled) || 0;
  const old = num(f.old_marks) || 0;
  const realized = f.figure !== "unrealized";
  const open = f.figure !== "realized_today";
  return [
    realized && settled ? `${plural(settled, "leg", "legs")} settled without a price` : "",
    realized && old ? `${plural(old, "leg", "legs")} closed at ${f.old_mark_day ? `${shortDay(f.old_mark_day)} prices` : "earlier prices"}` : "",
    open && num(f.missing) ? unpricedWords(f) : "",
    open ? expiredWords(f) : "",
  ].filter(Boolean);
}

const alertWords = (f) => `last alert price, ${f.alert_at ? fmtClock(f.alert_at) : "time unknown"}`;

// An expired leg's price: the last one found for it, as it was found.
function lastPriceWords(f) {
  if (f.by === "alert") return `at the ${alertWords(f)}`;
  return f.by === "paper" ? "at the paper market's last price" : `at the last broker quote, ${f.source}`;
}

function lineWords(f) {
  if (f.state === "no_price") return "no price today";
  if (f.state === "expired") {
    const today = state && istDay(state.now);
    const ended = `expired ${!f.expiry || f.expiry === today ? "" : `on ${shortDay(f.expiry)} `}at ${f.close}, settles with the broker`;
    return f.value === null || f.value === undefined ? `${ended}; no price known` : `${lastPriceWords(f)}; ${ended}`;
  }
  // A closed leg's realized: booked by a settlement without a price, or
  // closed at an earlier day's mark.
  if (f.state === "settled_unknown") return "settled without a price";
  if (f.state === "old_mark") return lastKnownText(f.old_mark_day);
  if (f.by === "alert") return alertWords(f);
  return f.by === "paper" ? "paper market" : `broker quote, ${f.source}`;
}

// The tile's sentence: the day's known realized and the priced legs'
// unrealized (expired legs at their last price among them), then what is
// left out or rests on a last price ("2,250.00 realized; 0.00 unrealized
// on 3 priced legs; 1 of 4 open legs has no price today").
function dayWords(f) {
  const missing = num(f.missing) || 0;
  const unpricedExpired = num(f.expired_unpriced) || 0;
  const priced = Math.max(missing, num(f.open_legs) || 0) - missing + (num(f.expired_legs) || 0) - unpricedExpired;
  const realized = f.realized_known ?? f.realized;
  const parts = [realized !== null && realized !== undefined ? `${fmtMoney(realized)} realized` : ""];
  const partly = missing || unpricedExpired;
  if (priced) parts.push(`${fmtMoney(f.unrealized_priced)} unrealized${partly ? ` on ${plural(priced, "priced leg", "priced legs")}` : ""}`);
  return [...parts, ...leftOutWords(f)].filter(Boolean).join("; ");
}

export function moneyFigure(f, place) {
  if (!f) return { text: "", words: "", cls: "num" };
  const unknown = f.value === null || f.value === undefined;
  if (f.state === "flat") return { text: "", words: "", cls: "num" };
  // A position line's figure names no total ("figure"): its state is its price's.
  if (!f.figure) {
    const words = f.state === "known" ? "" : lineWords(f);
    const old = f.state === "old_mark" ? " old-mark" : "";
    return { text: unknown ? "—" : fmtMoney(f.value), words, cls: "num" + (unknown ? " unknown" : signCls(f.value) + old) };
  }
  const old = num(f.old_marks) > 0 && f.figure !== "unrealized";
  if (place === "tile") {
    const words = unknown || leftOutWords(f).length ? dayWords(f) : "";
    return { text: unknown ? "—" : fmtMoney(f.value), words, cls: "num" + (unknown ? " unknown" : signCls(f.value) + (old ? " old-mark" : "")) };
  }
  const left = leftOutWords(f);
  if (unknown) {
    const knownPart = f.known !== null && f.known !== undefined ? `${fmtMoney(f.known)} known` : "";
    return { text: "—", words: [knownPart, ...left].filter(Boolean).join("; "), cls: "num unknown" };
  }
  // A day's realized beside open legs without a price is not the day's P&L.
  const realizedOnly = f.figure === "realized_today" && place === "pnl" && num(f.missing) ? `realized only: ${unpricedWords(f)}` : "";
  return { text: fmtMoney(f.value), words: [...left, realizedOnly].filter(Boolean).join("; "),
    cls: "num" + signCls(f.value) + (old ? " old-mark" : "") };
}

// The figure's nodes: the figure, then its words beneath or beside it.
function figureNodes(f, place) {
  const m = moneyFigure(f, place);
  const value = el("span", { class: "fig-value" }, m.text + (m.words && m.text === "—" ? "," : ""));
  return { m, nodes: m.words ? [value, " ", el("small", { class: "fig-words" }, m.words)] : [value] };
}

export function figureCell(f, place) {
  const { m, nodes } = figureNodes(f, place);
  return el("td", { class: m.cls }, nodes);
}

// A labelled money figure of a card.
export function figureCard(label, f, place) {
  const { m, nodes } = figureNodes(f, place);
  return figure(label, nodes, m.cls.replace(/^num ?/, ""));
}

// A stored figure without a state of its own (a book row's realized): known.
export const known = (v) => ({ value: v, state: "known" });

// The mark's answer beside its button: how many legs it could not price,
// in the renderer's words.
export function unpricedAnswer(overall) {
  const f = overall && overall.figures && overall.figures.unrealized;
  if (!f || !num(f.missing)) return "";
  const w = unpricedWords(f);
  return w[0].toUpperCase() + w.slice(1);
}

// A labelled figure of a card.
export const figure = (label, value, cls) => el("div", { class: "fig" }, el("span", { class: "label" }, label),
  el("span", { class: "num " + (cls || "") }, value));
