/*
 * Tests Service::Apply end to end against a fake update server. The fixture serves a shell script
 * standing in for the installer, which writes a record of its arguments, session, standard streams
 * and environment that the tests read back after a launch. Gate steps pace two download routes
 * piece by piece, so tests can watch progress in Snapshot, cancel mid-download or start a second
 * Apply while one runs. TempEntries and TakeDownload check that each download lies alone in a
 * private folder and then remove it, and InstallerRecord deletes the record, so the cases of one
 * test run one after another from the same empty state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>

#include "base/files.h"
#include "fake_update_server.h"
#include "log_lines.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace updater {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using updater::testing::FakeUpdateServer;
using updater::testing::Gate;
using updater::testing::Sha256Hex;

// Size of each paced piece; SendPiece gates one piece per step and the progress test expects
// DownloadDone to move in multiples of it.
constexpr std::size_t kChunk = 64 * 1024;

// A stand-in installer: records its arguments, its session, where its
// standard streams lead and who it was told started it, then exits. Padding
// after the exit makes it as large as a test needs without changing what it
// does.
std::string FakeInstaller(const std::string& record, std::size_t padTo = 0) {
  // The record is written to a .tmp file and then renamed, so InstallerRecord, which waits only
  // for the name to exist, never reads it half written. With the six switches Apply passes, it
  // holds nine lines: one per argument, then the session, fds and from lines.
  std::string script =
      "#!/bin/sh\n"
      "fds=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
      "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
      "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
      "  echo \"session=$sid pid=$$\"; echo \"fds=$fds\";\n"
      "  printf 'from=%s cwd=%s args=' \"$VANDRO_UPDATE_FROM_PID\" \"$VANDRO_UPDATE_FROM_CWD\";\n"
      "  printf %s \"$VANDRO_UPDATE_FROM_ARGS\" | base64 -d | tr '\\n' ' '; echo; } > '" +
      record + ".tmp'\n" + "mv '" + record + ".tmp' '" + record + "'\n" + "exit 0\n";
  // The comment line adds exactly padTo minus the script's size, so the result is padTo bytes
  // long; for 3 * kChunk + 100 that is 196708 bytes, three full pieces and a 100-byte tail. A
  // script already near padTo is left unpadded.
  if (padTo > script.size() + 2) script += "#" + std::string(padTo - script.size() - 2, 'x') + "\n";
  return script;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, and a text ending in a newline gives no empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last try after the deadline, so a condition met during the final sleep still counts.
  return condition();
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = work_.File("record");
    script_ = FakeInstaller(record_);
    paced_ = FakeInstaller(record_, 3 * kChunk + 100);
    // Reads script_ through this at request time, so the bytes served are whatever the fixture
    // holds then.
    auto serve = [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(script_, "application/octet-stream");
    };
    server_.http().Get("/dl/setup.sh", serve);
    // A download address ending in a slash, with no file name; the launch test expects the file
    // saved as update.exe.
    server_.http().Get("/dl/", serve);
    server_.http().Get("/dl/not-a-program", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain text, not a program\n", "application/octet-stream");
    });
    server_.http().Get("/dl/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such release", "text/plain");
    });
    // The paced installer: the answer waits for step 0, each 64 KiB piece p
    // for step p + 1.
    server_.http().Get("/dl/paced-length", [this](const httplib::Request&, httplib::Response& res) {
      if (!gate_.Wait(0)) return;
      // Announces paced_.size() as the length, so the client learns the total from the answer.
      res.set_content_provider(paced_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return SendPiece(offset, sink);
                               });
    });
    server_.http().Get(
        "/dl/paced-chunked", [this](const httplib::Request&, httplib::Response& res) {
          if (!gate_.Wait(0)) return;
          res.set_chunked_content_provider("application/octet-stream",
                                           [this](std::size_t offset, httplib::DataSink& sink) {
                                             if (!SendPiece(offset, sink)) return false;
                                             // Ends the stream after the piece that reaches the
                                             // end: at offset 196608 the last 100 bytes go out and
                                             // done() follows.
                                             if (offset + kChunk >= paced_.size()) sink.done();
                                             return true;
                                           });
        });
    server_.Start();
  }

  void TearDown() override {
    // Opens every step first, so handlers still waiting on the gate return and Stop can finish.
    gate_.ReleaseAll();
    server_.Stop();
  }

  bool SendPiece(std::size_t offset, httplib::DataSink& sink) {
    // Piece p = offset / kChunk waits for step p + 1; offset 131072 is piece 2 and waits for step
    // 3. A failed wait ends the transfer.
    if (!gate_.Wait(static_cast<int>(offset / kChunk) + 1)) return false;
    // Only the last piece is short: at offset 196608 of 196708 it is 100 bytes.
    std::size_t n = std::min(kChunk, paced_.size() - offset);
    return sink.write(paced_.data() + offset, n);
  }

  std::unique_ptr<Service> NewService(const std::string& tempDir = "") {
    Options options;
    options.updateBase = server_.origin();
    options.tempDir = tempDir.empty() ? temp_.path() : tempDir;
    return Service::New("vandro-server", "0.3.1", work_.path(), logger(), options);
  }

  Logger logger() { return logs_.logger(); }
  std::vector<std::string> logLines() { return logs_.lines(); }

  LatestInfo Release(const std::string& path, const std::string& content) {
    // Version 0.4.0, no notes, size 0 and the SHA-256 of content, which must equal what the path
    // serves for the digest check to pass.
    return LatestInfo{"0.4.0", "", 0, server_.origin() + path, Sha256Hex(content)};
  }

  std::string Pid() const { return std::to_string(getpid()); }
  // The name the installer is downloaded under, inside a folder of its own.
  std::string InstallerName(const std::string& name) const {
    // Contains this test process's id, since Apply runs inside it.
    return "vandro_update_" + Pid() + "_" + name;
  }

  // Everything below the temporary folder, folders marked with a final "/".
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path())) {
      // Strips the folder path and its separator, leaving paths relative to the temporary folder.
      std::string path = entry.path().string().substr(temp_.path().size() + 1);
      entries.push_back(entry.is_directory() ? path + "/" : path);
    }
    // Sorting puts a folder before the file inside it, which TakeDownload and the {left} lookup
    // rely on.
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // The one installer downloaded so far: checks that it lies alone in a
  // private folder, returns its bytes and removes the folder, so the next
  // download is again the only one.
  std::string TakeDownload(const std::string& name) {
    auto entries = TempEntries();
    // Exactly two entries: the private folder and the installer inside it.
    EXPECT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
    if (entries.size() != 2) return "";
    const std::string folder = temp_.File(entries[0]);
    EXPECT_THAT(entries[0], ::testing::MatchesRegex("vandro_update_[A-Za-z0-9]{6}/"));
    EXPECT_EQ(entries[1], entries[0] + InstallerName(name));
    struct stat st {};
    EXPECT_EQ(lstat(folder.c_str(), &st), 0);
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto bytes = base::ReadFile(temp_.File(entries[1]));
    std::filesystem::remove_all(folder);
    return bytes.ok() ? *bytes : "";
  }
  // The path passed with the installer's /LOG switch and kept as LastInstallLog.
  std::string InstallLog() const { return temp_.File("vandro_install_" + Pid() + ".log"); }

  // What the fake installer wrote about itself, once it has run.
  std::vector<std::string> InstallerRecord() {
    EXPECT_TRUE(Eventually([&] { return base::PathExists(record_); }));
    auto text = base::ReadFile(record_);
    // Removed so the next launch's record is not mistaken for this one.
    std::remove(record_.c_str());
    return text.ok() ? Lines(*text) : std::vector<std::string>{};
  }

  testsupport::TempDir work_;  // state directory and the installer's record
  testsupport::TempDir temp_;  // the temporary folder Apply downloads into
  FakeUpdateServer server_;
  Gate gate_;
  std::string record_, script_, paced_;
  LogLines logs_;
};

TEST_F(ApplyTest, VerifiedInstallerIsStartedDetachedWithTheSilentUpdateSwitches) {
  struct Case {
    std::string path;
    std::string fileName;
    bool upperDigest;
  };
  const Case cases[] = {
      {"/dl/setup.sh", "setup.sh", false},
      {"/dl/", "update.exe", true},  // no name in the address; digest in capitals
  };
  auto service = NewService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LatestInfo info = Release(c.path, script_);
    if (c.upperDigest) {
      // The upper-cased digest must still match, so the comparison ignores case.
      for (char& ch : info.SHA256) ch = static_cast<char>(std::toupper(ch));
    }
    auto applied = service->Apply(base::Context::Background(), info);
    ASSERT_TRUE(applied.ok()) << applied.error().message();

    const std::string pid = Pid();
    auto record = InstallerRecord();
    ASSERT_EQ(record.size(), 9u);
    EXPECT_THAT(std::vector<std::string>(record.begin(), record.begin() + 6),
                ElementsAre("/SILENT", "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS", "/NOCANCEL",
                            "/SUPPRESSMSGBOXES", "/LOG=" + InstallLog()));
    // A session of its own, so our terminal's signals do not reach it.
    ASSERT_THAT(record[6], StartsWith("session="));
    // Skips the 8 characters of "session=".
    const long session = std::stol(record[6].substr(8));
    EXPECT_GT(session, 0);
    // Differs from the test's own session, so the installer was started in a new session.
    EXPECT_NE(session, static_cast<long>(getsid(0)));
    EXPECT_EQ(record[7], "fds=/dev/null /dev/null /dev/null");
    // How to start this program again, for an installer that finds it gone.
    std::string cmdline = *base::ReadFile("/proc/self/cmdline");
    // /proc/self/cmdline ends every argument with a NUL; turning them into spaces gives the form
    // the record's args part takes after tr.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(record[8], "from=" + pid + " cwd=" + cwd + " args=" + cmdline);
    // Not our child, so it is never waited for and never left a zombie.
    errno = 0;
    // With no children at all, waitpid fails with ECHILD, so the installer is not this process's
    // child.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    EXPECT_EQ(TakeDownload(c.fileName), script_);
    State state = service->Snapshot();
    EXPECT_EQ(state.LastInstallLog, InstallLog());
    // A finished download clears the progress fields and LastErr.
    EXPECT_FALSE(state.Downloading);
    EXPECT_EQ(state.DownloadDone, 0);
    EXPECT_EQ(state.DownloadTotal, 0);
    EXPECT_EQ(state.LastErr, "");
    EXPECT_EQ(logLines().back(), "updater: launched installer (detached), log=" + InstallLog());
  }
}

TEST_F(ApplyTest, FailuresAreReportedAndLeaveTheRightFiles) {
  testsupport::LocalHttpServer closed;
  // Started and then stopped, so closedURL names an origin where nothing answers any more.
  closed.Start();
  const std::string closedURL = closed.origin() + "/setup.exe";
  closed.Stop();

  // A folder that does not exist, so creating the private folder inside it fails.
  const std::string missingTemp = temp_.File("no/such/dir");
  const std::string notProgram = "plain text, not a program\n";
  struct Case {
    std::string name;
    LatestInfo info;
    std::string tempDir;
    // A prefix when it ends in "..."; "{left}" stands for the left file's path.
    std::string wantErr;
    std::string leftFile;  // the installer name that must remain, or "" for none
    bool installLogSet;
  };
  LatestInfo wrongDigest = Release("/dl/setup.sh", script_);
  wrongDigest.SHA256 = Sha256Hex("something else");
  LatestInfo noDigest = Release("/dl/setup.sh", script_);
  // An empty digest is a mismatch, not a skipped check.
  noDigest.SHA256 = "";
  const std::string got = Sha256Hex(script_);
  // Only "not a program" gets past the download: its file stays, LastInstallLog is set and the
  // error comes from the launch.
  const Case cases[] = {
      {"status", Release("/dl/gone", ""), "", "HTTP 404", "", false},
      {"unreachable", LatestInfo{"0.4.0", "", 0, closedURL, got}, "", "GET " + closedURL + ": ...",
       "", false},
      {"folder missing", Release("/dl/setup.sh", script_), missingTemp,
       "mkdtemp " + missingTemp + "/vandro_update_XXXXXX: no such file or directory", "", false},
      {"wrong digest", wrongDigest, "",
       "SHA256 mismatch: got " + got + ", want " + wrongDigest.SHA256, "", false},
      {"no digest", noDigest, "", "SHA256 mismatch: got " + got + ", want ", "", false},
      {"not a program", Release("/dl/not-a-program", notProgram), "",
       "exec {left}: exec format error", "not-a-program", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = NewService(c.tempDir);
    auto applied = service->Apply(base::Context::Background(), c.info);
    ASSERT_FALSE(applied.ok());
    const std::string& msg = applied.error().message();
    std::string wantErr = c.wantErr;
    if (auto at = wantErr.find("{left}"); at != std::string::npos) {
      auto entries = TempEntries();
      ASSERT_FALSE(entries.empty());
      // The last sorted entry is the installer file, as its folder sorts first; 6 is the length of
      // "{left}".
      wantErr.replace(at, 6, temp_.File(entries.back()));
    }
    // A trailing "..." marks a prefix, for messages whose rest comes from the transport.
    if (wantErr.size() > 3 && wantErr.substr(wantErr.size() - 3) == "...") {
      EXPECT_THAT(msg, StartsWith(wantErr.substr(0, wantErr.size() - 3)));
    } else {
      EXPECT_EQ(msg, wantErr);
    }
    State state = service->Snapshot();
    // The LastErr prefix names the stage that failed: download or launch installer.
    EXPECT_EQ(state.LastErr, (c.installLogSet ? "launch installer: " : "download: ") + msg);
    EXPECT_FALSE(state.Downloading);
    EXPECT_EQ(state.DownloadDone, 0);
    EXPECT_EQ(state.DownloadTotal, 0);
    EXPECT_EQ(state.LastInstallLog, c.installLogSet ? InstallLog() : "");

    // A failed download leaves neither the file nor its folder.
    if (c.leftFile.empty()) {
      EXPECT_THAT(TempEntries(), ::testing::IsEmpty());
    } else {
      EXPECT_EQ(TakeDownload(c.leftFile), notProgram);
    }
  }

  auto service = NewService();
  // No URL: refused before any download, and not recorded as LastErr.
  auto applied = service->Apply(base::Context::Background(), LatestInfo{"0.4.0", "", 5, "", "ab"});
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(), "update info missing URL");
  EXPECT_EQ(service->Snapshot().LastErr, "");
}

TEST_F(ApplyTest, ProgressIsPublishedPerChunk) {
  const std::int64_t real = static_cast<std::int64_t>(paced_.size());
  struct Case {
    std::string path;
    std::int64_t manifestSize;
    std::int64_t wantTotal;
  };
  // DownloadTotal takes the manifest size, or the announced length when that is 0, and stays 0 for
  // a chunked answer without one; a wrong manifest size is reported as is while all 196708 bytes
  // still arrive.
  const Case cases[] = {
      {"/dl/paced-length", real, real},
      {"/dl/paced-length", 0, real},      // the announced length stands in
      {"/dl/paced-chunked", 0, 0},        // no size anywhere
      {"/dl/paced-chunked", 1000, 1000},  // a wrong size neither cuts nor stretches
  };
  auto service = NewService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " size " + std::to_string(c.manifestSize));
    // Each case starts with every gate step closed again.
    gate_.Reset();
    LatestInfo info = Release(c.path, paced_);
    info.Size = c.manifestSize;
    // Apply blocks until the gate lets the answer through, so it runs on its own thread.
    auto running = std::async(std::launch::async,
                              [&] { return service->Apply(base::Context::Background(), info); });

    // Before the answer: the manifest's size is all there is.
    ASSERT_TRUE(Eventually([&] { return service->Snapshot().Downloading; }));
    State state = service->Snapshot();
    EXPECT_EQ(state.DownloadDone, 0);
    EXPECT_EQ(state.DownloadTotal, c.manifestSize);

    // After Release(piece), exactly that many pieces are expected done, e.g. 131072 bytes after
    // piece 2; the 100-byte tail waits for ReleaseAll.
    for (int piece = 1; piece <= 3; ++piece) {
      gate_.Release(piece);
      const std::int64_t want = piece * static_cast<std::int64_t>(kChunk);
      ASSERT_TRUE(Eventually([&] { return service->Snapshot().DownloadDone == want; }))
          << "got " << service->Snapshot().DownloadDone;
      state = service->Snapshot();
      EXPECT_TRUE(state.Downloading);
      EXPECT_EQ(state.DownloadTotal, c.wantTotal);
    }
    gate_.ReleaseAll();
    auto applied = running.get();
    ASSERT_TRUE(applied.ok()) << applied.error().message();
    // substr(4) drops "/dl/", leaving e.g. "paced-length", the name the file is saved under.
    EXPECT_EQ(TakeDownload(c.path.substr(4)), paced_);
    EXPECT_EQ(InstallerRecord().size(), 9u);
    state = service->Snapshot();
    EXPECT_FALSE(state.Downloading);
    // Progress is reset once Apply returns.
    EXPECT_EQ(state.DownloadDone, 0);
  }
}

TEST_F(ApplyTest, CancellingBetweenChunksDeletesThePartialFile) {
  auto service = NewService();
  auto ctx = base::Context::Background().WithCancel();
  LatestInfo info = Release("/dl/paced-chunked", paced_);
  auto running = std::async(std::launch::async, [&] { return service->Apply(ctx, info); });
  // One piece arrives, then the cancel comes while the second waits at the gate.
  gate_.Release(1);
  ASSERT_TRUE(Eventually([&] { return service->Snapshot().DownloadDone == kChunk; }));
  auto during = TempEntries();
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during[1], during[0] + InstallerName("paced-chunked"));

  ctx.Cancel();
  auto applied = running.get();
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(), "context canceled");
  EXPECT_TRUE(applied.error().Is(base::ErrorKind::kCancelled));
  // Cancelling removes both the partial file and its private folder.
  EXPECT_THAT(TempEntries(), ::testing::IsEmpty());
  State state = service->Snapshot();
  EXPECT_FALSE(state.Downloading);
  EXPECT_EQ(state.DownloadDone, 0);
  EXPECT_EQ(state.LastErr, "download: context canceled");
  EXPECT_EQ(state.LastInstallLog, "");
}

TEST_F(ApplyTest, SilentServerIsGivenUpAndTheNextAttemptMayRun) {
  Options options;
  options.tempDir = temp_.path();
  // No data for one second counts as a stall; the gate is never opened here, so the answer never
  // starts.
  options.downloadStallTimeout = std::chrono::seconds(1);
  auto service = Service::New("vandro-server", "0.3.1", work_.path(), logger(), options);
  // The answer is held back until the test ends: the server has gone quiet.
  auto running = std::async(std::launch::async, [&] {
    return service->Apply(base::Context::Background(), Release("/dl/paced-chunked", paced_));
  });
  // A bounded wait, so a stall check that never fires fails the test instead of hanging it.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto applied = running.get();
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(applied.error().Is(base::ErrorKind::kTimeout)) << applied.error().message();
  EXPECT_THAT(applied.error().message(),
              StartsWith("GET " + server_.origin() + "/dl/paced-chunked: "));
  State state = service->Snapshot();
  EXPECT_FALSE(state.Downloading);
  EXPECT_EQ(state.LastErr, "download: " + applied.error().message());

  // The failed attempt must have cleared the running state, or this would be refused as already
  // running.
  auto next = service->Apply(base::Context::Background(), Release("/dl/setup.sh", script_));
  EXPECT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(InstallerRecord().size(), 9u);
}

TEST_F(ApplyTest, SecondApplyWhileOneRunsIsRefusedWithoutDisturbingIt) {
  auto service = NewService();
  LatestInfo info = Release("/dl/paced-length", paced_);
  info.Size = static_cast<std::int64_t>(paced_.size());
  auto running = std::async(std::launch::async,
                            [&] { return service->Apply(base::Context::Background(), info); });
  gate_.Release(1);
  ASSERT_TRUE(Eventually([&] { return service->Snapshot().DownloadDone == kChunk; }));

  // The same release and another one: both would disturb the running
  // download's file or its progress.
  for (const auto& other : {info, Release("/dl/setup.sh", script_)}) {
    // Each refusal leaves the running download at one piece with LastErr empty.
    auto refused = service->Apply(base::Context::Background(), other);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Is(base::ErrorKind::kAlreadyRunning));
    State state = service->Snapshot();
    EXPECT_TRUE(state.Downloading);
    EXPECT_EQ(state.DownloadDone, static_cast<std::int64_t>(kChunk));
    EXPECT_EQ(state.LastErr, "");
  }
  // Another service of this process must not write the same file either.
  auto second = NewService();
  auto refused = second->Apply(base::Context::Background(), info);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kAlreadyRunning));

  gate_.ReleaseAll();
  auto applied = running.get();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(TakeDownload("paced-length"), paced_);
  EXPECT_EQ(InstallerRecord().size(), 9u);

  // Once it is over, the next Apply may run.
  auto again = service->Apply(base::Context::Background(), Release("/dl/setup.sh", script_));
  EXPECT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(InstallerRecord().size(), 9u);
}

// Another user of the machine knows the installer's old name in the shared
// temporary folder and puts something there first.
TEST_F(ApplyTest, NamesPlantedInTheTemporaryFolderNeitherRedirectNorPreemptTheDownload) {
  const std::string victim = work_.File("victim");
  // The fixed name placed directly in the shared folder, outside any private folder.
  const std::string planted = temp_.File(InstallerName("setup.sh"));
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string plantedReads;  // what reading the planted name gives afterwards
  };
  const Case cases[] = {
      {"link to a file of ours", [&] { ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0); },
       "precious"},
      {"file of theirs", [&] { ASSERT_TRUE(base::WriteFileOwnerOnly(planted, "theirs").ok()); },
       "theirs"},
  };
  auto service = NewService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileOwnerOnly(victim, "precious").ok());
    c.plant();
    auto applied = service->Apply(base::Context::Background(), Release("/dl/setup.sh", script_));
    ASSERT_TRUE(applied.ok()) << applied.error().message();
    EXPECT_EQ(InstallerRecord().size(), 9u);
    // The link was not followed: the victim keeps its bytes.
    EXPECT_EQ(*base::ReadFile(victim), "precious");
    EXPECT_EQ(*base::ReadFile(planted), c.plantedReads);
    // Removed before TakeDownload, so only the private folder and its file remain.
    ASSERT_TRUE(std::filesystem::remove(planted));
    EXPECT_EQ(TakeDownload("setup.sh"), script_);
  }
}

// The file is swapped for another one, or for a link to one, after its
// digest matched and before the launch: the verified bytes still run.
TEST_F(ApplyTest, AnInstallerSwappedAfterItsCheckDoesNotRun) {
  const std::string impostor = work_.File("impostor.sh");
  ASSERT_TRUE(base::WriteFileOwnerOnly(impostor, "#!/bin/sh\necho impostor > '" + record_ +
                                                     ".tmp'\nmv '" + record_ + ".tmp' '" + record_ +
                                                     "'\n")
                  .ok());
  // Made executable, so the swap would take effect if the launch went by path.
  ASSERT_EQ(chmod(impostor.c_str(), 0700), 0);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> swap;
  };
  const Case cases[] = {
      {"another file",
       [&](const std::string& path) {
         std::filesystem::rename(path, path + ".verified");
         std::filesystem::copy_file(impostor, path);
       }},
      {"a link",
       [&](const std::string& path) {
         std::filesystem::rename(path, path + ".verified");
         std::filesystem::create_symlink(impostor, path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string swapped;
    Options options;
    options.updateBase = server_.origin();
    options.tempDir = temp_.path();
    // Runs after the digest check; it records the path and swaps the file there.
    options.beforeLaunch = [&](const std::string& path) {
      swapped = path;
      c.swap(path);
    };
    auto service = Service::New("vandro-server", "0.3.1", work_.path(), logger(), options);
    auto applied = service->Apply(base::Context::Background(), Release("/dl/setup.sh", script_));
    ASSERT_TRUE(applied.ok()) << applied.error().message();
    ASSERT_FALSE(swapped.empty());
    auto record = InstallerRecord();
    ASSERT_EQ(record.size(), 9u) << ::testing::PrintToString(record);
    // The fake installer's first switch, not the impostor's single "impostor" line.
    EXPECT_EQ(record[0], "/SILENT");
    // The verified bytes were moved aside intact.
    EXPECT_EQ(*base::ReadFile(swapped + ".verified"), script_);
    // Removes the private folder with the swapped entry and the .verified copy.
    std::filesystem::remove_all(std::filesystem::path(swapped).parent_path());
  }
}

}  // namespace
}  // namespace updater
