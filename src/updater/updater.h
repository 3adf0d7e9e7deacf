#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/build_info.h"
#include "base/context.h"
#include "base/endpoints.h"
#include "base/error.h"
#include "base/json.h"
#include "base/product.h"
#include "base/time.h"
#include "base/windows_command_line.h"

// Self-update: asks the update server whether a newer release exists,
// remembers the releases the operator chose to skip, and hands over to a
// verified installer.
namespace updater {

// Receives one line for the log; called from any thread.
using Logger = std::function<void(const std::string& line)>;

inline constexpr const char* kUserAgent = base::kUpdaterUserAgent;
inline constexpr const char* kStateFileName = "updater-state.json";
inline constexpr std::size_t kManifestLimit = 1 << 20;
inline constexpr std::size_t kDownloadChunk = 64 * 1024;
// DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB: the
// installer must outlive us, our console and any job object we run in.
inline constexpr unsigned long kInstallerCreationFlags = 0x01000208;

// The release manifest latest.json.
struct LatestInfo {
  std::string Version;
  std::string Notes;
  std::int64_t Size = 0;  // installer bytes; 0 when not given
  std::string URL;        // absolute address of the installer
  std::string SHA256;     // hex digest, any letter case

  bool operator==(const LatestInfo&) const = default;

  base::json::OrderedJson ToJson() const;
  static base::Result<LatestInfo> FromJson(const base::json::Json& value);
  // Decodes the bytes of a manifest; the error is the decoder's own text.
  static base::Result<LatestInfo> Parse(std::string_view text);
};

// What the dashboard and the tray show about updates; handed out by copy.
struct State {
  std::string CurrentVersion;
  std::optional<LatestInfo> Available;  // a newer release, as last fetched
  base::Time LastCheck = base::kZeroTime;
  std::string LastErr;
  // Absent (null in JSON) until a skip list was loaded or a version skipped.
  std::optional<std::vector<std::string>> Skipped;
  bool Downloading = false;
  std::int64_t DownloadDone = 0;
  std::int64_t DownloadTotal = 0;
  std::string LastInstallLog;

  base::json::OrderedJson ToJson() const;
};

class InstallerFile;

struct Options {
  std::string updateBase = base::kUpdateBase;  // origin, no trailing slash
  std::string caFile;                          // extra trusted CAs; tests only
  std::string tempDir;                         // empty: the platform's temporary folder
  std::chrono::steady_clock::duration checkTimeout = std::chrono::seconds(15);
  // An installer download has no overall limit, but one that has received
  // nothing for this long is given up, so a vanished server cannot hold the
  // update (and every later attempt) forever.
  std::chrono::steady_clock::duration downloadStallTimeout = std::chrono::minutes(2);
  // Tests only: runs with the installer's path once its digest matched and
  // before it is launched, where a test plays the attacker who swaps it.
  std::function<void(const std::string& path)> beforeLaunch;

  static Options FromEndpoints(const base::Endpoints& endpoints);
};

class Service {
 public:
  // Never fails; a state directory that cannot be created is logged and the
  // skip list then simply does not persist.
  static std::unique_ptr<Service> New(std::string slug, std::string current,
                                      const std::string& stateDir, Logger logger,
                                      Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Fetches the manifest once. Returns it whether or not it is newer.
  base::Result<LatestInfo> CheckOnce(const base::Context& ctx);

  // Checks after `firstDelay`, then every `interval`, until `ctx` is
  // cancelled or the service goes away. Returns at once.
  void StartBackground(const base::Context& ctx,
                       std::chrono::steady_clock::duration firstDelay = std::chrono::seconds(5),
                       std::chrono::steady_clock::duration interval = std::chrono::hours(6));

  void Skip(const std::string& version);
  State Snapshot() const;

  // Downloads and verifies the installer, then starts it detached. Success
  // means the installer process was started; quitting is the caller's job.
  // A second call while one runs is refused.
  base::Status Apply(const base::Context& ctx, LatestInfo info);

 private:
  Service(std::string slug, std::string current, std::string stateFile, Logger logger,
          Options options);

  bool isSkipped(const std::string& version) const;
  void setErr(const std::string& text);
  void setLastInstallLog(const std::string& path);
  void setDownloading(bool downloading, std::int64_t done, std::int64_t total);
  void loadPersisted();
  void savePersistedLocked();
  void checkAndLog(const base::Context& ctx);
  void safeCheckAndLog(const base::Context& ctx);
  void backgroundLoop(const base::Context& ctx, std::chrono::steady_clock::duration firstDelay,
                      std::chrono::steady_clock::duration interval);
  base::Result<std::unique_ptr<InstallerFile>> download(const base::Context& ctx,
                                                        const std::string& name,
                                                        const LatestInfo& info);
  std::string tempDir() const;

  const std::string slug_;
  const std::string current_;
  const std::string stateF_;
  const Logger logger_;
  const Options options_;

  mutable std::shared_mutex mu_;
  State state_;

  std::atomic<bool> applying_{false};

  std::mutex tasksMu_;
  std::vector<base::Context> taskContexts_;
  std::vector<std::thread> tasks_;
};

// The parts of a version text: leading dot-separated numbers and the
// suffix from the first "-" or "+" on, separator included.
struct VersionParts {
  std::vector<std::int64_t> numbers;
  std::string suffix;
  bool operator==(const VersionParts&) const = default;
};
VersionParts splitVersion(std::string_view version);

// 1 when `a` is newer, -1 when `b` is newer, 0 when neither.
int compareVersion(std::string_view a, std::string_view b);

// The manifest's path on the update server for this build's platform. Each
// platform has its own, so a build never fetches an installer it cannot run:
// "/apps/<slug>/latest.json" names the Windows release, and
// "/apps/<slug>/linux/latest.json" the Linux one.
std::string manifestPath(std::string_view slug);

// The file-name part of an installer address, made safe to use inside the
// temporary folder.
std::string installerFileName(std::string_view url);

// The downloaded installer. It is created exclusively (never an existing
// file or a planted link) and holds on to the very file it wrote, so that
// what is launched is what was verified, whatever happens to its name.
// POSIX: a fresh folder of its own (0700) in the temporary folder, and a
// read-only descriptor that the launch executes. Windows: the per-user
// temporary folder, and a handle that denies writers until the launch.
class InstallerFile {
 public:
  // `dir` is the temporary folder, `name` the file's name.
  static base::Result<std::unique_ptr<InstallerFile>> Create(const std::string& dir,
                                                             const std::string& name);
  ~InstallerFile();  // lets go of the file, which stays
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  const std::string& path() const { return path_; }
  base::Status Write(std::string_view bytes);
  // Ends the writing; from here on the file's content is fixed.
  base::Status FinishWriting();
  // Deletes the file (and its folder, where it has one of its own).
  void Discard();

 private:
  friend base::Status launchInstallerDetached(const InstallerFile& installer,
                                              const std::vector<std::string>& args);
  InstallerFile() = default;

  std::string folder_;  // empty when the file has no folder of its own
  std::string path_;
#ifdef _WIN32
  void* writer_ = nullptr;  // HANDLE; null when closed
  void* reader_ = nullptr;
#else
  int writer_ = -1;
  int reader_ = -1;
#endif
};

// The silent-update command line of the installer, without the program.
std::vector<std::string> installerArguments(const std::string& logPath);

// One command line from an argument list, quoted so that the Windows C
// runtime splits it back into the same arguments.
inline std::string windowsCommandLine(const std::vector<std::string>& args) {
  return base::WindowsCommandLine(args);
}

// Starts the verified installer with the arguments, detached from this
// process, and does not wait for it.
base::Status launchInstallerDetached(const InstallerFile& installer,
                                     const std::vector<std::string>& args);

// The platform's folder for temporary files.
std::string defaultTempDir();

long long currentProcessId();

}  // namespace updater
