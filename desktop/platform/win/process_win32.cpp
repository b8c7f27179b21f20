// The launcher's process layer on Windows (see desktop/platform/process.h):
// wide-character calls throughout, arguments quoted so that the C runtime of
// the started program reads them back unchanged, and only the standard
// handles handed to a child.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <system_error>

#include "desktop/platform/process.h"
#include "desktop/platform/win/text_win32.h"

namespace executor::platform {

namespace {

[[noreturn]] void fail(DWORD err, const std::string& what) {
  throw std::system_error(static_cast<int>(err), std::system_category(), what);
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

DWORD wait_ms(double seconds) {
  if (seconds < 0) return INFINITE;
  const double ms = seconds * 1000.0;
  return ms >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// One argument as the C runtime's parser reads it back: quoted when it is
// empty or holds blanks or quotes; backslashes doubled only before a quote.
void quote_into(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += L' ';
    quote_into(out, wide(argv[i]));
  }
  return out;
}

// The block CreateProcessW reads: "name=value" entries sorted by name
// without regard to case, each ended by a zero, and one more zero.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& [k, v] : env) entries.push_back(wide(k) + L"=" + wide(v));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring an = a.substr(0, a.find(L'=')), bn = b.substr(0, b.find(L'='));
    return ::CompareStringOrdinal(an.data(), static_cast<int>(an.size()), bn.data(), static_cast<int>(bn.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Starts a process that inherits the standard handles and nothing else:
// the launcher lock and any other handle a library opened stay behind.
PROCESS_INFORMATION create(const std::vector<std::string>& argv, const std::optional<std::wstring>& env,
                           const std::optional<std::string>& cwd, DWORD flags, bool std_handles) {
  if (argv.empty()) fail(ERROR_INVALID_PARAMETER, "no program to start");
  std::wstring cmd = command_line(argv);
  const std::wstring program = wide(argv[0]);
  const std::wstring folder = cwd ? wide(*cwd) : std::wstring();

  std::vector<HANDLE> inherit;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (std_handles) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError}) {
      if (!h || h == INVALID_HANDLE_VALUE || std::find(inherit.begin(), inherit.end(), h) != inherit.end()) continue;
      if (::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) inherit.push_back(h);
    }
  }
  std::vector<char> attr_buf;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_buf.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr))
      fail(::GetLastError(), "cannot start " + argv[0]);
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                                   flags | CREATE_UNICODE_ENVIRONMENT,
                                   env ? const_cast<wchar_t*>(env->data()) : nullptr,
                                   cwd ? folder.c_str() : nullptr, &si.StartupInfo, &pi);
  const DWORD err = ::GetLastError();
  if (si.lpAttributeList) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) fail(err, "cannot start " + argv[0]);
  ::CloseHandle(pi.hThread);
  return pi;
}

void (*stop_handler)() = nullptr;
BOOL WINAPI run_stop_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (stop_handler) stop_handler();
      return TRUE;
    default:
      return FALSE;
  }
}
bool installed = false;

HANDLE open_for_write(const std::string& path, DWORD access, DWORD disposition) {
  return ::CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    const std::string entry = utf8(e);
    const auto eq = entry.find('=');
    // Entries such as "=C:=C:\..." keep the current folder of each drive.
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::string program_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) fail(::GetLastError(), "cannot find the program file");
    if (n < buf.size()) return utf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Child::Child(long id, std::intptr_t handle) : id_(id), handle_(handle) {}

Child::~Child() {
  if (!reaped_) {
    ::TerminateProcess(as_handle(handle_), 1);
    ::WaitForSingleObject(as_handle(handle_), INFINITE);
  }
  ::CloseHandle(as_handle(handle_));
}

std::unique_ptr<Child> Child::start(const Command& command, const StartOptions& options) {
  std::optional<std::wstring> env;
  if (command.env) env = environment_block(*command.env);
  const PROCESS_INFORMATION pi =
      create(command.argv, env, command.cwd, options.no_window ? CREATE_NO_WINDOW : 0, true);
  return std::unique_ptr<Child>(new Child(static_cast<long>(pi.dwProcessId), reinterpret_cast<std::intptr_t>(pi.hProcess)));
}

std::optional<int> Child::wait_for(double seconds, const std::function<void()>& before_reap) {
  if (code_) return code_;
  const DWORD r = ::WaitForSingleObject(as_handle(handle_), wait_ms(seconds));
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r != WAIT_OBJECT_0) fail(::GetLastError(), "waiting for the child process");
  if (before_reap) before_reap();
  reaped_ = true;
  DWORD code = 0;
  if (!::GetExitCodeProcess(as_handle(handle_), &code)) fail(::GetLastError(), "waiting for the child process");
  code_ = static_cast<int>(code);
  return code_;
}

// The handle stays open until the object goes, so the id cannot be reused
// meanwhile; a process already ended makes TerminateProcess fail harmlessly.
void Child::terminate() noexcept {
  if (!reaped_) ::TerminateProcess(as_handle(handle_), 1);
}

void terminate_process(long id) noexcept {
  if (id <= 0) return;
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
  if (!h) return;
  ::TerminateProcess(h, 1);
  ::CloseHandle(h);
}

void start_detached(const std::vector<std::string>& argv, const std::string& cwd) {
  const PROCESS_INFORMATION pi =
      create(argv, std::nullopt, cwd, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, false);
  ::CloseHandle(pi.hProcess);
}

Waker::Waker() {
  HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!e) fail(::GetLastError(), "cannot make a wake-up event");
  fds_[0] = reinterpret_cast<std::intptr_t>(e);
}

Waker::~Waker() { ::CloseHandle(as_handle(fds_[0])); }

void Waker::wake() noexcept { ::SetEvent(as_handle(fds_[0])); }

void Waker::clear() noexcept { ::ResetEvent(as_handle(fds_[0])); }

bool Waker::sleep_for(double seconds) {
  const bool woken = ::WaitForSingleObject(as_handle(fds_[0]), wait_ms(seconds < 0 ? 0 : seconds)) == WAIT_OBJECT_0;
  clear();
  return woken;
}

bool on_stop_signals(void (*handler)()) {
  stop_handler = handler;
  if (!installed) installed = ::SetConsoleCtrlHandler(run_stop_handler, TRUE) != 0;
  return installed;
}

void restore_stop_signals() {
  if (installed) ::SetConsoleCtrlHandler(run_stop_handler, FALSE);
  installed = false;
  stop_handler = nullptr;
}

void write_synced(const std::string& path, const std::string& text) {
  HANDLE h = open_for_write(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) fail(::GetLastError(), "cannot write " + path);
  DWORD done = 0;
  const bool ok = ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
                  done == text.size() && ::FlushFileBuffers(h);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) fail(err ? err : ERROR_WRITE_FAULT, "cannot write " + path);
}

bool append_once(const std::string& path, const std::string& line) {
  HANDLE h = open_for_write(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok = ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr) && done == line.size();
  ::CloseHandle(h);
  return ok;
}

std::string local_time(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_s(&tm, &t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace executor::platform
