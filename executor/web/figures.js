// The money renderer: every money figure the server hands out, with the
// words of what it rests on, as a table cell or a card's figure.

import { el } from "./dom.js";
import { fmtClock, fmtMoney, istDay, num, shortDay, words } from "./formats.js";
import { state } from "./page.js";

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

export function moneyFigure(f, place) {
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

// The mark's answer beside its button: how many legs it could not price.
export function unpricedAnswer(overall) {
  const f = overall && overall.figures && overall.figures.unrealized;
  const n = (f && num(f.missing)) || 0;
  if (!n) return "";
  const m = Math.max(n, num(f.open_legs) || 0);
  return n === m ? `${m === 1 ? "The open leg has" : `All ${m} open legs have`} no price today`
    : `${n} of ${m} legs have no price today`;
}

// A labelled figure of a card.
export const figure = (label, value, cls) => el("div", { class: "fig" }, el("span", { class: "label" }, label),
  el("span", { class: "num " + (cls || "") }, value));
