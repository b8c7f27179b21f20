/*
 * Builds the strategy id by which an alert is known here, putting the client before the remote id
 * so that equal remote ids of two clients stay apart.
 */
#include "executor/engine/records/ids.h"

#include "executor/core/json_reader.h"

namespace executor {

std::string local_sid(std::string_view client, std::string_view remote) {
  // Client "7" with remote "42" gives "7:42"; remote "*" stays "*" whatever the client.
  if (!client.empty() && !remote.empty() && remote != "*") return std::string(client) + ":" + std::string(remote);
  return std::string(remote);
}

namespace {
// A value's text form, "" when it does not count (missing, empty, zero).
std::string counted_text(const Json* v) { return reader::counts(v) ? reader::text(*v) : std::string(); }
}  // namespace

EnvIds env_ids(const Json& env, std::string_view source) {
  EnvIds ids;
  if (source == "zentrovia") ids.client = counted_text(reader::member(env, "client"));
  ids.remote = counted_text(reader::member(reader::object_at(env, "strategy"), "id"));
  ids.sid = local_sid(ids.client, ids.remote);
  return ids;
}

}  // namespace executor
