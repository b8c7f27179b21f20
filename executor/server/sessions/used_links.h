// The sign-in links' used nonces in the key-value map. They live in the
// store, not only in memory: a link caught on its way must not work again
// because the copy restarted within its two minutes. Each is a row of its
// own, so a sign-in adds one row and drops the expired ones, however many
// signed in lately. Earlier builds kept them all in one document, read as
// well until its nonces are rows too. Every key of them is made here.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/core/link_token.h"

namespace executor {
class Store;

class UsedLinks {
 public:
  explicit UsedLinks(Store& store) : store_(store) {}

  // The nonces of the earlier builds' document, each with its time; none
  // when no document is stored.
  std::optional<UsedNonces> old_document();
  void drop_old_document();

  // Every row's time and nonce, in key order. A row that cannot be read
  // still names a used nonce: it has the time 0, so it stays refused until
  // the first sign-in drops it with the expired ones.
  std::vector<std::pair<double, std::string>> rows();
  void keep(const std::string& nonce, double at);
  void drop(const std::string& nonce);

 private:
  Store& store_;
};

}  // namespace executor
