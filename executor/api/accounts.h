// The broker-account routes: the broker list, account save (with the merge
// into an older account of the same client), delete, profile and funds; an
// account's stored keys, its automatic-login switch, logout and order-book
// read intervals; the login routes and the page on which a broker's login
// redirect lands. Thin over Accounts: the checks, sentences and login
// registers are its own; these routes choose the callback address and turn
// each outcome into an HTTP answer.
#pragma once
#include <string>

#include "executor/core/json.h"
#include "executor/net/http_server.h"

namespace executor {
class Auth;
class Core;

// Largest body the broker's callback reads; the first CALLBACK_KEEP bytes of
// it are used.
inline constexpr size_t CALLBACK_MAX_BODY = 1u << 20;
inline constexpr size_t CALLBACK_KEEP = 16384;

// "http://127.0.0.1:" + the port the server listens on (before it listens:
// ui.port, 8770 when missing, empty or 0) + "/callback/" + broker: always
// loopback, whatever address the server serves.
std::string _local_callback(Core& core, const std::string& broker);
// The account's local form when its callback mode is "local", else the
// request's own scheme, host and port + "/callback/" + broker.
std::string _callback_url(Core& core, const net::HttpRequest& req, const std::string& broker,
                          const std::string& ref = "");
// The page the broker's redirect lands on: it shows `text` (already
// HTML-escaped), posts {t:'broker-login', ok, error} to its opener and, when
// ok, closes itself after 1500 ms. 200 when ok, else 400.
net::HttpResponse _callback_page(bool ok, const std::string& title, const std::string& text,
                                 const std::string& error = "");

// A read the user asked for that could not reach the broker (its answer
// says "unreachable"): the answer's sentence also becomes a notice.
void note_unreachable(Core& core, const std::string& ref, const Json& answer);

// Registers the account routes in their matching order; `auth` gives the
// failure list and the user records the keys route checks.
void add_accounts_routes(Core& core, net::HttpServer& app, Auth& auth);

}  // namespace executor
