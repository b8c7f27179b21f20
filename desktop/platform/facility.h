// What the tray needs of the system's notification-area icon: a menu of
// text items rebuilt from functions at every refresh, an image, a title,
// balloons, and a loop on the calling thread that other threads post to.
// Win32 in desktop/platform/win/; the tests use a fake. It lies with the
// platform layer that implements it, under the tray's names.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace executor::trayapp {

// A decoded image the facility can show; its handle is the facility's own.
struct Image {
  std::string path;
  std::shared_ptr<void> handle;
};

struct MenuItem {
  std::function<std::string()> text;
  std::function<void()> action;  // empty: the item does nothing
  bool enabled = true;
  std::function<bool()> visible;  // empty: always shown
  std::function<bool()> checked;  // empty: no check mark
  bool is_default = false;
  bool separator = false;

  static MenuItem line() {
    MenuItem m;
    m.separator = true;
    return m;
  }
};

// Every member but run may be called from any thread while run's loop is up.
class Icon {
 public:
  virtual ~Icon() = default;
  // Runs the loop on the calling thread; `setup` runs once the loop is up,
  // on a thread of its own. Returns when the icon is stopped.
  virtual void run(std::function<void(Icon&)> setup) = 0;
  virtual void stop() = 0;
  virtual void show() = 0;
  virtual void set_image(const Image& image) = 0;
  virtual void set_title(const std::string& title) = 0;
  // Works out every item's functions again.
  virtual void update_menu() = 0;
  virtual void balloon(const std::string& text, const std::string& title) = 0;
};

class Facility {
 public:
  virtual ~Facility() = default;
  // Throws std::runtime_error when the file is missing or is no PNG.
  virtual Image load_png(const std::string& path) = 0;
  virtual std::unique_ptr<Icon> make_icon(const std::string& name, const Image& image, const std::string& title,
                                          std::vector<MenuItem> menu) = 0;
};

}  // namespace executor::trayapp
