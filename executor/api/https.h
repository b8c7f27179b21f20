// The certificate routes of a server-mode executor: its HTTPS status, the
// readiness check, the certificate request and the switch back to the
// built-in certificate.
#pragma once

namespace executor {
class Core;
namespace net {
class HttpServer;
}

void add_https_routes(Core& core, net::HttpServer& app);

}  // namespace executor
