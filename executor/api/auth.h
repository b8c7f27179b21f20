// Users, sign-in and the request guard of the web application: the helpers
// that create_app makes once per application (the users map, the request's
// signed-in user, the administrator tests, the name and password rules, the
// failure list) and the routes that sign users in and out and manage them.
//
// Handlers run on the one event loop. Password hashes run on the blocking
// pool; every read-check-store of the users map happens after the last wait,
// so no change of another request is lost.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/link_token.h"
#include "executor/core/util.h"
#include "executor/net/http_server.h"
#include "executor/store/store.h"

namespace executor {
class Core;

inline constexpr int MAX_FAILS = 5;
// Failures from one address over all user names: looser, so that one user's
// wrong passwords do not lock the others out, while trying many names
// still meets a limit.
inline constexpr int MAX_ADDRESS_FAILS = 20;
inline constexpr double FAIL_WINDOW_S = 300;
// Largest body the sign-in routes read.
inline constexpr size_t SIGNIN_MAX_BODY = 64u << 10;

// Failed password checks per user name and client address, and per address
// over all names: the limits that sign-in and the account-keys route share.
// Checks still running count as failures until they end, so a burst runs no
// more hashes than the limits allow.
class SignInFailures {
 public:
  explicit SignInFailures(TimeSource now = system_seconds) : now_(std::move(now)) {}
  // Refuses with 429 when the user name at the address, or the address, has
  // used up its attempts; else the attempt counts as running until the
  // returned value is dropped.
  class Attempt {
   public:
    Attempt(SignInFailures& owner, std::string addr, std::string user);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    // Records the attempt as a failure at the present time.
    void failed();

   private:
    SignInFailures& owner_;
    std::string addr_;
    std::string pair_;
  };
  [[nodiscard]] std::unique_ptr<Attempt> begin(const std::string& addr, const std::string& user);
  // The keys holding failures: those past their window go at the next
  // failure once the count has doubled, so names tried once and never
  // again do not pile up.
  size_t tracked() const { return fails_.size(); }

 private:
  // The failures of the last FAIL_WINDOW_S and the checks running under a
  // key: an address, or an address and a user name.
  size_t used(const std::string& key);
  size_t recent(const std::string& key);
  void sweep();
  TimeSource now_;
  std::map<std::string, std::vector<double>> fails_;
  std::map<std::string, int> running_;
  size_t sweep_at_ = 256;
};

// The client address as the failure list and the audit rows name it.
std::string client_address(const net::HttpRequest& req);

// Makes the request's signed-in user the actor of the audit rows written
// until the scope ends; set it again after every resume (the store keeps it
// per thread).
[[nodiscard]] UserContext::Scope acting_user(const net::HttpRequest& req);

class Auth {
 public:
  explicit Auth(Core& core);

  // ---- helpers (shared with the routes of other areas)
  // The users map in stored order; takes over the older single password
  // record the first time it is read.
  Json users();
  std::string session_user(const net::HttpRequest& req);
  bool is_admin(const net::HttpRequest& req);
  // The first enabled admin in stored order; on an empty map the admin
  // "owner" with a hidden random password is made. Empty when users exist
  // but none is an enabled admin.
  boost::asio::awaitable<std::string> window_admin();
  // Audits with the request's user as CURRENT_USER (the store keeps it per
  // thread, so it is set again around every write after a resume).
  void audit(const net::HttpRequest& req, const std::string& who, const std::string& what,
             const std::optional<Json>& detail = std::nullopt);
  // Makes `name` the request's user, audits `event` with `detail`, starts a
  // session for `name` and sets its cookie on `res`.
  void sign_in(net::HttpRequest& req, net::HttpResponse& res, const std::string& name, const std::string& event,
               const Json& detail);
  SignInFailures fails;
  // ---- shared with the account routes
  // The server listens on loopback and the client is on loopback.
  bool is_local(const net::HttpRequest& req) const;
  // Whether `pw` is the password of the user record `rec`; the hash runs on
  // the blocking pool.
  boost::asio::awaitable<bool> password_matches(const Json& rec, std::string pw);

  // ---- the middleware
  boost::asio::awaitable<net::HttpResponse> guard(net::HttpRequest& req, net::Next next);
  // The guard's refusals as a head check: they read the head alone, so a
  // request they refuse is answered before its body, which a stranger may
  // send as slowly as the server lets it.
  std::optional<net::HttpResponse> head_refusal(net::HttpRequest& req);

  // ---- routes
  using Route = boost::asio::awaitable<net::HttpResponse>;
  Route auth_state(net::HttpRequest& req);
  Route setup(net::HttpRequest& req);
  Route login(net::HttpRequest& req);
  Route logout(net::HttpRequest& req);
  Route users_list(net::HttpRequest& req);
  Route users_save(net::HttpRequest& req);
  Route users_delete(net::HttpRequest& req);
  Route my_password(net::HttpRequest& req);
  Route index(net::HttpRequest& req);
  Route local_signin(net::HttpRequest& req);
  // The cloud copy's sign-in by link token (EXECUTOR_LINK_KEY): 303 to "/",
  // with an admin's session only for an accepted token.
  Route link_signin(net::HttpRequest& req);
  // Whether `token` is good under `key` and unused; an accepted nonce is
  // recorded in memory at once (keep_link_nonces stores them, kv
  // "link_used").
  bool link_accepts(const std::string& key, const std::string& token);
  void keep_link_nonces();
  // The first enabled admin in stored order; empty when there is none.
  std::string first_admin();
  // A new admin "owner" with a hidden password and `link` true (replacing
  // a member or disabled "owner"), unless an admin appeared meanwhile.
  boost::asio::awaitable<std::string> link_admin();

 private:
  Core& core_;
  Store& S;
  // The app window's sign-in tokens already used (the routes run on the
  // one event-loop thread).
  UsedNonces window_used_;
  // Accepted link nonces as stored (kv "link_used:<nonce>", and the one
  // document "link_used" of earlier builds); read at the first link.
  std::optional<UsedNonces> link_used_;
  // The nonce link_accepts took last, for keep_link_nonces to store.
  std::string link_taken_;
  // The stored nonce rows, oldest first, for the expired ones to be dropped
  // as they go; and whether the earlier builds' document is still stored.
  std::deque<std::pair<double, std::string>> link_rows_;
  bool link_document_ = false;
  // The users map as stored (null when never stored), read again only when
  // the key-value rows may have changed and parsed again only when its text
  // did: every request's session check looks its user up in it.
  // What the guard refuses from the head: a foreign Host name and another
  // site's change (raised, 403), an /api/ request without a session outside
  // OPEN_PATHS (the 401 answer); else nullopt, `user` the signed-in user.
  std::optional<net::HttpResponse> refusal(const net::HttpRequest& req, std::string& user);
  const Json& stored_users();
  // The users map, the older record taken over: an object, never copied.
  const Json& users_view();
  Json users_;
  std::optional<std::string> users_text_;
  std::uint64_t users_version_ = 0;
  bool users_read_ = false;
};

// Unicode trim and lower case: the form a typed user name is looked up in.
std::string fold_name(std::string_view text);
// The user-name rule: trimmed, Unicode lower case, 2-32 letters, numerals,
// ".", "_" or "-". Returns the stored form or raises 400.
std::string _check_name(const Json* name);
// At least 10 characters; raises 400.
void _check_pw(const std::string& pw);

// The interface folder beside the program, and the stamp of its files taken
// once at start.
std::filesystem::path web_folder();
std::string _ui_build(const std::filesystem::path& web);
const std::string& UI_BUILD();
// The file routes beside index: each top-level file of the interface folder (modules, app.css, icon.png).
void add_file_routes(net::HttpServer& app);

}  // namespace executor
