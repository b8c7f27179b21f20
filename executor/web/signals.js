// The Signals view: the signal service and its keys, TradingView sources,
// the test alert followed to its fills, and the diagnostics.

import { $, $$, badge, el, fields, fillTable, pill, setOptions, td } from "./dom.js";
import { fmtPrice, IST_MS, words, WORKING } from "./formats.js";
import { reasonText } from "./reasons.js";
import { api, ApiError, enc } from "./api.js";
import { act, button, onSubmit, resultFor, showDayWords } from "./feedback.js";
import { accountLabel, orderText, refresh, showFeatures, state } from "./page.js";
import { markSoon } from "./book.js";

function loadSignals(first) {
  const sig = state.signal || {};
  pill($("#source-state"), sig.enabled ? words(sig.state) || "starting" : "off", sig.enabled && (sig.state === "connected" || sig.state === "live") ? "ok" : sig.enabled ? "warn" : "");
  $("#source-state").title = sig.error || "";
  if (first) $("#source-save").elements.enabled.checked = !!sig.enabled;
  showSourceUsers(sig.users || []);
  pill($("#tv-state"), state.tradingview_enabled ? "taken" : "not taken", state.tradingview_enabled ? "ok" : "");
  showFeatures();
  const sources = state.tv_sources || [];
  setOptions($("#tv-save [name=id]"), sources.map((s) => [s.id, `${s.name || s.id}`]), true);
  fillTable($("#tv-sources"), sources, (s) => el("tr", {}, td(s.id), td(s.name || "", "name"), td(s.strategy || "", "name"),
    td(el("code", {}, `${location.origin}/hook/tv/${s.id}`)),
    el("td", {}, button("Delete", async () => {
      if (!confirm(`Delete the TradingView source ${s.name || s.id}?`)) return "";
      await api("DELETE", `/api/sources/tv/${enc(s.id)}`);
      await refresh();
      return "Deleted";
    }))));
  if (first) restoreTest();
  if (first && !$("#test-alert").elements.expiry.value) $("#test-alert").elements.expiry.value = nextMonthEnd();
  if (first) showDayWords($("#test-alert").elements.expiry);
}

// The last Thursday of next month: a plausible monthly expiry for a test.
function nextMonthEnd() {
  const now = new Date(Date.now() + IST_MS);
  const d = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() + 2, 0));
  while (d.getUTCDay() !== 4) d.setUTCDate(d.getUTCDate() - 1);
  return d.toISOString().slice(0, 10);
}

function showSourceUsers(users) {
  fillTable($("#source-users"), users, (u) => {
    const share = el("select", { "aria-label": "Sharing" }, ["none", "own", "all"].map((v) => new Option(v, v)));
    share.value = u.share;
    share.addEventListener("change", () => act(share, async () => {
      await api("POST", "/api/sources/zentrovia", { users: [{ key: u.key, share: share.value }] });
      await refresh();
      return "Sharing saved";
    }));
    return el("tr", {}, td((u.label || u.key) + (u.operator ? " (operator)" : ""), "name"), td(u.key),
      td(badge(words(u.status) + (u.reason ? ": " + u.reason : ""), u.status === "accepted" || u.status === "live" ? "ok" : "")),
      el("td", {}, share), el("td", {}, button("Remove", async () => {
        if (!confirm("Remove this key?")) return "";
        await api("POST", "/api/sources/zentrovia", { remove_key: u.key });
        await refresh();
        return "Key removed";
      })));
  });
}

onSubmit("#source-save", async (f, form) => {
  const body = { enabled: f.enabled, reports: f.reports };
  if (f.pairing_key.trim()) body.pairing_key = f.pairing_key.trim();
  await api("POST", "/api/sources/zentrovia", body);
  form.elements.pairing_key.value = "";
  await refresh();
  return "Saved";
});

$("#source-resync").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const data = await api("POST", "/api/sources/zentrovia/resync");
  return `${data.processed} missed alert${data.processed === 1 ? "" : "s"} fetched`;
}));

async function tvSwitch(ctl, enabled) {
  await act(ctl, async () => {
    const data = await api("POST", "/api/sources/tradingview", { enabled });
    await refresh();
    return data.enabled ? "TradingView alerts are taken" : "TradingView alerts are not taken";
  });
}
$("#tv-on").addEventListener("click", (ev) => tvSwitch(ev.currentTarget, true));
$("#tv-off").addEventListener("click", (ev) => tvSwitch(ev.currentTarget, false));

$("#tv-save [name=id]").addEventListener("change", (ev) => {
  const s = (state.tv_sources || []).find((x) => x.id === ev.target.value) || {};
  const form = $("#tv-save");
  form.elements.name.value = s.name || "";
  form.elements.strategy.value = s.strategy || "";
  form.elements.ip_allow.value = (s.ip_allow || []).join(", ");
  form.elements.tickers.value = s.tickers ? JSON.stringify(s.tickers, null, 2) : "";
});

onSubmit("#tv-save", async (f, form) => {
  const src = {};
  for (const k of ["id", "name", "strategy", "secret"]) if (f[k].trim()) src[k] = f[k].trim();
  if (f.ip_allow.trim()) src.ip_allow = f.ip_allow.split(",").map((s) => s.trim()).filter(Boolean);
  if (f.tickers.trim()) src.tickers = JSON.parse(f.tickers);
  const data = await api("POST", "/api/sources/tv", src);
  const template = { ...data.template };
  if (data.secret) template.secret = data.secret;
  $("#tv-url").textContent = `${location.origin}/hook/tv/${data.id}`;
  $("#tv-secret").textContent = data.secret || "";
  $("#tv-secret-line").hidden = !data.secret;
  $("#tv-template").textContent = JSON.stringify(template, null, 2);
  $("#tv-made").hidden = false;
  form.elements.secret.value = "";
  await refresh();
  form.elements.id.value = data.id;
  return `Source ${data.id} saved`;
}, {
  check: (f) => {
    if (f.secret && f.secret.trim().length < 16) return "Use 16 or more characters for the secret.";
    if (f.tickers.trim()) { try { JSON.parse(f.tickers); } catch (e) { return "The tickers must be JSON."; } }
    return "";
  },
});

// The position a test alert leads to follows its kind, side and lots (an
// exit goes flat) until the user types one of their own.
for (const name of ["kind", "side", "lots"]) {
  $(`#test-alert [name=${name}]`).addEventListener("change", () => {
    const f = fields($("#test-alert"));
    const lots = Number(f.lots) || 0;
    $("#test-alert [name=target_lots]").value = f.kind === "exit" ? 0 : f.side === "sell" ? -lots : lots;
  });
}

// A test alert: the decision, then its orders as the journal shows them
// until each has ended (or 20 seconds have passed).
function step(list, text, kind) {
  const li = el("li", { class: kind || "" }, text);
  list.append(li);
  return li;
}

// The executor out of reach for this long ends the watch on this page; the
// kept alert is followed again at the next reload.
const AWAY_TRIES = 600;

// The alert's activity entry; a stop or a restart is waited out, since the
// executor keeps the alert and its orders across it.
async function alertActivity(strategy, list) {
  let away = null;
  for (let i = 0; ; i++) {
    try {
      const items = await api("GET", `/api/activity?strategy=${enc(strategy)}&limit=20`);
      if (away) away.remove();
      return items;
    } catch (e) {
      if (e.status !== 0 || i >= AWAY_TRIES) throw e;
      if (!away) away = step(list, `${e.message} Its orders are followed again once it is back.`, "");
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
}

async function watchOrders(strategy, id, list) {
  const seen = step(list, "Waiting for its orders…", "");
  for (let i = 0; i < 40; i++) {
    const items = await alertActivity(strategy, list);
    const item = items.find((x) => x.type === "alert" && x.id === id);
    const orders = (item && item.orders) || [];
    if (orders.length) {
      // Sent once it has left the executor; a refused one never did.
      const out = orders.filter((o) => !["new", "sent", "failed", "rejected"].includes(o.status)).length;
      const going = orders.filter((o) => ["new", "sent"].includes(o.status)).length;
      seen.textContent = out ? `${out} of ${orders.length} order${orders.length === 1 ? "" : "s"} sent`
        : going ? `${going} order${going === 1 ? "" : "s"} going out` : "No order went out";
      seen.className = out ? "ok" : going ? "" : "bad";
      if (orders.every((o) => !WORKING.includes(o.status))) {
        const bad = orders.filter((o) => o.status !== "complete");
        for (const o of orders) {
          step(list, o.status === "complete" ? `Filled: ${orderText(o)} at ${fmtPrice(o.avg_price)}`
            : `${words(o.status)[0].toUpperCase()}${words(o.status).slice(1)}: ${orderText(o)}${o.message ? ". " + o.message : ""}`,
          o.status === "complete" ? "ok" : "bad");
        }
        // The alert's own outcome has the last word: refused everywhere, it traded nothing.
        if (item.result === "rejected") {
          const why = reasonText(item.reason);
          step(list, `Rejected: ${why}`, "bad");
          throw new ApiError(`Not traded: ${bad[0] ? bad[0].message || words(bad[0].status) : why}`, 400);
        }
        if (bad.length) throw new ApiError(`${bad.length} of ${orders.length} order${orders.length === 1 ? " was" : "s were"} not filled: ${bad[0].message || words(bad[0].status)}`, 400);
        return `Filled (${orders.length} order${orders.length === 1 ? "" : "s"})`;
      }
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  if (seen.className !== "ok") {
    seen.textContent = "No orders were placed";
    seen.className = "bad";
    throw new ApiError("Decided, but no orders were placed: see the activity for each account's reason.", 400);
  }
  return "Orders sent; still working";
}

// "A", "A and B", "A, B and C".
function namesText(names) {
  return names.length < 2 ? names.join("") : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

// A test alert's refusal in words; the accounts not logged in are named,
// each by the label its row of the answer carries.
function testRefusalText(ack) {
  const out = (ack.accounts || []).filter((a) => a.reason === "not_logged_in");
  const names = [...new Set(out.map((a) => a.label || accountLabel(a.account)))];
  if (ack.reason === "not_logged_in" && !ack.text && names.length) {
    return names.length === 1 ? `${names[0]} is not logged in: log in to it on the Accounts page.`
      : `${namesText(names)} are not logged in: log in to them on the Accounts page.`;
  }
  return reasonText(ack.reason, ack.text) || words(ack.result || "no decision");
}

// The test form's values, its steps and its outcome survive a reload (kept
// in this browser); an alert still being watched is watched again.
const TEST_KEY = "executor.test-alert";

function keepTest(extra) {
  const form = $("#test-alert");
  const out = resultFor(form.querySelector("button"));
  const kept = { values: fields(form), steps: $$("#test-steps li").map((li) => [li.textContent, li.className]),
    result: [out.textContent, out.className], ...extra };
  try { localStorage.setItem(TEST_KEY, JSON.stringify(kept)); } catch (e) { /* private mode: not kept */ }
}

function restoreTest() {
  let kept = null;
  try { kept = JSON.parse(localStorage.getItem(TEST_KEY) || "null"); } catch (e) { kept = null; }
  if (!kept) return;
  const form = $("#test-alert");
  for (const [k, v] of Object.entries(kept.values || {})) if (form.elements[k] && v !== "") form.elements[k].value = v;
  const list = $("#test-steps");
  list.replaceChildren(...(kept.steps || []).map(([t, c]) => el("li", { class: c }, t)));
  list.hidden = !list.children.length;
  const out = resultFor(form.querySelector("button"));
  if (kept.result && !kept.watching) { out.textContent = kept.result[0]; out.className = kept.result[1]; }
  if (kept.watching) {
    const button = form.querySelector("button");
    act(button, async () => {
      list.hidden = false;
      step(list, "Watching its orders again after the reload…");
      return finishTest(kept.watching.strategy, kept.watching.id, list);
    });
  }
}

async function finishTest(strategy, id, list) {
  keepTest({ watching: { strategy, id } });
  try {
    const outcome = await watchOrders(strategy, id, list);
    keepTest({ result: [outcome, "result ok"] });
    return outcome;
  } catch (e) {
    // Out of reach or signed out, the alert's outcome is not known here
    // yet: still watched after the next reload.
    if (e.status === 0 || e.silent) keepTest({ watching: { strategy, id } });
    else keepTest({ result: [e.message, "result bad"] });
    throw e;
  }
}

onSubmit("#test-alert", async (f) => {
  const list = $("#test-steps");
  list.replaceChildren();
  list.hidden = false;
  const inst = { exch: f.exch.trim().toUpperCase(), symbol: f.symbol.trim().toUpperCase(), type: f.type,
    lot_size: f.lot_size.trim() };
  if (f.expiry) inst.expiry = f.expiry;
  if (f.strike.trim()) inst.strike = f.strike.trim();
  $("#test-alert [name=symbol]").value = inst.symbol;
  $("#test-alert [name=exch]").value = inst.exch;
  const body = { kind: f.kind, strategy: f.strategy.trim(), side: f.side, lots: f.lots.trim(), price: f.price.trim(),
    target_lots: f.target_lots.trim(), inst };
  const sent = step(list, "Sending…");
  keepTest();
  const refused = (text) => {
    keepTest({ result: [text, "result bad"] });
    return new ApiError(text, 400);
  };
  let ack;
  try {
    ack = await api("POST", "/api/test-alert", body);
  } catch (e) {
    // Unanswered, the alert may have been taken before a stop: the
    // activity tells once the executor is back.
    if (e.status === 0) {
      sent.textContent = `Not answered: ${e.message} Whether it was taken shows in the activity once it is back.`;
      sent.className = "bad";
      throw refused(e.message);
    }
    // A disk fault's answer (503) itself says how far the alert got: not
    // taken, decided, or perhaps taken; only a refusal came before deciding.
    sent.textContent = e.status === 503 ? e.message : "Refused before deciding: " + e.message;
    sent.className = "bad";
    throw refused(e.message);
  }
  // The answer comes once the orders have gone out or been refused; one
  // still going out is followed below.
  if (ack.result === "sending") {
    sent.textContent = `Decided: ${ack.text || "its orders are going out"}`;
  } else if (ack.result === "rejected") {
    sent.textContent = "Decided, but none of its orders went out";
    sent.className = "bad";
    const why = ack.text || reasonText(ack.reason);
    step(list, `Rejected: ${why}`, "bad");
    throw refused(`Not traded: ${why}`);
  } else if (ack.result !== "traded") {
    sent.textContent = `Decided: ${words(ack.result || "pending")}`;
    sent.className = "bad";
    const why = testRefusalText(ack);
    step(list, why, "bad");
    throw refused(`Not traded: ${why}`);
  } else {
    sent.textContent = "Decided: traded";
    sent.className = "ok";
  }
  const outcome = await finishTest("test:" + body.strategy, ack.id, list);
  markSoon();
  refresh();
  return outcome;
}, {
  check: (f) => {
    if (!(Number(f.lots) >= 0 && Number.isInteger(Number(f.lots)))) return "Lots must be a whole number.";
    if (!Number.isInteger(Number(f.target_lots))) return "The position after must be a whole number of lots.";
    if (!(Number(f.price) > 0)) return "Enter a price above 0.";
    if (!(Number(f.lot_size) > 0)) return "The lot size must be a whole number above 0.";
    if ((f.type === "CE" || f.type === "PE") && !(Number(f.strike) > 0)) return "An option needs its strike price.";
    return "";
  },
  refused: (why) => keepTest({ result: [why, "result bad"] }),
});

async function loadDiagnostics() {
  const d = await api("GET", "/api/diagnostics");
  const f = d.frame || {};
  $("#diag-state").textContent = d.on ? "on" : "off";
  $("#diag-counts").textContent =
    `Today: ${f.errors_total || 0} ${f.errors_total === 1 ? "warning or error" : "warnings and errors"} at ${f.error_places || 0} ` +
    `place${f.error_places === 1 ? "" : "s"}, ${(f.traces || []).length} exception report${(f.traces || []).length === 1 ? "" : "s"}, ` +
    `${Object.keys(f.problems || {}).length} problem kind${Object.keys(f.problems || {}).length === 1 ? "" : "s"}.`;
  const sends = Object.entries(d.sent || {}).map(([why, at]) => `${why} at ${at.slice(11, 19)}`);
  $("#diag-sent").textContent = sends.length ? `Sent today: ${sends.join(", ")}.` : "Nothing sent today.";
  $("#diag-places tbody").replaceChildren(...(f.errors || []).slice(0, 10).map((e) =>
    el("tr", {}, el("td", {}, el("code", {}, e.where)), el("td", {}, e.level), el("td", {}, String(e.n)),
      el("td", {}, (e.last || "").slice(11, 19)), el("td", {}, e.sample))));
}

$("#diag-send").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const r = await api("POST", "/api/diagnostics/send");
  await loadDiagnostics();
  return `Sent by ${r.channel}`;
}));

// The view's entry: the signal sources, then the diagnostics.
export async function load(first) {
  await loadSignals(first);
  await loadDiagnostics();
}
