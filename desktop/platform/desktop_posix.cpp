#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "desktop/platform/desktop.h"

namespace executor::platform {

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

std::string first_word() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string word;
  std::getline(in, word, '\0');
  return word;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

std::string home_folder() { return get_env("HOME").value_or(""); }

void send_output_to(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::filesystem::filesystem_error("cannot open the log", path, std::error_code(errno, std::generic_category()));
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

namespace {

// An open-file-description lock, the kind the server's instance lock takes:
// it conflicts with a second open of the file even inside one process.
class OfdLock final : public ByteLock {
 public:
  explicit OfdLock(int fd) : fd_(fd) {}
  ~OfdLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ByteLock> ByteLock::try_take(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::filesystem::filesystem_error("cannot open the lock file", path,
                                            std::error_code(errno, std::generic_category()));
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &region) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<OfdLock>(fd);
}

namespace {
size_t keep(char* bytes, size_t size, size_t n, void* into) {
  static_cast<std::string*>(into)->append(bytes, size * n);
  return size * n;
}
}  // namespace

HttpReply http_ask(const HttpAsk& ask) {
  HttpReply reply;
  CURL* c = ::curl_easy_init();
  if (!c) return reply;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : ask.headers) headers = ::curl_slist_append(headers, (k + ": " + v).c_str());
  ::curl_easy_setopt(c, CURLOPT_URL, ask.url.c_str());
  ::curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ask.method.c_str());
  if (ask.body) {
    ::curl_easy_setopt(c, CURLOPT_POSTFIELDS, ask.body->c_str());
    ::curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(ask.body->size()));
  }
  ::curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  ::curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ask.timeout_s * 1000));
  ::curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  ::curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  ::curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  ::curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  ::curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  ::curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  long status = 0;
  if (::curl_easy_perform(c) == CURLE_OK) ::curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ::curl_slist_free_all(headers);
  ::curl_easy_cleanup(c);
  reply.status = static_cast<int>(status);
  if (reply.status == 0) reply.body.clear();
  return reply;
}

bool message_box(const std::string&, const std::string&, unsigned) { return false; }

}  // namespace executor::platform
