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
