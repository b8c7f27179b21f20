// Shortcut files through the shell's link object. Each write or read makes
// its own object in its own COM initialisation of the calling thread, and
// releases both whether the call worked or not.
#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>

#include <filesystem>
#include <system_error>

#include "desktop/platform/process.h"
#include "desktop/platform/win/text_win32.h"
#include "desktop/winapp/startup.h"

namespace executor::winapp {

namespace {

using platform::path_of;
using platform::text_of;
using platform::utf8;
using platform::wide;

// Turns a failed HRESULT into an exception carrying its code; success codes other than S_OK, such
// as S_FALSE, pass.
void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw std::system_error(static_cast<int>(hr), std::system_category(), what);
}

// Holds two interfaces of one shell link object together with the COM initialisation they depend
// on, so it must be used and destroyed on the thread that made it.
class _Link {
 public:
  _Link() {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE means COM was already initialised on this thread in the same mode, and it too needs
    // a matching CoUninitialize. After a failure, such as a thread already in another mode, none
    // is owed.
    uninit_ = hr == S_OK || hr == S_FALSE;
    try {
      check(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&link_)),
            "cannot make a shell link");
      check(link_->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file_)), "cannot make a shell link");
    } catch (...) {
      // The destructor does not run when a constructor throws, so whatever was acquired so far is
      // released here.
      close();
      throw;
    }
  }
  ~_Link() { close(); }
  // A copy would release the same interfaces twice.
  _Link(const _Link&) = delete;
  _Link& operator=(const _Link&) = delete;

  void save(const std::string& path, const std::string& exe, const std::string& args, const std::string& what) {
    // The setters change only the object in memory; the file is written by Save at the end, so a
    // refused setter leaves nothing on disk.
    check(link_->SetPath(wide(exe).c_str()), "cannot set the shortcut's target");
    check(link_->SetArguments(wide(args).c_str()), "cannot set the shortcut's arguments");
    check(link_->SetWorkingDirectory(wide(text_of(path_of(exe).parent_path())).c_str()),
          "cannot set the shortcut's folder");
    check(link_->SetDescription(wide(what).c_str()), "cannot set the shortcut's description");
    // Index 0 is the first icon inside the program file.
    check(link_->SetIconLocation(wide(exe).c_str(), 0), "cannot set the shortcut's icon");
    check(file_->Save(wide(path).c_str(), TRUE), "cannot save the shortcut");
  }

  std::map<std::string, std::string> load(const std::string& path) {
    check(file_->Load(wide(path).c_str(), STGM_READ), "cannot load the shortcut");
    std::map<std::string, std::string> out;
    out["target"] = get([&](wchar_t* b, int n) { return link_->GetPath(b, n, nullptr, 0); });
    out["args"] = get([&](wchar_t* b, int n) { return link_->GetArguments(b, n); });
    out["workdir"] = get([&](wchar_t* b, int n) { return link_->GetWorkingDirectory(b, n); });
    return out;
  }

  // Once: later calls find nothing left to release.
  void close() {
    // Both interfaces go before CoUninitialize, which may unload the library their code lives in.
    if (file_) file_->Release();
    if (link_) link_->Release();
    file_ = nullptr;
    link_ = nullptr;
    if (uninit_) ::CoUninitialize();
    uninit_ = false;
  }

 private:
  // Runs one getter on a zeroed buffer and turns its text into UTF-8. The last element is forced
  // to zero, so the result has at most 1023 wide characters and conversion always finds an end.
  template <class F>
  static std::string get(F&& f) {
    wchar_t buf[1024] = {};
    check(f(buf, 1024), "cannot read the shortcut");
    buf[1023] = L'\0';
    return utf8(buf);
  }

  bool uninit_ = false;
  IShellLinkW* link_ = nullptr;
  IPersistFile* file_ = nullptr;
};

}  // namespace

void write_shortcut(const std::string& path, const std::string& exe, const std::string& args) {
  // Save does not make missing folders.
  std::filesystem::create_directories(path_of(path).parent_path());
  _Link link;
  link.save(path, exe, args, LINK_DESCRIPTION);
}

std::map<std::string, std::string> read_shortcut(const std::string& path) {
  _Link link;
  return link.load(path);
}

}  // namespace executor::winapp
