#pragma once

// The proxy's counters, live and lifetime, and stats.json that keeps the
// lifetime totals across restarts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"

namespace hysrv {

// The totals kept in stats.json so that they survive restarts.
struct PersistedStats {
  std::int64_t totalConns = 0;
  std::int64_t bytesUp = 0;
  std::int64_t bytesDown = 0;

  base::json::OrderedJson ToJson() const;
};

// The counters as the dashboard sees them: this instance's live counts plus
// the lifetime totals (baseline from stats.json + live).
struct Stats {
  std::int64_t connected = 0;
  std::int64_t totalConns = 0;
  std::int64_t totalAuthed = 0;
  std::int64_t authFailed = 0;
  std::int64_t bytesUp = 0;
  std::int64_t bytesDown = 0;
  std::int64_t lifetimeConns = 0;
  std::int64_t lifetimeBytesUp = 0;
  std::int64_t lifetimeBytesDown = 0;

  base::json::OrderedJson ToJson() const;
};

// One per server instance, shared by every hook and wrapper. The data path
// touches these from many streams at once, so each is a lone atomic and is
// never guarded by a lock.
struct LiveStats {
  std::atomic<std::int64_t> connected{0};
  std::atomic<std::int64_t> totalConns{0};
  std::atomic<std::int64_t> totalAuthed{0};
  std::atomic<std::int64_t> authFailed{0};
  std::atomic<std::int64_t> bytesUp{0};
  std::atomic<std::int64_t> bytesDown{0};
  PersistedStats baseline;  // set before the instance is shared; read-only after

  Stats Snapshot() const;
  // baseline + live counts, the record a save writes.
  PersistedStats Totals() const;
};

// Reads stats.json. A missing or malformed file gives zeros, because the
// totals are then lost anyway. A file that exists but cannot be read gives an
// error: its totals may still be intact, and a caller that went on from zero
// would overwrite them at the next save.
base::Result<PersistedStats> LoadPersistedStats(const std::string& path);

// The exact bytes of stats.json: two-space indentation, no final line end.
std::string EncodePersistedStats(const PersistedStats& totals);

// Keeps the lifetime totals in stats.json for one server instance: reads the
// baseline once, then writes baseline + live counts on every tick and once
// more when stopped.
class StatsKeeper {
 public:
  // Empty `path`: nothing is read or written. Sets stats->baseline, so it
  // must run before the counters are shared.
  StatsKeeper(std::string path, std::shared_ptr<LiveStats> stats,
              std::chrono::milliseconds interval = std::chrono::seconds(30));
  // Stops the loop without a last save.
  ~StatsKeeper();
  StatsKeeper(const StatsKeeper&) = delete;
  StatsKeeper& operator=(const StatsKeeper&) = delete;

  // Starts the periodic save (nothing for an empty path).
  void Start();
  // The periodic and the final save never interleave on the ".tmp" file.
  void SaveStats();
  // Ends the loop and waits for it; safe to call again.
  void Stop();

  // Set when the file existed but could not be read; saving is then off for
  // this instance so the totals in the file survive.
  const std::optional<base::Error>& LoadError() const { return loadError_; }

 private:
  void SaveLoop();

  std::string path_;
  std::shared_ptr<LiveStats> stats_;
  std::chrono::milliseconds interval_;
  std::optional<base::Error> loadError_;
  base::OneShot saveCancel_;
  std::mutex saveMu_;
  std::mutex threadMu_;
  std::thread thread_;
};

}  // namespace hysrv
