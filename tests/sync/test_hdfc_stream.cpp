// The order sync as Core builds it, with the HDFC Securities driver's order
// websocket against the fake broker: the token travels in the address and
// the Authorization header, an ORDER packet made by protoc has the book
// read while a market-data packet does not, and a text frame naming an
// invalid token ends the session.
#include <gtest/gtest.h>

#include "executor/sync/sync.h"
#include "tests/support/book_sync_peer.h"
#include "tests/sync/core_env.h"

namespace executor::test {
namespace test_hdfc_stream {

const std::string TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhYjEyMzQifQ.c2lnbmF0dXJl";

// A packet of the broker's order stream, encoded by protoc from its text form.
std::string packet(const std::string& txt) {
  const auto dir = source_dir() / "tests/brokers/hdfc/fixtures";
  TempDir out;
  const auto bin = out.path() / "packet.bin";
  auto r = sh("protoc --encode=GenericDTOList -I '" + dir.string() + "' '" + (dir / "order_update.proto").string() +
              "' < '" + (dir / txt).string() + "' > '" + bin.string() + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(bin);
}

class HdfcStream : public ::testing::Test, public CoreEnv {
 protected:
  HdfcStream() {
    brokers::kit::override_host("wss://developer.hdfcsec.com", fake.ws_origin());
    brokers::kit::override_host("https://developer.hdfcsec.com", fake.origin());
    fake.on("GET", "/oapi/v1/orders", Reply::json({{"status", "success"}, {"data", Json::array()}}));
    fake.on_ws("/wsapi/v1/session");
    add_account("H1", "hdfc", "AB1234", Json{{"api_key", "key-1"}, {"api_secret", "sec-1"}},
                Json{{"access_token", TOKEN}});
  }
  int book_reads() { return reads_of("/oapi/v1/orders"); }
  Json stream() { return BookSyncTestPeer(core.sync()).streams()["H1"]; }
};

TEST_F(HdfcStream, OrderPacketsReadTheBookAndAnInvalidTokenEndsTheSession) {
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status("H1") == "connected"; })) << stream().dump();
  std::vector<Received> upgrades;
  for (const Received& r : fake.requests())
    if (r.path() == "/wsapi/v1/session") upgrades.push_back(r);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].target, "/wsapi/v1/session?token=" + TOKEN + "&api_key=key-1");
  EXPECT_EQ(find_header(upgrades[0].headers, "Authorization"), TOKEN);

  // The address as anything would record it: both secrets masked.
  const auto spec = core.driver_accounts().driver("H1").stream_spec(core.driver_accounts().account("H1"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(sync::_mask(spec->url, spec->secrets),
            "wss://developer.hdfcsec.com/wsapi/v1/session?token=***&api_key=***");

  ASSERT_TRUE(until([&] { return book_reads() >= 1; })) << "the connection's own read";
  const int before = book_reads();
  // The market-data packet goes first: had it counted, the count would
  // pass 1 once the order packet is in.
  fake.ws_push_binary(packet("market_packet.txtpb"));
  fake.ws_push_binary(packet("order_packet.txtpb"));
  auto events = [&] { return stream().value("events", 0); };
  ASSERT_TRUE(until([&] { return events() >= 1; })) << stream().dump();
  until([&] { return events() >= 2; }, 1);
  EXPECT_EQ(events(), 1) << "the market-data packet counted as an order";
  ASSERT_TRUE(until([&] { return book_reads() > before; })) << "no book read after the order packet";

  fake.ws_push(R"({"status": "error", "message": "Invalid token"})");
  ASSERT_TRUE(until([&] { return status("H1") == "refused"; })) << stream().dump();
  EXPECT_EQ(stream()["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(core.account_sessions().session_info(*core.account_rows().get("H1"))["status"], "expired");
  EXPECT_EQ(stream().dump().find(TOKEN), std::string::npos);
}

}  // namespace test_hdfc_stream
}  // namespace executor::test
