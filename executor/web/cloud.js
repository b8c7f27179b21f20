// The cloud executor's screen: AWS keys, prices, creating the server with
// its live steps, checking it, the servers on AWS with their power, restart,
// opening it signed in, pairing and deleting. Admins only (app.js shows its
// link to admins alone).

import { $, el } from "./dom.js";
import { api } from "./api.js";
import { act, onSubmit } from "./feedback.js";

let cloudPoll = null;
let cloudLast = null;
let cloudSize = "";

const CLOUD_WORDS = { none: "not made yet", creating: "being made", ready: "ready", failed: "failed", deleting: "being deleted" };

export async function load() {
  const s = await api("GET", "/api/cloud");
  showCloud(s);
  clearTimeout(cloudPoll);
  // Creation and deletion run in the background: follow their steps.
  if (s.running) cloudPoll = setTimeout(() => load().catch(() => {}), 2000);
  if (!s.prices && s.has_keys) showPrices(await api("POST", "/api/cloud/prices", {}).catch(() => null));
}

function showCloud(s) {
  cloudLast = s;
  if (!cloudSize) cloudSize = s.size || s.default_size;
  const facts = [["State", (CLOUD_WORDS[s.status] || s.status) + (s.running ? " (working…)" : "")],
    ["Error", s.error || ""], ["AWS keys", s.has_keys ? `saved (…${s.key_id_tail})` : "none"],
    ["Region", s.region || ""], ["Size", s.size || ""], ["Address", s.url || ""], ["Version", s.version || ""],
    ["Paired", s.paired_with ? `${s.paired_with} (primary: ${s.primary})` : "no"]];
  $("#cloud-facts").replaceChildren(...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v))]));
  $("#cloud-steps").replaceChildren(...(s.steps || []).map((st) => el("li", {}, `${(st.at || "").slice(11, 19)} ${st.text}`)));
  $("#cloud-policy").textContent = JSON.stringify(s.policy || {}, null, 2);
  // Before keys exist only the keys form can do anything.
  const usable = !!s.has_keys || (s.status && s.status !== "none");
  for (const id of ["#cloud-make", "#cloud-pair", "#cloud-remove", "#cloud-list-panel"]) $(id).hidden = !usable;
  $("#cloud-keys-first").hidden = usable;
  $("#cloud-forget").hidden = !s.has_keys;
  const region = $("#cloud-region");
  if (!region.options.length)
    region.replaceChildren(...(s.regions || []).map(([code, city]) => el("option", { value: code }, `${city} (${code})`)));
  if (s.region) region.value = s.region;
  showPrices(s.prices);
}

function showPrices(p) {
  const sizes = (p && p.sizes) || {};
  const names = Object.keys(sizes);
  $("#cloud-prices tbody").replaceChildren(...names.map((name) => {
    const z = sizes[name];
    const pick = el("input", { type: "radio", name: "size", value: name, checked: name === cloudSize,
      onchange: () => { cloudSize = name; } });
    return el("tr", {}, el("td", {}, el("label", {}, pick, ` ${name} (${z.vcpu} vCPU, ${z.memory_gb} GB)`)),
      el("td", {}, `₹${z.inr_month} ($${z.usd_month})`), el("td", { class: "muted small" }, z.note || ""));
  }));
  if (p && p.source === "estimate") $("#cloud-prices tbody").append(el("tr", {}, el("td", { colspan: 3, class: "muted small" }, "Estimated prices: " + (p.error || ""))));
}

async function cloudDo(path, body) {
  const s = await api("POST", path, body);
  await load();
  return s;
}

onSubmit("#cloud-keys", async (f) => {
  const s = await cloudDo("/api/cloud/keys", { key_id: f.key_id, secret: f.secret, region: f.region });
  $("#cloud-keys").elements.secret.value = "";
  return `Keys saved for AWS account ${s.account}`;
});
$("#cloud-copy-policy").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  await navigator.clipboard.writeText($("#cloud-policy").textContent);
  return "Policy copied";
}));
$("#cloud-forget").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  await cloudDo("/api/cloud/forget");
  return "The AWS keys are forgotten";
}));
onSubmit("#cloud-make", async () => {
  await cloudDo("/api/cloud/create", { size: cloudSize });
  return "Making the cloud server…";
});
$("#cloud-check").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const r = await cloudDo("/api/cloud/check");
  return r.ok ? `It answers (version ${r.version})` : "It doesn't answer yet";
}));
$("#cloud-restart").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  await cloudDo("/api/cloud/restart");
  return "Restarting; back in about a minute";
}));
$("#cloud-open").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const r = await api("POST", "/api/cloud/open");
  window.open(r.url, "_blank", "noopener");
  return "Opened in a new tab";
}));
$("#cloud-reprice").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  showPrices(await api("POST", "/api/cloud/prices", { force: true }));
  return "Prices read";
}));

async function listServers() {
  const r = await api("GET", "/api/cloud/servers");
  $("#cloud-servers tbody").replaceChildren(...(r.servers || []).map((sv) => {
    const power = ["start", "stop", "reboot"].map((a) => el("button", { type: "button", class: "plain",
      onclick: (ev) => act(ev.currentTarget, async () => {
        await api("POST", "/api/cloud/server", { id: sv.id, action: a });
        return `${a}: ${sv.id}`;
      }) }, a));
    return el("tr", {}, el("td", {}, `${sv.id}${sv.main ? " (the executor)" : ""}`), el("td", {}, sv.state),
      el("td", {}, sv.ip || ""), el("td", {}, (sv.problems || []).join("; ")), el("td", {}, ...power));
  }));
  return (r.errors || []).join("; ") || `${(r.servers || []).length} server(s)`;
}
$("#cloud-list").addEventListener("click", (ev) => act(ev.currentTarget, listServers));

onSubmit("#cloud-pair", async (f) => {
  const r = await cloudDo("/api/cloud/pair", { primary: f.primary });
  $("#cloud-done").replaceChildren(...(r.done || []).map((d) => el("li", {}, d)));
  return "Done";
});
onSubmit("#cloud-remove", async (f) => {
  await cloudDo("/api/cloud/delete", { confirm: f.confirm });
  $("#cloud-remove").elements.confirm.value = "";
  return "Deleting everything made on AWS…";
}, { check: (f) => (f.confirm === "DELETE" ? "" : "Type DELETE (capital letters) to delete") });
