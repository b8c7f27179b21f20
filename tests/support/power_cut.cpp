#include "tests/support/power_cut.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>


namespace executor::test {

namespace fs = std::filesystem;

namespace {

// A disk writes back whole pages of this size, each as sectors of SECTOR.
constexpr std::int64_t PAGE = 4096;
constexpr std::int64_t SECTOR = 512;

std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_at(std::string& bytes, std::int64_t at, std::string_view part) {
  const auto end = static_cast<std::size_t>(at) + part.size();
  if (bytes.size() < end) bytes.resize(end, '\0');
  std::copy(part.begin(), part.end(), bytes.begin() + at);
}

}  // namespace

struct PowerCut::Layer : FileLayer {
  enum class Kind { write, sync, truncate };
  struct Event {
    Kind kind;
    int file;
    std::int64_t at = 0;         // a write's offset, a truncation's new size
    std::int64_t size_before = 0;  // the file's size before the event
    std::string old, now;        // the bytes before a write (or the cut tail) and after it
  };
  struct Recorded {
    std::string path;
    std::string last;  // its bytes when the record stopped
  };

  Layer() : FileLayer(NAME, false) {}

  mutable std::mutex mu;
  std::function<void(std::size_t)> on_sync;
  std::vector<Event> events;
  std::vector<Recorded> files;
  std::map<std::string, int> by_path;
  bool stopped = false;

  // The databases and logs are recorded; the shared-memory index is rebuilt
  // from the log after a cut, and temporary files do not outlive one.
  int recorded(File& f) {
    if (stopped || !f.name || !(f.flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL))) return -1;
    auto [it, added] = by_path.emplace(*f.name, static_cast<int>(files.size()));
    if (added) files.push_back({*f.name, {}});
    return it->second;
  }

  std::int64_t size_of(File& f) {
    sqlite3_int64 n = 0;
    f.real()->pMethods->xFileSize(f.real(), &n);
    return n;
  }
  std::string read(File& f, std::int64_t at, std::int64_t n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    f.real()->pMethods->xRead(f.real(), out.data(), static_cast<int>(n), at);  // a short read is zero-filled
    return out;
  }

  int write(File& f, const void* p, int n, sqlite3_int64 at) override {
    std::lock_guard guard(mu);
    const int id = recorded(f);
    if (id < 0) return FileLayer::write(f, p, n, at);
    Event e{Kind::write, id, at, size_of(f), read(f, at, n), std::string(static_cast<const char*>(p), n)};
    const int rc = FileLayer::write(f, p, n, at);
    if (rc == SQLITE_OK) events.push_back(std::move(e));
    return rc;
  }

  int truncate(File& f, sqlite3_int64 size) override {
    std::lock_guard guard(mu);
    const int id = recorded(f);
    if (id < 0) return FileLayer::truncate(f, size);
    const std::int64_t before = size_of(f);
    Event e{Kind::truncate, id, size, before, before > size ? read(f, size, before - size) : std::string(), {}};
    const int rc = FileLayer::truncate(f, size);
    if (rc == SQLITE_OK) events.push_back(std::move(e));
    return rc;
  }

  // The watcher is called under the lock: no write from another thread
  // lands between the moment it is told and the call.
  int sync(File& f, int flags) override {
    std::lock_guard guard(mu);
    const int id = recorded(f);
    if (id < 0) return FileLayer::sync(f, flags);
    if (on_sync) on_sync(events.size());
    const int rc = FileLayer::sync(f, flags);
    if (rc != SQLITE_OK) return rc;
    events.push_back(Event{Kind::sync, id, 0, size_of(f), {}, {}});
    if (on_sync) on_sync(events.size());
    return SQLITE_OK;
  }
};

PowerCut::PowerCut() : layer_(std::make_unique<Layer>()) {}

void PowerCut::watch(std::function<void(std::size_t moment)> on_sync) {
  std::lock_guard guard(layer_->mu);
  layer_->on_sync = std::move(on_sync);
}
PowerCut::~PowerCut() = default;

std::unique_ptr<FileLayer::AsDefault> PowerCut::opening() { return std::make_unique<FileLayer::AsDefault>(*layer_); }

std::size_t PowerCut::moment() const {
  std::lock_guard guard(layer_->mu);
  return layer_->events.size();
}

std::vector<std::size_t> PowerCut::syncs() const {
  std::lock_guard guard(layer_->mu);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < layer_->events.size(); ++i)
    if (layer_->events[i].kind == Layer::Kind::sync) out.push_back(i);
  return out;
}

void PowerCut::stop() {
  std::lock_guard guard(layer_->mu);
  for (auto& f : layer_->files) f.last = whole_file(f.path);
  layer_->stopped = true;
}

void PowerCut::cut(std::size_t moment, std::uint32_t seed, const fs::path& folder) const {
  std::mt19937 rng(seed);
  cut_with(moment, [&rng] { return static_cast<Fate>(rng() % 3); }, folder);
}

void PowerCut::cut(std::size_t moment, Fate all, const fs::path& folder) const {
  cut_with(moment, [all] { return all; }, folder);
}

void PowerCut::cut_with(std::size_t moment, const std::function<Fate()>& draw, const fs::path& folder) const {
  std::lock_guard guard(layer_->mu);
  if (!layer_->stopped) throw std::logic_error("a cut is made from a stopped record");
  cut_locked(moment, draw, folder);
}

void PowerCut::cut_now(const fs::path& folder) const {
  std::lock_guard guard(layer_->mu);
  if (layer_->stopped) throw std::logic_error("a cut now is made from a record that goes on");
  cut_locked(layer_->events.size(), [] { return Fate::lost; }, folder);
}

void PowerCut::forget() {
  std::lock_guard guard(layer_->mu);
  layer_->events.clear();
}

void PowerCut::cut_locked(std::size_t moment, const std::function<Fate()>& draw, const fs::path& folder) const {
  using Kind = Layer::Kind;
  const auto& events = layer_->events;
  moment = std::min(moment, events.size());
  for (std::size_t id = 0; id < layer_->files.size(); ++id) {
    const int file = static_cast<int>(id);
    // Back from the end to the moment: every later event undone.
    std::string bytes = layer_->stopped ? layer_->files[id].last : whole_file(layer_->files[id].path);
    for (std::size_t i = events.size(); i-- > moment;) {
      const Layer::Event& e = events[i];
      if (e.file != file || e.kind == Kind::sync) continue;
      if (e.kind == Kind::write) put_at(bytes, e.at, e.old);
      if (e.kind == Kind::truncate) put_at(bytes, e.at, e.old);
      bytes.resize(static_cast<std::size_t>(e.size_before), '\0');
    }
    // The events since the file's last sync: each page drawn, latest first.
    std::size_t from = 0;
    for (std::size_t i = moment; i-- > 0;)
      if (events[i].file == file && events[i].kind == Kind::sync) {
        from = i + 1;
        break;
      }
    bool any = false;
    std::int64_t synced_size = static_cast<std::int64_t>(bytes.size()), kept_end = 0;
    for (std::size_t i = moment; i-- > from;) {
      const Layer::Event& e = events[i];
      if (e.file != file) continue;
      any = true;
      synced_size = e.size_before;
      if (e.kind == Kind::truncate) {
        if (draw() != Fate::kept) put_at(bytes, e.at, e.old);
        continue;
      }
      const std::int64_t end = e.at + static_cast<std::int64_t>(e.now.size());
      for (std::int64_t p = e.at; p < end;) {
        const std::int64_t stop = std::min(end, (p / PAGE + 1) * PAGE);
        const std::string_view old = std::string_view(e.old).substr(static_cast<std::size_t>(p - e.at),
                                                                    static_cast<std::size_t>(stop - p));
        const Fate fate = draw();
        if (fate == Fate::kept) {
          kept_end = std::max(kept_end, stop);
        } else {
          // Torn: the sectors of the first half reached the disk, the rest did not.
          std::int64_t keep = 0;
          if (fate == Fate::torn) keep = (stop - p) / SECTOR / 2 * SECTOR;
          put_at(bytes, p + keep, old.substr(static_cast<std::size_t>(keep)));
          if (keep > 0) kept_end = std::max(kept_end, p + keep);
        }
        p = stop;
      }
    }
    if (any) bytes.resize(static_cast<std::size_t>(std::max(synced_size, kept_end)), '\0');
    std::ofstream out(folder / fs::path(layer_->files[id].path).filename(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("the cut's file could not be written");
  }
}

}  // namespace executor::test
