#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cctype>
#include <set>

#include "base/files.h"
#include "base/http_client.h"
#include "base/product.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "updater/updater.h"

namespace updater {
namespace {

// Destinations being written by some Apply in this process. The name
// depends only on the process and the release, so two runs for the same
// release would otherwise write one file at the same time.
std::mutex gClaimsMu;
std::set<std::string> gClaims;

bool Claim(const std::string& path) {
  std::lock_guard lock(gClaimsMu);
  return gClaims.insert(path).second;
}

void Release(const std::string& path) {
  std::lock_guard lock(gClaimsMu);
  gClaims.erase(path);
}

class Sha256 {
 public:
  base::Status Init() {
    int rc = gnutls_hash_init(&hash_, GNUTLS_DIG_SHA256);
    if (rc < 0) {
      hash_ = nullptr;
      return base::Error(std::string("sha256: ") + gnutls_strerror(rc));
    }
    return base::Ok();
  }
  ~Sha256() {
    if (hash_ != nullptr) gnutls_hash_deinit(hash_, nullptr);
  }
  void Add(const char* data, std::size_t size) { gnutls_hash(hash_, data, size); }
  std::string HexDigest() {
    unsigned char digest[32];
    gnutls_hash_deinit(hash_, digest);
    hash_ = nullptr;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    return out;
  }

 private:
  gnutls_hash_hd_t hash_ = nullptr;
};

}  // namespace

std::string installerFileName(std::string_view url) {
  std::string name;
  if (auto slash = url.rfind('/'); slash != std::string_view::npos) {
    name = std::string(url.substr(slash + 1));
    if (name.empty()) name = "update.exe";
  } else {
    name = std::string(url);
  }
  // The name comes from the server; it must not lead out of the temporary
  // folder (a backslash is a separator on Windows) nor hold characters that
  // Windows refuses in file names, such as the "?" of a query.
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
        c == '<' || c == '>' || c == '|')
      c = '_';
  }
  return name;
}

std::vector<std::string> installerArguments(const std::string& logPath) {
  return {"/SILENT",   "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS",
          "/NOCANCEL", "/SUPPRESSMSGBOXES",  "/LOG=" + logPath};
}

std::string Service::tempDir() const {
  return options_.tempDir.empty() ? defaultTempDir() : options_.tempDir;
}

base::Status Service::Apply(const base::Context& ctx, LatestInfo info) {
  if (info.URL.empty()) return base::Error("update info missing URL");
  const std::string temp = tempDir();
  const std::string pid = std::to_string(currentProcessId());
  const std::string name = base::kUpdateFilePrefix + pid + "_" + installerFileName(info.URL);

  // Refused before touching the state, so the running one's progress stays.
  if (applying_.exchange(true)) {
    return base::Error("an update is already being installed", base::ErrorKind::kAlreadyRunning);
  }
  base::ScopeExit endApplying([&] { applying_ = false; });
  const std::string claim = base::JoinPath(temp, name);
  if (!Claim(claim)) {
    return base::Error("an update is already being installed", base::ErrorKind::kAlreadyRunning);
  }
  base::ScopeExit releaseClaim([&] { Release(claim); });

  setDownloading(true, 0, info.Size);
  base::ScopeExit resetProgress([&] { setDownloading(false, 0, 0); });

  auto installer = download(ctx, name, info);
  if (!installer.ok()) {
    setErr("download: " + installer.error().message());
    return installer.error();
  }

  const std::string logPath = base::JoinPath(temp, base::kInstallLogPrefix + pid + ".log");
  setLastInstallLog(logPath);
  if (options_.beforeLaunch) options_.beforeLaunch((*installer)->path());
  if (auto launched = launchInstallerDetached(**installer, installerArguments(logPath));
      !launched.ok()) {
    setErr("launch installer: " + launched.error().message());
    return launched;
  }
  logger_("updater: launched installer (detached), log=" + logPath);
  return base::Ok();
}

base::Result<std::unique_ptr<InstallerFile>> Service::download(const base::Context& ctx,
                                                               const std::string& name,
                                                               const LatestInfo& info) {
  struct Sink {
    long status = 0;
    std::int64_t total = 0;
    std::int64_t received = 0;
    std::unique_ptr<InstallerFile> file;
    std::optional<base::Error> failure;  // file system errors
    bool cancelled = false;
    std::vector<char> buffer;
  } sink;
  sink.buffer.reserve(kDownloadChunk);
  // Every way out without a verified installer removes what was written:
  // each download has a fresh file, so nothing would ever resume it.
  base::ScopeExit discardUnverified([&] {
    if (sink.file) sink.file->Discard();
  });

  Sha256 digest;
  if (auto started = digest.Init(); !started.ok()) return started.error();

  auto flush = [&]() -> bool {
    if (sink.buffer.empty()) return true;
    std::size_t n = sink.buffer.size();
    if (auto written = sink.file->Write(std::string_view(sink.buffer.data(), n)); !written.ok()) {
      sink.failure = written.error();
      return false;
    }
    digest.Add(sink.buffer.data(), n);
    sink.received += static_cast<std::int64_t>(n);
    sink.buffer.clear();
    setDownloading(true, sink.received, sink.total);
    return true;
  };

  base::http::Request request;
  request.url = info.URL;
  request.headers = {{"User-Agent", kUserAgent}};
  request.caFile = options_.caFile;
  // No overall limit: an installer on a slow line may take long; the
  // caller's context ends it. Only reaching the server and silence are
  // bounded.
  request.connectTimeout = std::chrono::seconds(30);
  request.stallTimeout = options_.downloadStallTimeout;
  request.onResponse = [&](long status, long long contentLength) {
    sink.status = status;
    if (status != 200) return;
    sink.total = info.Size;
    if (sink.total == 0 && contentLength > 0) sink.total = contentLength;
    setDownloading(true, 0, sink.total);
    auto created = InstallerFile::Create(tempDir(), name);
    if (created.ok()) {
      sink.file = std::move(*created);
    } else {
      sink.failure = created.error();
    }
  };
  request.onData = [&](std::string_view chunk) -> bool {
    if (sink.status != 200 || sink.failure) return false;
    if (ctx.Done()) {
      sink.cancelled = true;
      return false;
    }
    while (!chunk.empty()) {
      std::size_t room = kDownloadChunk - sink.buffer.size();
      std::size_t take = std::min(room, chunk.size());
      sink.buffer.insert(sink.buffer.end(), chunk.data(), chunk.data() + take);
      chunk.remove_prefix(take);
      if (sink.buffer.size() == kDownloadChunk && !flush()) return false;
    }
    return true;
  };

  auto response = base::http::Do(ctx, request);
  auto httpStatus = [&] { return base::Error("HTTP " + std::to_string(sink.status)); };

  if (!response.ok()) {
    if (sink.status != 0 && sink.status != 200) return httpStatus();
    if (sink.failure) return *sink.failure;
    if (sink.file && (sink.cancelled || ctx.Done())) return ctx.Err();
    return response.error();
  }
  sink.status = response->status;
  if (sink.status != 200) return httpStatus();
  if (sink.failure) return *sink.failure;
  if (!sink.file) return base::Error("no installer file was created");
  if (!flush()) return *sink.failure;
  if (auto finished = sink.file->FinishWriting(); !finished.ok()) return finished.error();

  const std::string got = digest.HexDigest();
  // An empty expected digest never matches: nothing unverified is started.
  if (!base::EqualFoldAscii(got, info.SHA256)) {
    return base::Error("SHA256 mismatch: got " + got + ", want " + info.SHA256);
  }
  return std::move(sink.file);
}

}  // namespace updater
