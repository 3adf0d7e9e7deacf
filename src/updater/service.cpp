/*
 * Runs the update check for one product: New builds the service and loads the persisted skip list,
 * CheckOnce fetches the platform manifest and records in the shared State whether it is newer, and
 * StartBackground repeats that on a worker thread that logs new releases. Skip adds to the list
 * and rewrites the state file. State is read and written only under mu_, shared for reads, while
 * tasksMu_ guards the worker threads and their cancel contexts, which the destructor cancels and
 * joins.
 */
#include <exception>

#include "base/files.h"
#include "base/http_client.h"
#include "base/ticker.h"
#include "updater/updater.h"

namespace updater {
namespace {

// std::exception types yield their what() text; anything else gets a fixed phrase.
std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::unique_ptr<Service> Service::New(std::string slug, std::string current,
                                      const std::string& stateDir, Logger logger, Options options) {
  // A null logger becomes a no-op, so later logger_ calls need no check.
  if (!logger) logger = [](const std::string&) {};
  // The state directory is the data directory, which other tools of the
  // operator may read, hence not owner-only.
  if (auto made = base::MakeDirs(stateDir, 0755); !made.ok()) {
    logger("updater: mkdir state dir: " + made.error().message());
  }
  std::unique_ptr<Service> service(new Service(std::move(slug), std::move(current),
                                               base::JoinPath(stateDir, kStateFileName),
                                               std::move(logger), std::move(options)));
  service->loadPersisted();
  return service;
}

Service::Service(std::string slug, std::string current, std::string stateFile, Logger logger,
                 Options options)
    : slug_(std::move(slug)),
      current_(std::move(current)),
      stateF_(std::move(stateFile)),
      logger_(std::move(logger)),
      options_(std::move(options)) {
  state_.CurrentVersion = current_;
}

Service::~Service() {
  // Contexts are cancelled and the threads moved out under tasksMu_, then joined after the lock is
  // released, so tasksMu_ is not held while waiting.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    for (const auto& ctx : taskContexts_) ctx.Cancel();
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.join();
}

void Service::loadPersisted() {
  auto content = base::ReadFile(stateF_);
  if (!content.ok()) return;
  auto parsed = base::json::ParseObject(*content, "persisted");
  if (!parsed.ok()) return;
  std::vector<std::string> list;
  // Whether the key exists and is non-null is noted before reading, because the list alone cannot
  // tell a missing or null "skipped" from an empty array: missing or null leaves Skipped absent,
  // while [] makes it present and empty.
  const base::json::Json* present = base::json::FindKey(*parsed, "skipped");
  base::json::ObjectReader reader(*parsed, "persisted");
  reader.Field("skipped", list);
  if (!reader.status().ok()) return;
  // A file without a list leaves the state as if there were no file.
  std::optional<std::vector<std::string>> skipped;
  if (present != nullptr && !present->is_null()) skipped = std::move(list);
  std::unique_lock lock(mu_);
  state_.Skipped = std::move(skipped);
}

// Called with mu_ held for writing, so that two skips never interleave
// their writes of the file.
void Service::savePersistedLocked() {
  base::json::OrderedJson persisted = base::json::OrderedJson::object();
  persisted["skipped"] = state_.Skipped ? *state_.Skipped : std::vector<std::string>{};
  // Losing the skip list only brings a banner back; nothing to report.
  (void)base::WriteFileOwnerOnly(stateF_, base::json::DumpIndented(persisted));
}

std::string manifestPath(std::string_view slug) {
#ifdef _WIN32
  constexpr std::string_view kPlatformFolder = "";
#else
  constexpr std::string_view kPlatformFolder = "linux/";
#endif
  // With slug "foo", CheckOnce fetches updateBase followed by /apps/foo/linux/latest.json on
  // non-Windows builds and /apps/foo/latest.json on Windows.
  return "/apps/" + std::string(slug) + "/" + std::string(kPlatformFolder) + "latest.json";
}

base::Result<LatestInfo> Service::CheckOnce(const base::Context& ctx) {
  const std::string url = options_.updateBase + manifestPath(slug_);
  base::http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", kUserAgent}};
  request.timeout = options_.checkTimeout;
  request.maxBodyBytes = kManifestLimit;
  request.caFile = options_.caFile;

  // Each failure path below stores its text in LastErr but leaves LastCheck and Available as they
  // were; only a parsed manifest updates those.
  auto response = base::http::Do(ctx, request);
  if (!response.ok()) {
    setErr(response.error().message());
    return response.error();
  }
  if (response->status != 200) {
    const std::string code = std::to_string(response->status);
    setErr("HTTP " + code + " from " + url);
    return base::Error("HTTP " + code);
  }
  auto info = LatestInfo::Parse(response->body);
  if (!info.ok()) {
    setErr("parse latest.json: " + info.error().message());
    return info.error();
  }
  // Computed before taking mu_, since current_ is const. Strictly newer only: "1.3" against
  // "1.2.9" sets Available, while "1.2.0" against "1.2" compares equal and clears it.
  bool newer = compareVersion(info->Version, current_) > 0;
  {
    std::unique_lock lock(mu_);
    state_.LastCheck = base::Now();
    state_.LastErr.clear();
    if (newer) {
      state_.Available = *info;
    } else {
      state_.Available.reset();
    }
  }
  return info;
}

void Service::StartBackground(const base::Context& ctx,
                              std::chrono::steady_clock::duration firstDelay,
                              std::chrono::steady_clock::duration interval) {
  // Derived so that destroying the service also ends its task.
  base::Context taskCtx = ctx.WithCancel();
  // The context and the thread are registered under one lock, so the destructor sees both or
  // neither.
  std::lock_guard lock(tasksMu_);
  taskContexts_.push_back(taskCtx);
  tasks_.emplace_back([this, taskCtx, firstDelay, interval] {
    // An exception escaping a std::thread function would terminate the process, so it is caught
    // and logged instead.
    try {
      backgroundLoop(taskCtx, firstDelay, interval);
    } catch (...) {
      logger_("updater: background panic (recovered): " + FailureText(std::current_exception()));
    }
  });
}

void Service::backgroundLoop(const base::Context& ctx,
                             std::chrono::steady_clock::duration firstDelay,
                             std::chrono::steady_clock::duration interval) {
  // A ctx cancelled during the first delay ends the task without any check; after that, the ticker
  // waits each interval until ctx ends.
  if (!ctx.Sleep(firstDelay)) return;
  safeCheckAndLog(ctx);
  base::Ticker ticker(interval);
  while (ticker.Wait(ctx)) safeCheckAndLog(ctx);
}

void Service::safeCheckAndLog(const base::Context& ctx) {
  try {
    checkAndLog(ctx);
  } catch (...) {
    logger_("updater: check panic (recovered): " + FailureText(std::current_exception()));
  }
}

void Service::checkAndLog(const base::Context& ctx) {
  auto info = CheckOnce(ctx);
  if (!info.ok()) {
    // A check cut short because the owner stopped us did not fail; the
    // operator has nothing to read about it. The check's own time limit
    // lives in the request, not in ctx, so a time-out is still reported.
    if (!ctx.Done()) logger_("updater: check failed: " + info.error().message());
    return;
  }
  // Filtered by the skip list, so a release the operator skipped produces no log line.
  if (compareVersion(info->Version, current_) > 0 && !isSkipped(info->Version)) {
    logger_("updater: new version available: " + info->Version + " (current " + current_ + ")");
  }
}

void Service::Skip(const std::string& version) {
  std::unique_lock lock(mu_);
  // A version already in the list returns at once without rewriting the file; a missing list is
  // created first.
  if (state_.Skipped) {
    for (const auto& v : *state_.Skipped) {
      if (v == version) return;
    }
  } else {
    state_.Skipped.emplace();
  }
  state_.Skipped->push_back(version);
  // The skipped release also leaves Available at once, and the file is written while mu_ is still
  // held.
  if (state_.Available && state_.Available->Version == version) state_.Available.reset();
  savePersistedLocked();
}

State Service::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

bool Service::isSkipped(const std::string& version) const {
  std::shared_lock lock(mu_);
  if (!state_.Skipped) return false;
  for (const auto& v : *state_.Skipped) {
    if (v == version) return true;
  }
  return false;
}

void Service::setErr(const std::string& text) {
  std::unique_lock lock(mu_);
  state_.LastErr = text;
}

void Service::setLastInstallLog(const std::string& path) {
  std::unique_lock lock(mu_);
  state_.LastInstallLog = path;
}

void Service::setDownloading(bool downloading, std::int64_t done, std::int64_t total) {
  std::unique_lock lock(mu_);
  state_.Downloading = downloading;
  state_.DownloadDone = done;
  state_.DownloadTotal = total;
}

}  // namespace updater
