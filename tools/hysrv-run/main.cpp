// Runs the proxy host on its own, for benchmarks and manual tests:
//
//   hysrv-run --listen ADDR --password PW --cert CERT.pem --key KEY.pem
//             [--masq URL] [--data DIR] [--protect ADDR]... [--save-interval-ms N]
//             [--allow-lan] [--allow-private-targets] [--public-block PREFIX/LEN]...
//
// Targets are judged as in the program: the internet only, the LAN too with
// --allow-lan. --allow-private-targets lets clients reach every target,
// loopback included, for benchmarks against local peers; --public-block
// makes a block count as the internet, for tests whose "internet" lives in
// a network namespace.
// Event lines go to stdout as they happen. With --data, stats.json and
// clients.json (no geolocation) are kept in DIR. SIGINT or SIGTERM closes the
// host and the store and ends the program with status 0. SIGUSR1, and the
// end of the program, write the UDP relay's datagram counters to stderr as
// one line, "hysrv-run: datagrams: name=N ...", for benchmarks.

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/tls_certificate.h"
#include "clientstats/store.h"
#include "hysrv/server.h"

namespace {

struct Options {
  std::string listen, password, cert, key, masq, data;
  std::vector<std::string> protect;
  long saveIntervalMs = 30000;
  hysrv::TargetPolicyOptions targets;
};

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "hysrv-run: %s\nusage: hysrv-run --listen ADDR --password PW --cert CERT.pem "
               "--key KEY.pem [--masq URL] [--data DIR] [--protect ADDR]... "
               "[--save-interval-ms N] [--allow-lan] [--allow-private-targets] "
               "[--public-block PREFIX/LEN]...\n",
               why.c_str());
  return 2;
}

bool ParseArgs(int argc, char** argv, Options& o, std::string& err) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--allow-lan") {
      o.targets.allowLan = true;
      continue;
    }
    if (flag == "--allow-private-targets") {
      o.targets.allowAll = true;
      continue;
    }
    std::string value;
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      err = "flag needs a value: " + flag;
      return false;
    }
    if (flag == "--listen") {
      o.listen = value;
    } else if (flag == "--password") {
      o.password = value;
    } else if (flag == "--cert") {
      o.cert = value;
    } else if (flag == "--key") {
      o.key = value;
    } else if (flag == "--masq") {
      o.masq = value;
    } else if (flag == "--data") {
      o.data = value;
    } else if (flag == "--protect") {
      o.protect.push_back(value);
    } else if (flag == "--public-block") {
      auto block = hysrv::AddressBlock::Parse(value);
      if (!block.ok()) {
        err = "invalid --public-block: " + block.error().message();
        return false;
      }
      o.targets.publicBlocks.push_back(*block);
    } else if (flag == "--save-interval-ms") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.saveIntervalMs);
      if (ec != std::errc() || end != value.data() + value.size() || o.saveIntervalMs <= 0) {
        err = "invalid --save-interval-ms: " + value;
        return false;
      }
    } else {
      err = "unknown flag: " + flag;
      return false;
    }
  }
  if (o.listen.empty() || o.password.empty() || o.cert.empty() || o.key.empty()) {
    err = "--listen, --password, --cert and --key are required";
    return false;
  }
  return true;
}

void PrintDatagramCounters(const hy2::DatagramCounters& c) {
  const std::pair<const char*, uint64_t> fields[] = {
      {"fromClient", c.fromClient}, {"unparsed", c.unparsed},
      {"messages", c.messages},     {"targetBusy", c.targetBusy},
      {"sends", c.sends},           {"sendErrors", c.sendErrors},
      {"replies", c.replies},       {"unfragmentable", c.unfragmentable},
      {"queueFull", c.queueFull},   {"queued", c.queued},
      {"tooLarge", c.tooLarge},     {"crowdedOut", c.crowdedOut},
      {"written", c.written},       {"deferred", c.deferred},
  };
  std::string line = "hysrv-run: datagrams:";
  for (const auto& [name, value] : fields) {
    line += std::string(" ") + name + "=" + std::to_string(value);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

#ifdef _WIN32
// Windows has no SIGINT/SIGTERM to wait for: Ctrl+C, Ctrl+Break and closing
// the console arrive here on a thread of their own.
std::atomic<bool> gStopRequested{false};
BOOL WINAPI OnConsoleEvent(DWORD) {
  gStopRequested = true;
  return TRUE;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  std::string err;
  if (!ParseArgs(argc, argv, opts, err)) return Usage(err);

#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the wait below ever sees the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader that goes away must not end the proxy in the middle of a line.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  auto chainPem = base::ReadFile(opts.cert);
  if (!chainPem.ok()) return Usage(chainPem.error().message());
  auto keyPem = base::ReadFile(opts.key);
  if (!keyPem.ok()) return Usage(keyPem.error().message());
  auto cert = base::TlsCertificate::FromPem(*chainPem, *keyPem);
  if (!cert.ok()) return Usage("certificate: " + cert.error().message());

  std::mutex outMu;
  auto onEvent = [&outMu](const std::string& line) {
    std::lock_guard lock(outMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };

  hysrv::Config cfg;
  cfg.listenAddr = opts.listen;
  cfg.password = opts.password;
  cfg.certificates = {*cert};
  cfg.masqUrl = opts.masq;
  cfg.onEvent = onEvent;
  cfg.protectedAddrs = opts.protect;
  cfg.targets = opts.targets;
  cfg.saveInterval = std::chrono::milliseconds(opts.saveIntervalMs);

  std::shared_ptr<clientstats::Store> store;
  if (!opts.data.empty()) {
    if (auto st = base::MakeDirs(opts.data); !st.ok()) {
      std::fprintf(stderr, "hysrv-run: %s\n", st.error().message().c_str());
      return 1;
    }
    cfg.statsPath = base::JoinPath(opts.data, "stats.json");
    clientstats::Options storeOpts;
    storeOpts.saveInterval = cfg.saveInterval;
    auto opened = clientstats::New(
        base::JoinPath(opts.data, "clients.json"),
        [](const base::Context&, const std::string&) { return clientstats::GeoInfo{}; }, onEvent,
        storeOpts);
    // Like the application: without a readable clients.json the proxy still
    // runs, only without session history.
    if (opened.ok())
      store = *opened;
    else
      std::fprintf(stderr, "hysrv-run: clients.json: %s\n", opened.error().message().c_str());
    cfg.clientStats = store;
  }

  auto server = hysrv::New(std::move(cfg));
  if (!server.ok()) {
    std::fprintf(stderr, "hysrv-run: hysteria init: %s\n", server.error().message().c_str());
    if (store) (void)store->Close();
    return 1;
  }
  std::fprintf(stderr, "hysrv-run: listening on %s\n", (*server)->ListenAddress().c_str());

  std::atomic<bool> runDone{false};
  base::Status runStatus;
  std::thread runner([&] {
    runStatus = (*server)->Run();
    runDone = true;
  });

  bool signalled = false;
  while (!runDone) {
#ifdef _WIN32
    if (gStopRequested) {
      signalled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
#else
    timespec wait{0, 100 * 1000 * 1000};
    int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGUSR1) PrintDatagramCounters((*server)->DatagramCounters());
    if (sig == SIGINT || sig == SIGTERM) {
      signalled = true;
      break;
    }
#endif
  }
  if (!runDone) PrintDatagramCounters((*server)->DatagramCounters());
  (void)(*server)->Close();
  runner.join();
  if (store) (void)store->Close();
  if (!signalled) {
    std::fprintf(stderr, "hysrv-run: %s\n",
                 runStatus.ok() ? "server stopped" : runStatus.error().message().c_str());
    return 1;
  }
  return 0;
}
