#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/endpoints.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

// Client history: one record per authenticated proxy connection, summaries
// per client address, a per-address location cache, all kept in clients.json.
namespace clientstats {

// Where a client address is. All fields empty means nothing is known.
struct GeoInfo {
  std::string Country;
  std::string Region;
  std::string City;
  std::string ISP;

  bool HasCountry() const { return !Country.empty(); }
  bool Empty() const { return Country.empty() && Region.empty() && City.empty() && ISP.empty(); }
  // A region on its own is too vague to show, so it does not count.
  bool Useful() const { return !Country.empty() || !City.empty() || !ISP.empty(); }

  bool operator==(const GeoInfo&) const = default;

  base::json::OrderedJson ToJson() const;
  static base::Result<GeoInfo> FromJson(const base::json::Json& value);
};

// One client connection from connect to disconnect.
struct Session {
  std::string ID;
  std::string ClientIP;  // IPv6 without brackets
  int ClientPort = 0;
  base::Time StartedAt = base::kZeroTime;
  base::Time EndedAt = base::kZeroTime;  // zero while open
  std::int64_t BytesUp = 0;              // client towards the internet
  std::int64_t BytesDown = 0;            // internet towards the client
  // Targets the client asked for that it may not reach (its TCP requests and
  // UDP datagrams refused); 0 in files written before it was counted.
  std::int64_t Refused = 0;
  GeoInfo Geo;
  std::string DisconnErr;

  bool operator==(const Session&) const = default;

  base::json::OrderedJson ToJson() const;
  static base::Result<Session> FromJson(const base::json::Json& value);
};

// Everything listed for one client address.
struct Aggregate {
  std::string ClientIP;
  base::Time FirstSeen = base::kZeroTime;
  base::Time LastSeen = base::kZeroTime;
  int SessionCount = 0;
  std::int64_t TotalBytesUp = 0;
  std::int64_t TotalBytesDown = 0;
  std::int64_t TotalRefused = 0;
  bool Online = false;
  GeoInfo Geo;

  bool operator==(const Aggregate&) const = default;

  base::json::OrderedJson ToJson() const;
};

// Finds the location of a client address (as stored in Session::ClientIP);
// an empty GeoInfo when nothing is found. It may block for seconds and is
// only called from the store's background lookups; `ctx` is cancelled when
// the store goes away, so a lookup should give up promptly then.
using GeoLookupFunc = std::function<GeoInfo(const base::Context& ctx, const std::string& address)>;

// Receives one line for the log; called from any thread.
using EventFunc = std::function<void(const std::string& line)>;

// The most sessions the list keeps; older ones are dropped on append.
inline constexpr std::size_t kMaxSessions = 5000;

struct Options {
  std::chrono::steady_clock::duration saveInterval = std::chrono::seconds(30);
  // Wall clock for session times; tests pin it.
  std::function<base::Time()> now;
  // Lookups beyond this many at once are not started; the address is simply
  // tried again at its next connect.
  std::size_t maxConcurrentLookups = 64;
};

class Store {
 public:
  // Loads `path` (a missing file is an empty history; a damaged one is moved
  // aside to path + ".bad") and starts the periodic save. Fails only when
  // the file exists but cannot be read.
  static base::Result<std::shared_ptr<Store>> New(std::string path, GeoLookupFunc geoLookup,
                                                  EventFunc onEvent, Options options = {});

  // Stops the save loop, cancels running lookups and waits for them to end;
  // writes nothing (Close writes).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A client authenticated. `address` is the peer's "host:port" text, an
  // IPv6 host in square brackets.
  void RecordConnect(std::string_view id, std::string_view address);
  // Bytes moved since the previous report of this session. Cheap: meant for
  // the proxy's data path.
  void RecordTraffic(std::string_view id, std::uint64_t up, std::uint64_t down);
  // The proxy refused one of the session's targets. As cheap as a traffic
  // report: it may come for every dropped datagram.
  void RecordRefused(std::string_view id);
  // The connection ended; `errText` is empty for a clean end.
  void RecordDisconnect(std::string_view id, std::string_view errText);

  // Copies of the newest `limit` sessions, newest first; all of them when
  // limit <= 0 or beyond the count.
  std::vector<Session> Sessions(int limit) const;
  // Per-address summaries, latest activity first.
  std::vector<Aggregate> Aggregates() const;

  // Ends the save loop and writes once more. Safe to call again; records
  // made after it stay in memory until the next Close.
  base::Status Close();

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline base::Result<std::shared_ptr<Store>> New(std::string path, GeoLookupFunc geoLookup,
                                                EventFunc onEvent, Options options = {}) {
  return Store::New(std::move(path), std::move(geoLookup), std::move(onEvent), std::move(options));
}

// The lookup against the ip-api JSON service at endpoints.geoAPI, over
// plain HTTP. Never fails: every problem gives an empty GeoInfo. Each call
// takes at most about `timeout`. Safe to call from many threads at once.
GeoLookupFunc LookupIPAPI(const base::Endpoints& endpoints = base::Endpoints::Production(),
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace clientstats
