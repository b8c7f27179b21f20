// The browser interface: asks /api/auth which screen to show (set-up,
// sign-in or the signed-in shell) and calls the /api/ routes. Sentences from
// the server are shown as sent; any 401 returns to the sign-in screen.
"use strict";

const $ = (sel) => document.querySelector(sel);
let auth = null;

async function api(method, path, body) {
  const opts = { method, headers: {}, credentials: "same-origin" };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  if (res.status === 401 && data && data.error === "login required") {
    await show();
    throw new Error("");
  }
  if (!res.ok) {
    const detail = data && typeof data.detail === "string" ? data.detail : `The server answered ${res.status}`;
    throw new Error(detail);
  }
  return data;
}

function say(text, ok) {
  const m = $("#message");
  m.textContent = text;
  m.className = ok ? "ok" : "";
  m.hidden = !text;
}

function fields(form) {
  const out = {};
  for (const el of form.elements) {
    if (!el.name) continue;
    out[el.name] = el.type === "checkbox" ? el.checked : el.value;
  }
  return out;
}

function only(id) {
  for (const s of ["#setup", "#login", "#shell"]) $(s).hidden = s !== id;
}

async function show() {
  auth = await (await fetch("/api/auth", { credentials: "same-origin" })).json();
  $("#version").textContent = `${auth.app} ${auth.version}`;
  $("#who").hidden = $("#signout").hidden = !auth.authed;
  if (!auth.setup) return only("#setup");
  if (!auth.authed) return only("#login");
  $("#who").textContent = auth.user + (auth.admin ? " (admin)" : "");
  only("#shell");
  await loadUsers();
  await loadDashboard();
}

async function loadUsers() {
  const data = await api("GET", "/api/users");
  const body = $("#users tbody");
  body.replaceChildren();
  for (const u of data.users) {
    const tr = document.createElement("tr");
    tr.dataset.user = u.username;
    for (const v of [u.username, u.role, u.created || "", u.disabled ? "yes" : "no"]) {
      const td = document.createElement("td");
      td.textContent = v;
      tr.append(td);
    }
    const td = document.createElement("td");
    if (data.admin && u.username !== data.me) {
      const b = document.createElement("button");
      b.className = "plain remove";
      b.textContent = "Remove";
      b.onclick = () => act(async () => {
        await api("DELETE", "/api/users/" + encodeURIComponent(u.username));
        await loadUsers();
      }, "User removed");
      td.append(b);
    }
    tr.append(td);
    body.append(tr);
  }
  $("#user-save").hidden = !data.admin;
}

async function act(fn, done) {
  say("");
  try {
    await fn();
    if (done) say(done, true);
  } catch (e) {
    if (e.message) say(e.message);
  }
}

function onSubmit(id, fn) {
  $(id).addEventListener("submit", (ev) => {
    ev.preventDefault();
    act(() => fn(fields(ev.target), ev.target), ev.target.dataset.done);
  });
}

onSubmit("#setup", async (f) => { await api("POST", "/api/setup", f); await show(); });
onSubmit("#login", async (f, form) => {
  await api("POST", "/api/login", f);
  form.reset();
  await show();
});
onSubmit("#user-save", async (f, form) => {
  if (!f.password) delete f.password;
  await api("POST", "/api/users", f);
  form.reset();
  await loadUsers();
  say("User saved", true);
});
onSubmit("#my-password", async (f, form) => {
  await api("POST", "/api/me/password", f);
  form.reset();
  say("Password changed", true);
});
// TradingView: the switch, saving a source (its made secret shown once, in
// the message template to paste into TradingView) and deleting one.
async function tvSwitch(enabled) {
  const data = await api("POST", "/api/sources/tradingview", { enabled });
  say(data.enabled ? "TradingView alerts are taken" : "TradingView alerts are not taken", true);
}
$("#tv-on").onclick = () => act(() => tvSwitch(true));
$("#tv-off").onclick = () => act(() => tvSwitch(false));

onSubmit("#tv-save", async (f, form) => {
  const src = {};
  for (const k of ["id", "name", "strategy", "secret"]) if (f[k].trim()) src[k] = f[k].trim();
  if (f.ip_allow.trim()) src.ip_allow = f.ip_allow.split(",").map((s) => s.trim()).filter(Boolean);
  if (f.tickers.trim()) {
    try { src.tickers = JSON.parse(f.tickers); } catch (e) { throw new Error("The tickers must be JSON"); }
  }
  const data = await api("POST", "/api/sources/tv", src);
  const template = { ...data.template };
  if (data.secret) template.secret = data.secret;
  $("#tv-url").textContent = `${location.origin}/hook/tv/${data.id}`;
  $("#tv-secret").textContent = data.secret || "";
  $("#tv-secret-line").hidden = !data.secret;
  $("#tv-template").textContent = JSON.stringify(template, null, 2);
  $("#tv-made").hidden = false;
  form.reset();
  say(`Source ${data.id} saved`, true);
});
onSubmit("#tv-delete", async (f, form) => {
  await api("DELETE", "/api/sources/tv/" + encodeURIComponent(f.sid.trim()));
  form.reset();
  say("Source deleted", true);
});

// A test alert: the instrument from its own fields, empty ones left out.
onSubmit("#test-alert", async (f) => {
  const inst = {};
  for (const k of ["exch", "symbol", "type", "expiry", "strike", "lot_size"]) if (f[k].trim()) inst[k] = f[k].trim();
  const body = { inst };
  for (const k of ["kind", "strategy", "side", "lots", "price", "target_lots", "bid", "ask"]) {
    if (f[k].trim()) body[k] = f[k].trim();
  }
  const ack = await api("POST", "/api/test-alert", body);
  const out = $("#test-result");
  out.textContent = JSON.stringify(ack, null, 2);
  out.hidden = false;
  say(`Test alert ${ack.result || "sent"}${ack.reason ? ": " + ack.reason : ""}`, true);
});

// ---- dashboard: overview, activity, journals, machine identity and quit.
// Everything from the server is put in as text, never as markup.
function cell(tr, value) {
  const td = document.createElement("td");
  td.textContent = value === null || value === undefined ? "" : typeof value === "object" ? JSON.stringify(value) : String(value);
  tr.append(td);
}

function fillRows(tbody, rows, columns) {
  tbody.replaceChildren();
  for (const row of rows) {
    const tr = document.createElement("tr");
    for (const c of columns) cell(tr, typeof c === "function" ? c(row) : row[c]);
    tbody.append(tr);
  }
}

async function loadDashboard() {
  const s = await api("GET", "/api/state");
  $("#overview-line").textContent = [
    s.kill_all ? "Kill switch ON" : "Trading on",
    s.live_allowed ? "live orders allowed" : "live orders switched off",
    `${s.working_orders} working order${s.working_orders === 1 ? "" : "s"}`,
    `default product ${s.default_product}`,
  ].join(" · ");
  const counts = Object.entries(s.counts).map(([k, n]) => `${k} ${n}`).join(", ");
  $("#overview-counts").textContent = counts || "No signals yet today";
  fillRows($("#overview-accounts tbody"), s.accounts, [
    (a) => a.label || a.account_ref, "broker", "mode", (a) => (a.logged_in ? "yes" : "no"),
    (a) => (a.auto_login_off ? "off" : "on"),
  ]);
  const strategies = $("#overview-strategies tbody");
  fillRows(strategies, s.strategies, [
    "name", "owner", (r) => (r.enabled ? "yes" : "no"), "open_legs", "working_orders", "signals",
    (r) => (r.last_alert ? `${r.last_alert.received_at} ${r.last_alert.result || ""} ${r.last_alert.reason || ""}` : ""),
  ]);
  [...strategies.rows].forEach((tr, i) => { tr.dataset.strategy = s.strategies[i].id; });
  const notices = $("#overview-notices");
  notices.replaceChildren();
  for (const n of s.notices) {
    const li = document.createElement("li");
    li.className = n.level;
    li.textContent = `${n.ts} ${n.level}: ${n.text}`;
    notices.append(li);
  }
  $("#quit").hidden = !auth.admin;
  await Promise.all([loadActivity(), loadMachine()]);
}

function activityLine(item) {
  if (item.type === "notice") return `${item.ts} ${item.level}: ${item.text}`;
  if (item.type === "orders") return `${item.ts} ${item.strategy} orders (${item.cause})`;
  const legs = item.legs.map((l) => `${l.side || ""} ${l.qty ?? ""} ${l.inst}`.trim()).join("; ");
  return [item.ts, item.strategy, item.kind, item.result, item.reason, item.target || legs].filter(Boolean).join(" ");
}

function orderLine(o) {
  const lots = o.lot ? Math.floor(o.qty / o.lot) : o.qty;
  return `${o.account_ref} ${o.side} ${lots} lot${lots === 1 ? "" : "s"} ${o.inst} ${o.status}` +
    (o.price ? ` @ ${o.price}` : "") + (o.message ? ` — ${o.message}` : "");
}

async function loadActivity() {
  const f = fields($("#activity-filter"));
  const q = new URLSearchParams({ strategy: f.strategy.trim(), account: f.account.trim(),
    problems: f.problems ? "1" : "0", limit: f.limit.trim() || "150" });
  const items = await api("GET", "/api/activity?" + q);
  const list = $("#activity-list");
  list.replaceChildren();
  for (const item of items) {
    const li = document.createElement("li");
    li.className = item.type;
    li.textContent = activityLine(item);
    if (item.orders && item.orders.length) {
      const ul = document.createElement("ul");
      for (const o of item.orders) {
        const oli = document.createElement("li");
        oli.textContent = orderLine(o);
        ul.append(oli);
      }
      li.append(ul);
    }
    list.append(li);
  }
}

const JOURNAL_COLUMNS = {
  alerts: ["received_at", "strategy", "kind", "result", "reason", (r) => r.legs.map((l) => `${l.side || ""} ${l.qty ?? ""} ${l.inst}`).join("; ")],
  orders: ["created_at", "strategy", "account_ref", "side", "qty", "inst_label", "price", "status", "filled_qty", "message"],
  positions: ["strategy", "account_ref", "inst_label", "qty", "avg_price", "realized"],
  audit: ["ts", "who", "what", "detail"],
};

async function loadJournal() {
  const f = fields($("#journal-pick"));
  const path = `/api/${f.journal}` + (f.journal === "positions" ? "" : `?limit=${encodeURIComponent(f.limit.trim() || "200")}`);
  const rows = await api("GET", path);
  const cols = JOURNAL_COLUMNS[f.journal];
  const head = $("#journal-table thead tr");
  head.replaceChildren();
  for (const c of cols) {
    const th = document.createElement("th");
    th.textContent = typeof c === "function" ? "legs" : c;
    head.append(th);
  }
  fillRows($("#journal-table tbody"), rows, cols);
}

function showMachine(m) {
  const rows = [["Public IP", m.in_use.public_ip, m.in_use.public_ip_source], ["MAC", m.in_use.mac, m.in_use.mac_source],
    ["Local IP", m.in_use.local_ip, ""]];
  fillRows($("#machine-table tbody"), rows, [0, 1, 2]);
}

async function loadMachine() { showMachine(await api("GET", "/api/machine")); }

onSubmit("#activity-filter", () => loadActivity());
onSubmit("#journal-pick", () => loadJournal());
$("#machine-detect").onclick = () => act(async () => showMachine(await api("POST", "/api/machine/detect")), "Machine identity detected");
$("#quit").onclick = () => act(async () => {
  if (!confirm("Stop the executor?")) return;
  await api("POST", "/api/quit");
  say("The executor is stopping", true);
});

$("#signout").onclick = () => act(async () => { await api("POST", "/api/logout"); await show(); });

act(show);
