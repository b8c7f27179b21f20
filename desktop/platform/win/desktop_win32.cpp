// The desktop program's system services on Windows (see
// desktop/platform/desktop.h): the wide command line and environment, the
// C runtime's byte-range lock, WinHTTP for the local server and MessageBoxW.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/locking.h>
#include <sys/stat.h>
#include <windows.h>
#include <winhttp.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "desktop/platform/win/text_win32.h"

namespace executor::platform {

std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!w) return out;
  for (int i = 1; i < n; ++i) out.push_back(utf8(w[i]));
  ::LocalFree(w);
  return out;
}

std::string first_word() {
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!w) return {};
  std::string out = n > 0 ? utf8(w[0]) : std::string();
  ::LocalFree(w);
  return out;
}

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring n = wide(name);
  const DWORD size = ::GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) {
    // Set to the empty text is not the same as unset.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(size, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(n.c_str(), buf.data(), size);
  buf.resize(got);
  return utf8(buf);
}

// Both copies: the system's, which started children and
// GetEnvironmentStringsW read, and the C runtime's, which getenv reads.
void set_env(const std::string& name, const std::string& value) {
  const std::wstring n = wide(name), v = wide(value);
  ::SetEnvironmentVariableW(n.c_str(), v.c_str());
  ::_wputenv_s(n.c_str(), v.c_str());
}

std::string home_folder() { return get_env("USERPROFILE").value_or(""); }

void send_output_to(const std::string& path) {
  const std::wstring p = wide(path);
  // Text mode stores every line feed as CR LF; without a buffer each write
  // is in the file at once.
  for (FILE* stream : {stdout, stderr}) {
    if (!::_wfreopen(p.c_str(), L"a", stream))
      throw std::filesystem::filesystem_error("cannot open the log", path_of(path),
                                              std::error_code(errno, std::generic_category()));
    std::setvbuf(stream, nullptr, _IONBF, 0);
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stdout))));
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stderr))));
}

namespace {

class CrtLock final : public ByteLock {
 public:
  explicit CrtLock(int fd) : fd_(fd) {}
  ~CrtLock() override {
    // Unlocked before the close: Windows frees a lock left on a closed
    // file only some time later.
    ::_lseek(fd_, 0, SEEK_SET);
    ::_locking(fd_, _LK_UNLCK, 1);
    ::_close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ByteLock> ByteLock::try_take(const std::string& path) {
  int fd = -1;
  const errno_t err = ::_wsopen_s(&fd, wide(path).c_str(), _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                                  _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (err != 0)
    throw std::filesystem::filesystem_error("cannot open the lock file", path_of(path),
                                            std::error_code(err, std::generic_category()));
  ::_lseek(fd, 0, SEEK_SET);
  if (::_locking(fd, _LK_NBLCK, 1) != 0) {
    ::_close(fd);
    return nullptr;
  }
  return std::make_unique<CrtLock>(fd);
}

namespace {

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) ::WinHttpCloseHandle(h);
  }
};

}  // namespace

HttpReply http_ask(const HttpAsk& ask) {
  HttpReply reply;
  const std::wstring url = wide(ask.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256] = {}, path[2048] = {};
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return reply;
  Handle session{::WinHttpOpen(L"ZentroviaExecutor", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.h) return reply;
  const int ms = static_cast<int>(ask.timeout_s * 1000);
  ::WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
  Handle connection{::WinHttpConnect(session.h, host, parts.nPort, 0)};
  if (!connection.h) return reply;
  const bool tls = parts.nScheme == INTERNET_SCHEME_HTTPS;
  Handle request{::WinHttpOpenRequest(connection.h, wide(ask.method).c_str(), path, nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, tls ? WINHTTP_FLAG_SECURE : 0)};
  if (!request.h) return reply;
  if (tls) {
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    ::WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
  }
  std::wstring headers;
  for (const auto& [k, v] : ask.headers) headers += wide(k) + L": " + wide(v) + L"\r\n";
  std::string body = ask.body.value_or("");
  if (!::WinHttpSendRequest(request.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), body.empty() ? nullptr : body.data(),
                            static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
      !::WinHttpReceiveResponse(request.h, nullptr))
    return reply;
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                             nullptr))
    return reply;
  std::string got;
  for (DWORD n = 0; ::WinHttpQueryDataAvailable(request.h, &n) && n > 0;) {
    const std::size_t at = got.size();
    got.resize(at + n);
    DWORD read = 0;
    if (!::WinHttpReadData(request.h, got.data() + at, n, &read)) return reply;
    got.resize(at + read);
    if (read == 0) break;
  }
  reply.status = static_cast<int>(status);
  reply.body = std::move(got);
  return reply;
}

bool message_box(const std::string& text, const std::string& title, unsigned flags) {
  const int r = ::MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), flags);
  return r == IDOK || r == IDYES;
}

}  // namespace executor::platform
