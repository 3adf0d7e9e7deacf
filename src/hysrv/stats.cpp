#include "hysrv/stats.h"

#include "base/files.h"

namespace hysrv {

base::json::OrderedJson persistedStats::ToJson() const {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["totalConns"] = TotalConns;
  j["bytesUp"] = BytesUp;
  j["bytesDown"] = BytesDown;
  return j;
}

base::json::OrderedJson Stats::ToJson() const {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["connected"] = Connected;
  j["totalConnections"] = TotalConns;
  j["totalAuthenticated"] = TotalAuthed;
  j["authFailed"] = AuthFailed;
  j["bytesUp"] = BytesUp;
  j["bytesDown"] = BytesDown;
  j["lifetimeConns"] = LifetimeConns;
  j["lifetimeBytesUp"] = LifetimeBytesUp;
  j["lifetimeBytesDown"] = LifetimeBytesDown;
  return j;
}

Stats liveStats::Snapshot() const {
  Stats s;
  s.Connected = connected.load(std::memory_order_relaxed);
  s.TotalConns = totalConns.load(std::memory_order_relaxed);
  s.TotalAuthed = totalAuthed.load(std::memory_order_relaxed);
  s.AuthFailed = authFailed.load(std::memory_order_relaxed);
  s.BytesUp = bytesUp.load(std::memory_order_relaxed);
  s.BytesDown = bytesDown.load(std::memory_order_relaxed);
  s.LifetimeConns = baseline.TotalConns + s.TotalConns;
  s.LifetimeBytesUp = baseline.BytesUp + s.BytesUp;
  s.LifetimeBytesDown = baseline.BytesDown + s.BytesDown;
  return s;
}

persistedStats liveStats::Totals() const {
  persistedStats p;
  p.TotalConns = totalConns.load(std::memory_order_relaxed) + baseline.TotalConns;
  p.BytesUp = bytesUp.load(std::memory_order_relaxed) + baseline.BytesUp;
  p.BytesDown = bytesDown.load(std::memory_order_relaxed) + baseline.BytesDown;
  return p;
}

base::Result<persistedStats> loadPersistedStats(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return persistedStats{};
    return data.error();
  }
  persistedStats p;
  auto object = base::json::ParseObject(*data, "hysrv.persistedStats");
  if (!object.ok()) return persistedStats{};
  base::json::ObjectReader reader(*object, "hysrv.persistedStats");
  reader.Field("totalConns", p.TotalConns)
      .Field("bytesUp", p.BytesUp)
      .Field("bytesDown", p.BytesDown);
  if (!reader.status().ok()) return persistedStats{};
  return p;
}

std::string encodePersistedStats(const persistedStats& totals) {
  return base::json::DumpIndented(totals.ToJson());
}

statsKeeper::statsKeeper(std::string path, std::shared_ptr<liveStats> stats,
                         std::chrono::milliseconds interval)
    : path_(std::move(path)), stats_(std::move(stats)), interval_(interval) {
  if (path_.empty()) return;
  auto baseline = loadPersistedStats(path_);
  if (baseline.ok())
    stats_->baseline = *baseline;
  else
    loadError_ = baseline.error();
}

statsKeeper::~statsKeeper() {
  Stop();
}

void statsKeeper::Start() {
  if (path_.empty()) return;
  std::lock_guard lock(threadMu_);
  if (thread_.joinable() || saveCancel_.IsClosed()) return;
  thread_ = std::thread([this] { statsSaveLoop(); });
}

void statsKeeper::saveStats() {
  if (path_.empty() || loadError_) return;
  std::lock_guard lock(saveMu_);
  // A failed write is retried at the next tick; there is nobody to tell.
  (void)base::WriteFileAtomic(path_, encodePersistedStats(stats_->Totals()));
}

void statsKeeper::Stop() {
  saveCancel_.Close();
  std::lock_guard lock(threadMu_);
  if (thread_.joinable()) thread_.join();
}

void statsKeeper::statsSaveLoop() {
  while (!saveCancel_.WaitFor(interval_)) saveStats();
}

}  // namespace hysrv
