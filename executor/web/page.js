// What every view reads: the executor's state (/api/state) and the signed-in
// user (/api/auth), which app.js alone sets, the names behind ids, and the
// page's refresh and redraw, which app.js owns and hands in at start.

import { $$ } from "./dom.js";
import { num } from "./formats.js";

export let state = null;
export let auth = null;
export function setState(s) { state = s; }
export function setAuth(a) { auth = a; }

// The page's refresh (reads the state and draws the open view anew) and
// redraw (draws the open view from what is read); app.js hands them in.
const hooks = { refresh: async () => {}, redraw: async () => {} };
export function setPageHooks(h) { Object.assign(hooks, h); }
export const refresh = () => hooks.refresh();
export const redraw = () => hooks.redraw();

export const strategyName = (id) => {
  const s = state && state.strategies.find((r) => r.id === id);
  return s ? s.name || s.id : id || "";
};
export const accountLabel = (ref) => {
  const a = state && state.accounts.find((r) => r.account_ref === ref);
  return a ? a.label || a.account_ref : ref || "";
};

// A switched-off feature: its controls hidden, one line saying how to turn
// it on instead.
export function showFeatures() {
  const on = (name) => !!(state && state.features && state.features[name]);
  for (const e of $$("[data-feature]")) {
    const off = e.classList.contains("feature-off");
    e.hidden = off ? on(e.dataset.feature) : !on(e.dataset.feature);
  }
}

// An order in words: "buy 2 lots NIFTY 2027-01-28 FUT on Paper one".
export function orderText(o) {
  const lot = num(o.lot) || 1;
  const lots = num(o.qty) / lot;
  return `${o.side} ${lots} lot${lots === 1 ? "" : "s"} ${o.inst} on ${accountLabel(o.account_ref)}`;
}
