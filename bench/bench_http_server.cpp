// Cost of one JSON request on a keep-alive loopback connection, and (with
// --serve PORT) a small server program for load tools such as wrk:
// bench/http_server_vs_nginx.sh runs it beside nginx.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "executor/net/http_server.h"

using namespace executor;
using namespace executor::net;
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The shape of a real API call: one pass-through middleware, then a route
// that answers a small JSON map.
void add_routes(HttpServer& server) {
  // The route runs only through next, so its response must be awaited and handed back here.
  server.use([](HttpRequest& req, Next next) -> awaitable<HttpResponse> {
    req.ctx.set("executor_user", "");
    co_return co_await next(req);
  });
  server.route({"GET"}, "/api/ping", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return HttpResponse::json({{"ok", true}, {"path", req.path}, {"client", req.client}});
  });
}

// Blocks in run until SIGINT or SIGTERM stops the server. The signal handler holds server by
// reference, which is valid because both live until this function returns.
int serve(int port) {
  asio::io_context io;
  ServerOptions opt;
  opt.port = port;
  HttpServer server(io.get_executor(), opt);
  add_routes(server);
  server.listen();
  std::printf("listening on 127.0.0.1:%d\n", server.port());
  // Output to a pipe is buffered in blocks; without the flush, a script waiting for this line
  // might not see it while the server runs.
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&server](auto, int) { server.stop(); });
  server.run(io);
  return 0;
}

void BM_JsonRoundTrip(benchmark::State& state) {
  asio::io_context io;
  HttpServer server(io.get_executor(), {});
  add_routes(server);
  server.listen();
  // Spawned before the thread starts, because io.run returns at once when it has no work.
  asio::co_spawn(io, server.serve(), asio::detached);
  std::thread loop([&io] { io.run(); });

  asio::io_context client_io;
  // This context is never run: the client uses blocking calls only, which is also why the server
  // needs its own thread.
  beast::tcp_stream stream(client_io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // 11 means HTTP/1.1, where connections persist by default, so one connection carries all the
  // requests.
  http::request<http::empty_body> req{http::verb::get, "/api/ping", 11};
  req.set(http::field::host, "127.0.0.1");
  // Kept across iterations, since a read may leave bytes beyond the current response in it.
  beast::flat_buffer buf;
  for (auto _ : state) {
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    if (res.result_int() != 200) state.SkipWithError("unexpected status");
  }
  stream.close();
  // The join returns only once io.run has, so the server is stopped first.
  server.stop();
  loop.join();
}
BENCHMARK(BM_JsonRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, as it would report --serve as
  // unrecognized and the program would return 1.
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(std::stoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
