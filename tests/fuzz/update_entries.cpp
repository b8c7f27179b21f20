#include "tests/fuzz/entries.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "executor/updates/unpack.h"

namespace executor::fuzz {
namespace {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed after.
struct Box {
  fs::path path;
  Box() {
    std::string name = (fs::temp_directory_path() / "executor-fuzz-XXXXXX").string();
    if (!::mkdtemp(name.data())) throw std::runtime_error("no temporary folder for the bundle");
    path = name;
  }
  ~Box() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool within(const fs::path& p, const fs::path& root) {
  const fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

void bundle(std::string_view data) {
  Box box;
  const fs::path tgz = box.path / "bundle.tgz", into = box.path / "into";
  fs::create_directory(into);
  {
    std::ofstream out(tgz, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  try {
    extract_tgz(tgz.string(), into, UnpackLimits{.max_bytes = 16u << 20, .max_members = 2000});
  } catch (const ArchiveError&) {
  }
  // Nothing but the folder and the bundle beside it, and no link inside
  // that leads out of the folder.
  for (const auto& e : fs::directory_iterator(box.path))
    if (e.path() != tgz && e.path() != into) throw std::logic_error("a bundle member landed outside its folder");
  const fs::path root = fs::canonical(into);
  for (const auto& e : fs::recursive_directory_iterator(into)) {
    if (!e.is_symlink()) continue;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(e.path(), ec);
    if (!ec && !(target == root || within(target, root)))
      throw std::logic_error("a bundle link leads outside its folder: " + e.path().string());
  }
}

}  // namespace executor::fuzz
