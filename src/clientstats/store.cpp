#include "clientstats/store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/detached_thread.h"
#include "base/files.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "base/unicode.h"

namespace clientstats {
namespace {

using base::Time;
using base::json::Json;
using base::json::OrderedJson;

constexpr std::string_view kSuperseded = "superseded by reconnect with same id";
constexpr std::string_view kServerRestart = "server restart";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// A session the store owns. The counters are atomics so that traffic and
// refusal reports need only the lock of the id's shard, never the store's lock;
// everything else is guarded by the store's lock.
struct Record {
  std::string id;
  std::string clientIP;
  int clientPort = 0;
  Time startedAt = base::kZeroTime;
  Time endedAt = base::kZeroTime;
  std::atomic<std::int64_t> bytesUp{0};
  std::atomic<std::int64_t> bytesDown{0};
  std::atomic<std::int64_t> refused{0};
  GeoInfo geo;
  std::string disconnErr;

  Session Copy() const {
    Session s;
    s.ID = id;
    s.ClientIP = clientIP;
    s.ClientPort = clientPort;
    s.StartedAt = startedAt;
    s.EndedAt = endedAt;
    s.BytesUp = bytesUp.load();
    s.BytesDown = bytesDown.load();
    s.Refused = refused.load();
    s.Geo = geo;
    s.DisconnErr = disconnErr;
    return s;
  }
};
using RecordPtr = std::shared_ptr<Record>;

// Open sessions by id, split so that traffic reports on different sessions
// rarely meet on one lock and never wait behind a long read of the history.
constexpr std::size_t kShards = 64;
struct alignas(64) Shard {
  std::mutex mu;
  std::unordered_map<std::string, RecordPtr, StringHash, StringEq> active;
};

std::size_t ShardOf(std::string_view id) {
  // Ids are random hex, so a few trailing bytes spread well and cost less
  // than hashing the whole id a second time.
  std::size_t h = id.size();
  std::size_t n = std::min<std::size_t>(id.size(), 8);
  for (std::size_t i = id.size() - n; i < id.size(); ++i)
    h = h * 131 + static_cast<unsigned char>(id[i]);
  return h % kShards;
}

int ParsePort(std::string_view text) {
  if (text.size() > 9) return 0;
  return static_cast<int>(base::ParseDecimal(text).value_or(0));
}

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port" or "[v6]:port" into its parts; any other shape is kept whole
// as the host, with no port.
HostPort SplitAddr(std::string_view address) {
  auto parts = base::SplitHostPort(address);
  if (!parts.ok()) return HostPort{std::string(address), 0};
  return HostPort{std::move(parts->host), ParsePort(parts->port)};
}

struct Persisted {
  std::vector<Session> sessions;
  std::map<std::string, GeoInfo, std::less<>> geoCache;
};

base::Result<Persisted> DecodePersisted(std::string_view text) {
  auto parsed = base::json::ParseObject(text, "clientstats.persisted");
  if (!parsed.ok()) return parsed.error();
  Persisted out;
  if (const Json* list = base::json::FindKey(*parsed, "sessions"); list && !list->is_null()) {
    if (!list->is_array())
      return base::Error("clients: \"sessions\" is a " + base::json::TypeName(*list) +
                         ", not an array");
    out.sessions.reserve(list->size());
    for (const Json& item : *list) {
      // The store never writes a null, but one in a hand-edited file should
      // not cost the rest of the history.
      if (item.is_null()) continue;
      auto session = Session::FromJson(item);
      if (!session.ok()) return session.error();
      out.sessions.push_back(std::move(*session));
    }
  }
  if (const Json* cache = base::json::FindKey(*parsed, "geoCache"); cache && !cache->is_null()) {
    if (!cache->is_object())
      return base::Error("clients: \"geoCache\" is a " + base::json::TypeName(*cache) +
                         ", not an object");
    for (auto it = cache->begin(); it != cache->end(); ++it) {
      if (it.value().is_null()) continue;
      auto geo = GeoInfo::FromJson(it.value());
      if (!geo.ok()) return geo.error();
      // Only useful answers are ever cached; anything else would stop the
      // address from being looked up again.
      if (geo->Useful()) out.geoCache.insert_or_assign(it.key(), std::move(*geo));
    }
  }
  return out;
}

std::string EncodePersisted(const Persisted& p) {
  OrderedJson sessions = OrderedJson::array();
  for (const auto& s : p.sessions) sessions.push_back(s.ToJson());
  OrderedJson cache = OrderedJson::object();
  for (const auto& [ip, geo] : p.geoCache) cache[ip] = geo.ToJson();
  OrderedJson root = OrderedJson::object();
  root["sessions"] = std::move(sessions);
  root["geoCache"] = std::move(cache);
  return base::json::DumpCompact(root);
}

}  // namespace

struct Store::Impl {
  std::string path;
  GeoLookupFunc geoLookup;
  EventFunc onEvent;
  Options options;

  mutable std::mutex mu;
  std::deque<RecordPtr> sessions;
  std::map<std::string, GeoInfo, std::less<>> geoCache;
  // How many listed and how many open sessions each address has; they make
  // the geo-cache pruning and the online set independent of the list size.
  std::unordered_map<std::string, int, StringHash, StringEq> listedAddrs;
  std::unordered_map<std::string, int, StringHash, StringEq> activeAddrs;
  // Read without the lock by traffic reports; sequentially consistent so a
  // flush that clears it cannot miss a counter update made just before.
  std::atomic<bool> dirty{false};
  // One write at a time: two overlapping writes would share the temp file.
  std::mutex flushMu;

  mutable std::array<Shard, kShards> shards;

  base::OneShot saveCancel;
  base::OneShot saveDone;
  std::thread saveThread;

  // Background lookups run on detached threads, so starting one never waits
  // for another to end; the count lets the destructor wait until none of
  // them can touch the store any more.
  base::Context lookupCtx = base::Context::Background().WithCancel();
  std::mutex lookupMu;
  std::condition_variable lookupCv;
  std::size_t runningLookups = 0;

  Time Now() const { return options.now ? options.now() : base::Now(); }

  void SetDirty() {
    if (!dirty.load()) dirty.store(true);
  }

  // Applies `add` to the open session `id` holding its shard's lock alone;
  // reports for an id that is not open go nowhere.
  template <class Add>
  void AddToOpen(std::string_view id, Add add) {
    Shard& shard = shards[ShardOf(id)];
    {
      std::lock_guard lock(shard.mu);
      auto it = shard.active.find(id);
      if (it == shard.active.end()) return;
      add(*it->second);
    }
    SetDirty();
  }

  void event(const std::string& text) {
    if (!onEvent) return;
    try {
      onEvent(text);
    } catch (...) {
    }
  }

  base::Status load();
  base::Status flush();
  void markDirty() { dirty.store(true); }
  void appendSessionLocked(RecordPtr record);
  void saveLoop();
  void startLookup(const std::string& address);
  void fetchGeoAndPatch(const std::string& address);
  void stopLookups();
};

base::Status Store::Impl::load() {
  auto content = base::ReadFile(path);
  if (!content.ok()) return content.error();
  auto decoded = DecodePersisted(*content);
  if (!decoded.ok()) {
    // A damaged history must not keep the program from starting; keep the
    // file for inspection and begin afresh.
    std::string bad = path + ".bad";
    std::error_code ec;
    std::filesystem::rename(base::PathFromUtf8(path), base::PathFromUtf8(bad), ec);
    return base::Ok();
  }
  Time now = Now();
  std::lock_guard lock(mu);
  for (auto& s : decoded->sessions) {
    auto r = std::make_shared<Record>();
    r->id = std::move(s.ID);
    r->clientIP = std::move(s.ClientIP);
    r->clientPort = s.ClientPort;
    r->startedAt = s.StartedAt;
    r->endedAt = s.EndedAt;
    r->bytesUp.store(s.BytesUp, std::memory_order_relaxed);
    r->bytesDown.store(s.BytesDown, std::memory_order_relaxed);
    r->refused.store(s.Refused, std::memory_order_relaxed);
    r->geo = std::move(s.Geo);
    r->disconnErr = std::move(s.DisconnErr);
    // Nothing survives a restart open; the mark reaches the file with the
    // next write some other change causes.
    if (base::IsZero(r->endedAt)) {
      r->endedAt = now;
      r->disconnErr = kServerRestart;
    }
    ++listedAddrs[r->clientIP];
    sessions.push_back(std::move(r));
  }
  geoCache = std::move(decoded->geoCache);
  return base::Ok();
}

void Store::Impl::appendSessionLocked(RecordPtr record) {
  ++listedAddrs[record->clientIP];
  sessions.push_back(std::move(record));
  while (sessions.size() > kMaxSessions) {
    RecordPtr dropped = std::move(sessions.front());
    sessions.pop_front();
    auto it = listedAddrs.find(dropped->clientIP);
    if (it != listedAddrs.end() && --it->second > 0) continue;
    if (it != listedAddrs.end()) listedAddrs.erase(it);
    if (activeAddrs.find(dropped->clientIP) == activeAddrs.end()) {
      if (auto c = geoCache.find(dropped->clientIP); c != geoCache.end()) geoCache.erase(c);
    }
  }
}

base::Status Store::Impl::flush() {
  std::lock_guard writing(flushMu);
  Persisted copy;
  {
    std::lock_guard lock(mu);
    if (!dirty.load()) return base::Ok();
    // Cleared before copying: a counter update that the copy misses is then
    // sure to set the flag again.
    dirty.store(false);
    copy.sessions.reserve(sessions.size());
    for (const auto& r : sessions) copy.sessions.push_back(r->Copy());
    copy.geoCache = geoCache;
  }
  std::string bytes;
  try {
    bytes = EncodePersisted(copy);
  } catch (const std::exception& e) {
    markDirty();
    return base::Error(std::string("encode clients: ") + e.what());
  }
  std::string dir = base::PathToUtf8(base::PathFromUtf8(path).parent_path());
  if (!dir.empty()) {
    if (auto st = base::MakeDirs(dir); !st.ok()) {
      markDirty();
      return st;
    }
  }
  if (auto st = base::WriteFileAtomic(path, bytes); !st.ok()) {
    std::error_code ec;
    std::filesystem::remove(base::PathFromUtf8(path + ".tmp"), ec);
    markDirty();
    return st;
  }
  return base::Ok();
}

void Store::Impl::saveLoop() {
  try {
    base::Ticker ticker(options.saveInterval);
    while (ticker.Wait(saveCancel)) {
      if (auto st = flush(); !st.ok()) event("clientstats save failed: " + st.error().message());
    }
  } catch (...) {
  }
  saveDone.Close();
}

void Store::Impl::startLookup(const std::string& address) {
  {
    std::lock_guard lock(lookupMu);
    if (runningLookups >= options.maxConcurrentLookups || lookupCtx.Done()) return;
    ++runningLookups;
  }
  try {
    base::StartDetachedThread([this, address] {
      fetchGeoAndPatch(address);
      // The last touch of the store: once the count is down, the store may go.
      std::lock_guard lock(lookupMu);
      if (--runningLookups == 0) lookupCv.notify_all();
    });
  } catch (...) {
    // No thread to spare: this connect goes without a lookup.
    std::lock_guard lock(lookupMu);
    if (--runningLookups == 0) lookupCv.notify_all();
  }
}

void Store::Impl::fetchGeoAndPatch(const std::string& address) {
  try {
    GeoInfo geo = geoLookup(lookupCtx, address);
    if (!geo.Useful()) return;
    std::lock_guard lock(mu);
    geoCache.insert_or_assign(address, geo);
    for (auto& r : sessions) {
      if (r->clientIP == address && !r->geo.HasCountry()) r->geo = geo;
    }
    dirty.store(true);
  } catch (...) {
  }
}

void Store::Impl::stopLookups() {
  lookupCtx.Cancel();
  std::unique_lock lock(lookupMu);
  lookupCv.wait(lock, [&] { return runningLookups == 0; });
}

base::Result<std::shared_ptr<Store>> Store::New(std::string path, GeoLookupFunc geoLookup,
                                                EventFunc onEvent, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->path = std::move(path);
  impl->geoLookup = std::move(geoLookup);
  impl->onEvent = std::move(onEvent);
  impl->options = std::move(options);
  if (auto st = impl->load(); !st.ok() && !st.error().Is(base::ErrorKind::kNotFound)) {
    return st.error();
  }
  Impl* raw = impl.get();
  try {
    raw->saveThread = std::thread([raw] { raw->saveLoop(); });
  } catch (const std::exception& e) {
    return base::Error(std::string("clientstats: start save loop: ") + e.what());
  }
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  impl_->saveCancel.Close();
  if (impl_->saveThread.joinable()) impl_->saveThread.join();
  impl_->stopLookups();
}

void Store::RecordConnect(std::string_view id, std::string_view address) {
  auto& d = *impl_;
  HostPort hp = SplitAddr(address);
  Time now = d.Now();
  auto record = std::make_shared<Record>();
  record->id = std::string(id);
  record->clientIP = std::move(hp.host);
  record->clientPort = hp.port;
  record->startedAt = now;

  bool lookup = false;
  {
    std::lock_guard lock(d.mu);
    {
      Shard& shard = d.shards[ShardOf(id)];
      std::lock_guard shardLock(shard.mu);
      auto it = shard.active.find(id);
      if (it != shard.active.end()) {
        Record& old = *it->second;
        old.endedAt = now;
        old.disconnErr = kSuperseded;
        if (auto a = d.activeAddrs.find(old.clientIP); a != d.activeAddrs.end() && --a->second <= 0)
          d.activeAddrs.erase(a);
        it->second = record;
      } else {
        shard.active.emplace(record->id, record);
      }
    }
    ++d.activeAddrs[record->clientIP];
    if (auto c = d.geoCache.find(record->clientIP); c != d.geoCache.end()) {
      record->geo = c->second;
    } else {
      lookup = static_cast<bool>(d.geoLookup);
    }
    d.appendSessionLocked(record);
    d.dirty.store(true);
  }
  if (lookup) d.startLookup(record->clientIP);
}

void Store::RecordTraffic(std::string_view id, std::uint64_t up, std::uint64_t down) {
  impl_->AddToOpen(id, [&](Record& r) {
    // Wrapping addition: a counter is never expected to near 2^63 bytes.
    r.bytesUp.fetch_add(static_cast<std::int64_t>(up));
    r.bytesDown.fetch_add(static_cast<std::int64_t>(down));
  });
}

void Store::RecordRefused(std::string_view id) {
  impl_->AddToOpen(id, [](Record& r) { r.refused.fetch_add(1); });
}

void Store::RecordDisconnect(std::string_view id, std::string_view errText) {
  auto& d = *impl_;
  Time now = d.Now();
  std::lock_guard lock(d.mu);
  RecordPtr record;
  {
    Shard& shard = d.shards[ShardOf(id)];
    std::lock_guard shardLock(shard.mu);
    auto it = shard.active.find(id);
    if (it == shard.active.end()) return;
    record = std::move(it->second);
    shard.active.erase(it);
  }
  record->endedAt = now;
  record->disconnErr = std::string(errText);
  if (auto a = d.activeAddrs.find(record->clientIP); a != d.activeAddrs.end() && --a->second <= 0)
    d.activeAddrs.erase(a);
  d.dirty.store(true);
}

std::vector<Session> Store::Sessions(int limit) const {
  auto& d = *impl_;
  std::lock_guard lock(d.mu);
  std::size_t count = d.sessions.size();
  if (limit > 0 && static_cast<std::size_t>(limit) < count) count = static_cast<std::size_t>(limit);
  std::vector<Session> out;
  out.reserve(count);
  for (auto it = d.sessions.rbegin(); count > 0; ++it, --count) out.push_back((*it)->Copy());
  return out;
}

std::vector<Aggregate> Store::Aggregates() const {
  auto& d = *impl_;
  std::vector<Aggregate> out;
  {
    std::lock_guard lock(d.mu);
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(d.listedAddrs.size());
    out.reserve(d.listedAddrs.size());
    for (const auto& r : d.sessions) {
      auto [it, fresh] = index.try_emplace(r->clientIP, out.size());
      if (fresh) {
        Aggregate a;
        a.ClientIP = r->clientIP;
        a.FirstSeen = r->startedAt;
        a.LastSeen = r->startedAt;
        a.Geo = r->geo;
        out.push_back(std::move(a));
      }
      Aggregate& a = out[it->second];
      ++a.SessionCount;
      a.TotalBytesUp += r->bytesUp.load(std::memory_order_relaxed);
      a.TotalBytesDown += r->bytesDown.load(std::memory_order_relaxed);
      a.TotalRefused += r->refused.load(std::memory_order_relaxed);
      if (r->startedAt < a.FirstSeen) a.FirstSeen = r->startedAt;
      // An open session counts with its start, not with the present moment.
      Time end =
          (!base::IsZero(r->endedAt) && r->endedAt > r->startedAt) ? r->endedAt : r->startedAt;
      if (end > a.LastSeen) a.LastSeen = end;
      if (!a.Geo.HasCountry() && r->geo.HasCountry()) a.Geo = r->geo;
    }
    for (auto& a : out) {
      if (!a.Geo.HasCountry()) {
        if (auto c = d.geoCache.find(a.ClientIP); c != d.geoCache.end()) a.Geo = c->second;
      }
      a.Online = d.activeAddrs.find(a.ClientIP) != d.activeAddrs.end();
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Aggregate& x, const Aggregate& y) { return x.LastSeen > y.LastSeen; });
  return out;
}

base::Status Store::Close() {
  impl_->saveCancel.Close();
  impl_->saveDone.Wait();
  return impl_->flush();
}

}  // namespace clientstats
