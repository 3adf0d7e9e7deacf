/*
 * Tests the desktop App controller by building it through AppTest::Make over a FakeFactory, a
 * FakeUpdater and a log buffer in a temporary directory, then driving Start, Stop, StopForExit,
 * SaveLocalState, UpdateConfig and the forced actions, and checking Snapshot and what the fakes
 * recorded. Gates on the fakes (OneShot values) let a second thread pause a start, an issuance or
 * a proxy run at a chosen point, so the races between Start and Stop can be replayed. FakeFirewall
 * can hold one rules reading so that two refreshes overlap in a known order. The later blocks test
 * the firewall request parsers, endpoint overrides that depend on a compile flag, and the updater
 * adapter against a local HTTP server.
 */
#include "desktop/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "desktop/fake_services.h"
#include "desktop/log_watch.h"
#include "desktop/production.h"
#include "platform/firewall.h"
#include "support/local_http_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace {

using desktoptest::FakeCert;
using desktoptest::FakeFactory;
using desktoptest::FakeProxy;
using desktoptest::FakeUpdater;
using platform::FirewallVerdict;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Settings with which Start succeeds here; each field reappears in a service's config, e.g. Zone
// becomes both the cert Domain and the DDNS Zone, and ACMEStaging becomes the cert's Staging flag.
desktop::Config CompleteConfig() {
  desktop::Config cfg;
  cfg.Zone = "example.com";
  cfg.Subdomain = "hy";
  cfg.DNSPodToken = "12345,abcdef";
  cfg.Password = "pw";
  cfg.Email = "ops@example.com";
  cfg.ACMEStaging = true;
  return cfg;
}

// Reads the whole buffer from the zero time on, so ElementsAre checks see every line logged so
// far, in buffer order.
std::vector<std::string> Messages(const desktop::LogBuf& logs) {
  std::vector<std::string> out;
  auto entries = logs.Snapshot(base::kZeroTime);
  for (const auto& e : *entries) out.push_back(e.Msg);
  return out;
}

// Each test gets a fresh directory, log buffer and fakes; the factory keeps every config it was
// asked to build and the last service it built.
class AppTest : public ::testing::Test {
 protected:
  // stopWait is kept at 100 ms so a proxy that never returns costs the test little, and the one
  // protected address is later checked to reach the proxy config unchanged.
  std::shared_ptr<desktop::App> Make(desktop::Config cfg,
                                     std::shared_ptr<desktop::FirewallWatch> firewall = nullptr) {
    desktop::AppOptions options;
    options.services = factory;
    options.firewall = std::move(firewall);
    options.stopWait = std::chrono::milliseconds(100);
    options.protectedAddrs = {"127.0.0.1:8088"};
    // The settings file is config.json in the temporary directory, and that directory is also the
    // storage root for acme, stats.json and clients.json.
    return desktop::App::NewApp(dir.File("config.json"), dir.path(), std::move(cfg), logs, updater,
                                options);
  }

  testsupport::TempDir dir;
  desktoptest::LogWatch logWatch;
  // logs is taken from logWatch, which is declared above it and so is constructed first; this
  // keeps WaitFor and Messages reading the same buffer.
  std::shared_ptr<desktop::LogBuf> logs = logWatch.logs();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
};

// With default settings, Validate reports four problems and Start joins them into one error, which
// it both returns and stores as the error state, without building any service.
TEST_F(AppTest, IncompleteSettingsFailTheStartWithEveryProblemAndBuildNothing) {
  desktop::Config cfg;  // only the defaults
  auto app = Make(cfg);
  base::Status started = app->Start();
  // The expected text is the fixed prefix followed by the four problems joined with "; ", e.g.
  // prefix + p0 + "; " + p1 + "; " + p2 + "; " + p3; the copy passed to Make is identical, so its
  // Validate gives the same list.
  const std::string want = "配置不完整: " + cfg.Validate()[0] + "; " + cfg.Validate()[1] + "; " +
                           cfg.Validate()[2] + "; " + cfg.Validate()[3];
  ASSERT_EQ(cfg.Validate().size(), 4u);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), want);
  auto snap = app->Snapshot();
  EXPECT_EQ(snap.State, "error");
  EXPECT_EQ(snap.Err, want);
  EXPECT_TRUE(factory->certConfigs.empty());
  // Validation failures are the caller's to log.
  EXPECT_TRUE(Messages(*logs).empty());
}

// One Start builds cert, DDNS and proxy configs from the same settings; Subdomain "@" makes the
// FQDN the bare zone, so snap.FQDN is "example.com".
TEST_F(AppTest, StartWiresTheServicesFromOneCopyOfTheSettings) {
  desktop::Config cfg = CompleteConfig();
  cfg.Subdomain = "@";
  cfg.MasqURL = "https://masq.example";
  auto app = Make(cfg);
  ASSERT_TRUE(app->Start().ok());

  ASSERT_EQ(factory->certConfigs.size(), 1u);
  const auto& c = factory->certConfigs[0];
  EXPECT_EQ(c.Domain, "example.com");
  EXPECT_EQ(c.Email, "ops@example.com");
  EXPECT_EQ(c.DNSPodToken, "12345,abcdef");
  // The cert storage directory is derived as the storage root plus "/acme".
  EXPECT_EQ(c.StorageDir, dir.path() + "/acme");
  EXPECT_TRUE(c.Staging);
  ASSERT_TRUE(c.OnEvent);
  // A cert event is routed into the app log; it shows up later as the third message.
  c.OnEvent("[acme] hello");
  ASSERT_EQ(factory->ddnsConfigs.size(), 1u);
  EXPECT_EQ(factory->ddnsConfigs[0].Subdomain, "@");
  EXPECT_EQ(factory->ddnsConfigs[0].Zone, "example.com");
  EXPECT_EQ(factory->ddnsConfigs[0].DNSPodToken, "12345,abcdef");
  // The DDNS interval is not a setting; it comes out as 60 s.
  EXPECT_EQ(factory->ddnsConfigs[0].Interval, std::chrono::seconds(60));
  ASSERT_EQ(factory->proxyConfigs.size(), 1u);
  const auto& p = factory->proxyConfigs[0];
  // CompleteConfig leaves Listen unset, so this is the default listen address.
  EXPECT_EQ(p.listenAddr, "[::]:36712");
  EXPECT_EQ(p.password, "pw");
  EXPECT_EQ(p.masqUrl, "https://masq.example");
  EXPECT_EQ(p.statsPath, base::JoinPath(dir.path(), "stats.json"));
  // The proxy shares the same client-stats object that app->clients() returns, so connections it
  // records show in the app's history.
  EXPECT_EQ(p.clientStats, app->clients());
  EXPECT_NE(p.clientStats, nullptr);
  EXPECT_THAT(p.protectedAddrs, ElementsAre("127.0.0.1:8088"));
  // The owner's network and this machine stay out of the clients' reach.
  EXPECT_FALSE(p.targets.allowLan);
  EXPECT_FALSE(p.targets.allowLoopback);
  EXPECT_FALSE(p.targets.allowAll);
  EXPECT_TRUE(p.certificates.empty());
  ASSERT_TRUE(p.getCertificate);
  // Certificates are served through the callback, which here reaches the fake cert manager and its
  // error.
  EXPECT_EQ(p.getCertificate("x").error().message(), "no certificate in tests");

  auto snap = app->Snapshot();
  EXPECT_EQ(snap.State, "running");
  EXPECT_EQ(snap.Err, "");
  EXPECT_EQ(snap.FQDN, "example.com");
  // These values come from the fakes, showing that Snapshot queries each running service: 3
  // connected, 7 outside datagrams, the fake cert domain, the DDNS address and the updater
  // version.
  EXPECT_EQ(snap.Stats.connected, 3);
  EXPECT_EQ(snap.Reach.Proxy.outsideDatagrams, 7);
  EXPECT_EQ(snap.Cert.Domain, "fake-cert");
  EXPECT_EQ(snap.DDNS.CurrentIP, "2001:db8::1");
  EXPECT_EQ(snap.Updater.value().CurrentVersion, "0.3.1");
  EXPECT_FALSE(base::IsZero(snap.StartedAt));
  EXPECT_THAT(
      Messages(*logs),
      ElementsAre("starting...", "listening on UDP [::]:36712 as example.com", "[acme] hello"));

  // Stop closes the proxy, stops the cert manager once and cancels the DDNS run; after it, the
  // snapshot fields that came from the services go back to their zero values.
  app->Stop();
  EXPECT_TRUE(factory->proxy->closed.IsClosed());
  EXPECT_EQ(factory->cert->stops, 1);
  EXPECT_TRUE(factory->ddns->runEnded.WaitFor(std::chrono::seconds(5)));
  snap = app->Snapshot();
  EXPECT_EQ(snap.State, "stopped");
  EXPECT_TRUE(base::IsZero(snap.StartedAt));
  EXPECT_EQ(snap.Stats.connected, 0);
  EXPECT_EQ(snap.Cert.HasCert, false);
  // The run task's line and the controller's come from two threads, in
  // either order.
  EXPECT_TRUE(logWatch.WaitFor("hysteria stopped"));
  EXPECT_THAT(Messages(*logs), ::testing::Contains("stopped"));
}

// One row per step at which Start can fail, with the error text the state must hold and which
// earlier services the rollback must take down.
struct FailureCase {
  const char* name;
  int failAt;  // 0 cert build, 1 cert start, 2 proxy build
  const char* stateErr;
  bool certStopped;
  bool ddnsCancelled;
};

class AppStartFailureTest : public AppTest, public ::testing::WithParamInterface<FailureCase> {};

// The failing step is injected with the same text each time, so only the state's prefix tells the
// steps apart.
TEST_P(AppStartFailureTest, RollsBackAndReportsTheServiceError) {
  const FailureCase& tc = GetParam();
  auto cert = std::make_shared<FakeCert>();
  factory->nextCert = cert;
  if (tc.failAt == 0) factory->certBuildError = base::Error("bad domain");
  if (tc.failAt == 1) cert->startResult = base::Error("bad domain");
  if (tc.failAt == 2) factory->proxyBuildError = base::Error("bad domain");

  auto app = Make(CompleteConfig());
  base::Status started = app->Start();
  ASSERT_FALSE(started.ok());
  // The caller gets the service's own text; only the state carries a prefix.
  EXPECT_EQ(started.error().message(), "bad domain");
  auto snap = app->Snapshot();
  EXPECT_EQ(snap.State, "error");
  // A cert build failure keeps the raw text, a cert start failure gets "cert: ", and a proxy build
  // failure gets its own prefix.
  EXPECT_EQ(snap.Err, tc.stateErr);
  EXPECT_TRUE(base::IsZero(snap.StartedAt));
  EXPECT_EQ(snap.Cert.HasCert, false);
  EXPECT_EQ(snap.Stats.connected, 0);
  // The cert manager is stopped only when it got as far as starting, i.e. for failAt 1 and 2.
  EXPECT_EQ(cert->stops > 0, tc.certStopped);
  if (tc.ddnsCancelled) {
    EXPECT_TRUE(factory->ddns->runEnded.WaitFor(std::chrono::seconds(5)));
  }
  // DDNS is built only after the cert manager has started and before the proxy is built, so it
  // exists only in the proxy-build case, where it must be cancelled.
  if (tc.failAt < 2) {
    EXPECT_TRUE(factory->ddnsConfigs.empty());
  }
  // A failed start keeps no cert manager for forced actions.
  EXPECT_EQ(app->ForceCertReissue().error().message(), "cert manager not running");

  // The error state does not block the next attempt.
  factory->certBuildError.reset();
  factory->proxyBuildError.reset();
  EXPECT_TRUE(app->Start().ok());
  app->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AppStartFailureTest,
    ::testing::Values(FailureCase{"CertBuild", 0, "bad domain", false, false},
                      FailureCase{"CertStart", 1, "cert: bad domain", true, false},
                      FailureCase{"ProxyBuild", 2, "hysteria init: bad domain", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// While the first Start is blocked inside the cert start, a second Start is refused without
// building anything; it is refused again once the app is running.
TEST_F(AppTest, SecondStartWhileStartingIsRefused) {
  auto cert = std::make_shared<FakeCert>();
  cert->startGate = std::make_shared<base::OneShot>();
  factory->nextCert = cert;
  auto app = Make(CompleteConfig());

  base::Status first;
  // The cert's startGate holds this Start inside the cert start until the test closes it.
  std::thread starter([&] { first = app->Start(); });
  ASSERT_TRUE(cert->startEntered.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(app->Snapshot().State, "starting");
  EXPECT_EQ(app->Snapshot().Cert.HasCert, false);  // not stored until built

  base::Status second = app->Start();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "already running");
  // Only the first Start reached the factory.
  EXPECT_EQ(factory->certConfigs.size(), 1u);
  cert->startGate->Close();
  starter.join();
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(app->Snapshot().State, "running");
  EXPECT_EQ(app->Start().error().message(), "already running");
  app->Stop();
}

struct StopDuringStartCase {
  const char* name;
  // The certificate start ends at once when cancelled, or only later (an
  // issuance stuck past the controller's wait).
  bool certIgnoresCancel;
};

class AppStopDuringStartTest : public AppTest,
                               public ::testing::WithParamInterface<StopDuringStartCase> {};

// Stop during a blocked start sets the state to stopped with no error, and the interrupted Start
// returns a cancellation error whether its cert start ends at once or only after Stop has given up
// waiting.
TEST_P(AppStopDuringStartTest, StopEndsTheStartAndItNeverRuns) {
  auto cert = std::make_shared<FakeCert>();
  cert->startGate = std::make_shared<base::OneShot>();
  cert->startIgnoresCancel = GetParam().certIgnoresCancel;
  factory->nextCert = cert;
  desktop::AppOptions options;
  options.services = factory;
  // cleanupWait bounds how long Stop waits for the start to wind down; the EndsLater row runs past
  // it.
  options.cleanupWait = std::chrono::milliseconds(100);
  auto app = desktop::App::NewApp(dir.File("config.json"), dir.path(), CompleteConfig(), logs,
                                  updater, options);

  base::Status first;
  std::thread starter([&] { first = app->Start(); });
  ASSERT_TRUE(cert->startEntered.WaitFor(std::chrono::seconds(5)));
  app->Stop();
  EXPECT_EQ(app->Snapshot().State, "stopped");
  EXPECT_EQ(app->Snapshot().Err, "");
  if (!GetParam().certIgnoresCancel) {
    // Stop waited for the start to wind down.
    EXPECT_TRUE(cert->startReturned.IsClosed());
  } else {
    // The start outlived Stop's wait: it is still no reason to let a second
    // one race it.
    EXPECT_EQ(app->Start().error().message(), "already running");
  }
  // Opening the gate lets the interrupted start run on; any service it builds after this must be
  // taken down again, not started.
  cert->startGate->Close();
  starter.join();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "stopped while starting");
  EXPECT_EQ(first.error().kind(), base::ErrorKind::kCancelled);
  auto snap = app->Snapshot();
  EXPECT_EQ(snap.State, "stopped");
  EXPECT_EQ(snap.Err, "");
  EXPECT_TRUE(base::IsZero(snap.StartedAt));
  EXPECT_EQ(snap.Cert.HasCert, false);
  // The cert manager was stopped at least once, whether by Stop or by the start's own cleanup.
  EXPECT_GE(cert->stops, 1);
  // Whatever the start built after the cancellation was taken down again.
  if (factory->proxy) EXPECT_TRUE(factory->proxy->closed.IsClosed());
  if (factory->ddns) EXPECT_TRUE(factory->ddns->runEnded.WaitFor(std::chrono::seconds(5)));
  EXPECT_THAT(Messages(*logs), ::testing::Not(::testing::Contains(HasSubstr("listening on"))));

  // Nothing is left to refuse the next start.
  factory->nextCert.reset();
  ASSERT_TRUE(app->Start().ok());
  EXPECT_EQ(app->Snapshot().State, "running");
  app->Stop();
}

INSTANTIATE_TEST_SUITE_P(Certificate, AppStopDuringStartTest,
                         ::testing::Values(StopDuringStartCase{"EndsWhenCancelled", false},
                                           StopDuringStartCase{"EndsLater", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An issuance that runs until stopped is under way when Stop is called; the check right after Stop
// shows that Stop waited for the issuance to end.
TEST_F(AppTest, StopWaitsForAnIssuanceUnderWayToTakeItsRecordsDown) {
  auto cert = std::make_shared<FakeCert>();
  cert->issueUntilStopped = true;
  factory->nextCert = cert;
  auto app = Make(CompleteConfig());
  ASSERT_TRUE(app->Start().ok());
  // The result is ignored because Stop ends the issuance early.
  std::thread reissue([&] { (void)app->ForceCertReissue(); });
  ASSERT_TRUE(cert->issueEntered.WaitFor(std::chrono::seconds(5)));

  app->Stop();
  EXPECT_TRUE(cert->issueEnded.IsClosed());
  EXPECT_EQ(app->Snapshot().State, "stopped");
  reissue.join();
}

// Stop with nothing running still sets the state and logs exactly one line.
TEST_F(AppTest, StopWithNothingRunningStillReportsStopped) {
  auto app = Make(CompleteConfig());
  app->Stop();
  EXPECT_EQ(app->Snapshot().State, "stopped");
  EXPECT_EQ(app->Snapshot().Err, "");
  EXPECT_THAT(Messages(*logs), ElementsAre("stopped"));
}

// The proxy's run blocks until release closes, so Stop closes it, gives up after stopWait and
// reports stopped while the run is still going; releasing it afterwards lets the run return.
TEST_F(AppTest, StopGivesUpOnAProxyThatDoesNotReturn) {
  auto proxy = std::make_shared<FakeProxy>();
  proxy->release = std::make_shared<base::OneShot>();
  factory->nextProxy = proxy;
  auto app = Make(CompleteConfig());
  ASSERT_TRUE(app->Start().ok());
  app->Stop();  // stopWait is 100 ms here
  EXPECT_TRUE(proxy->closed.IsClosed());
  EXPECT_FALSE(proxy->runReturned.IsClosed());
  EXPECT_EQ(app->Snapshot().State, "stopped");
  proxy->release->Close();
  EXPECT_TRUE(proxy->runReturned.WaitFor(std::chrono::seconds(5)));
}

// The first step when the session ends: the history and the totals reach
// their files while everything still runs.
TEST_F(AppTest, SavingLocalStateWritesHistoryAndTotalsAndStopsNothing) {
  auto proxy = std::make_shared<FakeProxy>();
  factory->nextProxy = proxy;
  auto app = Make(CompleteConfig());
  ASSERT_TRUE(app->Start().ok());
  ASSERT_NE(app->clients(), nullptr);
  // A recorded connection gives the history something to write.
  app->clients()->RecordConnect("a1", "203.0.113.5:4000");

  app->SaveLocalState();
  // One save of the proxy's totals, and the connection's address in clients.json, while the proxy
  // stays open and the app keeps running.
  EXPECT_EQ(proxy->totalsSaved.load(), 1);
  auto history = base::ReadFile(dir.File("clients.json"));
  ASSERT_TRUE(history.ok());
  EXPECT_THAT(*history, HasSubstr("203.0.113.5"));
  EXPECT_FALSE(proxy->closed.IsClosed());
  EXPECT_EQ(app->Snapshot().State, "running");
  app->Stop();
}

// A stop on the way out leaves the stopped services to the process's end;
// a plain stop lets them go.
TEST_F(AppTest, StopForExitKeepsTheStoppedServicesAlive) {
  // Runs once with StopForExit and once with Stop; each pass builds its own app.
  for (bool forExit : {true, false}) {
    auto proxy = std::make_shared<FakeProxy>();
    // The weak pointer tells whether anything still holds the proxy after the stop.
    std::weak_ptr<FakeProxy> watch = proxy;
    factory->nextProxy = std::move(proxy);
    auto app = Make(CompleteConfig());
    ASSERT_TRUE(app->Start().ok());
    // The test drops its own references so that only the app and the proxy's thread can keep the
    // proxy alive.
    factory->nextProxy.reset();
    factory->proxy.reset();
    if (forExit) {
      app->StopForExit();
    } else {
      app->Stop();
    }
    EXPECT_EQ(app->Snapshot().State, "stopped");
    if (forExit) {
      EXPECT_FALSE(watch.expired());
    } else {
      // The proxy's own thread lets go of it just after it returns.
      EXPECT_TRUE(testsupport::Eventually([&] { return watch.expired(); }));
    }
  }
}

// The proxy's run returns an error by itself once released; the app only logs it with the error
// text, stays running and does not stop the cert manager.
TEST_F(AppTest, ProxyEndingOnItsOwnOnlyLogs) {
  auto proxy = std::make_shared<FakeProxy>();
  proxy->release = std::make_shared<base::OneShot>();
  proxy->runResult = base::Error("read udp: socket closed");
  factory->nextProxy = proxy;
  auto app = Make(CompleteConfig());
  ASSERT_TRUE(app->Start().ok());
  proxy->release->Close();
  ASSERT_TRUE(proxy->runReturned.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(logWatch.WaitFor("hysteria stopped: read udp: socket closed"));
  EXPECT_EQ(app->Snapshot().State, "running");
  EXPECT_EQ(factory->cert->stops, 0);
  app->Stop();
}

// Forced DDNS and reissue fail with a "not running" error before Start and after Stop; while
// running they reach the services, and a DDNS error comes back with its text unchanged.
TEST_F(AppTest, ForcedActionsNeedARunAndReachTheServices) {
  auto app = Make(CompleteConfig());
  auto ctx = base::Context::Background();
  EXPECT_EQ(app->ForceDDNS(ctx).error().message(), "ddns not running");
  EXPECT_EQ(app->ForceCertReissue().error().message(), "cert manager not running");

  ASSERT_TRUE(app->Start().ok());
  factory->ddns->SetForceResult(base::Error("dnspod Record.List: denied"));
  EXPECT_EQ(app->ForceDDNS(ctx).error().message(), "dnspod Record.List: denied");
  EXPECT_EQ(factory->ddns->forces, 1);
  EXPECT_TRUE(app->ForceCertReissue().ok());
  EXPECT_EQ(factory->cert->issues, 1);
  app->Stop();
  EXPECT_EQ(app->ForceDDNS(ctx).error().message(), "ddns not running");
}

// UpdateConfig shows the new listen address in Snapshot at once and saves it to config.json, while
// the running proxy keeps its old config until a Stop and a new Start.
TEST_F(AppTest, SettingsChangeShowsAtOnceButReachesServicesOnlyAtNextStart) {
  auto app = Make(CompleteConfig());
  ASSERT_TRUE(app->Start().ok());
  desktop::Config changed = CompleteConfig();
  changed.Listen = "[::]:4443";
  changed.AllowLan = true;
  ASSERT_TRUE(app->UpdateConfig(changed).ok());
  EXPECT_EQ(app->Snapshot().Listen, "[::]:4443");
  EXPECT_EQ(factory->proxyConfigs.back().listenAddr, "[::]:36712");
  EXPECT_FALSE(factory->proxyConfigs.back().targets.allowLan);
  auto saved = desktop::LoadConfig(dir.File("config.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->Listen, "[::]:4443");
  EXPECT_TRUE(saved->AllowLan);

  app->Stop();
  ASSERT_TRUE(app->Start().ok());
  EXPECT_EQ(factory->proxyConfigs.back().listenAddr, "[::]:4443");
  EXPECT_TRUE(factory->proxyConfigs.back().targets.allowLan);
  app->Stop();
}

// The settings path points into a directory that does not exist, so the save fails, yet Config()
// already returns the new zone.
TEST_F(AppTest, FailedSaveStillReplacesTheLiveSettings) {
  desktop::AppOptions options;
  options.services = factory;
  auto app = desktop::App::NewApp(dir.File("missing/dir/config.json"), dir.path(), CompleteConfig(),
                                  logs, updater, options);
  desktop::Config changed = CompleteConfig();
  changed.Zone = "other.example";
  EXPECT_FALSE(app->UpdateConfig(changed).ok());
  EXPECT_EQ(app->Config().Zone, "other.example");
}

// A directory in place of clients.json makes the history store fail to open: clients() is null,
// one line is logged, and the proxy gets no client stats while Start still succeeds.
TEST_F(AppTest, UnreadableClientHistoryDisablesItWithALogLine) {
  ASSERT_EQ(mkdir(dir.File("clients.json").c_str(), 0700), 0);
  auto app = Make(CompleteConfig());
  EXPECT_EQ(app->clients(), nullptr);
  auto msgs = Messages(*logs);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], ::testing::StartsWith("clientstats: failed to open store: "));
  EXPECT_THAT(msgs[0], ::testing::EndsWith(" (per-client history disabled)"));
  ASSERT_TRUE(app->Start().ok());
  EXPECT_EQ(factory->proxyConfigs.back().clientStats, nullptr);
  app->Stop();
}

// The system firewall with one private network and no rule for us.
// The rules are read on the watch's own threads while a test changes them.
// A test may hold the next reading inside Rules() until it lets it go.
class FakeFirewall : public platform::FirewallApi {
 public:
  // The private profile is always active and the firewall always enabled, so the verdict depends
  // only on the rules.
  base::Result<long> ActiveProfiles() override { return platform::kProfilePrivate; }
  base::Result<bool> EnabledFor(long) override { return true; }
  // The copy is taken before any hold, so a held reading returns the rules as they were when it
  // began, even if the test changes them meanwhile.
  base::Result<std::vector<platform::FirewallRule>> Rules() override {
    std::unique_lock lock(mu_);
    auto rules = rules_;  // what the system had when the reading began
    // holdNext_ is cleared first so only one reading waits; held_ wakes WaitUntilHeld, and the
    // reading then waits on the same condition variable until Release clears held_.
    if (holdNext_) {
      holdNext_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    return rules;
  }
  base::Status AddRule(const platform::FirewallRule& rule) override {
    std::lock_guard lock(mu_);
    rules_.push_back(rule);
    return base::Ok();
  }
  base::Status RemoveRules(const std::string& name) override {
    std::lock_guard lock(mu_);
    std::erase_if(rules_, [&](const auto& r) { return r.name == name; });
    return base::Ok();
  }

  std::vector<platform::FirewallRule> rules() {
    std::lock_guard lock(mu_);
    return rules_;
  }
  void ClearRules() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  void HoldNextReading() {
    std::lock_guard lock(mu_);
    holdNext_ = true;
  }
  // Returns false if no reading is held within 10 s, so a test fails instead of hanging.
  bool WaitUntilHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  // Notifies every waiter, which wakes the held Rules call.
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<platform::FirewallRule> rules_;
  bool holdNext_ = false;
  bool held_ = false;
};

// Readings overlap: the one at start-up, a port change's and the step's. One
// begun earlier, for the old port or before the rules changed, finishes last
// here and must not replace what a later reading found.
TEST(FirewallWatchTest, AnEarlierReadingNeverReplacesALaterOne) {
  const std::string self = R"(C:\Apps\oradesk.exe)";
  auto api = std::make_unique<FakeFirewall>();
  FakeFirewall* fw = api.get();
  auto watch = std::make_shared<desktop::FirewallWatch>(
      std::move(api), self, [](std::uint16_t) -> base::Result<int> { return 0; });
  auto stateOf = [&](std::uint16_t port) { return watch->Verdict(port); };

  // For the old port, overtaken by a reading for the new one.
  fw->HoldNextReading();
  // This reading copies the empty rules and then waits.
  std::thread oldPort([&] { watch->Refresh(36712); });
  ASSERT_TRUE(fw->WaitUntilHeld());
  watch->Refresh(40000);
  EXPECT_EQ(stateOf(40000), FirewallVerdict::kBlocked);
  fw->Release();
  oldPort.join();
  // After the stale 36712 reading finishes, 40000 keeps the verdict of its own later reading.
  EXPECT_EQ(stateOf(40000), FirewallVerdict::kBlocked);
  EXPECT_EQ(stateOf(36712), FirewallVerdict::kBlocked);

  // For the same port, begun before the rule was added.
  fw->HoldNextReading();
  std::thread beforeTheRule([&] { watch->Refresh(40000); });
  ASSERT_TRUE(fw->WaitUntilHeld());
  // The rule is added while the earlier reading is still held with its empty copy.
  ASSERT_TRUE(platform::AllowThroughFirewall(*fw, self, 40000).ok());
  watch->Refresh(40000);
  EXPECT_EQ(stateOf(40000), FirewallVerdict::kAllowed);
  fw->Release();
  beforeTheRule.join();
  // The stale reading found no rule, yet the later reading's allowed verdict stands.
  EXPECT_EQ(stateOf(40000), FirewallVerdict::kAllowed);
}

TEST_F(AppTest, FirewallVerdictIsReadAtStartAndAfterTheAllowStep) {
  const std::string self = R"(C:\Apps\oradesk.exe)";
  auto api = std::make_unique<FakeFirewall>();
  FakeFirewall* fw = api.get();
  std::vector<std::uint16_t> elevated;
  int stepStatus = 0;
  // Records each port the elevated step is asked for and, when stepStatus is 0, acts as the step
  // by adding the rule itself.
  auto watch = std::make_shared<desktop::FirewallWatch>(
      std::move(api), self, [&](std::uint16_t port) -> base::Result<int> {
        elevated.push_back(port);
        // What the administrator step does in its own process.
        if (stepStatus == 0) EXPECT_TRUE(platform::AllowThroughFirewall(*fw, self, port).ok());
        return stepStatus;
      });
  // The watch is read once when the app is built, before any Start, and finds no rule for the
  // port.
  auto app = Make(CompleteConfig(), watch);
  // Read once when the program comes up, before any start.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return app->Snapshot().Reach.Firewall == FirewallVerdict::kBlocked; }));
  // A rule under another name that opens UDP 36712 still counts as allowed at Start.
  platform::FirewallRule foreign;
  foreign.name = "someone else's";
  foreign.protocol = platform::kProtocolUdp;
  foreign.localPorts = "36712";
  ASSERT_TRUE(fw->AddRule(foreign).ok());
  ASSERT_TRUE(app->Start().ok());
  EXPECT_EQ(app->Snapshot().Reach.Firewall, FirewallVerdict::kAllowed);
  // With the rules cleared, the allow step has something to do.
  fw->ClearRules();

  stepStatus = 1;
  // A non-zero status from the step becomes an error naming it, and the fresh reading shows
  // blocked.
  auto failed = app->AllowFirewall();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "firewall: the elevated step failed with status 1");
  EXPECT_EQ(app->Snapshot().Reach.Firewall, FirewallVerdict::kBlocked);

  stepStatus = 0;
  ASSERT_TRUE(app->AllowFirewall().ok());
  // The step was asked twice, once failing and once succeeding, both times for the default port.
  EXPECT_THAT(elevated, ElementsAre(36712, 36712));
  EXPECT_EQ(app->Snapshot().Reach.Firewall, FirewallVerdict::kAllowed);
  app->Stop();

  // Without a firewall watch, the verdict is absent and the allow action is refused.
  auto without = Make(CompleteConfig());
  EXPECT_FALSE(without->Snapshot().Reach.Firewall.has_value());
  EXPECT_EQ(without->AllowFirewall().error().message(),
            "firewall control is not available on this system");
}

// The program's own rule follows the listen port: a port change re-reads only while no rule of the
// program exists, and moves the rule once one does.
TEST_F(AppTest, TheProgramsRuleFollowsANewListenPort) {
  const std::string self = R"(C:\Apps\oradesk.exe)";
  auto api = std::make_unique<FakeFirewall>();
  FakeFirewall* fw = api.get();
  std::mutex mu;
  std::vector<std::uint16_t> elevated;
  auto watch = std::make_shared<desktop::FirewallWatch>(
      std::move(api), self, [&](std::uint16_t port) -> base::Result<int> {
        // The step runs on the watch's threads, so the recorded ports are guarded.
        std::lock_guard lock(mu);
        elevated.push_back(port);
        EXPECT_TRUE(platform::AllowThroughFirewall(*fw, self, port).ok());
        return 0;
      });
  auto app = Make(CompleteConfig(), watch);
  auto firewallState = [&] { return app->Snapshot().Reach.Firewall; };

  // No rule of ours yet: a new port is only looked at, nothing is asked.
  desktop::Config cfg = CompleteConfig();
  cfg.Listen = "[::]:40000";
  ASSERT_TRUE(app->UpdateConfig(cfg).ok());
  ASSERT_TRUE(
      testsupport::Eventually([&] { return firewallState() == FirewallVerdict::kBlocked; }));
  // This asks for 40000, the current listen port.
  ASSERT_TRUE(app->AllowFirewall().ok());
  EXPECT_EQ(firewallState(), FirewallVerdict::kAllowed);

  // With the rule, the port's change moves it; a setting saved with the
  // same port asks nothing.
  ASSERT_TRUE(app->UpdateConfig(cfg).ok());
  cfg.Listen = "[::]:40001";
  ASSERT_TRUE(app->UpdateConfig(cfg).ok());
  // Saving 40001 runs the step for the new port and logs the move.
  ASSERT_TRUE(logWatch.WaitFor("firewall: the program's rule now allows UDP port 40001"));
  ASSERT_TRUE(
      testsupport::Eventually([&] { return firewallState() == FirewallVerdict::kAllowed; }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(elevated, ElementsAre(40000, 40001));
  }
  auto rules = fw->rules();
  ASSERT_EQ(rules.size(), 1u);
  // The rule was moved, not copied: one rule remains, for 40001.
  EXPECT_EQ(rules[0].localPorts, "40001");
}

// Accepts exactly the flag followed by a decimal port in 1..65535; a zero or 70000 port, trailing
// characters, another flag or an extra argument all give no request.
TEST(AllowFirewallRequest, OnlyTheDedicatedFlagWithAPort) {
  EXPECT_EQ(desktop::AllowFirewallRequest({"--allow-firewall", "36712"}), 36712);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--allow-firewall"},
                                             {"--allow-firewall", "0"},
                                             {"--allow-firewall", "70000"},
                                             {"--allow-firewall", "12x"},
                                             {"--no-open", "36712"},
                                             {"--allow-firewall", "36712", "--no-open"}}) {
    EXPECT_FALSE(desktop::AllowFirewallRequest(args).has_value());
  }
}

// The flag alone asks to remove and may elevate, and adding --no-elevation forbids elevation; a
// port argument, the flag on its own second, or --no-elevation without the flag give no request.
TEST(RemoveFirewallRequest, TheFlagAloneOrWithoutElevation) {
  auto plain = desktop::RemoveFirewallRequest({"--remove-firewall"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->mayElevate);
  auto inner = desktop::RemoveFirewallRequest({"--remove-firewall", "--no-elevation"});
  ASSERT_TRUE(inner.has_value());
  EXPECT_FALSE(inner->mayElevate);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--no-elevation"},
                                             {"--remove-firewall", "36712"},
                                             {"--no-open", "--remove-firewall"}}) {
    EXPECT_FALSE(desktop::RemoveFirewallRequest(args).has_value());
  }
}

}  // namespace

namespace {

// With writes the override file owner-only, points the environment variable at it and reads the
// endpoints; TearDown unsets the variable so later tests see no override.
class ProgramEndpointsTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("ORADESK_ENDPOINTS"); }
  base::Result<base::Endpoints> With(const std::string& json) {
    EXPECT_TRUE(base::WriteFileOwnerOnly(dir.File("endpoints.json"), json).ok());
    setenv("ORADESK_ENDPOINTS", dir.File("endpoints.json").c_str(), 1);
    return desktop::ProgramEndpoints();
  }
  testsupport::TempDir dir;
};

#ifdef ORADESK_TEST_ENDPOINTS

// Keys present in the file replace the production values, an unknown key is ignored, and keys left
// out keep the production record.
TEST_F(ProgramEndpointsTest, PresentKeysOverrideTheProductionRecord) {
  auto e = With(R"({"geoAPI":"http://127.0.0.1:9","ipv6Echo":["http://[::1]:9/"],)"
                R"("dnsResolvers":["127.0.0.1:53"],"caFile":"/tmp/ca.pem","ignoreQuit":true,)"
                R"("allowLoopbackTargets":true,"unknown":1})");
  ASSERT_TRUE(e.ok()) << e.error().message();
  const base::Endpoints prod = base::Endpoints::Production();
  EXPECT_EQ(e->geoAPI, "http://127.0.0.1:9");
  EXPECT_EQ(e->ipv6Echo, std::vector<std::string>{"http://[::1]:9/"});
  EXPECT_EQ(e->dnsResolvers, std::vector<std::string>{"127.0.0.1:53"});
  EXPECT_EQ(e->caFile, "/tmp/ca.pem");
  EXPECT_TRUE(e->ignoreQuit);
  EXPECT_TRUE(e->allowLoopbackTargets);
  EXPECT_FALSE(prod.allowLoopbackTargets);
  EXPECT_EQ(e->acmeProduction, prod.acmeProduction);
  EXPECT_EQ(e->dnspodAPI, prod.dnspodAPI);
  EXPECT_EQ(e->updateBase, prod.updateBase);
}

// A wrong value type, a non-object or truncated JSON each fail, and each error message starts with
// "endpoints: ".
TEST_F(ProgramEndpointsTest, AMalformedFileIsAnError) {
  for (const char* bad : {R"({"caFile":5})", R"({"allowLoopbackTargets":"yes"})", "[]", "{"}) {
    auto e = With(bad);
    EXPECT_FALSE(e.ok()) << bad;
    if (!e.ok()) {
      EXPECT_THAT(e.error().message(), ::testing::StartsWith("endpoints: "));
    }
  }
}

#else

// Without the test compile flag, a readable override file is accepted but ignored.
TEST_F(ProgramEndpointsTest, TheShippedBuildIgnoresOverrides) {
  auto e = With(R"({"geoAPI":"http://127.0.0.1:9"})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->geoAPI, base::Endpoints::Production().geoAPI);
}

#endif

}  // namespace

namespace {

// The adapter over the real updater, against a local update server.
TEST(UpdaterAdapter, OffersAnInstallOfExactlyTheReleaseOnOffer) {
  // The update server serves the manifest and status below; mu guards them because the handler
  // runs on the server's thread.
  testsupport::TempDir dir;
  std::mutex mu;
  std::string manifest = R"({"version":"0.3.1","url":"http://127.0.0.1:9/same.exe"})";
  int status = 200;
  testsupport::LocalHttpServer server;
  server.server().Get(updater::manifestPath("vandro-server"),
                      [&](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        res.status = status;
                        res.set_content(manifest, "application/json");
                      });
  server.Start();
  updater::Options options;
  options.updateBase = server.origin();
  options.tempDir = dir.path();
  std::shared_ptr<updater::Service> service =
      updater::Service::New("vandro-server", "0.3.1", dir.path(), nullptr, options);
  auto adapter = desktop::WrapUpdater(service);
  auto ctx = base::Context::Background();

  EXPECT_EQ(adapter->PendingInstall(), nullptr);
  ASSERT_TRUE(adapter->CheckOnce(ctx).ok());
  // The manifest's version equals the running one, so no install is offered.
  EXPECT_EQ(adapter->PendingInstall(), nullptr) << "the running version is not an update";

  {
    std::lock_guard lock(mu);
    manifest = R"({"version":"0.4.0","url":""})";
  }
  ASSERT_TRUE(adapter->CheckOnce(ctx).ok());
  EXPECT_EQ(adapter->State().Available.value().Version, "0.4.0");
  auto install = adapter->PendingInstall();
  ASSERT_NE(install, nullptr);
  // The manifest taken with the offer is what gets installed; this one has
  // no address, which the installer refuses before touching anything.
  base::Status applied = install(ctx);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(), "update info missing URL");

  {
    std::lock_guard lock(mu);
    status = 503;
  }
  // A 503 from the server makes the check fail; Skip still records the version in State.
  EXPECT_FALSE(adapter->CheckOnce(ctx).ok());
  adapter->Skip("0.4.0");
  EXPECT_EQ(adapter->State().Skipped, std::vector<std::string>{"0.4.0"});
}

}  // namespace
