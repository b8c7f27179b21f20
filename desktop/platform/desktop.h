// What the desktop program needs of the system beyond starting processes:
// its arguments and environment as UTF-8, its output sent to a file, a lock
// on the first byte of a file, one plain HTTP request to the local server,
// and the message box. POSIX in desktop_posix.cpp, Windows in
// win/desktop_win32.cpp.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace executor::platform {

// The line end of the desktop program's text files: CR LF on Windows.
#ifdef _WIN32
inline constexpr char LINE_END[] = "\r\n";
#else
inline constexpr char LINE_END[] = "\n";
#endif

// The arguments after the program name, as UTF-8 (on Windows read from the
// wide command line, so that any name survives).
std::vector<std::string> arguments(int argc, char** argv);
// The command line's first word (the program as it was started), or empty
// text.
std::string first_word();

// An environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);

// The user's home folder (USERPROFILE on Windows, HOME elsewhere), or
// empty text.
std::string home_folder();

// Makes `path`, opened for appending, the process's standard output and
// standard error for the rest of its life, every write reaching the file at
// once (line feeds stored as LINE_END). Throws std::system_error.
void send_output_to(const std::string& path);

// A lock on the first byte of a file, taken without waiting and held while
// the object lives. The file is created when missing and never written;
// its handle is never inherited by a child.
class ByteLock {
 public:
  virtual ~ByteLock() = default;
  // nullptr when another holder has it; std::system_error (an access
  // refusal among them) when the file cannot be opened.
  static std::unique_ptr<ByteLock> try_take(const std::string& path);
};

// One HTTP request to a loopback server; the status, or 0 when none came
// within `timeout_s` (refused, timed out, TLS failure). A certificate is
// not checked: the local server's is its own.
struct HttpAsk {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  double timeout_s = 2;
};
struct HttpReply {
  int status = 0;
  std::string body;
};
HttpReply http_ask(const HttpAsk& ask);
inline int http_status(const HttpAsk& ask) { return http_ask(ask).status; }

// The system's modal message box with MessageBoxW's `flags`; true for OK or
// Yes. Where there is no such box (the Linux program) or it fails, nothing
// is shown and the answer is false.
bool message_box(const std::string& text, const std::string& title, unsigned flags);

}  // namespace executor::platform
