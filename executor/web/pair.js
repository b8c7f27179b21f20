// The executor pair's screen: this executor's role and gate, the other
// executor as the service sees it, the states in and out, the peer link,
// and for admins the set-up, the pair code, the sharing settings, an
// exchange at once and the accounts the other executor uses. Loaded when
// the view first opens.

import { $, $$, el } from "./dom.js";
import { fmtTime, words } from "./formats.js";
import { api, ApiError } from "./api.js";
import { act, onSubmit } from "./feedback.js";
import { auth } from "./page.js";

const yesNo = (v) => (v ? "yes" : "no");
const facts = (dl, rows) =>
  dl.replaceChildren(...rows.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v ?? ""))]));

function stateText(s) {
  if (!s) return "none";
  const parts = [];
  if (s.seq !== undefined && s.seq !== null) parts.push(`#${s.seq}`);
  if (s.at) parts.push(fmtTime(s.at));
  if (s.error) parts.push(s.error);
  return parts.join(" · ") || "none";
}

function readinessText(r) {
  if (!r) return "";
  const logins = r.logins ? ` (${r.logins.ok} of ${r.logins.total} logins)` : "";
  return (r.ready ? "ready" : `not ready: ${r.why || ""}`) + logins;
}

function showPair(p) {
  const gate = $("#pair-gate");
  gate.hidden = !p.blocked;
  gate.textContent = p.blocked ? p.blocked.charAt(0).toUpperCase() + p.blocked.slice(1) + "." : "";
  const peer = p.peer || {};
  const rows = [["Role", p.role], ["This executor", !p.paired ? "single" : p.active ? "active" : "standby"]];
  if (p.paired) {
    rows.push(["Other executor", peer.connected === undefined ? "unknown" : peer.connected ? "connected" : "not connected"]);
    if (!p.active) rows.push(["Readiness", readinessText(p.ready)]);
    rows.push(["State received", stateText(p.state_in)], ["State sent", stateText(p.state_out)]);
    const t = p.last_takeover;
    rows.push(["Last takeover", t ? `${fmtTime(t.at || t.done_at || "")} ${t.error || ""}`.trim() : "none"]);
  }
  facts($("#pair-facts"), rows);
  showLink(p.link || {});
  const admin = !!(auth && auth.admin);
  for (const n of $$(".pair-admin")) n.hidden = !admin;
  $("#pair-add").hidden = !(admin && p.paired && !p.active);
  $("#pair-show-code").hidden = !(admin && p.role === "primary");
}

function showLink(l) {
  const rows = [["State", words(l.state)]];
  if (l.why) rows.push(["Why", l.why]);
  if (l.state !== "off") {
    rows.push(["Last contact", l.last_ok === null || l.last_ok === undefined ? "none" : `${Math.round(l.last_ok)} s ago`]);
    rows.push(["Other executor's addresses", (l.peer_addrs || []).join(", ") || "none known"]);
    rows.push(["This executor's addresses", (l.my_addrs || []).join(", ") || "none announced"]);
    const o = l.out || {}, i = l.in || {};
    if (o.at) rows.push(["Last sent", `${fmtTime(o.at)} ${o.ok ? `to ${o.url}, ${o.in} changed here` : o.error}`]);
    if (i.at) rows.push(["Last received", `${fmtTime(i.at)}, ${i.in} changed here`]);
  }
  facts($("#pair-link"), rows);
}

let pairFormsFilled = false;

export async function load(first) {
  const p = await api("GET", "/api/pair");
  showPair(p);
  if ((first || !pairFormsFilled) && auth && auth.admin) {
    const s = ((await api("GET", "/api/settings")) || {}).pair || {};
    const form = $("#pair-settings");
    form.elements.share_logins.checked = s.share_logins !== false;
    form.elements.share_details.checked = s.share_details !== false;
    form.elements.my_address.value = s.my_address || "";
    form.elements.peer_address.value = s.peer_address || "";
    $("#pair-setup").elements.role.value = p.role;
    pairFormsFilled = true;
  }
}

onSubmit("#pair-setup", async (f) => {
  const r = await api("POST", "/api/pair/setup", { role: f.role, code: f.code.trim() });
  $("#pair-setup").elements.code.value = "";
  const shown = $("#pair-new-code");
  shown.hidden = !r.code;
  shown.querySelector("code").textContent = r.code || "";
  await load(false);
  return `This executor is now ${r.role}`;
});

$("#pair-show-code").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const r = await api("GET", "/api/pair/code");
  const shown = $("#pair-new-code");
  shown.hidden = false;
  shown.querySelector("code").textContent = r.code;
  return "";
}));

onSubmit("#pair-settings", async (f) => {
  const p = await api("POST", "/api/pair/settings", {
    share_logins: f.share_logins, share_details: f.share_details,
    my_address: f.my_address.trim(), peer_address: f.peer_address.trim(),
  });
  showPair(p);
  return "Saved";
});

$("#pair-sync").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const l = await api("POST", "/api/pair/sync_now");
  showLink(l);
  if (l.state === "syncing") return "In contact with the other executor";
  // Anything else synced nothing: said as a refusal, never as a success.
  if (l.state === "off" && !l.why) throw new ApiError("Nothing to sync: this executor is not in a pair. Set its role below first.", 400);
  const why = l.why || words(l.state);
  throw new ApiError(`Nothing synced: ${why}${/[.!?]$/.test(why) ? "" : "."}`, 400);
}));

$("#pair-add").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const r = await api("POST", "/api/pair/add_accounts");
  return r.added.length ? `Added ${r.added.join(", ")}` : "Nothing to add";
}));
