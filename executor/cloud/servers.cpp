// The servers this installation made, with what AWS knows of their health
// in plain words, and starting, stopping and rebooting them.
#include <set>
#include <string>
#include <vector>

#include "executor/cloud/cloud.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::cloud {
namespace {

constexpr size_t ALARM_REASON_KEPT = 200;
constexpr size_t EVENT_TIME_KEPT = 16;
constexpr std::string_view COMPLETED = "[Completed]";

struct PowerAction {
  std::string_view name;
  std::string_view aws_action;
  std::string_view step;
};
constexpr std::array<PowerAction, 3> POWER_ACTIONS{{
    {"start", "StartInstances", "Starting the server (its static IP stays; the executor starts with it)"},
    {"stop", "StopInstances", "Stopping the server (AWS still bills its disk and static IP while it is stopped)"},
    {"reboot", "RebootInstances", "Restarting the server (back in about a minute)"},
}};

Json server_entry(const XmlElement* inst, const std::string& state) {
  return Json{{"id", child_text(inst, {"instanceId"})},
              {"type", child_text(inst, {"instanceType"})},
              {"state", state},
              {"ip", child_text(inst, {"ipAddress"})},
              {"launched", child_text(inst, {"launchTime"})},
              {"zone", child_text(inst, {"placement", "availabilityZone"})},
              {"reason", state_reason(child_text(inst, {"stateReason", "code"}),
                                      child_text(inst, {"stateReason", "message"}))},
              {"checks", nullptr},
              {"events", Json::array()},
              {"alarms", nullptr}};
}

Json* entry_of(std::vector<Json>& entries, const std::string& id) {
  for (Json& e : entries)
    if (e["id"] == id) return &e;
  return nullptr;
}

void read_status(std::vector<Json>& entries, const XmlElement& reply) {
  for (const XmlElement* item : kids(&reply, "instanceStatusSet")) {
    Json* entry = entry_of(entries, child_text(item, {"instanceId"}));
    if (!entry) continue;
    (*entry)["checks"] = Json{{"system", child_text(item, {"systemStatus", "status"})},
                              {"instance", child_text(item, {"instanceStatus", "status"})}};
    Json events = Json::array();
    for (const XmlElement* ev : kids(item, "eventsSet")) {
      const std::string description = child_text(ev, {"description"});
      if (description.starts_with(COMPLETED)) continue;
      events.push_back(Json{{"code", child_text(ev, {"code"})},
                            {"description", description},
                            {"not_before", child_text(ev, {"notBefore"})}});
    }
    (*entry)["events"] = std::move(events);
  }
}

void read_alarms(std::vector<Json>& entries, const XmlElement& reply) {
  for (Json& e : entries) e["alarms"] = Json::array();
  for (const XmlElement* alarm : xml_find(reply, "member")) {
    std::set<std::string> named;
    for (const XmlElement* dim : kids(alarm, "Dimensions", "member"))
      if (child_text(dim, {"Name"}) == "InstanceId") named.insert(child_text(dim, {"Value"}));
    if (named.empty()) continue;
    const Json listed{{"name", child_text(alarm, {"AlarmName"})},
                      {"reason", cut_utf8(child_text(alarm, {"StateReason"}), ALARM_REASON_KEPT)},
                      {"since", child_text(alarm, {"StateUpdatedTimestamp"})}};
    for (Json& e : entries)
      if (named.contains(e["id"].get<std::string>())) e["alarms"].push_back(listed);
  }
}

}  // namespace

std::string state_reason(std::string_view code, std::string_view msg) {
  std::string c(code);
  const size_t colon = msg.find(':');
  if (c.empty() && colon != std::string_view::npos) c = trim(msg.substr(0, colon));
  for (const auto& [known, words] : STATE_REASONS)
    if (c == known) return std::string(words);
  return trim(colon == std::string_view::npos ? msg : msg.substr(colon + 1));
}

std::vector<std::string> Cloud::_problems(const Json& entry) {
  std::vector<std::string> out;
  const std::string state = reader::text_at(entry, "state");
  const Json& checks = reader::object_at(entry, "checks");
  const std::pair<const char*, const char*> labels[] = {{"system", "AWS's own check of the machine"},
                                                        {"instance", "the server's own check"}};
  for (const auto& [name, label] : labels) {
    const std::string word = reader::text_at(checks, name);
    if (state == "running" && (word == "impaired" || word == "insufficient-data"))
      out.push_back(std::string(label) + " says " + word);
  }
  for (const Json& ev : reader::list_at(entry, "events")) {
    std::string description = reader::text_at(ev, "description");
    if (description.empty()) description = reader::text_at(ev, "code");
    std::string line = "AWS has scheduled: " + description;
    const std::string from = reader::text_at(ev, "not_before");
    if (!from.empty()) line += " (from " + from.substr(0, EVENT_TIME_KEPT) + ")";
    out.push_back(std::move(line));
  }
  for (const Json& alarm : reader::list_at(entry, "alarms"))
    out.push_back("Alarm " + reader::text_at(alarm, "name") + ": " + reader::text_at(alarm, "reason"));
  return out;
}

boost::asio::awaitable<Json> Cloud::servers() {
  const Aws client = aws();
  const std::string iid = install_id();
  const AwsParams tagged{{"Filter.1.Name", std::string("tag:") + TAG}, {"Filter.1.Value.1", iid}};
  const XmlElement listing = co_await client.call("ec2", "DescribeInstances", tagged);
  std::vector<Json> entries;
  for (const XmlElement* set : xml_find(listing, "reservationSet")) {
    for (const XmlElement& reservation : set->children) {
      if (_strip(reservation.tag) != "item") continue;
      for (const XmlElement* inst : kids(&reservation, "instancesSet")) {
        const std::string state = child_text(inst, {"instanceState", "name"});
        if (state != "terminated") entries.push_back(server_entry(inst, state));
      }
    }
  }
  Json errors = Json::array();
  if (!entries.empty()) {
    AwsParams ids{{"IncludeAllInstances", "true"}};
    for (size_t i = 0; i < entries.size(); ++i)
      ids["InstanceId." + std::to_string(i + 1)] = entries[i]["id"].get<std::string>();
    std::string failed;
    try {
      read_status(entries, co_await client.call("ec2", "DescribeInstanceStatus", ids));
    } catch (const CloudError& e) {
      failed = e.what();
    }
    if (!failed.empty()) errors.push_back("Health checks: " + failed);
    failed.clear();
    const AwsParams firing{{"StateValue", "ALARM"}, {"MaxRecords", "100"}};
    try {
      read_alarms(entries, co_await client.call("monitoring", "DescribeAlarms", firing));
    } catch (const CloudError& e) {
      failed = e.what();
    }
    if (!failed.empty()) errors.push_back("Alarms: " + failed);
  }
  const std::string main_id = reader::text_at(state(), "instance_id");
  for (Json& e : entries) {
    const bool main = !main_id.empty() && e["id"] == main_id;
    e["main"] = main;
    const std::vector<std::string> problems = _problems(e);
    e["problems"] = problems;
    if (main && e["state"] == "running" && !e["ip"].get<std::string>().empty()) {
      const ProbeResult seen = co_await probe(e["ip"].get<std::string>());
      e["executor"] = seen.version();
    }
  }
  Json list{{"servers", Json(entries)}, {"errors", std::move(errors)}, {"read_at", _now_iso()}};
  _save(Json{{"servers_read", list}});
  co_return list;
}

boost::asio::awaitable<Json> Cloud::server_action(const std::string& inst, const std::string& action) {
  const PowerAction* chosen = nullptr;
  for (const PowerAction& a : POWER_ACTIONS)
    if (action == a.name) chosen = &a;
  if (!chosen) throw CloudError("The action is start, stop or reboot");
  const Aws client = aws();
  const std::vector<XmlElement> items = co_await _find(client, "DescribeInstances", "item", install_id());
  bool ours = false;
  for (const XmlElement& item : items) {
    const std::string id = xml_text(item, "instanceId");
    if (!id.empty() && id == inst) ours = true;
  }
  if (!ours) throw CloudError("That server wasn't made by this app");
  const AwsParams one{{"InstanceId.1", inst}};
  co_await client.call("ec2", std::string(chosen->aws_action), one);
  _step(std::string(chosen->step) + ": " + inst);
  co_return Json{{"ok", true}};
}

boost::asio::awaitable<void> Cloud::restart() {
  const std::string inst = reader::text_at(state(), "instance_id");
  const Aws client = aws();
  // Without a recorded server there is nothing to reboot; asking AWS with an
  // empty id would only come back as its own unhelpful refusal.
  if (inst.empty()) throw CloudError("No cloud server yet");
  const AwsParams one{{"InstanceId.1", inst}};
  co_await client.call("ec2", "RebootInstances", one);
  _step("Restarted the server (back in about a minute)");
}

}  // namespace executor::cloud
