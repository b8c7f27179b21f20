// The cloud tests' environment: a test CA the program trusts through
// SSL_CERT_FILE, the loopback AWS fake every AWS request goes to, and the
// event loop the requests run on.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "executor/cloud/aws.h"
#include "tests/support/aws_fake.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::cloud::test_env {

inline constexpr char KEY_ID[] = "AKIAIOSFODNN7EXAMPLE";
inline constexpr char SECRET[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

struct CloudEnv : ::testing::Test {
  test::TempDir dir;
  test::TestCa ca = test::make_test_ca(dir.path());
  test::AwsFake fake{ca, KEY_ID, SECRET};
  test::ScopedEnv env;
  boost::asio::io_context io;

  CloudEnv() { env.set("SSL_CERT_FILE", ca.ca_cert.string()).set(AWS_URL_ENV, fake.origin()); }

  template <typename T>
  T go(boost::asio::awaitable<T> op) {
    return test::run(io, std::move(op));
  }
  std::string signed_host() const { return fake.origin().substr(std::string("https://").size()); }
};

// The sentence of the CloudError `f` raises, or a marker when it raises none.
inline std::string cloud_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const CloudError& e) {
    return e.what();
  }
  return "<no CloudError>";
}

}  // namespace executor::cloud::test_env
