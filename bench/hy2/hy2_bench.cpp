// Server-side cost of relaying through hy2::Server, driven by the quic-go
// client on loopback. CPU is the server loop thread's own CPU time (the
// transfer target runs on another thread, the client in another process).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/files.h"
#include "hy2/hy2.h"
#include "hy2/loopback_peers.h"

namespace {

// Lets through only the password the client passes ("bench"), gives every client one id and
// ignores connect, disconnect and traffic reports, so the measured cost is the relay's own.
struct NullHooks : hy2::Hooks {
  hy2::AuthResult Authenticate(const std::string&, const std::string& auth, uint64_t) override {
    return {auth == "bench", "bench-id"};
  }
  void Connect(const std::string&, const std::string&, uint64_t) override {}
  void Disconnect(const std::string&, const std::string&,
                  const std::optional<base::Error>&) override {}
  bool LogTraffic(const std::string&, uint64_t, uint64_t) override { return true; }
};

// Returns everything the shell command wrote to standard output; empty if popen fails. The exit
// status is not read, so callers judge success from the output.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// VmRSS of this process in KiB; stol skips the padding and stops at the unit, and 0 means the line
// was absent. The server runs on a thread here, so this is the server's memory.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// One in-process server per benchmark: a temporary folder with a certificate made by the client
// tool, a server on an ephemeral loopback port, and its Serve loop on its own thread.
class Bench {
 public:
  Bench() {
    char tmpl[] = "/tmp/hy2bench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    Run(std::string(HY2CLIENT_BIN) + " gen-cert " + dir_ + "/c.pem " + dir_ + "/k.pem");
    auto cert = base::TlsCertificate::FromPem(*base::ReadFile(dir_ + "/c.pem"),
                                              *base::ReadFile(dir_ + "/k.pem"));
    hy2::ServerConfig cfg;
    cfg.hooks = std::make_shared<NullHooks>();
    cfg.outbound = std::make_shared<hy2test::TestOutbound>(io_);
    cfg.certificates = {*cert};
    auto sock = hy2::BindUdp(io_, "127.0.0.1", 0);
    // Port 0 lets the kernel pick; it is read back for Client().
    port_ = sock->local_endpoint().port();
    server_ = std::move(hy2::Server::Create(io_, std::move(*sock), std::move(cfg)).value());
    thread_ = std::thread([this] { (void)server_->Serve(); });
    // A per-thread CPU clock, so only the serve loop is counted, not the benchmark thread, the
    // echo targets or the client process.
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  ~Bench() {
    server_->Close();
    thread_.join();
    Run("rm -rf " + dir_);
  }
  double ServerCpuSeconds() {
    timespec ts;
    clock_gettime(clock_, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  }
  std::string Client(const std::string& args) {
    return std::string(HY2CLIENT_BIN) + " -server 127.0.0.1:" + std::to_string(port_) +
           " -password bench -timeout 300s " + args;
  }
  hy2test::EchoServers peers;

 private:
  std::string dir_;
  asio::io_context io_;
  std::unique_ptr<hy2::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  clockid_t clock_{};
};

// Moves 1 GiB (1073741824 bytes) per iteration. Example: one iteration whose client reports 2 s
// gives 1.074 decimal GB and MB_per_s of about 537.
void Transfer(benchmark::State& state, const char* command) {
  Bench b;
  const int64_t bytes = int64_t{1} << 30;
  const int streams = static_cast<int>(state.range(0));
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double before = b.ServerCpuSeconds();
    auto out = Run(b.Client("-streams " + std::to_string(streams) + " " + command + " " +
                            b.peers.BenchTarget() + " " + std::to_string(bytes)));
    cpu += b.ServerCpuSeconds() - before;
    // The client prints its JSON object last; parsing starts at the final opening brace and yields
    // a discarded value instead of throwing.
    auto j = nlohmann::json::parse(out.substr(out.rfind('{')), nullptr, false);
    if (j.is_discarded() || j["ok"] != true) {
      state.SkipWithError(("client failed: " + out).c_str());
      return;
    }
    wall += j["seconds"].get<double>();
  }
  double gb = static_cast<double>(bytes) * state.iterations() / 1e9;
  state.counters["server_cpu_s_per_GB"] = cpu / gb;
  state.counters["MB_per_s"] = gb * 1e3 / wall;
}

void BM_TcpDownload(benchmark::State& state) {
  Transfer(state, "tcp-download");
}
void BM_TcpUpload(benchmark::State& state) {
  Transfer(state, "tcp-upload");
}
BENCHMARK(BM_TcpDownload)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TcpUpload)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Full handshakes with authentication, one after another.
void BM_Handshakes(benchmark::State& state) {
  // Wall time here spans the whole client process, start-up included.
  Bench b;
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double before = b.ServerCpuSeconds();
    auto started = std::chrono::steady_clock::now();
    auto out = Run(b.Client("handshakes " + std::to_string(n)));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double cpu = b.ServerCpuSeconds() - before;
    if (out.find("\"ok\":true") == std::string::npos) {
      state.SkipWithError(("client failed: " + out).c_str());
      return;
    }
    // Example: 500 handshakes in 2.5 s give 200 per second; 1.5 s of server CPU gives 3 ms per
    // handshake.
    state.counters["handshakes_per_s"] = n / secs;
    state.counters["server_cpu_ms_per_handshake"] = cpu * 1e3 / n;
  }
}
BENCHMARK(BM_Handshakes)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// UDP echo through the relay for a few seconds; 3000-byte payloads need
// fragments both ways.
void BM_UdpFlood(benchmark::State& state) {
  Bench b;
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double before = b.ServerCpuSeconds();
    auto out =
        Run(b.Client("udp-flood " + b.peers.UdpTarget() + " " + std::to_string(size) + " 3"));
    double cpu = b.ServerCpuSeconds() - before;
    auto j = nlohmann::json::parse(out.substr(out.rfind('{')), nullptr, false);
    if (j.is_discarded() || j["ok"] != true) {
      state.SkipWithError(("client failed: " + out).c_str());
      return;
    }
    state.counters["sent_per_s"] = j["sent_per_second"].get<double>();
    state.counters["echoed_per_s"] = j["echoed_per_second"].get<double>();
    state.counters["server_cpu_s"] = cpu;
  }
}
BENCHMARK(BM_UdpFlood)
    ->Arg(1000)
    ->Arg(3000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Resident memory the server process gains per idle authenticated
// connection (the client holds them open while its stdin stays open).
// The second argument is a number of connections opened and closed first:
// a server that has been up a while places new connections in memory that
// earlier ones touched, so blocks a connection allocates but barely uses
// are resident there, unlike on a fresh heap.
void BM_IdleConnectionMemory(benchmark::State& state) {
  Bench b;
  const int n = static_cast<int>(state.range(0));
  const int churn = static_cast<int>(state.range(1));
  for (auto _ : state) {
    // Returns freed memory to the system so the baseline carries no pages from earlier runs.
    malloc_trim(0);
    long before = RssKiB();
    std::size_t heapBefore = mallinfo2().uordblks;
    if (churn > 0) {
      auto out = Run(b.Client("-parallel 16 handshakes " + std::to_string(churn)));
      if (out.find("\"ok\":true") == std::string::npos) {
        state.SkipWithError(("client failed: " + out).c_str());
        return;
      }
    }
    // sleep keeps the client's standard input open four seconds, which is how long it holds the
    // connections.
    std::string cmd = "sleep 4 | " + b.Client("-parallel 16 idle " + std::to_string(n));
    FILE* p = popen(cmd.c_str(), "r");
    char line[128] = {0};
    // The client's first output line means it is ready; without one nothing is measured.
    if (!p || !fgets(line, sizeof line, p)) {
      state.SkipWithError("client did not get ready");
      if (p) pclose(p);
      return;
    }
    // Readings are taken after a half-second settle while the connections are still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::size_t heapAfter = mallinfo2().uordblks;
    malloc_trim(0);
    long after = RssKiB();
    pclose(p);
    // Example: RSS rising 10000 KiB over 500 connections gives 20 KiB each.
    state.counters["KiB_per_connection"] = static_cast<double>(after - before) / n;
    // Live heap only, without allocator slack and freed handshake buffers.
    state.counters["heap_KiB_per_connection"] =
        static_cast<double>(heapAfter - heapBefore) / 1024.0 / n;
  }
}
BENCHMARK(BM_IdleConnectionMemory)
    ->Args({500, 0})
    ->Args({500, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
