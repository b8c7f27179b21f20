// Every broker's base addresses are settings of the brokers section: the
// published (or last known) value by default, the setting's value when an
// admin gives one, never a value of the account's own credentials, and a
// refusal, before anything is sent, of a value that is no address of the
// published one's kind (https for calls and pages, wss for streams).
#include <gtest/gtest.h>

#include <functional>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kotak/kotak.h"
#include "executor/brokers/registry.h"
#include "executor/core/wire.h"
#include "tests/support/broker_replies.h"

namespace executor::brokers {
namespace test_broker_addresses {

using test::refusal;

TEST(BrokerAddresses, HttpsOrWssWithAHost) {
  const std::pair<std::string, bool> cases[] = {
      {"https://api.example", true},
      {"wss://feed.example:9443/ws", true},
      {"HTTPS://API.EXAMPLE/v1?x=1", true},
      {"https://[::1]:8443", true},
      {"http://api.example", false},
      {"ws://feed.example", false},
      {"https://", false},
      {"https://:443/x", false},
      {"https://user@api.example", false},
      {"https://api.example/a b", false},
      {"ftp://api.example", false},
      {"api.example", false},
      {"https://[]/x", false},
      {"", false},
      {"https://b\xc3\xbc" "cher.example", false},
      {"https://xn--bcher-kva.example", true},
      {"https://api.example/\xc3\xa4", false},
      {"https://api.example\x7f", false},
      {"https://" + std::string(249, 'a') + ".com", true},
      {"https://" + std::string(250, 'a') + ".com", false},
      {"wss://" + std::string(10000, 'a') + ".com/ws", false},
      {"https://api.example/" + std::string(2028, 'p'), true},
      {"https://api.example/" + std::string(2029, 'p'), false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(kit::https_or_wss(url), ok) << url;
}

TEST(BrokerAddresses, EachKindTakesItsOwnScheme) {
  struct Case {
    std::string url;
    bool rest, stream;
  };
  const Case cases[] = {
      {"https://api.example", true, false},
      {"HTTPS://api.example", true, false},
      {"wss://feed.example/ws", false, true},
      {"WSS://feed.example", false, true},
      {"https://b\xc3\xbc" "cher.example", false, false},
      {"wss://b\xc3\xbc" "cher.example", false, false},
      {"http://api.example", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit::address_of_kind(c.url, kit::AddressKind::rest), c.rest) << c.url;
    EXPECT_EQ(kit::address_of_kind(c.url, kit::AddressKind::stream), c.stream) << c.url;
  }
}

// A server address typed into an account's form: a bare host is https, and
// nothing else than https with a host, in ASCII, without a user part, is
// taken (every key of the account goes there).
TEST(BrokerAddresses, ATypedServerAddressIsHttpsWithAHost) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"xts.example:3000", "https://xts.example:3000"},
      {" https://xts.example/interactive// ", "https://xts.example/interactive"},
      {"HTTPS://XTS.EXAMPLE", "HTTPS://XTS.EXAMPLE"},
      {"[::1]:8443", "https://[::1]:8443"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"http://xts.example:3000", std::nullopt},
      {"ws://xts.example", std::nullopt},
      {"https://user@xts.example", std::nullopt},
      {"user:pw@xts.example", std::nullopt},
      {"xts.example\r\nHost: other.example", std::nullopt},
      {"https://xts.example/\n", "https://xts.example"},
      {"https://xts.example/a\tb", std::nullopt},
      {"b\xc3\xbc" "cher.example", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"javascript://xts.example", std::nullopt},
      {"xts.example:", std::nullopt},
      {"xts.example:44a3", std::nullopt},
      {"xts.example:123456", std::nullopt},
      {"https://", std::nullopt},
      {"://xts.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(kit::typed_address(typed), want) << typed;
}

// An address refused for its length is told so: the shape's rule names no
// length, and a trader who pasted a long address would look for a wrong
// letter that is not there.
TEST(BrokerAddresses, AnAddressTooLongIsToldItsLengthIsTheCause) {
  const std::string too_long = " is too long: an address holds at most 2048 characters, and its host at most 253";
  const std::string shape = " must be an https address with a host, in ASCII letters (a host in other letters in its xn-- form)";
  struct Case {
    std::string url;
    bool long_one;
  };
  const Case cases[] = {
      {"https://" + std::string(250, 'a') + ".com", true},
      {std::string(250, 'a') + ".com:3000", true},
      {"https://[" + std::string(260, '1') + "]/x", true},
      {"https://api.example/" + std::string(2029, 'p'), true},
      {"https://" + std::string(249, 'a') + ".com", false},
      {"http://api.example", false},
      {"https://", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    EXPECT_EQ(kit::address_rule("zerodha", "api_url", kit::AddressKind::rest, c.url),
              "the brokers.zerodha.api_url setting" + (c.long_one ? too_long : shape));
    EXPECT_EQ(kit::typed_address_rule("XTS server address", c.url).starts_with("the XTS server address" + too_long),
              c.long_one);
  }
  // The settings' check uses those words.
  try {
    kit::check_brokers_section(Json{{"zerodha", {{"api_url", "https://" + std::string(300, 'a')}}}});
    ADD_FAILURE() << "taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), "The brokers.zerodha.api_url setting" + too_long + ".");
  }
}

// Saving an account refuses a key named like an address setting: no
// broker's form may ask for one.
TEST(BrokerAddresses, NoFormFieldIsNamedLikeAnAddressSetting) {
  const DriverMap all = build_drivers(rows_to_load(true), resolve_linked);
  ASSERT_GT(all.size(), 30u);
  for (const auto& [name, d] : all)
    for (const CredField& f : d->cred_fields) EXPECT_FALSE(kit::address_setting(f.name)) << name << " " << f.name;
}

struct Case {
  std::string broker;   // the driver's name, and the settings map under "brokers"
  std::string setting;  // the key in that map
  TextMap creds;        // what the call needs besides the setting
  std::function<std::string(const BrokerDriver&, const Account&)> url;
  std::string published;  // the address the call goes to by default
  std::string set;        // a value of the setting
  std::string moved;      // the address the call goes to with it
};

// The address a request goes to, its query included.
std::string margin(const BrokerDriver& d, const Account& a) { return wire(d.margin(a)).url; }
std::string book(const BrokerDriver& d, const Account& a) { return wire(d.order_book(a)).url; }
std::string positions(const BrokerDriver& d, const Account& a) { return wire(d.positions(a)).url; }
std::string profile(const BrokerDriver& d, const Account& a) { return wire(*d.profile(a)).url; }
std::string stream(const BrokerDriver& d, const Account& a) { return d.stream_spec(a)->url; }
std::string login_page(const BrokerDriver& d, const Account& a) {
  const std::string url = *d.login_url(a, "https://exec.test/callback", "");
  return url.substr(0, url.find('?'));
}

const TextMap TOKEN = {{"access_token", "tok"}};

TEST(BrokerAddresses, DefaultSettingAndRefusalOfEachBase) {
  const std::vector<Case> cases = {
      {"sahi", "api_url", TOKEN, margin, "https://direct.sahi.com/v1/funds", "https://sahi.example/v2",
       "https://sahi.example/v2/funds"},
      {"sahi", "stream_url", TOKEN, stream, "wss://direct.sahi.com/v1/stream/orders", "wss://feed.sahi.example/o",
       "wss://feed.sahi.example/o"},
      {"aliceblue",
       "login_page",
       {{"api_key", "k"}},
       login_page,
       "https://ant.aliceblueonline.com/",
       "https://ab.example/login/",
       "https://ab.example/login"},
      {"icici",
       "stream_url",
       {{"access_token", "dXNlcjp0b2s="}},
       stream,
       "wss://livefeeds.icicidirect.com/socket.io/?EIO=4&transport=websocket",
       "wss://feeds.icici.example/sio",
       "wss://feeds.icici.example/sio"},
      {"indstocks", "api_url", TOKEN, positions,
       "https://api.indstocks.com/portfolio/positions?segment=derivative&product=margin", "https://ind.example",
       "https://ind.example/portfolio/positions?segment=derivative&product=margin"},
      {"hdfc",
       "profile_url",
       {{"access_token", "tok"}, {"api_key", "k"}},
       profile,
       "https://developer.hdfcsec.com/oapi/v3/user/profile?api_key=k",
       "https://hdfc.example/oapi/v4/user/profile",
       "https://hdfc.example/oapi/v4/user/profile?api_key=k"},
      {"groww", "api_url", TOKEN, margin, "https://api.groww.in/v1/margins/detail/user", "https://groww.example/v1",
       "https://groww.example/v1/margins/detail/user"},
      {"upstox", "stream_url", TOKEN, stream,
       "wss://api.upstox.com/v2/feed/portfolio-stream-feed?update_types=order%2Cposition%2Cholding",
       "wss://feed.upstox.example/p", "wss://feed.upstox.example/p"},
      {"jainam", "api_url", TOKEN, book, "https://smpb.jainam.in:5000/interactive/orders", "https://xts.jainam.example",
       "https://xts.jainam.example/interactive/orders"},
      {"nuvama",
       "portal_url",
       {{"api_key", "k"}},
       login_page,
       "https://www.nuvamawealth.com/api-connect/login",
       "https://np.nuvamawealth.com",
       "https://np.nuvamawealth.com/api-connect/login"},
      {"zerodha",
       "api_url",
       {{"api_key", "k"}, {"access_token", "tok"}},
       book,
       "https://api.kite.trade/orders",
       "https://kite.example",
       "https://kite.example/orders"},
      {"kotak",
       "login",
       {{"api_key", "t"}, {"mobile", "9876543210"}, {"ucc", "AB1"}, {"mpin", "1234"}},
       [](const BrokerDriver& d, const Account& a) {
         return wire(dynamic_cast<const Kotak&>(d).view_token_request(a, Json{{"totp", "123456"}})).url;
       },
       "https://mis.kotaksecurities.com/login/1.0/tradeApiLogin",
       "https://mis.kotaksecurities.com/login/2.0",
       "https://mis.kotaksecurities.com/login/2.0/tradeApiLogin"},
  };
  // Every driver, those of the second phase too.
  const DriverMap all = build_drivers(rows_to_load(true), resolve_linked);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broker + "." + c.setting);
    const BrokerDriver* d = all.find(c.broker);
    ASSERT_NE(d, nullptr);
    Account acct{"A1", c.broker, "AB12", c.creds};
    EXPECT_EQ(c.url(*d, acct), c.published);
    // The account's own keys never move a call: its secrets go with it.
    acct.creds.set(c.setting, c.set);
    EXPECT_EQ(c.url(*d, acct), c.published);
    acct.settings.set(c.setting, " " + c.set + " ");
    EXPECT_EQ(c.url(*d, acct), c.moved);
    const std::string host = c.set.substr(c.set.find("://") + 3);
    const bool stream = c.published.starts_with("wss://");
    // The settings route checks each value by the kind its name holds.
    EXPECT_EQ(kit::address_setting(c.setting), stream ? kit::AddressKind::stream : kit::AddressKind::rest);
    const std::string rule = d->label + ": the brokers." + c.broker + "." + c.setting + " setting must be " +
                             (stream ? "a wss" : "an https") +
                             " address with a host, in ASCII letters (a host in other letters in its xn-- form)";
    for (const std::string& bad : {"http://" + host, (stream ? "https://" : "wss://") + host,
                                   std::string("https://b\xc3\xbc" "cher.example"), std::string("https://"),
                                   std::string("not an address")}) {
      acct.settings.set(c.setting, bad);
      EXPECT_EQ(refusal([&] { c.url(*d, acct); }), rule) << bad;
    }
  }
}

}  // namespace test_broker_addresses
}  // namespace executor::brokers
