#include "executor/server/sessions/users.h"

#include "executor/core/json_reader.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

namespace {

constexpr const char* USERS = "ui_users";
constexpr const char* OLD_PASSWORD = "ui_pw";

}  // namespace

std::optional<std::string> UserRecords::text() { return store_.kv().get_text(USERS); }

std::uint64_t UserRecords::version() { return store_.kv().version(USERS); }

void UserRecords::put(const Json& users) { store_.kv().put(USERS, users); }

Json UserRecords::old_password() { return store_.kv().get(OLD_PASSWORD); }

bool UserRecords::none() {
  const Json users = store_.kv().get(USERS, Json::object());
  return (!users.is_object() || users.empty()) && !reader::counts(old_password());
}

}  // namespace executor
