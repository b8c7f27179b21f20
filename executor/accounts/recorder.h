// The traffic recorder: while the user's recording window is open, every
// broker REST call, order-stream message, postback and signal-service
// message is appended, masked, to a JSON Lines file per India day and per
// account under <data>/captures. Callers ask on() first and build nothing
// when it says no; the record operations never fail their caller.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "executor/accounts/gateway.h"
#include "executor/core/json.h"
#include "executor/core/util.h"

namespace executor {

class AccountRows;
class Settings;
class Store;
namespace test {
struct RecorderPeer;
}

// Characters written per India day before records are dropped, and the
// characters of a text body that are kept.
inline constexpr std::uint64_t MAX_DAY_BYTES = 209'715'200;
inline constexpr std::size_t MAX_RECORDED_BODY = 6000;
// The bytes of a binary body shown, the characters of an error text kept, the
// length from which a URL path piece is masked, and the bytes of a file stem.
inline constexpr std::size_t MAX_BINARY_SHOWN = 1500;
inline constexpr std::size_t MAX_ERROR = 300;
inline constexpr std::size_t MASKED_PATH_PIECE = 20;
inline constexpr std::size_t MAX_STEM_BYTES = 200;
// The longest window set() opens by hours (ten years): beyond it the end
// would soon have no date to be written as.
inline constexpr double MAX_WINDOW_HOURS = 87'840;
// How long on() trusts the window it last read, in seconds.
inline constexpr double RECHECK_S = 5.0;

// A window that set() refuses; the web layer answers it with 400.
class RecordingWindowError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Recorder : public CallRecorder {
 public:
  // The time now (India time) and a monotonic clock in seconds; tests pass
  // their own.
  using Now = std::function<DateTime()>;
  using Monotonic = std::function<double()>;

  // The window is kept in `settings`; `rows` tell each account's broker
  // (null: every capture files as the service's).
  Recorder(Settings& settings, const std::string& data_dir, AccountRows* rows = nullptr, Now now = now_ist,
           Monotonic mono = {});

  // The captures folder, made on the first write.
  const std::string dir;

  bool on() override;
  // {"on", "until", "from", "dir", "written_today"}, the window read at once.
  Json status();
  // A window `until` (and from `start`) when until is non-empty, else
  // `hours` from now (0 or less: recording off); stored in the settings
  // document, audited, and the new status returned. Hours that are not a
  // finite number up to MAX_WINDOW_HOURS are refused like a bad window.
  Json set(double hours, const std::string& start = {}, const std::string& until = {});

  void rest(const std::string& ref, const Request& req, const std::optional<Response>& resp, double ms,
            bool ordering, const std::string& error) override;
  void ws(const std::string& ref, const brokers::StreamMessage& raw, const std::string& kind,
          const std::optional<std::string>& event) override;
  void postback(const std::string& ref, const Json& payload, const std::string& status) override;
  void zentrovia(const Json& env, const Json& ack, const std::string& source) override;

 private:
  friend struct test::RecorderPeer;

  void _check(bool force);
  std::string _day() const;
  const std::string& _broker_word(const std::string& ref);
  std::string _read_broker_word(const std::string& ref);
  // A member of a record written as the masked text of a value the caller
  // still holds; the record keeps its place with any value. {} is none.
  struct MaskedMember {
    std::string_view key;
    const Json* body;
  };
  void _write(const std::string& ref, const Json& rec, const MaskedMember& masked = {});
  void make_folder(const std::filesystem::path& folder) const;

  Settings& settings_;
  Store& store_;
  AccountRows* rows_;
  Now now_;
  Monotonic mono_;
  std::optional<DateTime> from_;
  std::optional<DateTime> until_;
  std::optional<double> checked_;
  std::map<std::string, std::uint64_t> bytes_;
  // The broker word of each ref written since the window was last read.
  std::map<std::string, std::string> words_;
  // The day whose folder exists.
  std::string made_;
};

// A raw text body as a map: pieces split at "&", each at its first "=",
// values read as JSON where they parse; null for no or empty text.
Json _content(const std::optional<std::string>& c);
// Any body as it is stored: bytes that are not UTF-8 as base64 of their start,
// JSON texts parsed and masked, other texts cut and masked.
Json _body(const brokers::StreamMessage& raw);
Json _body(std::string_view text);
// The file stem of a broker word and account ref: letters, digits, "_" and
// "-" as they are, every other byte as "%XX", at most 200 bytes.
std::string _capture_stem(std::string_view broker, std::string_view ref);

}  // namespace executor
