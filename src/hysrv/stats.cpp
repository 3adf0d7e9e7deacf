/*
 * Turns the live atomic counters into the dashboard's view and into the record kept in stats.json,
 * and runs the keeper that loads that record once and then rewrites it from a background thread.
 * The keeper's constructor sets LiveStats::baseline before anything else reads it, so Snapshot and
 * Totals read the baseline without a lock, while the counters are loaded one by one with relaxed
 * ordering. Start launches SaveLoop, which calls SaveStats once per interval until Stop closes the
 * cancel signal and joins the thread.
 */
#include "hysrv/stats.h"

#include "base/files.h"

namespace hysrv {

base::json::OrderedJson PersistedStats::ToJson() const {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["totalConns"] = totalConns;
  j["bytesUp"] = bytesUp;
  j["bytesDown"] = bytesDown;
  return j;
}

base::json::OrderedJson Stats::ToJson() const {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["connected"] = connected;
  j["totalConnections"] = totalConns;
  j["totalAuthenticated"] = totalAuthed;
  j["authFailed"] = authFailed;
  j["bytesUp"] = bytesUp;
  j["bytesDown"] = bytesDown;
  j["lifetimeConns"] = lifetimeConns;
  j["lifetimeBytesUp"] = lifetimeBytesUp;
  j["lifetimeBytesDown"] = lifetimeBytesDown;
  return j;
}

// Each field is loaded separately, so a snapshot taken while traffic flows may mix moments;
// lifetime figures add the loaded baseline, e.g. a baseline of 100 connections and 5 live ones
// give lifetimeConns 105.
Stats LiveStats::Snapshot() const {
  Stats s;
  s.connected = connected.load(std::memory_order_relaxed);
  s.totalConns = totalConns.load(std::memory_order_relaxed);
  s.totalAuthed = totalAuthed.load(std::memory_order_relaxed);
  s.authFailed = authFailed.load(std::memory_order_relaxed);
  s.bytesUp = bytesUp.load(std::memory_order_relaxed);
  s.bytesDown = bytesDown.load(std::memory_order_relaxed);
  s.lifetimeConns = baseline.totalConns + s.totalConns;
  s.lifetimeBytesUp = baseline.bytesUp + s.bytesUp;
  s.lifetimeBytesDown = baseline.bytesDown + s.bytesDown;
  return s;
}

PersistedStats LiveStats::Totals() const {
  PersistedStats p;
  p.totalConns = totalConns.load(std::memory_order_relaxed) + baseline.totalConns;
  p.bytesUp = bytesUp.load(std::memory_order_relaxed) + baseline.bytesUp;
  p.bytesDown = bytesDown.load(std::memory_order_relaxed) + baseline.bytesDown;
  return p;
}

base::Result<PersistedStats> LoadPersistedStats(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    // Only a missing file counts as a fresh start; any other read failure is handed back
    // unchanged.
    if (data.error().Is(base::ErrorKind::kNotFound)) return PersistedStats{};
    return data.error();
  }
  PersistedStats p;
  auto object = base::json::ParseObject(*data, "hysrv.PersistedStats");
  // Content that does not parse as an object, or a field the reader rejects below, yields all
  // zeros rather than a partly filled record.
  if (!object.ok()) return PersistedStats{};
  base::json::ObjectReader reader(*object, "hysrv.PersistedStats");
  reader.Field("totalConns", p.totalConns)
      .Field("bytesUp", p.bytesUp)
      .Field("bytesDown", p.bytesDown);
  if (!reader.status().ok()) return PersistedStats{};
  return p;
}

std::string EncodePersistedStats(const PersistedStats& totals) {
  return base::json::DumpIndented(totals.ToJson());
}

StatsKeeper::StatsKeeper(std::string path, std::shared_ptr<LiveStats> stats,
                         std::chrono::milliseconds interval)
    : path_(std::move(path)), stats_(std::move(stats)), interval_(interval) {
  // With no path, nothing is loaded and loadError_ stays empty.
  if (path_.empty()) return;
  auto baseline = LoadPersistedStats(path_);
  if (baseline.ok())
    stats_->baseline = *baseline;
  else
    loadError_ = baseline.error();
}

StatsKeeper::~StatsKeeper() {
  Stop();
}

void StatsKeeper::Start() {
  if (path_.empty()) return;
  std::lock_guard lock(threadMu_);
  // A running thread or an already closed signal means no new loop, so a second Start does not
  // start a second thread and Start after Stop does nothing.
  if (thread_.joinable() || saveCancel_.IsClosed()) return;
  thread_ = std::thread([this] { SaveLoop(); });
}

void StatsKeeper::SaveStats() {
  if (path_.empty() || loadError_) return;
  std::lock_guard lock(saveMu_);
  // A failed write is retried at the next tick; there is nobody to tell.
  (void)base::WriteFileAtomic(path_, EncodePersistedStats(stats_->Totals()));
}

void StatsKeeper::Stop() {
  // The signal is closed before threadMu_ is taken, so a waiting SaveLoop wakes and returns and
  // the join can finish; a later Start sees the closed signal and starts nothing.
  saveCancel_.Close();
  std::lock_guard lock(threadMu_);
  if (thread_.joinable()) thread_.join();
}

// WaitFor returns false when the interval runs out, giving one save per interval, and true once
// Stop closes the signal, which ends the loop without a save.
void StatsKeeper::SaveLoop() {
  while (!saveCancel_.WaitFor(interval_)) SaveStats();
}

}  // namespace hysrv
