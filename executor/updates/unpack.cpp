#include "executor/updates/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <string>

#include "executor/core/platform.h"

namespace executor {

namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string error_of(archive* a, const std::string& what) {
  const char* e = archive_error_string(a);
  return what + ": " + (e ? e : "unknown archive error");
}

// A member name without leading separators, in the folder's own form;
// refused when it stays absolute (a drive letter) or climbs out.
fs::path inside_name(std::string name) {
  std::size_t start = name.find_first_not_of("/\\");
  name = start == std::string::npos ? std::string() : name.substr(start);
  if (name.size() >= 2 && name[1] == ':') throw ArchiveError("bundle member " + name + " has an absolute name");
  for (char& c : name)
    if (c == '\\') c = '/';
  fs::path rel = platform::utf8_path(name).lexically_normal();
  if (!rel.empty() && *rel.begin() == "..") throw ArchiveError("bundle member " + name + " leads outside its folder");
  // "a/" is the member "a": a link of that name sits in the folder above
  // it, and its target is read from there.
  if (rel.has_parent_path() && rel.filename().empty()) rel = rel.parent_path();
  return rel;
}

bool within(const fs::path& p, const fs::path& root) {
  const fs::path rel = p.lexically_normal().lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Links already written could lead a later member out: the member's folder
// is resolved on disk before anything is written into it.
void check_location(const fs::path& dest, const fs::path& root, const std::string& name) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(dest.parent_path(), ec);
  if (ec || !(folder == root || within(folder, root)))
    throw ArchiveError("bundle member " + name + " leads outside its folder");
}

void check_link(archive_entry* entry, const fs::path& dest, const fs::path& root, const std::string& name) {
  if (const char* hard = archive_entry_hardlink(entry)) {
    const fs::path target = inside_name(hard);
    if (target.empty()) throw ArchiveError("bundle member " + name + " links outside its folder");
#ifdef _WIN32
    archive_entry_copy_hardlink_w(entry, (root / target).c_str());
#else
    archive_entry_set_hardlink(entry, (root / target).c_str());
#endif
    return;
  }
  const char* sym = archive_entry_symlink(entry);
  const std::string target = sym ? sym : "";
  const bool absolute = target.empty() || target[0] == '/' || target[0] == '\\' ||
                        (target.size() >= 2 && target[1] == ':');
  if (absolute || !within(dest.parent_path() / platform::utf8_path(target), root))
    throw ArchiveError("bundle member " + name + " links outside its folder");
}

// Each link is checked as it comes, but one may lead out through a link
// that comes after it ("l" to "s/m/.." and then "s/m" to ".."): once all are
// written, every link must still resolve inside the folder.
void check_links(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink()) continue;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(e.path(), ec);
    if (ec || !(target == root || within(target, root))) {
      const std::string name = platform::path_utf8(e.path().lexically_relative(root));
      fs::remove(e.path(), ec);  // the link, not what it leads to
      throw ArchiveError("bundle member " + name + " links outside its folder");
    }
  }
}

// The archive's own mode bits (POSIX values, whatever the system's headers
// define).
constexpr unsigned SET_ID_STICKY = 07000, WRITE_OTHERS = 0022, OWNER_RW = 0600, OWNER_X = 0100, OTHERS_X = 0011;

void set_safe_mode(archive_entry* entry, unsigned type) {
  if (type == AE_IFDIR) {
    archive_entry_set_perm(entry, 0755);
    return;
  }
  unsigned mode = static_cast<unsigned>(archive_entry_perm(entry)) & ~(SET_ID_STICKY | WRITE_OTHERS);
  if (type == AE_IFREG) {
    mode |= OWNER_RW;
    if (!(mode & OWNER_X)) mode &= ~OTHERS_X;
  }
  archive_entry_set_perm(entry, mode);
}

// Counts what an archive unpacks to against its limits; the sizes members
// declare and the bytes they really carry both count, so neither a false
// header nor a sparse member gets past.
struct Budget {
  const UnpackLimits& limits;
  std::uint64_t bytes = 0;
  std::size_t members = 0;

  void member() {
    if (++members > limits.max_members)
      throw ArchiveError("the bundle has more than " + std::to_string(limits.max_members) + " members");
  }
  void take(std::uint64_t n) {
    if (n > limits.max_bytes - bytes)  // bytes never passes max_bytes
      throw ArchiveError("the bundle unpacks to more than " + std::to_string(limits.max_bytes >> 20) + " MiB");
    bytes += n;
  }
};

void copy_data(archive* in, archive* out, const std::string& name, Budget& budget) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return;
    if (r < ARCHIVE_WARN) throw ArchiveError(error_of(in, "bundle member " + name));
    budget.take(size);
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
      throw ArchiveError(error_of(out, "bundle member " + name));
  }
}

}  // namespace

void extract_tgz(const std::string& tgz, const fs::path& into, const UnpackLimits& limits) {
  Budget declared{limits}, written{limits};
  const fs::path root = fs::canonical(into);
  ReadArchive in(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
#ifdef _WIN32
  // The narrow call reads the name in the system's code page.
  const int opened = archive_read_open_filename_w(in.get(), platform::utf8_path(tgz).c_str(), 65536);
#else
  const int opened = archive_read_open_filename(in.get(), tgz.c_str(), 65536);
#endif
  if (opened != ARCHIVE_OK) throw ArchiveError(error_of(in.get(), "bundle " + tgz));
  WriteArchive out(archive_write_disk_new(), archive_write_free);
  // Members are written under the folder's absolute path, checked above;
  // the library refuses writing through links on top of that.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw ArchiveError(error_of(in.get(), "bundle " + tgz));
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    const fs::path rel = inside_name(name);
    if (rel.empty() || rel == ".") continue;
    declared.member();
    declared.take(static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)));
    const fs::path dest = root / rel;
    check_location(dest, root, name);
    const auto type = static_cast<unsigned>(archive_entry_filetype(entry));
    if (archive_entry_hardlink(entry) || type == AE_IFLNK) check_link(entry, dest, root, name);
    else if (type != AE_IFREG && type != AE_IFDIR)
      throw ArchiveError("bundle member " + name + " is a device or pipe");
    set_safe_mode(entry, type);
#ifdef _WIN32
    archive_entry_copy_pathname_w(entry, dest.c_str());
#else
    archive_entry_set_pathname(entry, dest.c_str());
#endif
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      throw ArchiveError(error_of(out.get(), "bundle member " + name));
    if (archive_entry_size(entry) > 0) copy_data(in.get(), out.get(), name, written);
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      throw ArchiveError(error_of(out.get(), "bundle member " + name));
  }
  archive_write_close(out.get());
  check_links(root);
}

}  // namespace executor
