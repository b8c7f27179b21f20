// The HTTPS view: the certificate in use and a Let's Encrypt request.

import { $, el, fields } from "./dom.js";
import { words } from "./formats.js";
import { api } from "./api.js";
import { act, onSubmit } from "./feedback.js";
import { auth } from "./page.js";

let httpsPoll = null;

export async function load(first) {
  const s = await api("GET", "/api/https");
  showHttps(s, first);
  clearTimeout(httpsPoll);
  if (s.job && s.job.state === "running") httpsPoll = setTimeout(() => load(false).catch(() => {}), 2000);
}

function showHttps(s, first) {
  const job = s.job || {};
  const cur = s.current;
  const facts = [["Served over HTTPS", s.server_mode ? "yes" : "no (this computer only)"],
    ["Certificate", s.source === "letsencrypt" ? "Let's Encrypt" : s.source === "builtin" ? "built-in (browsers warn)" : "none"],
    ["Names", cur ? (cur.names || []).join(", ") : ""], ["Valid until", cur ? cur.not_after : ""],
    ["Public IP", s.public_ip || "unknown"], ["Request", words(job.state) + (job.step ? ": " + job.step : "")]];
  if (s.staging) facts.push(["Directory", "Let's Encrypt staging (test certificates)"]);
  const dl = $("#https-facts");
  dl.replaceChildren(...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v ?? ""))]));
  showExplanation(job.state === "failed" ? job.error : null, job.can_force);
  const form = $("#https-form");
  if (first && s.settings) {
    form.elements.address_type.value = s.settings.address_type === "domain" ? "domain" : "ip";
    form.elements.domain.value = s.settings.domain || "";
    form.elements.email.value = s.settings.email || "";
  }
  $("#https-domain").hidden = form.elements.address_type.value !== "domain";
  const admin = !!(auth && auth.admin);
  for (const id of ["#https-issue", "#https-builtin"]) $(id).hidden = !admin;
  if (!admin) $("#https-force").hidden = true;
}

// A finding in plain words; every value goes in as text.
function showExplanation(e, canForce) {
  const box = $("#https-explain");
  box.hidden = !e;
  $("#https-force").hidden = !(e && canForce && auth && auth.admin);
  if (!e) return;
  box.querySelector(".title").textContent = e.title || "";
  box.querySelector(".message").textContent = e.message || "";
  box.querySelector(".fix").replaceChildren(...(e.fix || []).map((line) => el("li", {}, line)));
  box.querySelector(".detail").textContent = e.detail || "";
}

function httpsBody(form, force) {
  const f = fields(form);
  return { address_type: f.address_type, domain: f.domain, email: f.email.trim(), agreed: f.agreed, force };
}

$("#https-form").elements.address_type.addEventListener("change", (ev) => {
  $("#https-domain").hidden = ev.target.value !== "domain";
});

$("#https-check").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const r = await api("POST", "/api/https/check", httpsBody($("#https-form"), false));
  showExplanation(r.ok ? null : r, r.can_force);
  return r.ok ? `A certificate can be had for ${r.address}` : r.title;
}));

async function requestCertificate(force) {
  const job = await api("POST", "/api/https/issue", httpsBody($("#https-form"), force));
  await load(false);
  return job.state === "failed" ? (job.error || {}).title : job.state === "done" ? "Certificate in use" : "Working on it…";
}

onSubmit("#https-form", () => requestCertificate(false));
$("#https-force").addEventListener("click", (ev) => act(ev.currentTarget, () => requestCertificate(true)));

$("#https-builtin").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  showHttps(await api("POST", "/api/https/builtin"), false);
  return "The built-in certificate is in use";
}));
