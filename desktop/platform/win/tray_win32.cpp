#include "desktop/platform/win/tray_win32.h"

#include <objbase.h>
#include <shellapi.h>
#include <wincodec.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/platform/win/text_win32.h"

namespace executor::platform {

namespace {

using trayapp::Image;
using trayapp::MenuItem;

std::atomic<std::size_t> updates{0};
std::mutex shown_m;
TrayBalloon shown;  // under shown_m

constexpr UINT WM_TRAY = TRAY_MESSAGE;
constexpr UINT WM_CHANGED = WM_APP + 2;  // image, title or visibility changed
constexpr UINT WM_BALLOON = WM_APP + 3;
constexpr UINT ICON_ID = TRAY_ICON_ID;
constexpr int STOP_WAIT_S = 5;

template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
};

struct ComInit {
  bool uninit;
  ComInit() {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    uninit = hr == S_OK || hr == S_FALSE;
  }
  ~ComInit() {
    if (uninit) ::CoUninitialize();
  }
};

void check(HRESULT hr, const std::string& what, const std::string& path) {
  if (FAILED(hr))
    throw std::runtime_error("cannot " + what + " " + path + " (HRESULT " + std::to_string(static_cast<long>(hr)) +
                             ")");
}

HICON decode_png(const std::string& path) {
  ComInit com;
  Com<IWICImagingFactory> factory;
  check(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory.p)),
        "make an image decoder for", path);
  Com<IWICBitmapDecoder> decoder;
  check(factory.p->CreateDecoderFromFilename(wide(path).c_str(), nullptr, GENERIC_READ,
                                             WICDecodeMetadataCacheOnDemand, &decoder.p),
        "open the image", path);
  GUID format{};
  check(decoder.p->GetContainerFormat(&format), "read the image", path);
  if (format != GUID_ContainerFormatPng) throw std::runtime_error("no PNG image: " + path);
  Com<IWICBitmapFrameDecode> frame;
  check(decoder.p->GetFrame(0, &frame.p), "read the image", path);
  Com<IWICBitmapSource> bgra;
  check(::WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.p, &bgra.p), "convert the image", path);
  UINT w = 0, h = 0;
  check(bgra.p->GetSize(&w, &h), "read the image", path);
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof bi;
  bi.bV5Width = static_cast<LONG>(w);
  bi.bV5Height = -static_cast<LONG>(h);
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = ::GetDC(nullptr);
  HBITMAP color =
      ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (!color) throw std::runtime_error("cannot make a bitmap for " + path);
  const HRESULT copied = bgra.p->CopyPixels(nullptr, w * 4, w * h * 4, static_cast<BYTE*>(bits));
  HBITMAP mask = ::CreateBitmap(static_cast<int>(w), static_cast<int>(h), 1, 1, nullptr);
  ICONINFO ii{TRUE, 0, 0, mask, color};
  HICON icon = SUCCEEDED(copied) && mask ? ::CreateIconIndirect(&ii) : nullptr;
  ::DeleteObject(color);
  if (mask) ::DeleteObject(mask);
  if (!icon) throw std::runtime_error("cannot make an icon of " + path);
  return icon;
}

void copy_text(wchar_t* to, std::size_t room, const std::string& text) {
  const std::wstring w = wide(text);
  const std::size_t n = w.size() < room ? w.size() : room - 1;
  w.copy(to, n);
  to[n] = L'\0';
}

class WinIcon final : public trayapp::Icon {
 public:
  WinIcon(std::string name, Image image, std::string title, std::vector<MenuItem> menu)
      : name_(wide(name)), menu_(std::move(menu)), image_(std::move(image)), title_(std::move(title)) {}

  void run(std::function<void(Icon&)> setup) override {
    const HINSTANCE inst = ::GetModuleHandleW(nullptr);
    const std::wstring cls = TRAY_CLASS + std::to_wstring(::GetCurrentThreadId()) + L"_" +
                             std::to_wstring(reinterpret_cast<std::uintptr_t>(this));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.lpszClassName = cls.c_str();
    if (!::RegisterClassExW(&wc)) throw std::runtime_error("cannot register the tray window");
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window, not a message-only one: only those hear
    // the broadcast that the taskbar came back.
    HWND hwnd = ::CreateWindowExW(0, cls.c_str(), name_.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst,
                                  this);
    if (!hwnd) {
      ::UnregisterClassW(cls.c_str(), inst);
      throw std::runtime_error("cannot make the tray window");
    }
    {
      std::lock_guard g(m_);
      hwnd_ = hwnd;
      loop_thread_ = ::GetCurrentThreadId();
      if (stop_asked_) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
    if (setup) std::thread([this, setup] { setup(*this); }).detach();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::UnregisterClassW(cls.c_str(), inst);
    {
      std::lock_guard g(m_);
      loop_thread_ = 0;
    }
    ended_.notify_all();
  }

  // Waits (a little) for the loop to take the icon away: a program that
  // ends with its icon still added leaves it in the notification area, and
  // the shell is busy clearing it when the next copy starts.
  void stop() override {
    std::unique_lock g(m_);
    stop_asked_ = true;
    if (hwnd_) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (loop_thread_ == 0 || loop_thread_ == ::GetCurrentThreadId()) return;
    ended_.wait_for(g, std::chrono::seconds(STOP_WAIT_S), [this] { return loop_thread_ == 0; });
  }

  void show() override {
    std::lock_guard g(m_);
    visible_ = true;
    post(WM_CHANGED);
  }

  void set_image(const Image& image) override {
    std::lock_guard g(m_);
    if (image.handle == image_.handle) return;
    image_ = image;
    post(WM_CHANGED);
  }

  void set_title(const std::string& title) override {
    std::lock_guard g(m_);
    if (title == title_) return;
    title_ = title;
    post(WM_CHANGED);
  }

  // The popup is built from the items at every opening: nothing to redo.
  void update_menu() override {}

  void balloon(const std::string& text, const std::string& title) override {
    std::lock_guard g(m_);
    balloon_ = {text, title};
    post(WM_BALLOON);
  }

 private:
  void post(UINT msg) {
    if (hwnd_) ::PostMessageW(hwnd_, msg, 0, 0);
  }

  NOTIFYICONDATAW data(UINT flags) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd_;
    d.uID = ICON_ID;
    d.uFlags = flags;
    d.uCallbackMessage = WM_TRAY;
    d.hIcon = static_cast<HICON>(image_.handle.get());
    copy_text(d.szTip, std::size(d.szTip), title_);
    return d;
  }

  // On the loop's thread.
  void changed(bool again) {
    std::lock_guard g(m_);
    if (!visible_) return;
    NOTIFYICONDATAW d = data(NIF_ICON | NIF_TIP | NIF_MESSAGE);
    if (!added_ || again) {
      added_ = ::Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
    } else {
      ::Shell_NotifyIconW(NIM_MODIFY, &d);
      ++updates;
    }
  }

  void show_balloon() {
    std::lock_guard g(m_);
    if (!added_) return;
    NOTIFYICONDATAW d = data(NIF_INFO);
    copy_text(d.szInfo, std::size(d.szInfo), balloon_.first);
    copy_text(d.szInfoTitle, std::size(d.szInfoTitle), balloon_.second);
    d.dwInfoFlags = NIIF_INFO;
    const bool taken = ::Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
    std::lock_guard seen(shown_m);
    shown = {utf8(d.szInfo), utf8(d.szInfoTitle), taken};
  }

  void remove() {
    std::lock_guard g(m_);
    if (added_) {
      NOTIFYICONDATAW d = data(0);
      ::Shell_NotifyIconW(NIM_DELETE, &d);
    }
    added_ = false;
    hwnd_ = nullptr;
  }

  void run_item(std::size_t index) {
    if (index >= menu_.size() || !menu_[index].action) return;
    try {
      menu_[index].action();
    } catch (...) {
      // An action's failure is its own to report; the icon stays.
    }
  }

  void open_menu(HWND hwnd) {
    HMENU menu = build_popup(menu_);
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would not close on a click elsewhere.
    ::SetForegroundWindow(hwnd);
    const UINT id = ::TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, hwnd,
                                       nullptr);
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (id > 0) run_item(id - 1);
  }

  void run_default() {
    for (std::size_t i = 0; i < menu_.size(); ++i)
      if (menu_[i].is_default) return run_item(i);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinIcon*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == self->taskbar_created_ && msg != 0) {
      self->changed(true);
      return 0;
    }
    switch (msg) {
      case WM_CHANGED:
        self->changed(false);
        return 0;
      case WM_BALLOON:
        self->show_balloon();
        return 0;
      case WM_TRAY:
        if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) self->open_menu(hwnd);
        if (LOWORD(lp) == WM_LBUTTONDBLCLK) self->run_default();
        return 0;
      case WM_CLOSE:
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        self->remove();
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  const std::wstring name_;
  std::vector<MenuItem> menu_;
  UINT taskbar_created_ = 0;

  std::mutex m_;  // everything below: other threads post through it
  Image image_;
  std::string title_;
  std::pair<std::string, std::string> balloon_;
  HWND hwnd_ = nullptr;
  DWORD loop_thread_ = 0;  // while the loop runs
  std::condition_variable ended_;
  bool visible_ = false, added_ = false, stop_asked_ = false;
};

class WinFacility final : public trayapp::Facility {
 public:
  Image load_png(const std::string& path) override {
    HICON icon = decode_png(path);
    return Image{path, std::shared_ptr<void>(icon, [](void* h) { ::DestroyIcon(static_cast<HICON>(h)); })};
  }
  std::unique_ptr<trayapp::Icon> make_icon(const std::string& name, const Image& image, const std::string& title,
                                           std::vector<MenuItem> menu) override {
    return std::make_unique<WinIcon>(name, image, title, std::move(menu));
  }
};

}  // namespace

std::shared_ptr<trayapp::Facility> win32_tray() { return std::make_shared<WinFacility>(); }

HMENU build_popup(const std::vector<MenuItem>& items) {
  HMENU menu = ::CreatePopupMenu();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& it = items[i];
    if (it.visible && !it.visible()) continue;
    if (it.separator) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING;
    if (!it.enabled) flags |= MF_GRAYED;
    if (it.checked && it.checked()) flags |= MF_CHECKED;
    const std::wstring text = wide(it.text ? it.text() : std::string());
    ::AppendMenuW(menu, flags, i + 1, text.c_str());
    if (it.is_default) ::SetMenuDefaultItem(menu, static_cast<UINT>(i + 1), FALSE);
  }
  return menu;
}

std::size_t tray_icon_updates() { return updates; }

TrayBalloon tray_last_balloon() {
  std::lock_guard g(shown_m);
  return shown;
}

}  // namespace executor::platform
