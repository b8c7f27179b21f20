// Times in India time, numbers with Indian grouping, prices with their
// exchange's decimals, and the words of the server's codes.

import { td } from "./dom.js";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
export const IST_MS = 19800000;
const p2 = (n) => String(n).padStart(2, "0");

// India time as "18 Dec 12:40:15"; text that is no time is shown as it is.
export function fmtTime(v) {
  if (!v) return "";
  const d = new Date(v);
  if (Number.isNaN(d.getTime())) return String(v);
  const t = new Date(d.getTime() + IST_MS);
  return `${t.getUTCDate()} ${MONTHS[t.getUTCMonth()]} ${p2(t.getUTCHours())}:${p2(t.getUTCMinutes())}:${p2(t.getUTCSeconds())}`;
}

export function fmtClock(v) {
  const d = new Date(v);
  if (!v || Number.isNaN(d.getTime())) return "";
  const t = new Date(d.getTime() + IST_MS);
  return `${p2(t.getUTCHours())}:${p2(t.getUTCMinutes())}`;
}

// India date "YYYY-MM-DD" of a time text.
export function istDay(v) {
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? "" : new Date(d.getTime() + IST_MS).toISOString().slice(0, 10);
}

export function num(v) {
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
export function fmtPrice(v, exch) {
  const n = num(v);
  if (n === null) return "";
  return grouped(n, exch === "CDS" || exch === "BCD" ? 4 : 2);
}

export function fmtMoney(v) {
  const n = num(v);
  return n === null ? "" : grouped(n, 2);
}

export function moneyCell(v) {
  const n = num(v);
  return td(fmtMoney(v), "num" + (n >= 0.005 ? " pos" : n <= -0.005 ? " neg" : ""));
}

export function fmtInt(v) { const n = num(v); return n === null ? "" : grouped(n, 0); }

export const words = (code) => (code ? String(code).replace(/_/g, " ") : "");

export const exchOfKey = (key) => String(key || "").split("|")[0];

export function parseInst(text) {
  if (text && typeof text === "object") return text;
  try { const v = JSON.parse(text || "null"); return v && typeof v === "object" ? v : {}; } catch (e) { return {}; }
}

export const RESULT_KIND = { traded: "ok", complete: "ok", refused: "bad", rejected: "bad", failed: "bad", error: "bad",
  bad_alert: "bad", bad_signature: "bad", expired: "warn", duplicate: "warn", unsupported: "warn", pending: "info",
  queued_confirm: "info", open: "info", sent: "info", new: "info", unknown: "warn", cancelled: "warn" };

export const WORKING = ["new", "sent", "open", "pending", "unknown"];

// "29 Dec" of a day "2026-12-29".
export function shortDay(day) {
  const m = /^\d{4}-(\d{2})-(\d{2})$/.exec(day || "");
  return m ? `${Number(m[2])} ${MONTHS[Number(m[1]) - 1]}` : String(day || "");
}

// A date input's day in words ("Tue 5 Jan 2027") beside it: the input shows
// the browser's own order, and 01/05/2027 reads as 1 May in India.
const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

export function dayInWords(v) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(v || "");
  if (!m) return "";
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return `${WEEKDAYS[d.getUTCDay()]} ${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()}`;
}
