/*
 * Keeps the cloud record and the keys, and owns the single slot for a background action. Nothing
 * stored is cached in the object: each reader goes through CloudKept again, so a change is seen by
 * the next call. save_keys has to come before aws, which builds a client from the stored keys and
 * the region recorded at that moment. start, busy, stop and the destructor all work on the same
 * task, which is how a second action is refused while one runs.
 */
#include "executor/cloud/cloud.h"

#include "executor/cloud/kept.h"
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor::cloud {
namespace {

constexpr size_t STEPS_KEPT = 30;
constexpr size_t LINK_KEY_BYTES = 32;

// While a server is being made, is ready or is being removed, its region
// must not change under it.
bool region_may_change(const Json& record) {
  // A record with no status, or a null one, counts as having no server.
  const Json* status = reader::member(record, "status");
  if (!status || status->is_null()) return true;
  const std::string s = reader::text(*status);
  return s == "none" || s == "failed";
}

// Endpoints are read from the settings for each client, so an edit applies to the next one made.
// The settings are held by reference and must outlive the factory.
AwsFactory default_factory(const Settings& settings) {
  return [&settings](const std::string& key_id, const std::string& secret, const std::string& region) {
    return Aws(key_id, secret, region, {}, {}, AwsEndpoints::from(settings.section("cloud")));
  };
}

}  // namespace

Cloud::Cloud(Store& store_, Vault& vault_, const Settings& settings_, std::function<std::string()> install_id_,
             std::function<std::string()> channel_, boost::asio::any_io_executor ex, AwsFactory factory,
             Probe probe_)
    : store(store_),
      vault(vault_),
      settings(settings_),
      install_id(std::move(install_id_)),
      channel(std::move(channel_)),
      aws_factory(factory ? std::move(factory) : default_factory(settings_)),
      probe(probe_ ? std::move(probe_) : Probe(&Cloud::_probe)),
      ex_(std::move(ex)) {}

// A destructor can't await, so this only asks the action to end. An owner that needs it finished
// awaits stop() first.
Cloud::~Cloud() {
  if (task_.valid()) task_.cancel();
}

Json Cloud::state() const { return CloudKept(store, vault).record(); }

Json Cloud::_save(const Json& fields) {
  Json record = state();
  // Fields are replaced whole, not merged inside: _step therefore passes the complete list of
  // steps, not just the new one.
  for (const auto& [name, value] : fields.items()) record[name] = value;
  CloudKept(store, vault).set_record(record);
  return record;
}

void Cloud::_step(const std::string& text) {
  const Json record = state();
  const Json* old = reader::member(record, "steps");
  Json steps = Json::array();
  if (old && old->is_array()) {
    // With 30 old steps nothing is skipped and the list grows to 31; from then on one is dropped
    // for each one added, so it stays at 31.
    const size_t skip = old->size() > STEPS_KEPT ? old->size() - STEPS_KEPT : 0;
    for (size_t i = skip; i < old->size(); ++i) steps.push_back((*old)[i]);
  }
  steps.push_back(object_of("at", _now_iso(), "text", text));
  _save(Json{{"steps", std::move(steps)}});
}

Json Cloud::keys() const { return CloudKept(store, vault).keys(); }

Json Cloud::status() const {
  // This is a copy: the fields added and erased below are never written back.
  Json record = state();
  record.erase("cert_sha256");
  const std::string key_id = reader::text_at(keys(), "key_id");
  Json regions = Json::array();
  for (const Region& r : REGIONS) regions.push_back(Json::array({r.code, r.city}));
  std::string region = reader::text_at(record, "region");
  if (region.empty()) region = DEFAULT_REGION;
  const Json cache = CloudKept(store, vault).prices();
  // The pointer reaches into the local cache, which must live until the sheet is copied into the
  // record below. A region without a sheet gives null prices.
  const Json* sheet = reader::member(cache, region);
  const std::string size = reader::text_at(record, "size");
  const std::string ip = reader::text_at(record, "ip");

  record["has_keys"] = !key_id.empty();
  // An id of four characters or fewer is shown whole.
  record["key_id_tail"] = key_id.size() > 4 ? key_id.substr(key_id.size() - 4) : key_id;
  record["running"] = busy();
  record["regions"] = std::move(regions);
  record["monthly_inr"] = MONTHLY_INR;
  record["instance_type"] = reader::text_at(record, "instance_type");
  record["size"] = size.empty() ? std::string(DEFAULT_SIZE) : size;
  record["disk_gb"] = DISK_GB;
  record["default_size"] = DEFAULT_SIZE;
  record["policy"] = iam_policy();
  record["prices"] = sheet ? *sheet : Json();
  record["url"] = ip.empty() ? std::string() : "https://" + ip + ":" + std::to_string(PORT);
  return record;
}

void Cloud::save_keys(const std::string& key_id, const std::string& secret, const std::string& region) {
  if (!is_offered_region(region)) throw CloudError("Pick one of the listed regions");
  // A server already made was started with this link key, so entering new AWS keys must not
  // replace it; one is made only when none is stored.
  std::string link_key = reader::text_at(keys(), "link_key");
  if (link_key.empty()) link_key = b64u(random_bytes(LINK_KEY_BYTES));
  CloudKept(store, vault).set_keys(object_of("key_id", trim(key_id), "secret", trim(secret), "link_key", link_key));
  // While a server exists the new keys are still saved, but the chosen region is silently left
  // out.
  if (region_may_change(state())) _save(Json{{"region", region}});
}

void Cloud::forget_keys() {
  const std::string link_key = reader::text_at(keys(), "link_key");
  CloudKept kept(store, vault);
  // The keys record is rewritten with the link key alone, so status reports no keys and aws
  // refuses. Without a link key there is nothing to keep and the whole record goes.
  if (!link_key.empty())
    kept.set_keys(object_of("link_key", link_key));
  else
    kept.forget_keys();
}

Aws Cloud::aws() const {
  const Json stored = keys();
  const std::string key_id = reader::text_at(stored, "key_id");
  if (key_id.empty()) throw CloudError("Enter your AWS keys first");
  std::string region = reader::text_at(state(), "region");
  if (region.empty()) region = DEFAULT_REGION;
  return aws_factory(key_id, reader::text_at(stored, "secret"), region);
}

bool Cloud::busy() const { return task_.valid() && !task_.done(); }

void Cloud::start(boost::asio::awaitable<void> action) {
  // This check also protects the assignment below, which may replace a finished task but not a
  // running one.
  if (busy()) throw CloudError("The cloud server is busy with the last request; wait for it to finish");
  task_ = net::spawn(ex_, std::move(action));
}

boost::asio::awaitable<void> Cloud::stop() {
  if (!task_.valid()) co_return;
  task_.cancel();
  co_await task_.wait();
}

std::string Cloud::choose_size(const std::string& size) {
  // An empty size is stored as the default even if another size was recorded before.
  const std::string chosen = size.empty() ? std::string(DEFAULT_SIZE) : size;
  if (!find_size(chosen)) {
    std::string names;
    for (const Size& s : SIZES) names += (names.empty() ? "" : ", ") + std::string(s.name);
    throw CloudError("Pick one of: " + names);
  }
  _save(Json{{"size", chosen}});
  return chosen;
}

// The numbers in the names count from 1, as the Query API expects. The first tag marks the
// resource as this installation's; "Name" is the label the AWS console shows.
TextPairs Cloud::tags(const std::string& kind, const std::string& install_id) {
  return {{"TagSpecification.1.ResourceType", kind},
          {"TagSpecification.1.Tag.1.Key", TAG},
          {"TagSpecification.1.Tag.1.Value", install_id},
          {"TagSpecification.1.Tag.2.Key", "Name"},
          {"TagSpecification.1.Tag.2.Value", "Zentrovia Executor"}};
}

std::string Cloud::policy_json() { return iam_policy().dump(2); }

std::string Cloud::_now_iso() const {
  // iso()'s "YYYY-MM-DDTHH:MM:SS.mmm+05:30" without the milliseconds.
  const std::string full = iso(DateTime::from_timestamp(clock()));
  // Characters 0 to 18 are the date and time, 19 to 22 the ".mmm" that is dropped, and 23 onward
  // the offset. This relies on iso() giving exactly three decimals.
  return full.substr(0, 19) + full.substr(23);
}

}  // namespace executor::cloud
