#include "executor/server/updater.h"

#include <filesystem>

#include "executor/core/util.h"
#include "executor/net/http_server.h"

namespace executor {

namespace {
std::string app_folder_of(const std::string& ddir) {
  std::filesystem::path p = std::filesystem::path(ddir) / "app";
  std::filesystem::create_directories(p);
  return p.string();
}
}  // namespace

std::string app_dir() { return app_folder_of(data_dir()); }

Updater::Updater(Settings& settings, Store& store, std::string ddir)
    : settings(settings), store(store), ddir(ddir.empty() ? data_dir() : std::move(ddir)) {}

std::string Updater::app_dir() const { return app_folder_of(ddir); }

void Updater::request_quit(const std::string& reason) { stop_with(0, reason); }

void Updater::stop_with(int code, const std::string& reason) {
  restart_code = code;
  if (stop_reason.empty()) stop_reason = reason;
  if (server) server->stop();
}

}  // namespace executor
