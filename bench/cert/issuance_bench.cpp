// Wall time of one whole certificate issuance against pebble (validation
// sleeps off), with the DNSPod API faked on loopback and its TXT records
// copied into pebble's DNS server.
#include <benchmark/benchmark.h>

#include <memory>

#include "cert/manager.h"
#include "support/fake_dnspod.h"
#include "support/pebble.h"
#include "support/temp_dir.h"

namespace {

struct Peers {
  testsupport::Pebble pebble;
  testsupport::FakeDnspod dnspod;
  Peers() {
    dnspod.AddDomain("example.com");
    dnspod.OnChange([this](const std::string& action, const testsupport::DnspodRecord& r) {
      if (r.type != "TXT") return;
      std::string host = r.name + "." + r.domain + ".";
      if (action == "Record.Remove") {
        pebble.ClearTxt(host);
      } else {
        pebble.SetTxt(host, r.value);
      }
    });
    dnspod.Start();
  }
};

cert::Config ConfigFor(Peers& peers, const std::string& dir) {
  cert::Config cfg;
  cfg.Domain = "bench.example.com";
  cfg.DNSPodToken = "1,bench";
  cfg.StorageDir = dir;
  cfg.Endpoints.acmeProduction = peers.pebble.directoryUrl();
  cfg.Endpoints.dnspodAPI = peers.dnspod.baseUrl();
  cfg.Endpoints.caFile = peers.pebble.caFile();
  cfg.Endpoints.dnsResolvers = {peers.pebble.dnsServer()};
  return cfg;
}

// First start on an empty folder: account key, registration and issuance.
void BM_FirstIssuance(benchmark::State& state) {
  Peers peers;
  if (!peers.pebble.ok()) {
    state.SkipWithError(peers.pebble.error().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testsupport::TempDir>();
    auto m = cert::Manager::New(ConfigFor(peers, dir->path()));
    state.ResumeTiming();
    if (auto st = (*m)->Start(); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.PauseTiming();
    m->reset();
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstIssuance)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A forced re-issue with the account already registered.
void BM_ReIssue(benchmark::State& state) {
  Peers peers;
  if (!peers.pebble.ok()) {
    state.SkipWithError(peers.pebble.error().c_str());
    return;
  }
  testsupport::TempDir dir;
  auto m = cert::Manager::New(ConfigFor(peers, dir.path()));
  if (auto st = (*m)->Start(); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto st = (*m)->ForceIssue(); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ReIssue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
