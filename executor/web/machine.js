// The Machine view: this machine's identity, updates, traffic recording, the
// setup file and the executor itself.

import { $, el, fillTable, replaceIfChanged, td } from "./dom.js";
import { fmtTime, words } from "./formats.js";
import { api, ApiError, call, sentence } from "./api.js";
import { act } from "./feedback.js";
import { auth, state } from "./page.js";

export async function load(first) {
  if (first) showMachine(await api("GET", "/api/machine"));
  showUpdates(await api("GET", "/api/updates"));
  showRecording(await api("GET", "/api/recording"));
  $("#setup-file").hidden = !(auth && auth.admin);
  const s = state;
  const resync = s.resync || {};
  const facts = [["Version", `${s.app} ${s.version}`], ["Interface build", s.ui_build], ["India time now", fmtTime(s.now)],
    ["Default product", s.default_product], ["Live orders", s.live_allowed ? "allowed" : "switched off"],
    ["Signal link", (s.signal && s.signal.enabled) ? `${words(s.signal.state)}${s.signal.error ? " (" + s.signal.error + ")" : ""}` : "off"],
    ["Book resync", resync.running ? `running for ${resync.running}` : "idle"]];
  const dl = $("#about");
  const sig = JSON.stringify(facts);
  replaceIfChanged(dl, sig, () => facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v ?? ""))]));
}

// Without a release found, "this one" is only true after a check that went through.
function newestUnknown(u) {
  if (u.newest) return u.newest === u.version ? "this one" : u.newest;
  return u.error ? "not known: the last check failed" : "not checked yet";
}

function showUpdates(u) {
  const rel = (r) => (r && r.version ? `${r.version}${r.at ? " (" + fmtTime(r.at) + ")" : ""}` : "none");
  const facts = [["Running", `${u.version} (${u.kind})`], ["Automatic updates", u.enabled ? "on" : "off"],
    ["Last check", u.last_check ? fmtTime(u.last_check) : "never"], ["Check error", u.error || "none"],
    ["Newest release", u.available ? u.available.version : newestUnknown(u)], ["Downloaded", rel(u.staged)],
    ["Needs a new image", u.needs_image || "no"],
    ["Last install", u.installed ? `${u.installed.version} by ${u.installed.by}` : "none"],
    ["Install window", `${u.window}${u.in_window ? " (open now)" : ""}`],
    ["Waiting for", u.waiting_for || "nothing"], ["Required by the service", u.required ?? "nothing"]];
  const dl = $("#updates");
  const sig = JSON.stringify(facts);
  replaceIfChanged(dl, sig, () => facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v ?? ""))]));
  // Release notes are the publisher's text: shown as text, never as markup.
  const notes = $("#update-notes");
  notes.textContent = (u.available && u.available.notes) || "";
  notes.hidden = !notes.textContent;
  $("#update-actions").hidden = !(auth && auth.admin);
  showQuit(u.kind);
  $("#update-install").disabled = !u.can_install;
}

$("#update-check").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const u = await api("POST", "/api/updates/check");
  showUpdates(u);
  if (u.error) throw new ApiError(`The update check failed: ${u.error}`, 400);
  return u.available ? `Release ${u.available.version} found` : "This is the newest release";
}));

$("#update-install").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const anyway = $("#update-anyway").checked;
  if (!confirm("Install the downloaded release? The executor restarts.")) return "";
  await api("POST", "/api/updates/install", { anyway });
  return "Installing: the executor restarts in a few seconds";
}));

function showRecording(r) {
  const facts = [["State", r.on ? "recording" : (r.until ? "not recording now" : "off")],
    ["Until", r.until ? fmtTime(r.until) : "-"], ["Folder", r.dir], ["Written today", `${r.written_today} characters`]];
  $("#recording").replaceChildren(...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v ?? ""))]));
}

$("#recording-open").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const hours = Number($("#recording-hours").value);
  if (!(hours >= 1 && hours <= 24)) return "Record for 1 to 24 hours";
  showRecording(await api("POST", "/api/recording", { hours }));
  return `Recording for ${hours} h`;
}));

$("#recording-stop").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  showRecording(await api("POST", "/api/recording", { hours: 0 }));
  return "Recording stopped";
}));

$("#setup-export").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const passphrase = $("#setup-pass").value;
  const { res, data } = await call("POST", "/api/setup_file/export", { passphrase });
  if (!res.ok) throw new ApiError(sentence(res.status, data), res.status);
  const name = ((res.headers.get("Content-Disposition") || "").match(/filename="([^"]+)"/) || [])[1] || "executor-setup.json";
  const link = el("a", { href: URL.createObjectURL(new Blob([JSON.stringify(data)], { type: "application/json" })), download: name });
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  return data.has_secrets ? "Exported with the keys sealed" : "Exported without keys";
}));

$("#setup-import").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  const input = $("#setup-file-input");
  if (!input.files || !input.files[0]) return "Choose a setup file first";
  let file;
  try { file = JSON.parse(await input.files[0].text()); } catch (e) { return "This is not an executor setup file"; }
  const r = await api("POST", "/api/setup_file/import", { file, passphrase: $("#setup-pass").value });
  const facts = [["Accounts added", r.accounts_added], ["Accounts updated", r.accounts_updated],
    ["Accounts skipped", (r.accounts_skipped || []).join(", ") || "none"], ["Strategies added", r.strategies_added],
    ["Strategies updated", r.strategies_updated], ["Keys imported", r.keys_imported ? "yes" : "no"],
    ["Keys left out", (r.keys_left_out || []).join("; ") || "none"],
    ["Kept from this machine", (r.kept_from_machine || []).join(", ") || "none"],
    ["Signal-service keys", `${r.zentrovia_keys} kept, ${r.zentrovia_keys_missing} without a secret`],
    ["Signal service", r.zentrovia_was_on ? "was on in the file; switched off here" : "off"],
    ["From version", r.from_version || "-"], ["Exported at", r.exported_at ? fmtTime(r.exported_at) : "-"]];
  $("#setup-summary").replaceChildren(...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, String(v ?? ""))]));
  return "Setup imported";
}));

function showMachine(m) {
  const u = m.in_use || {};
  // An empty address comes with the server's reason, in the source's place.
  const ip = u.public_ip ? [u.public_ip, words(u.public_ip_source)] : ["—", el("span", { class: "muted" }, m.public_ip_why || "")];
  const rows = [["Public IP", ...ip], ["MAC", u.mac, words(u.mac_source)], ["Local IP", u.local_ip, ""]];
  fillTable($("#machine-table"), rows, (r) => el("tr", {}, td(r[0]), td(r[1] || ""), td(r[2])));
}

$("#machine-detect").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  showMachine(await api("POST", "/api/machine/detect"));
  return "Machine identity detected";
}));

// Only the Windows app stops itself from here; another install is stopped
// where it was started, and the panel says how before anyone clicks.
function showQuit(kind) {
  const admin = !!(auth && auth.admin);
  const windows = String(kind || "").startsWith("windows");
  $("#quit").hidden = !admin || !windows;
  const where = $("#quit-where");
  where.hidden = !admin || windows;
  where.textContent = kind === "docker" || kind === "cloud"
    ? "This executor runs in a container: stop it from its host (docker stop)."
    : "This executor runs as a program on this machine: stop it where it was started (Ctrl+C in its terminal, or its service manager).";
}

$("#quit").addEventListener("click", (ev) => act(ev.currentTarget, async () => {
  if (!confirm("Stop the executor? Nothing is traded until it is started again.")) return "";
  await api("POST", "/api/quit");
  return "The executor is stopping";
}));
