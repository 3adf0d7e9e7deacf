/*
 * Serves the local web dashboard through httplib. Handler installs hooks that run for every
 * request and answer, and sends every method to route. route looks the path up in a fixed table
 * and calls a Dashboard member, or falls back to the embedded files. A pre-routing check refuses
 * any non-loopback peer or Host and any cross-origin write. Handlers read and change the
 * controller through App; starting, reissuing, quitting and applying an update run on detached
 * threads and answer at once. The page's Content-Security-Policy is derived from hashes of its own
 * inline blocks.
 */
#include "desktop/dashboard.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>
#include <utility>

#include "base/detached_thread.h"
#include "base/product.h"
#include "base/time.h"
#include "desktop/share.h"
#include "desktop/static_files.h"
#include "platform/firewall.h"

namespace desktop {
namespace {

// Always status 200, compact JSON and a trailing newline.
void writeJSON(httplib::Response& res, const base::json::OrderedJson& value) {
  res.status = 200;
  res.set_content(base::json::DumpCompact(value) + "\n", "application/json; charset=utf-8");
}

void writeError(httplib::Response& res, int status, const std::string& msg) {
  res.status = status;
  res.set_content(msg + "\n", "text/plain; charset=utf-8");
}

// Only methods that can change something are held to the same-origin rule;
// a page elsewhere may read nothing anyway, since no CORS header is sent.
bool originAllowed(const httplib::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  if (!req.has_header("Origin")) return true;
  return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
}

// Returns null for codes without a fixed text; the error handler then writes the bare number.
const char* statusText(int status) {
  switch (status) {
    case 400:
      return "400 bad request";
    case 404:
      return "404 page not found";
    case 408:
      return "408 request timeout";
    case 413:
      return "413 request body too large";
    case 414:
      return "414 request uri too long";
    default:
      return nullptr;
  }
}

// The base64 SHA-256 of each inline block of one element kind ("script",
// "style") in the page, as a policy's source list names it. Blocks with a
// src attribute load a file and are not inline.
std::vector<std::string> inlineHashes(std::string_view page, std::string_view tag) {
  std::vector<std::string> hashes;
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  // A tag matches only when "<script" or "<style" is followed by ">" or whitespace, so "<scripts"
  // is skipped and the search goes on after the tag name.
  for (std::size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    at += open.size();
    if (at >= page.size() ||
        (page[at] != '>' && !std::isspace(static_cast<unsigned char>(page[at]))))
      continue;
    std::size_t bodyStart = page.find('>', at);
    // An unclosed opening or block ends the scan, and blocks after it are not hashed.
    if (bodyStart == std::string_view::npos) break;
    std::string_view attributes = page.substr(at, bodyStart - at);
    std::size_t bodyEnd = page.find(close, ++bodyStart);
    if (bodyEnd == std::string_view::npos) break;
    at = bodyEnd + close.size();
    // This is a plain substring test on the attribute text, so any block with "src=" among its
    // attributes is skipped.
    if (attributes.find("src=") != std::string_view::npos) continue;
    // The browser hashes the text as parsed, where every line break is LF.
    std::string text;
    std::string_view body = page.substr(bodyStart, bodyEnd - bodyStart);
    // CRLF becomes LF and a lone CR becomes LF, so "a\r\nb\rc" is hashed as "a\nb\nc".
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\r') {
        text += body[i];
      } else if (i + 1 >= body.size() || body[i + 1] != '\n') {
        text += '\n';
      }
    }
    unsigned char digest[32];
    gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest);
    const gnutls_datum_t raw{digest, sizeof digest};
    gnutls_datum_t encoded{};
    // A block whose encoding fails adds no hash.
    if (gnutls_base64_encode2(&raw, &encoded) < 0) continue;
    std::string hash(reinterpret_cast<const char*>(encoded.data), encoded.size);
    gnutls_free(encoded.data);
    // Whitespace is stripped from the encoder's output before the value is quoted.
    hash.erase(
        std::remove_if(hash.begin(), hash.end(), [](unsigned char c) { return std::isspace(c); }),
        hash.end());
    // Each entry is quoted in single quotes, as a CSP source list writes a hash.
    hashes.push_back("'sha256-" + hash + "'");
  }
  return hashes;
}

std::string sourceList(const std::vector<std::string>& sources) {
  // No hashes give 'none', so a directive is never left without a source.
  if (sources.empty()) return "'none'";
  std::string list;
  for (const auto& source : sources) list += (list.empty() ? "" : " ") + source;
  return list;
}

// The page is fixed at build time, so its policy is worked out once.
const std::string& pagePolicy() {
  // A function-local static, built on the first call. A missing index.html gives the policy of an
  // empty page, with 'none' for both scripts and styles.
  static const std::string policy = [] {
    const EmbeddedFile* page = FindEmbeddedFile("index.html");
    return ContentSecurityPolicy(page != nullptr ? page->data : std::string_view());
  }();
  return policy;
}

base::json::OrderedJson firewallJson(platform::FirewallVerdict verdict) {
  // canAllow is constant here, since this JSON is built only when a verdict exists, and a verdict
  // exists only with a firewall controller.
  return {{"state", platform::VerdictName(verdict)}, {"canAllow", true}};
}

// The proxy's own evidence first; what was done about the router and the
// firewall is added to it.
base::json::OrderedJson reachJson(const ReachSnapshot& reach) {
  base::json::OrderedJson j = reach.Proxy.ToJson();
  // Without a pinhole, phase is "idle" when the settings ask for one and "off" when they don't.
  j["router"] = reach.Pinhole
                    ? reach.Pinhole->ToJson()
                    : base::json::OrderedJson{{"phase", reach.PinholeWanted ? "idle" : "off"}};
  if (reach.Firewall) j["firewall"] = firewallJson(*reach.Firewall);
  return j;
}

// The method of a route that takes them all.
constexpr std::string_view kAnyMethod = "*";

// Whether a browser may keep the answers on a path.
enum class Caching { kAllowed, kNoStore };

}  // namespace

// err appears only when non-empty. updater is JSON null without an updater. startedAt is formatted
// even when it holds the zero time.
base::json::OrderedJson StateJson(const StateSnapshot& snapshot) {
  base::json::OrderedJson j;
  j["state"] = snapshot.State;
  if (!snapshot.Err.empty()) j["err"] = snapshot.Err;
  j["fqdn"] = snapshot.FQDN;
  j["listen"] = snapshot.Listen;
  j["stats"] = snapshot.Stats.ToJson();
  j["cert"] = snapshot.Cert.ToJson();
  j["ddns"] = snapshot.DDNS.ToJson();
  j["startedAt"] = base::FormatRfc3339(snapshot.StartedAt);
  j["updater"] = snapshot.Updater ? snapshot.Updater->ToJson() : base::json::OrderedJson(nullptr);
  j["reach"] = reachJson(snapshot.Reach);
  return j;
}

bool IsLoopbackPeer(const std::string& remoteAddr) {
  in_addr v4{};
  if (inet_pton(AF_INET, remoteAddr.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, remoteAddr.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A dual-stack listener sees IPv4 peers in mapped form.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsLoopbackHost(const std::string& host) {
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]", "::1"}) {
    if (host.compare(0, name.size(), name) != 0) continue;
    std::string_view rest = std::string_view(host).substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() < 2) continue;
    bool digits = true;
    for (char c : rest.substr(1)) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return false;
}

Dashboard::Dashboard(std::shared_ptr<App> app, std::shared_ptr<LogBuf> logs,
                     std::shared_ptr<base::OneShot> quit, DashboardOptions options)
    : app_(std::move(app)),
      logs_(std::move(logs)),
      quit_(std::move(quit)),
      options_(std::move(options)) {}

void Dashboard::Handler(httplib::Server& server) const {
  // Bodies over maxBodyBytes are refused by the server itself; the error handler below gives such
  // answers the plain-text form.
  server.set_payload_max_length(options_.maxBodyBytes);

  // Runs for every answer, the server's own refusals included, so that a
  // second instance always recognises a running one, and no answer can be
  // framed by another site (which could trick the operator into clicking
  // the page's buttons), sniffed into another type or leak its address.
  server.set_post_routing_handler(
      [policy = pagePolicy()](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-App", base::kAppTag);
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Content-Security-Policy", policy);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
      });
  // Answers the server produces by itself (oversized body, malformed
  // request) get the same plain-text form as ours.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // An answer that already has a body keeps it. Only empty server-made answers are filled
        // in, so a 413 becomes "413 request body too large".
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const char* text = statusText(res.status);
        writeError(res, res.status, text != nullptr ? text : std::to_string(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // All three checks run before any route, static files included, and the first failure answers
    // 403.
    if (!IsLoopbackPeer(req.remote_addr) || !IsLoopbackHost(req.get_header_value("Host")) ||
        !originAllowed(req)) {
      writeError(res, 403, "dashboard is loopback-only");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A request without Content-Length or Transfer-Encoding has no body.
    // The server would try to read one up to the connection's end and
    // refuse a bare "curl -X POST"; and it has no handler table for the
    // rarer methods at all.
    if ((!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) ||
        req.method == "CONNECT" || req.method == "TRACE" || req.method == "PRI") {
      // route is called directly from here, so such a request never reaches the method tables
      // below.
      route(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Each registered method goes to route, which does its own matching. The ".*" patterns only get
  // requests past httplib's own method tables.
  auto all = [this](const httplib::Request& req, httplib::Response& res) { route(req, res); };
  server.Get(".*", all);
  server.Post(".*", all);
  server.Put(".*", all);
  server.Delete(".*", all);
  server.Options(".*", all);
  server.Patch(".*", all);
}

void Dashboard::route(const httplib::Request& req, httplib::Response& res) const {
  using Handler = void (Dashboard::*)(const httplib::Request&, httplib::Response&) const;
  struct Route {
    std::string_view method;  // kAnyMethod: every method
    std::string_view path;
    Handler handler;
    Caching caching = Caching::kAllowed;
  };
  // Built once. Paths must match exactly, with no prefix matching. One path may appear under
  // several methods, as /api/config and /api/share do.
  static const Route kRoutes[] = {
      {kAnyMethod, "/api/state", &Dashboard::handleState},
      {"GET", "/api/config", &Dashboard::handleGetConfig},
      {"PUT", "/api/config", &Dashboard::handlePutConfig},
      {"POST", "/api/start", &Dashboard::handleStart},
      {"POST", "/api/stop", &Dashboard::handleStop},
      {"POST", "/api/ddns/now", &Dashboard::handleDDNSNow},
      {"POST", "/api/cert/reissue", &Dashboard::handleCertReissue},
      {kAnyMethod, "/api/logs", &Dashboard::handleLogs},
      {"POST", "/api/quit", &Dashboard::handleQuit},
      {"POST", "/api/updater/check", &Dashboard::handleUpdaterCheck},
      {"POST", "/api/updater/skip", &Dashboard::handleUpdaterSkip},
      {"POST", "/api/updater/apply", &Dashboard::handleUpdaterApply},
      {kAnyMethod, "/api/clients/sessions", &Dashboard::handleClientSessions},
      {kAnyMethod, "/api/clients/aggregates", &Dashboard::handleClientAggregates},
      // The link carries the proxy password.
      {"GET", "/api/share", &Dashboard::handleShare, Caching::kNoStore},
      {"HEAD", "/api/share", &Dashboard::handleShare, Caching::kNoStore},
      {"POST", "/api/firewall/allow", &Dashboard::handleFirewallAllow},
  };
  const Route* onPath = nullptr;
  const Route* taken = nullptr;
  bool postOnly = true;
  // Scans every entry for the path. taken is the last one whose method fits, and postOnly stays
  // true only when every entry for the path is POST. GET /api/start meets a single POST entry and
  // gets 405 "POST only"; DELETE /api/config gets "method not allowed".
  for (const Route& r : kRoutes) {
    if (r.path != req.path) continue;
    onPath = &r;
    if (r.method == kAnyMethod || r.method == req.method) taken = &r;
    postOnly = postOnly && r.method == "POST";
  }
  if (onPath == nullptr) return handleStatic(req, res);
  // Read from the last entry for the path and set even on a 405; both /api/share entries carry it.
  if (onPath->caching == Caching::kNoStore) res.set_header("Cache-Control", "no-store");
  // One refusal for every path; one that takes POST alone says so.
  if (taken == nullptr) return writeError(res, 405, postOnly ? "POST only" : "method not allowed");
  (this->*taken->handler)(req, res);
}

void Dashboard::handleState(const httplib::Request&, httplib::Response& res) const {
  writeJSON(res, StateJson(app_->Snapshot()));
}

void Dashboard::handleGetConfig(const httplib::Request&, httplib::Response& res) const {
  desktop::Config cfg = app_->Config();
  // Secrets are masked only when set, so the page can tell an empty secret from a stored one.
  if (!cfg.DNSPodToken.empty()) cfg.DNSPodToken = kSecretMask;
  if (!cfg.Password.empty()) cfg.Password = kSecretMask;
  writeJSON(res, ToJson(cfg));
}

void Dashboard::handlePutConfig(const httplib::Request& req, httplib::Response& res) const {
  auto parsed = base::json::Parse(req.body);
  if (!parsed.ok()) {
    writeError(res, 400, parsed.error().message());
    return;
  }
  // Decodes over EmptyConfig rather than the defaults, so a key the page omits comes out empty or
  // false. A JSON null body keeps that empty record.
  desktop::Config in = EmptyConfig();
  if (!parsed->is_null()) {
    if (!parsed->is_object()) {
      writeError(res, 400,
                 "json: cannot unmarshal " + base::json::TypeName(*parsed) + " into Config");
      return;
    }
    if (auto decoded = DecodeConfig(*parsed, in); !decoded.ok()) {
      writeError(res, 400, decoded.error().message());
      return;
    }
  }

  // The page sends the mask back for secrets it never saw; an empty address
  // would lock the operator out or stop the proxy from binding.
  const desktop::Config stored = app_->Config();
  // When the page sends the mask or nothing for a secret, the stored value is kept. Only these
  // four fields fall back to stored values; every other field is taken as sent.
  if (in.DNSPodToken.empty() || in.DNSPodToken == kSecretMask) in.DNSPodToken = stored.DNSPodToken;
  if (in.Password.empty() || in.Password == kSecretMask) in.Password = stored.Password;
  if (in.DashboardAddr.empty()) in.DashboardAddr = stored.DashboardAddr;
  if (in.Listen.empty()) in.Listen = stored.Listen;

  // A failed save answers 500.
  if (auto saved = app_->UpdateConfig(in); !saved.ok()) {
    writeError(res, 500, saved.error().message());
    return;
  }
  res.status = 204;
}

void Dashboard::handleStart(const httplib::Request&, httplib::Response& res) const {
  // The detached thread holds its own shared_ptrs to App and the log, so it may outlive this
  // request. Start's errors reach only the log; the 202 says nothing about the outcome.
  base::StartDetachedThread([app = app_, logs = logs_] {
    if (auto started = app->Start(); !started.ok()) {
      logs->Add("start error: " + started.error().message());
    }
  });
  res.status = 202;
}

void Dashboard::handleStop(const httplib::Request&, httplib::Response& res) const {
  // Stop returns only after its bounded waits, so this answer waits for them too.
  app_->Stop();
  res.status = 204;
}

void Dashboard::handleFirewallAllow(const httplib::Request&, httplib::Response& res) const {
  // Waits for the administrator prompt and the step behind it.
  if (auto allowed = app_->AllowFirewall(); !allowed.ok()) {
    writeError(res, 500, allowed.error().message());
    return;
  }
  logs_->Add("firewall: inbound UDP allowed for the listen port");
  res.status = 204;
}

void Dashboard::handleDDNSNow(const httplib::Request&, httplib::Response& res) const {
  // Bounded by ddnsTimeout; the context is cancelled once the call returns.
  base::Context ctx = base::Context::Background().WithTimeout(options_.ddnsTimeout);
  base::Status done = app_->ForceDDNS(ctx);
  ctx.Cancel();
  if (!done.ok()) {
    writeError(res, 500, done.error().message());
    return;
  }
  res.status = 204;
}

void Dashboard::handleCertReissue(const httplib::Request&, httplib::Response& res) const {
  base::StartDetachedThread([app = app_, logs = logs_] {
    if (auto issued = app->ForceCertReissue(); !issued.ok()) {
      logs->Add("cert reissue error: " + issued.error().message());
    }
  });
  res.status = 202;
}

void Dashboard::handleLogs(const httplib::Request& req, httplib::Response& res) const {
  base::Time since = base::kZeroTime;
  const std::string text = req.get_param_value("since");
  if (!text.empty()) {
    // An unparsable since is ignored, and since stays the zero time.
    if (auto parsed = base::ParseRfc3339(text); parsed.ok()) since = *parsed;
  }
  writeJSON(res, ToJson(logs_->Snapshot(since)));
}

void Dashboard::handleQuit(const httplib::Request&, httplib::Response& res) const {
  // Closes the quit signal on a detached thread after quitDelay, so this handler returns its 204
  // before the signal fires.
  base::StartDetachedThread([quit = quit_, delay = options_.quitDelay] {
    std::this_thread::sleep_for(delay);
    quit->Close();
  });
  res.status = 204;
}

void Dashboard::handleUpdaterCheck(const httplib::Request&, httplib::Response& res) const {
  const auto& updater = app_->updater();
  if (!updater) {
    writeError(res, 500, "updater unavailable");
    return;
  }
  base::Context ctx = base::Context::Background().WithTimeout(options_.checkTimeout);
  // Bounded by checkTimeout; errors come back to the caller as 500.
  base::Status checked = updater->CheckOnce(ctx);
  ctx.Cancel();
  if (!checked.ok()) {
    writeError(res, 500, checked.error().message());
    return;
  }
  res.status = 204;
}

void Dashboard::handleUpdaterSkip(const httplib::Request& req, httplib::Response& res) const {
  std::string version;
  auto parsed = base::json::Parse(req.body);
  if (parsed.ok() && parsed->is_object()) {
    base::json::ObjectReader reader(*parsed, "skip request");
    reader.Field("version", version);
    // A body that fails to parse, a non-object or a decoding problem all end in the same 400
    // "version required".
    if (!reader.status().ok()) version.clear();
  }
  if (version.empty()) {
    writeError(res, 400, "version required");
    return;
  }
  const auto& updater = app_->updater();
  if (!updater) {
    writeError(res, 500, "updater unavailable");
    return;
  }
  updater->Skip(version);
  res.status = 204;
}

void Dashboard::handleUpdaterApply(const httplib::Request&, httplib::Response& res) const {
  const auto& updater = app_->updater();
  if (!updater) {
    writeError(res, 500, "updater unavailable");
    return;
  }
  UpdaterService::InstallFunc install = updater->PendingInstall();
  // Without a pending install, the answer is 400 and nothing starts.
  if (!install) {
    writeError(res, 400, "no update available");
    return;
  }
  base::StartDetachedThread([install = std::move(install), app = app_, logs = logs_, quit = quit_,
                             delay = options_.applyStopDelay] {
    // Not tied to the request: the download outlives the answer.
    base::Context ctx = base::Context::Background().WithCancel();
    base::Status applied = install(ctx);
    ctx.Cancel();
    if (!applied.ok()) {
      logs->Add("update apply failed: " + applied.error().message());
      return;
    }
    logs->Add("installer launched (detached); shutting down to release file lock + mutex");
    // After a successful launch, the thread waits applyStopDelay, then stops the services and
    // closes the quit signal. A failed install is only logged and leaves everything running.
    std::this_thread::sleep_for(delay);
    app->Stop();
    quit->Close();
  });
  res.status = 202;
}

void Dashboard::handleClientSessions(const httplib::Request& req, httplib::Response& res) const {
  const auto& store = app_->clients();
  auto list = base::json::OrderedJson::array();
  // Without a store, both client endpoints answer an empty array rather than an error.
  if (store) {
    int limit = 0;
    std::string text = req.get_param_value("limit");
    std::string_view digits = text;
    // limit takes an optional leading "+" and then decimal digits only. Anything else, zero, a
    // negative number or a value too large for int gives 200. "?limit=+50" gives 50, and
    // "?limit=5x" gives 200.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
    if (text.empty() || ec != std::errc() || end != digits.data() + digits.size() || limit <= 0) {
      limit = 200;
    }
    for (const auto& session : store->Sessions(limit)) list.push_back(session.ToJson());
  }
  writeJSON(res, list);
}

void Dashboard::handleClientAggregates(const httplib::Request&, httplib::Response& res) const {
  const auto& store = app_->clients();
  auto list = base::json::OrderedJson::array();
  if (store) {
    for (const auto& aggregate : store->Aggregates()) list.push_back(aggregate.ToJson());
  }
  writeJSON(res, list);
}

// The link carries the proxy password: it is built on request, never logged
// and, by its route, never kept by the browser's cache.
void Dashboard::handleShare(const httplib::Request&, httplib::Response& res) const {
  const desktop::Config cfg = app_->Config();
  // Incomplete settings answer 409 with the same text Start reports.
  if (auto problems = cfg.Validate(); !problems.empty()) {
    writeError(res, 409, IncompleteSettingsText(problems));
    return;
  }
  auto uri = ClientURI(cfg);
  if (!uri.ok()) {
    writeError(res, 409, uri.error().message());
    return;
  }
  auto svg = QrCodeSvg(*uri);
  if (!svg.ok()) {
    writeError(res, 500, svg.error().message());
    return;
  }
  base::json::OrderedJson answer;
  answer["uri"] = *uri;
  answer["svg"] = *svg;
  writeJSON(res, answer);
}

void Dashboard::handleStatic(const httplib::Request& req, httplib::Response& res) const {
  std::string_view name = req.path;
  // "/" serves index.html. The name is looked up without its leading slash, and a bare "/" never
  // reaches the lookup.
  if (name == "/") name = "/index.html";
  const EmbeddedFile* file = nullptr;
  // "/api/..." never names a file, even if one of that name were embedded.
  if (name.size() > 1 && name.front() == '/' && name.substr(0, 5) != "/api/") {
    file = FindEmbeddedFile(name.substr(1));
  }
  if (file == nullptr) {
    writeError(res, 404, "404 page not found");
    return;
  }
  res.status = 200;
  // The content type comes from the file name's extension, not from its contents.
  res.set_content(std::string(file->data), std::string(ContentTypeFor(file->name)).c_str());
}

std::string ContentSecurityPolicy(std::string_view page) {
  // A page with one inline script and no inline style gets script-src with one hash and style-src
  // 'none'.
  return "default-src 'none'; script-src " + sourceList(inlineHashes(page, "script")) +
         "; style-src " + sourceList(inlineHashes(page, "style")) +
         "; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

std::string_view ContentTypeFor(std::string_view name) {
  // Matches by suffix only and is case-sensitive, so "app.JS" falls through to
  // application/octet-stream.
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".ico")) return "image/vnd.microsoft.icon";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace desktop
