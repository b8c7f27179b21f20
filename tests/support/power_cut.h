// A disk that loses power on command, as SQLite's own crash tests model one.
// While it lives, a file layer named NAME (not the default: only what is
// opened through it by name, or while `opening` is held) writes through to the real files and records
// every write, sync and truncation of the databases and logs opened under
// it. Afterwards it gives those files as a power cut at any recorded moment
// would have left them: what each file had synced stays; each page written
// since that file's last sync is kept, lost (its earlier bytes come back) or
// torn (its first sectors new, the rest as before), as the cut's seed draws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/file_layer.h"

namespace executor::test {

class PowerCut {
 public:
  static constexpr const char* NAME = "power-cut";
  // What a page written since its file's last sync becomes at a cut.
  enum class Fate { kept, lost, torn };

  PowerCut();
  ~PowerCut();  // the connections opened under it must be closed first
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // Calls `on_sync` (null: nothing) on the syncing thread at each sync of a
  // recorded file: with the moment just before it (the number of events so
  // far) and just after it. It runs under the layer's lock, so that no other
  // thread's write comes between the moment and the call: it must not use
  // the recorded files.
  void watch(std::function<void(std::size_t moment)> on_sync);

  // Connections opened while the result lives (a Store's) use this layer.
  [[nodiscard]] std::unique_ptr<FileLayer::AsDefault> opening();

  // Events recorded so far; a moment is a count of them.
  std::size_t moment() const;
  // The moments just before each sync, in order.
  std::vector<std::size_t> syncs() const;
  // Ends the record: the files as they are now are its last moment.
  void stop();

  // Writes every recorded file as a cut at `moment` (after stop) leaves it
  // into `folder`, under its own file name; `seed` draws each unsynced
  // page's fate, or `all` gives every one the same. A file that did not
  // exist yet is left out.
  void cut(std::size_t moment, std::uint32_t seed, const std::filesystem::path& folder) const;
  void cut(std::size_t moment, Fate all, const std::filesystem::path& folder) const;

  // For a record that goes on: writes every recorded file as a cut now
  // leaves it, each page written since its file's last sync lost, into
  // `folder`. The files' present bytes are read there and then.
  void cut_now(const std::filesystem::path& folder) const;
  // Drops the events so far, so that a long run's record stays small: the
  // files as they stand count as synced. Only for a moment when they are
  // (after a checkpoint that copied the whole log back and emptied it).
  void forget();

 private:
  struct Layer;
  std::unique_ptr<Layer> layer_;
  void cut_with(std::size_t moment, const std::function<Fate()>& draw, const std::filesystem::path& folder) const;
  // Under the layer's lock; the files' bytes at the record's last moment
  // are their bytes when it stopped, or now.
  void cut_locked(std::size_t moment, const std::function<Fate()>& draw, const std::filesystem::path& folder) const;
};

}  // namespace executor::test
