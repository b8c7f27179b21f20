// What the account changes keep in the key-value map: the credential tokens
// set aside per account (ASIDE_KEY followed by the ref), each entry with
// the account it came from and when. Every call on those keys is made here.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace executor {

class Store;

// A broker credential token this executor's vault key does not open, kept
// until a key that opens it is back.
struct AsideEntry {
  std::optional<std::string> creds;  // the sealed token
  std::string account_ref;           // the account it was sealed for
  std::string at;                    // when it was set aside
};

class AsideKept {
 public:
  explicit AsideKept(Store& store) : store_(store) {}

  // The entries kept aside for `ref`, oldest first; none when none are.
  std::vector<AsideEntry> entries(const std::string& ref);
  void keep(const std::string& ref, const std::vector<AsideEntry>& entries);
  // The refs with entries kept aside, in key order.
  std::vector<std::string> refs();

 private:
  Store& store_;
};

}  // namespace executor
