// Costs of the session store on the proxy's data path and on the dashboard's
// reads. Run: clientstats_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "clientstats/store.h"

namespace {

using clientstats::Store;

std::string TempFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "clientstats-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string Id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", 0x9e3779b9u * static_cast<unsigned>(i + 1));
  return buf;
}

// A full history: kMaxSessions sessions from 500 addresses, the newest 200
// still open, every address located.
std::shared_ptr<Store> FullStore(const std::string& folder) {
  auto store = clientstats::New(folder + "/clients.json", nullptr, nullptr);
  if (!store.ok()) std::abort();
  const int total = static_cast<int>(clientstats::kMaxSessions);
  for (int i = 0; i < total; ++i) {
    std::string addr = "198.51." + std::to_string(i % 500 / 250) + "." + std::to_string(i % 250) +
                       ":" + std::to_string(20000 + i);
    (*store)->RecordConnect(Id(i), addr);
    (*store)->RecordTraffic(Id(i), 1000 + i, 50000 + i);
    if (i < total - 200)
      (*store)->RecordDisconnect(Id(i), i % 3 ? "" : "timeout: no recent network activity");
  }
  return *store;
}

// Shared by every thread of the traffic benchmark: each thread reports to a
// session of its own among a thousand open ones.
struct TrafficFixture {
  std::string folder = TempFolder();
  std::shared_ptr<Store> store;
  TrafficFixture() {
    auto s = clientstats::New(folder + "/clients.json", nullptr, nullptr);
    if (!s.ok()) std::abort();
    store = *s;
    for (int i = 0; i < 1000; ++i)
      store->RecordConnect(Id(i), "203.0.113." + std::to_string(i % 250) + ":443");
  }
  ~TrafficFixture() {
    store.reset();
    std::filesystem::remove_all(folder);
  }
};

void BM_RecordTraffic(benchmark::State& state) {
  static TrafficFixture fixture;
  const std::string id = Id(state.thread_index() * 97);
  Store& store = *fixture.store;
  for (auto _ : state) store.RecordTraffic(id, 1400, 1400);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordTraffic)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_RecordTrafficUnknownId(benchmark::State& state) {
  static TrafficFixture fixture;
  const std::string id = Id(5000);
  for (auto _ : state) fixture.store->RecordTraffic(id, 1, 1);
}
BENCHMARK(BM_RecordTrafficUnknownId);

void BM_RecordConnectDisconnectFull(benchmark::State& state) {
  std::string folder = TempFolder();
  auto store = FullStore(folder);
  int i = 0;
  for (auto _ : state) {
    std::string id = Id(100000 + i);
    store->RecordConnect(id, "192.0.2." + std::to_string(i % 200) + ":1234");
    store->RecordDisconnect(id, "");
    ++i;
  }
  store.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordConnectDisconnectFull);

void BM_Aggregates5000(benchmark::State& state) {
  std::string folder = TempFolder();
  auto store = FullStore(folder);
  for (auto _ : state) benchmark::DoNotOptimize(store->Aggregates());
  store.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Aggregates5000)->Unit(benchmark::kMicrosecond);

void BM_Sessions200Of5000(benchmark::State& state) {
  std::string folder = TempFolder();
  auto store = FullStore(folder);
  for (auto _ : state) benchmark::DoNotOptimize(store->Sessions(200));
  store.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Sessions200Of5000)->Unit(benchmark::kMicrosecond);

// One write of the whole history (encode, temp file, sync, rename); a
// traffic report makes the store dirty so that Close writes each time.
void BM_Flush5000(benchmark::State& state) {
  std::string folder = TempFolder();
  auto store = FullStore(folder);
  const std::string open = Id(static_cast<int>(clientstats::kMaxSessions) - 1);
  for (auto _ : state) {
    store->RecordTraffic(open, 1, 1);
    if (!store->Close().ok()) state.SkipWithError("write failed");
  }
  state.counters["bytes"] =
      static_cast<double>(std::filesystem::file_size(folder + "/clients.json"));
  store.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Flush5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
