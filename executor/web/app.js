// The browser interface: asks /api/auth which screen to show (set-up,
// sign-in or the signed-in shell) and calls the /api/ routes. Sentences from
// the server are shown as sent; any 401 returns to the sign-in screen.
"use strict";

const $ = (sel) => document.querySelector(sel);
let auth = null;

// One call: the answer's status and JSON body (null when it has none).
async function call(method, path, body) {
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
  return { res, data };
}

async function api(method, path, body) {
  const { res, data } = await call(method, path, body);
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
  await loadAccounts();
  await loadStrategyScreens();
  await loadDashboard();
  await loadInbound();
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

// ---- Broker accounts
// The broker picker and account form, one card per account with its login
// (the broker's page opens in its own window and reports back by message),
// pasted callback address, logout, delete, automatic login, read intervals,
// funds, profile, resync and, for admins, the stored keys.
let brokerList = [];
const accountCards = new Map();  // ref -> {ref, broker, label, status}

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function brokerOf(name) { return brokerList.find((b) => b.name === name) || null; }

// The JSON login routes answer 202 and 409 with bodies the card needs.
async function loginCall(method, path, body) {
  const { res, data } = await call(method, path, body);
  if (res.status >= 400 && res.status !== 409) throw new Error((data && data.detail) || `The server answered ${res.status}`);
  return { status: res.status, data };
}

function fillBrokerForm() {
  const b = brokerOf($("#broker-pick").value);
  const steps = $("#broker-steps");
  steps.replaceChildren(...((b && b.setup_steps) || []).map((t) => el("li", t)));
  const cb = $("#broker-callback");
  cb.hidden = !(b && b.callback_url);
  if (b && b.callback_url) cb.querySelector("code").textContent = b.callback_local || b.callback_url;
  const methods = $("#account-save [name=login_method]");
  methods.replaceChildren(...((b && b.login_methods) || []).map((m) => {
    const o = el("option", m.label);
    o.value = m.id;
    return o;
  }));
  $("#login-method-line").hidden = !methods.options.length;
  const box = $("#cred-fields");
  box.replaceChildren(...((b && b.cred_fields) || []).map((f) => {
    const l = el("label", f.label + (f.help ? ` (${f.help})` : "") + " ");
    const i = el("input");
    i.name = "cred:" + f.name;
    if (f.secret) { i.type = "password"; i.autocomplete = "new-password"; }
    l.append(i);
    return l;
  }));
  $("#callback-line").hidden = !(b && b.callback_local);
  if (b) $("#account-save [name=callback]").value = b.callback_default;
}

async function loadAccounts() {
  brokerList = await api("GET", "/api/brokers");
  const pick = $("#broker-pick");
  const was = pick.value;
  pick.replaceChildren(...brokerList.map((b) => {
    const o = el("option", b.label);
    o.value = b.name;
    return o;
  }));
  if (was) pick.value = was;
  fillBrokerForm();
  try {
    const state = await api("GET", "/api/state");
    for (const a of state.accounts || []) {
      const old = accountCards.get(a.account_ref) || {};
      accountCards.set(a.account_ref, { ...old, ref: a.account_ref, broker: a.broker, label: a.label,
        status: (a.session && a.session.status) || old.status || "" });
    }
  } catch (e) { /* the state snapshot may not be served: cards of this page's saves only */ }
  renderAccounts();
}

function cardButton(text, fn, done) {
  const b = el("button", text, "plain");
  b.dataset.act = text;
  b.onclick = () => act(fn, done);
  return b;
}

// The broker's page reports through the callback page's message.
function waitLoginMessage() {
  return new Promise((resolve) => {
    const onMessage = (ev) => {
      if (ev.origin !== location.origin || !ev.data || ev.data.t !== "broker-login") return;
      window.removeEventListener("message", onMessage);
      resolve(ev.data);
    };
    window.addEventListener("message", onMessage);
  });
}

async function loginOutcome(a, out) {
  const d = out.data || {};
  if (out.status === 200) { a.status = "logged in"; renderAccounts(); return say(`${a.label} is logged in`, true); }
  if (out.status === 202) return say(d.message, true);
  if (d.redirect) {
    window.open(d.redirect, "broker-login");
    return finishByMessage(a);
  }
  // Typed values the broker asks for, then the same login again.
  const body = { _state: d.state || {} };
  for (const f of d.need || []) {
    const v = window.prompt(`${d.message}\n${f.label}`);
    if (v === null) return say("Login stopped");
    body[f.name] = v;
  }
  return loginOutcome(a, await loginCall("POST", `/api/accounts/${encodeURIComponent(a.ref)}/login`, body));
}

async function finishByMessage(a) {
  say("Log in on the broker's page; this card updates when it is done.", true);
  const msg = await waitLoginMessage();
  if (msg.ok) {
    a.status = "logged in";
    renderAccounts();
    say(`${a.label} is logged in`, true);
  } else {
    say(msg.error || "The login didn't finish");
  }
}

async function startLogin(a) {
  const ref = encodeURIComponent(a.ref);
  // Opened at once, inside the click, so that popup blockers let it through.
  const win = window.open("about:blank", "broker-login");
  let start;
  try {
    start = await api("GET", `/api/accounts/${ref}/login`);
  } catch (e) {
    if (win) win.close();
    throw e;
  }
  if (start.url) {
    win.location = start.url;
    return finishByMessage(a);
  }
  if (win) win.close();
  return loginOutcome(a, await loginCall("POST", `/api/accounts/${ref}/login`, {}));
}

function isLocalPage() {
  return auth && auth.window && ["127.0.0.1", "localhost", "[::1]"].includes(location.hostname);
}

function accountCard(a) {
  const ref = encodeURIComponent(a.ref);
  const base = `/api/accounts/${ref}`;
  const card = el("div", undefined, "account-card");
  card.dataset.ref = a.ref;
  card.append(el("h3", `${a.label || a.ref} (${a.ref}, ${a.broker})`));
  card.append(el("p", a.status ? `Session: ${a.status}` : "Session: not logged in", "account-status"));
  const out = el("pre");
  out.hidden = true;
  const showOut = (v) => { out.textContent = JSON.stringify(v, null, 2); out.hidden = false; };
  const row = el("div", undefined, "account-actions");
  row.append(
    cardButton("Log in", () => startLogin(a)),
    cardButton("Paste address", async () => {
      const url = window.prompt("Paste the whole address from the broker login tab's address bar");
      if (!url) return;
      const res = await loginCall("POST", `${base}/callback`, { url });
      await loginOutcome(a, res);
    }),
    cardButton("Log out", async () => {
      await api("POST", `${base}/logout`);
      a.status = "logged out";
      renderAccounts();
    }, "Logged out"),
    cardButton("Delete", async () => {
      if (!window.confirm(`Delete ${a.label || a.ref}?`)) return;
      await api("DELETE", base);
      accountCards.delete(a.ref);
      renderAccounts();
    }, "Account deleted"),
    cardButton("Auto-login on", () => api("POST", `${base}/auto_login`, { on: true }), "Automatic login is on"),
    cardButton("Auto-login off", () => api("POST", `${base}/auto_login`, { on: false }), "Automatic login is off"),
    cardButton("Funds", async () => showOut(await api("POST", `${base}/funds`))),
    cardButton("Profile", async () => showOut(await api("GET", `${base}/profile`))),
    cardButton("Resync", async () => showOut(await api("POST", "/api/resync", { account_ref: a.ref })), "Resync started"),
  );
  if (auth && auth.admin) {
    row.append(cardButton("Show keys", async () => {
      const body = {};
      if (!isLocalPage()) {
        const pw = window.prompt("Your password");
        if (pw === null) return;
        body.password = pw;
      }
      const data = await api("POST", `${base}/keys`, body);
      out.textContent = data.keys.map((k) => `${k.label}: ${k.value}`).join("\n") || "No keys stored";
      out.hidden = false;
    }));
  }
  const sync = el("form", undefined, "account-sync");
  sync.innerHTML = "<label>Order-book read every (s) while orders work <input name='active_s' inputmode='decimal'></label>" +
    "<label>and otherwise (s) <input name='idle_s' inputmode='decimal'></label>";
  const seconds = (v) => (v.trim() === "" ? null : Number(v));
  sync.append(cardButton("Save intervals", async () => {
    const f = fields(sync);
    const c = await api("POST", `${base}/sync`, { active_s: seconds(f.active_s), idle_s: seconds(f.idle_s) });
    say(`Reads every ${c.active_s} s while orders work, else every ${c.idle_s} s`, true);
  }), cardButton("Use the defaults", async () => {
    const c = await api("POST", `${base}/sync`, { reset: true });
    say(`Reads every ${c.active_s} s while orders work, else every ${c.idle_s} s`, true);
  }));
  sync.addEventListener("submit", (ev) => ev.preventDefault());
  card.append(row, sync, out);
  return card;
}

function renderAccounts() {
  $("#account-cards").replaceChildren(...[...accountCards.values()].map(accountCard));
}

$("#broker-pick").onchange = fillBrokerForm;
onSubmit("#account-save", async (f) => {
  const body = { broker: f.broker, creds: {}, draft: 0 };
  for (const k of ["account_ref", "label", "client_code", "multiplier"]) if (f[k].trim()) body[k] = f[k].trim();
  for (const [k, v] of Object.entries(f)) if (k.startsWith("cred:")) body.creds[k.slice(5)] = v;
  const b = brokerOf(f.broker);
  if (b && b.callback_local) body.creds.callback = f.callback;
  if (f.login_method) body.creds.login_method = f.login_method;
  const data = await api("POST", "/api/accounts", body);
  const old = accountCards.get(data.account_ref) || {};
  if (data.merged && body.account_ref) accountCards.delete(body.account_ref);
  accountCards.set(data.account_ref, { ...old, ref: data.account_ref, broker: f.broker,
    label: body.label || old.label || (b ? b.label : f.broker) });
  $("#account-save [name=account_ref]").value = data.account_ref;
  for (const i of $("#cred-fields").querySelectorAll("input")) i.value = "";
  renderAccounts();
  say(data.merged ? `Saved into the existing account ${data.account_ref}` : `Account ${data.account_ref} saved`, true);
});

// ---- strategies, money, traffic, settings and the Zentrovia source
function cells(tr, values) {
  for (const v of values) {
    const td = document.createElement("td");
    td.textContent = v === null || v === undefined ? "" : typeof v === "string" ? v : JSON.stringify(v);
    tr.append(td);
  }
  return tr;
}

// "P1:1, ZX1:2" as the settings' account list; empty text keeps the mapping.
function mappingOf(text) {
  return text.split(",").map((s) => s.trim()).filter(Boolean).map((item) => {
    const [ref, mult] = item.split(":").map((s) => s.trim());
    return { account_ref: ref, multiplier: mult ? Number(mult) : 1 };
  });
}

onSubmit("#strategy-save", async (f) => {
  const body = { added: Number(f.added), enabled: f.enabled ? 1 : 0 };
  if (f.name.trim()) body.name = f.name.trim();
  if (f.accounts.trim()) body.settings = { accounts: mappingOf(f.accounts) };
  await api("POST", "/api/strategies/" + encodeURIComponent(f.sid.trim()), body);
  say("Strategy saved", true);
});
$("#strategy-close").onclick = () => act(async () => {
  const sid = $("#strategy-save").elements.sid.value.trim();
  const data = await api("POST", `/api/strategies/${encodeURIComponent(sid)}/close`, {});
  say(`${data.orders} close order(s) sent`, true);
});
$("#strategy-delete").onclick = () => act(async () => {
  const sid = $("#strategy-save").elements.sid.value.trim();
  if (!confirm(`Delete strategy ${sid}?`)) return;
  const data = await api("DELETE", "/api/strategies/" + encodeURIComponent(sid));
  say(`Strategy ${data.name || sid} deleted`, true);
});

async function killSwitch(on) {
  const f = fields($("#kill"));
  const body = { scope: f.scope, on, square_off: on && f.square_off };
  if (f.scope !== "all") body.id = f.id.trim();
  const data = await api("POST", "/api/kill", body);
  say(on ? `Entries stopped; ${data.orders} close order(s) sent` : "Entries allowed again", true);
}
onSubmit("#kill", () => killSwitch(true));
$("#kill-off").onclick = () => act(() => killSwitch(false));

onSubmit("#confirm", async (f, form) => {
  const data = await api("POST", "/api/confirm", { key: f.key.trim(), accept: f.accept });
  form.reset();
  say(`Plan ${data.result}`, true);
});
onSubmit("#adopt", async (f, form) => {
  let inst;
  try { inst = JSON.parse(f.inst); } catch (e) { throw new Error("The instrument must be JSON"); }
  const body = { strategy: f.strategy.trim(), account_ref: f.account_ref.trim(), inst, qty: f.qty.trim() };
  if (f.avg_price.trim()) body.avg_price = f.avg_price.trim();
  await api("POST", "/api/adopt", body);
  form.reset();
  say("Position adopted", true);
});

$("#funds-refresh").onclick = () => act(async () => {
  const data = await api("POST", "/api/funds/refresh");
  const body = $("#funds tbody");
  body.replaceChildren();
  for (const [ref, e] of Object.entries(data)) {
    const f = e.funds || {};
    body.append(cells(document.createElement("tr"), [ref, f.available, f.used, f.total, e.error]));
  }
});
onSubmit("#broker-book", async (f) => {
  const data = await api("GET", `/api/accounts/${encodeURIComponent(f.ref.trim())}/broker-book`);
  const out = $("#broker-book-out");
  out.textContent = JSON.stringify(data, null, 2);
  out.hidden = false;
});
$("#mtm-refresh").onclick = () => act(async () => {
  $("#mtm-out").textContent = JSON.stringify(await api("POST", "/api/mtm/refresh", {}), null, 2);
});
onSubmit("#money-resume", async (f, form) => {
  await api("POST", "/api/money/resume", { strategy: f.strategy.trim(), account_ref: f.account_ref.trim() });
  form.reset();
  say("Trading resumed for today", true);
});

let trafficTop = 0;
function trafficQuery(extra) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(fields($("#traffic-filter")))) if (v) q.set(k, v);
  for (const [k, v] of Object.entries(extra)) q.set(k, v);
  return "/api/traffic?" + q.toString();
}
function trafficRow(r) {
  return cells(document.createElement("tr"),
    [String(r.id), r.ts, r.channel, r.direction, r.platform, r.strategy, r.kind, r.status, r.detail]);
}
function trafficFacets(facets) {
  for (const [name, values] of Object.entries(facets)) {
    const sel = $("#traffic-filter").elements[name];
    const keep = sel.value;
    sel.replaceChildren(new Option("any", ""), ...values.map((v) => new Option(v, v)));
    sel.value = keep;
  }
}
async function loadTraffic() {
  const data = await api("GET", trafficQuery({}));
  trafficFacets(data.facets);
  $("#traffic-rows tbody").replaceChildren(...data.rows.map(trafficRow));
  trafficTop = data.rows.length ? data.rows[0].id : 0;
}
onSubmit("#traffic-filter", loadTraffic);
$("#traffic-newer").onclick = () => act(async () => {
  const data = await api("GET", trafficQuery({ after_id: trafficTop }));
  $("#traffic-rows tbody").prepend(...data.rows.map(trafficRow));
  if (data.rows.length) trafficTop = data.rows[0].id;
});

let settingsShown = null;
async function loadSettings() {
  settingsShown = await api("GET", "/api/settings");
  const form = $("#settings-form");
  form.elements.tag.value = (settingsShown.executor || {}).tag || "";
  const doc = { ...settingsShown };
  delete doc.sources;
  form.elements.doc.value = JSON.stringify(doc, null, 2);
}
// Only the sections that changed are sent, so a member's save never names
// the sections only an admin may change.
onSubmit("#settings-form", async (f) => {
  let doc;
  try { doc = JSON.parse(f.doc); } catch (e) { throw new Error("The settings must be JSON"); }
  const patch = {};
  for (const [k, v] of Object.entries(doc)) {
    if (JSON.stringify(v) !== JSON.stringify(settingsShown[k])) patch[k] = v;
  }
  if (f.tag !== ((settingsShown.executor || {}).tag || "")) patch.executor = { ...(patch.executor || doc.executor), tag: f.tag };
  await api("POST", "/api/settings", patch);
  await loadSettings();
  say("Settings saved", true);
});

function showSource(st) {
  $("#source-state").textContent = `State: ${st.state}${st.error ? " (" + st.error + ")" : ""}`;
  const form = $("#source-save");
  form.elements.enabled.checked = !!st.enabled;
  const body = $("#source-users tbody");
  body.replaceChildren();
  for (const u of st.users || []) {
    const tr = cells(document.createElement("tr"),
      [(u.label || u.key) + (u.operator ? " (operator)" : ""), u.key, u.status + (u.reason ? ": " + u.reason : "")]);
    const share = document.createElement("select");
    share.replaceChildren(...["none", "own", "all"].map((v) => new Option(v, v)));
    share.value = u.share;
    share.onchange = () => act(async () => showSource(await api("POST", "/api/sources/zentrovia",
      { users: [{ key: u.key, share: share.value }] })), "Sharing saved");
    const remove = document.createElement("button");
    remove.className = "plain";
    remove.textContent = "Remove";
    remove.onclick = () => act(async () => showSource(await api("POST", "/api/sources/zentrovia",
      { remove_key: u.key })), "Key removed");
    const td = document.createElement("td");
    td.append(share);
    tr.append(td);
    const td2 = document.createElement("td");
    td2.append(remove);
    tr.append(td2);
    body.append(tr);
  }
}
onSubmit("#source-save", async (f, form) => {
  const body = { enabled: f.enabled, reports: f.reports };
  if (f.pairing_key.trim()) body.pairing_key = f.pairing_key.trim();
  const st = await api("POST", "/api/sources/zentrovia", body);
  form.elements.pairing_key.value = "";
  showSource(st);
  say("Zentrovia settings saved", true);
});
$("#source-resync").onclick = () => act(async () => {
  const data = await api("POST", "/api/sources/zentrovia/resync");
  say(`${data.processed} missed alert(s) fetched`, true);
});

async function loadStrategyScreens() {
  await Promise.all([loadTraffic(), loadSettings()]);
}
// ---- end of strategies, money, traffic, settings and the Zentrovia source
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

// ---- Postback and notifier addresses
// An account card's inbound addresses: its broker's postback address (with
// renewal) and login-notifier address, each with where it goes in the
// broker's site. inboundAddresses(ref, box) fills any card's block.
async function inboundAddresses(ref, box) {
  const parts = [];
  for (const kind of ["postback", "notifier"]) {
    let data;
    try {
      data = await api("GET", `/api/accounts/${encodeURIComponent(ref)}/${kind}`);
    } catch (e) {
      continue;  // the broker uses no such address
    }
    const p = document.createElement("p");
    p.className = "inbound-" + kind;
    const code = document.createElement("code");
    code.textContent = data.url;
    p.append(kind === "postback" ? "Postback address: " : "Login notifier address: ", code);
    if (data.where) {
      const where = document.createElement("small");
      where.className = "inbound-where";
      where.textContent = ` (${data.where})`;
      p.append(where);
    }
    if (kind === "postback") {
      const b = document.createElement("button");
      b.className = "plain inbound-new";
      b.textContent = "New address";
      b.onclick = () => act(async () => {
        await api("POST", `/api/accounts/${encodeURIComponent(ref)}/postback/new`);
        await inboundAddresses(ref, box);
      }, "New postback address made: enter it in the broker's site");
      p.append(" ", b);
    }
    parts.push(p);
  }
  if (!parts.length) {
    const p = document.createElement("p");
    p.textContent = "This account's broker sends nothing to this executor.";
    parts.push(p);
  }
  box.replaceChildren(...parts);
  box.hidden = false;
}
let inboundRef = "";
async function loadInbound() {
  if (inboundRef) await inboundAddresses(inboundRef, $("#inbound-card"));
}
onSubmit("#inbound-show", async (f) => {
  inboundRef = f.ref.trim();
  await loadInbound();
});

$("#signout").onclick = () => act(async () => { await api("POST", "/api/logout"); await show(); });

act(show);
