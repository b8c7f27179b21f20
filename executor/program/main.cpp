// zentrovia-executor-server: the server process.
#include <filesystem>
#include <string>
#include <vector>

#include "executor/api/app.h"
#include "executor/core/platform.h"
#include "executor/server/entry.h"

#ifdef _WIN32
// The wide entry (linked with -municode): the narrow argv holds the
// system's code page, in which a data folder's name may not exist.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(executor::platform::path_utf8(std::filesystem::path(argv[i])));
  if (args.empty()) args.emplace_back("zentrovia-executor-server");
  return executor::server_main(args.front(), {args.begin() + 1, args.end()}, executor::create_app);
}
#else
// libcurl's RTMP and LDAP support bring GnuTLS into every server, and its
// set-up on load (about 1 MB resident, and its time) would run for protocols
// no call here speaks: broker calls go through libcurl's OpenSSL, limited to
// http and https. GnuTLS skips that set-up when the program defines this
// (its GNUTLS_SKIP_GLOBAL_INIT), and whoever uses it calls gnutls_global_init
// first, as librtmp and libldap do.
extern "C" int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) { return executor::server_main(argc, argv, executor::create_app); }
#endif
