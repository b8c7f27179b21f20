// The local control API: routes under /local/ for programs on this computer
// that hold the run's local token (the tray, the desktop shell, a starting
// second copy of the server). Admitted by a loopback client address plus the
// token, never by a sign-in session.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "executor/core/json.h"
#include "executor/net/http_server.h"

namespace executor {
class Core;

// Largest body a /local/ route reads.
inline constexpr size_t LOCAL_MAX_BODY = 64u << 10;

// Admits the request or raises 403 "not allowed": the client is on loopback,
// the local token is set and X-Local-Token equals it (compared in constant
// time).
void _local(const Core& core, const net::HttpRequest& req);

// The request body as a JSON object; with `optional`, an empty body is {}.
// Anything else is refused with 400.
Json body_object(const net::HttpRequest& req, bool optional);

using Route = boost::asio::awaitable<net::HttpResponse>;
// {"url": a fresh sign-in link to the cloud copy} for the tray; 409 with
// the cloud set-up's sentence when there is none.
Route local_cloud_open(Core& core, net::HttpRequest& req);
Route local_status(Core& core, net::HttpRequest& req);
Route local_accounts(Core& core, net::HttpRequest& req);
// Log in now: the local route may name the accounts (`refs`) and `force` a
// new login of valid sessions; the signed-in user's route runs every
// eligible account unforced.
Route local_auto_login_now(Core& core, net::HttpRequest& req);
Route auto_login_now(Core& core, net::HttpRequest& req);
Route local_profiles_refresh(Core& core, net::HttpRequest& req);
Route local_stream_test(Core& core, net::HttpRequest& req);
// The traffic recording window: its status, and setting it. The local route
// takes any hours or an explicit window; the signed-in user's route opens at
// most MAX_SESSION_RECORDING_HOURS from now, or stops the recording.
inline constexpr double MAX_SESSION_RECORDING_HOURS = 24;
Route local_recording(Core& core, net::HttpRequest& req);
Route local_recording_set(Core& core, net::HttpRequest& req);
Route recording_status(Core& core, net::HttpRequest& req);
Route recording_set(Core& core, net::HttpRequest& req);
Route local_restart(Core& core, net::HttpRequest& req);
Route local_quit(Core& core, net::HttpRequest& req);

}  // namespace executor
