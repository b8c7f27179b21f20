// The error a web handler raises to refuse a request: the server answers it
// with the status and the body {"detail": ...}. Kept free of Beast and Asio
// so that any component can raise it.
#pragma once
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "executor/core/json.h"

namespace executor::net {

class HttpError : public std::runtime_error {
 public:
  // detail is one finished sentence for the user.
  HttpError(int status, const std::string& detail)
      : std::runtime_error(detail), status_(status), detail_(detail) {}
  HttpError(int status, const char* detail) : HttpError(status, std::string(detail)) {}
  // A structured detail (a list of problems, for instance).
  HttpError(int status, Json detail)
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status),
        detail_(std::move(detail)) {}

  int status() const { return status_; }
  const Json& detail() const { return detail_; }

  // Extra headers for the answer (e.g. "Retry-After").
  std::vector<std::pair<std::string, std::string>> headers;
  // Members the answer carries beside "detail" (the field a refusal is
  // about, so that a form puts the sentence beside it).
  Json members = Json::object();

 private:
  int status_;
  Json detail_;
};

}  // namespace executor::net
