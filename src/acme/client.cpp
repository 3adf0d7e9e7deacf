/*
 * Issues a certificate for one domain through ACME with dns-01 challenges. New reads the
 * directory, and Register creates the account and keeps its URL as the kid that signed requests
 * need. Obtain creates an order, has SolveAuthorizations publish TXT records through the provider,
 * wait for them, trigger and poll the challenges, then finalizes with a new key's CSR, polls the
 * order and downloads the chain. Every signed request goes through Post, which draws nonces from a
 * mutex-guarded pool that every answer refills, and keeps the last Retry-After for PollUntil.
 */
#include "acme/client.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "acme/dns.h"
#include "base/time.h"

namespace acme {
namespace {

using base::Error;
using base::json::Json;
using Clock = base::Context::Clock;

// Problem type that makes Post retry with a fresh nonce instead of failing.
constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";

// Gives "" when the value is not an object or the member is missing or not a string, so callers
// test for empty instead of checking types.
std::string Str(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Flattens a problem document into one line, "type: detail", then each subproblem recursively as
// "; identifier: type: detail". Example: type T, detail D and one subproblem for a.example with
// detail E give "T: D; a.example: E".
std::string ProblemOf(const Json& problem) {
  std::string text = Str(problem, "type");
  std::string detail = Str(problem, "detail");
  if (!detail.empty()) text += (text.empty() ? "" : ": ") + detail;
  if (problem.is_object() && problem.contains("subproblems") && problem["subproblems"].is_array()) {
    for (const auto& sub : problem["subproblems"]) {
      std::string id = sub.contains("identifier") ? Str(sub["identifier"], "value") : "";
      text += "; " + (id.empty() ? "" : id + ": ") + ProblemOf(sub);
    }
  }
  return text;
}

// Only a JSON object is accepted; anything else becomes an error naming the URL and the HTTP
// status.
base::Result<Json> ParseBody(const base::http::Response& response, const std::string& url) {
  auto parsed = base::json::Parse(response.body);
  if (!parsed || !parsed->is_object()) {
    return Error("acme: unreadable answer from " + url + " (http " +
                 std::to_string(response.status) + ")");
  }
  return std::move(parsed).value();
}

std::string RequireUrl(const Json& object, const char* key) {
  return Str(object, key);
}

}  // namespace

// A JSON body with a type or detail is read as a problem document whose own integer status wins
// over the HTTP one: HTTP 400 with {"status":403,"detail":"x"} gives "acme: error 403: x". Any
// other body is quoted up to its first 200 bytes.
std::string ProblemText(long status, const std::string& body) {
  auto parsed = base::json::Parse(body);
  if (parsed && parsed->is_object() && (parsed->contains("type") || parsed->contains("detail"))) {
    long st = status;
    if (parsed->contains("status") && (*parsed)["status"].is_number_integer()) {
      st = (*parsed)["status"].get<long>();
    }
    return "acme: error " + std::to_string(st) + ": " + ProblemOf(*parsed);
  }
  std::string snippet = body.substr(0, 200);
  return "acme: http " + std::to_string(status) + (snippet.empty() ? "" : ": " + snippet);
}

// Takes both Retry-After forms. "120" gives 120 s, a date already past gives 0, and text that is
// neither gives no value.
std::optional<std::chrono::milliseconds> ParseRetryAfter(
    const std::string& value, std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Ten or more digits are not parsed but taken as a year, which keeps stol and the seconds
    // count in range.
    if (value.size() > 9) return std::chrono::hours(24 * 365);
    return std::chrono::seconds(std::stol(value));
  }
  auto at = base::ParseHttpDate(value);
  if (!at.ok()) return std::nullopt;
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now);
  return std::max(delay, std::chrono::milliseconds(0));
}

// The directory is fetched and checked before the client is handed out, so a returned client
// always has nonce, account and order URLs.
base::Result<std::unique_ptr<Client>> Client::New(const base::Context& ctx, ClientOptions options,
                                                  std::shared_ptr<const EcKey> accountKey,
                                                  std::string accountUrl) {
  if (!accountKey) return Error("acme: no account key");
  if (options.directoryUrl.empty()) return Error("acme: no directory URL");
  std::unique_ptr<Client> client(
      new Client(std::move(options), std::move(accountKey), std::move(accountUrl)));
  // Through Get, so a nonce on the directory answer is already pooled for the first POST.
  auto response = client->Get(ctx, client->options_.directoryUrl, "GET");
  if (!response) return response.error();
  if (response->status != 200) return Error(ProblemText(response->status, response->body));
  auto dir = ParseBody(*response, client->options_.directoryUrl);
  if (!dir) return dir.error();
  client->dir_.newNonce = Str(*dir, "newNonce");
  client->dir_.newAccount = Str(*dir, "newAccount");
  client->dir_.newOrder = Str(*dir, "newOrder");
  if (client->dir_.newNonce.empty() || client->dir_.newAccount.empty() ||
      client->dir_.newOrder.empty()) {
    return Error("acme: directory " + client->options_.directoryUrl + " lacks required URLs");
  }
  return client;
}

base::Status Client::SetDns01Provider(std::shared_ptr<Dns01Provider> provider) {
  if (!provider) return Error("acme: no dns-01 provider");
  dns01_ = std::move(provider);
  return base::Ok();
}

// Key authorization (token, ".", account key thumbprint), hashed with SHA-256 and
// base64url-encoded.
std::string Client::Dns01Value(const std::string& token) const {
  return Base64Url(Sha256(token + "." + key_->Thumbprint()));
}

// Unsigned request; the method parameter lets TakeNonce send HEAD. Bodies are capped at 4 MiB (4
// << 20).
base::Result<base::http::Response> Client::Get(const base::Context& ctx, const std::string& url,
                                               const std::string& method) {
  base::http::Request req;
  req.method = method;
  req.url = url;
  req.timeout = options_.requestTimeout;
  req.caFile = options_.caFile;
  req.maxBodyBytes = 4 << 20;
  auto response = base::http::Do(ctx, req);
  if (response) KeepNonce(*response);
  return response;
}

// Answers without a nonce leave the pool unchanged.
void Client::KeepNonce(const base::http::Response& response) {
  auto nonce = response.Header("Replay-Nonce");
  if (!nonce || nonce->empty()) return;
  std::lock_guard lock(nonceMu_);
  nonces_.push_back(*nonce);
}

// The most recently kept nonce is used first; only an empty pool leads to a newNonce request, made
// outside the lock.
base::Result<std::string> Client::TakeNonce(const base::Context& ctx) {
  {
    std::lock_guard lock(nonceMu_);
    if (!nonces_.empty()) {
      std::string nonce = std::move(nonces_.back());
      nonces_.pop_back();
      return nonce;
    }
  }
  auto response = Get(ctx, dir_.newNonce, "HEAD");
  if (!response) return response.error();
  auto nonce = response->Header("Replay-Nonce");
  if (!nonce || nonce->empty()) return Error("acme: server gave no nonce");
  std::lock_guard lock(nonceMu_);
  // Get() kept it as well; this request spends it.
  auto it = std::find(nonces_.begin(), nonces_.end(), *nonce);
  if (it != nonces_.end()) nonces_.erase(it);
  return *nonce;
}

base::Result<base::http::Response> Client::Post(const base::Context& ctx, const std::string& url,
                                                const std::optional<std::string>& payload,
                                                bool useJwk, const std::string& accept) {
  // Signing by kid needs the account URL that Register sets; only useJwk requests can go out
  // before that.
  if (!useJwk && kid_.empty()) return Error("acme: account is not registered");
  // attempt counts from 0, so badNonceRetries of 2 allows three sends, each with a new nonce.
  for (int attempt = 0;; ++attempt) {
    auto nonce = TakeNonce(ctx);
    if (!nonce) return nonce.error();
    Json header = Json::object();
    header["alg"] = "ES256";
    if (useJwk) {
      header["jwk"] = Json::parse(key_->JwkJson());
    } else {
      header["kid"] = kid_;
    }
    header["nonce"] = *nonce;
    header["url"] = url;
    // The kid and the URL are whatever the server put in its Location
    // headers; bytes that are not UTF-8 must cost this request, not throw
    // out of the issuance run.
    std::string protectedB64 =
        Base64Url(header.dump(-1, ' ', false, Json::error_handler_t::replace));
    // No payload gives an empty payload field, a POST-as-GET, which polling and downloads use.
    std::string payloadB64 = payload ? Base64Url(*payload) : "";
    // The signature covers "protected.payload" exactly as both are sent, base64url-encoded.
    auto sig = key_->SignEs256(protectedB64 + "." + payloadB64);
    if (!sig) return sig.error();
    Json jws = {
        {"protected", protectedB64}, {"payload", payloadB64}, {"signature", Base64Url(*sig)}};

    base::http::Request req;
    req.method = "POST";
    req.url = url;
    req.body = jws.dump();
    req.headers = {{"Content-Type", "application/jose+json"}};
    if (!accept.empty()) req.headers.emplace_back("Accept", accept);
    req.timeout = options_.requestTimeout;
    req.caFile = options_.caFile;
    req.maxBodyBytes = 4 << 20;
    auto response = base::http::Do(ctx, req);
    if (!response) return response.error();
    KeepNonce(*response);
    // Updated on every answer, success or not, and cleared when absent so an old delay never
    // steers a later poll.
    if (auto ra = response->Header("Retry-After")) {
      lastRetryAfter_ = ParseRetryAfter(*ra, std::chrono::system_clock::now());
    } else {
      lastRetryAfter_.reset();
    }
    // Any status below 400 is handed back; callers read the body or headers themselves.
    if (response->status < 400) return response;
    auto problem = base::json::Parse(response->body);
    bool badNonce = problem && problem->is_object() && Str(*problem, "type") == kBadNonce;
    // Only bad-nonce rejections are retried; that answer's own nonce is already pooled for the
    // next attempt.
    if (badNonce && attempt < options_.badNonceRetries) continue;
    return Error(ProblemText(response->status, response->body));
  }
}

base::Result<Json> Client::PostJson(const base::Context& ctx, const std::string& url,
                                    const std::optional<std::string>& payload) {
  auto response = Post(ctx, url, payload);
  if (!response) return response.error();
  return ParseBody(*response, url);
}

base::Result<Registration> Client::Register(const base::Context& ctx, const std::string& email) {
  Json payload = {{"termsOfServiceAgreed", true}};
  if (!email.empty()) payload["contact"] = Json::array({"mailto:" + email});
  // The JWK is used because no kid exists yet; the account URL comes back in Location.
  auto response = Post(ctx, dir_.newAccount, payload.dump(), /*useJwk=*/true);
  if (!response) return response.error();
  auto location = response->Header("Location");
  if (!location || location->empty()) return Error("acme: new account answer has no Location");
  auto body = ParseBody(*response, dir_.newAccount);
  if (!body) return body.error();

  Registration reg;
  reg.uri = *location;
  reg.status = Str(*body, "status");
  if (body->contains("contact") && (*body)["contact"].is_array()) {
    for (const auto& c : (*body)["contact"]) {
      if (c.is_string()) reg.contact.push_back(c.get<std::string>());
    }
  }
  if (body->contains("termsOfServiceAgreed") && (*body)["termsOfServiceAgreed"].is_boolean()) {
    reg.termsOfServiceAgreed = (*body)["termsOfServiceAgreed"].get<bool>();
  }
  reg.orders = Str(*body, "orders");
  if (body->contains("externalAccountBinding")) {
    reg.externalAccountBinding = (*body)["externalAccountBinding"];
  }
  // From here on Post signs with this kid.
  kid_ = reg.uri;
  return reg;
}

// A sleep function from the options, when set, replaces the context's; callers treat false as the
// context having ended.
bool Client::Wait(const base::Context& ctx, std::chrono::milliseconds wait) {
  if (options_.sleep) return options_.sleep(ctx, wait);
  return ctx.Sleep(wait);
}

base::Result<Json> Client::PollUntil(const base::Context& ctx, const std::string& url,
                                     Clock::time_point deadline,
                                     const std::function<bool(const Json&)>& settled,
                                     const std::string& what) {
  // The answer that started the wait (challenge or finalize) may already
  // say when to look; otherwise look at once, then back off.
  if (lastRetryAfter_) {
    // The first wait is capped by maxRetryAfter and by the time left; with no time left, polling
    // starts at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto wait = std::min({*lastRetryAfter_, options_.maxRetryAfter, left});
    if (wait.count() > 0 && !Wait(ctx, wait)) return ctx.Err();
  }
  // Backoff doubles after each unsettled answer up to pollMax: pollMin 1 s and pollMax 8 s give 1,
  // 2, 4, 8, 8 s. A Retry-After replaces the backoff for that wait but the doubling goes on.
  std::chrono::milliseconds backoff = options_.pollMin;
  for (;;) {
    auto object = PostJson(ctx, url, std::nullopt);
    if (!object) return object.error();
    if (settled(*object)) return object;
    std::chrono::milliseconds wait = backoff;
    if (lastRetryAfter_) wait = std::min(*lastRetryAfter_, options_.maxRetryAfter);
    backoff = std::min(backoff * 2, options_.pollMax);
    // Gives up before a wait that would pass the deadline, reporting the last status seen as a
    // timeout.
    if (Clock::now() + wait > deadline) {
      return Error("acme: " + what + " still \"" + Str(*object, "status") + "\" after waiting",
                   base::ErrorKind::kTimeout);
    }
    if (!Wait(ctx, wait)) return ctx.Err();
  }
}

// Succeeds once every authoritative server returns the expected value among the name's TXT
// records; a round stops at the first server that fails and repeats every PollingInterval until
// PropagationTimeout.
base::Status Client::WaitForPropagation(const base::Context& ctx, const std::string& fqdn,
                                        const std::string& value) {
  DnsOptions dns;
  dns.resolvers = options_.dnsResolvers;
  dns.queryTimeout = options_.dnsQueryTimeout;
  auto deadline = Clock::now() + dns01_->PropagationTimeout();
  // Lookups carry the propagation deadline, while the caller's own context is checked separately
  // so its cancellation returns its own error.
  base::Context limited = ctx.WithDeadline(deadline);
  std::string lastProblem = "no answer";
  for (;;) {
    auto servers = AuthoritativeServers(limited, dns, fqdn);
    if (servers) {
      // A zone whose name servers cannot be found (test DNS servers answer
      // no NS questions) is checked at the resolvers themselves.
      std::vector<NameServer> ask = *servers;
      if (ask.empty()) ask.push_back(NameServer{"the resolvers", dns.resolvers});
      bool everywhere = true;
      for (const auto& server : ask) {
        auto values = LookupTxt(limited, server.addresses, dns.queryTimeout, dns.tries, fqdn);
        if (!values) {
          everywhere = false;
          lastProblem = values.error().message();
          break;
        }
        if (std::find(values->begin(), values->end(), value) == values->end()) {
          everywhere = false;
          lastProblem = server.name + ": no matching TXT record yet";
          break;
        }
      }
      if (everywhere) return base::Ok();
    } else {
      lastProblem = servers.error().message();
    }
    if (ctx.Done()) return ctx.Err();
    if (Clock::now() + dns01_->PollingInterval() > deadline) {
      return Error("propagation of " + fqdn + ": time limit exceeded: " + lastProblem,
                   base::ErrorKind::kTimeout);
    }
    if (!ctx.Sleep(dns01_->PollingInterval())) return ctx.Err();
  }
}

// Order of steps: read each authorization, publish every record, wait for all to propagate, ask
// the server to check each challenge, then poll each, all polls sharing one validation deadline.
// Any failure after publishing starts runs cleanUp first.
base::Status Client::SolveAuthorizations(const base::Context& ctx, const std::string& domain,
                                         const std::vector<std::string>& authzUrls) {
  struct Pending {
    std::string authzUrl, challengeUrl, domain, fqdn, value;
    bool presented = false;
  };
  std::vector<Pending> pending;
  base::Status result;
  auto cleanUp = [&] {
    // Records come down whatever the outcome, so a failed attempt leaves no
    // stale TXT values behind in the zone.
    // On a context of its own: a run that was cancelled (the program is
    // stopping) still takes its records down.
    base::Context cleanCtx = base::Context::Background().WithTimeout(options_.cleanupTimeout);
    for (auto& p : pending) {
      if (!p.presented) continue;
      auto st = dns01_->CleanUp(cleanCtx, p.domain, p.fqdn, p.value);
      if (!st && options_.onEvent) {
        options_.onEvent("cleanup of " + p.fqdn + " failed: " + st.error().message());
      }
    }
  };

  // Errors in this loop return before anything is published, so there is nothing to clean.
  for (const auto& url : authzUrls) {
    auto authz = PostJson(ctx, url, std::nullopt);
    if (!authz) return authz.error();
    std::string status = Str(*authz, "status");
    if (status == "valid") continue;
    std::string name = authz->contains("identifier") ? Str((*authz)["identifier"], "value") : "";
    if (status != "pending") {
      return Error("acme: authorization for " + name + " is \"" + status + "\"");
    }
    Pending p;
    p.authzUrl = url;
    p.domain = name;
    if (authz->contains("challenges") && (*authz)["challenges"].is_array()) {
      // With several dns-01 entries the last one wins.
      for (const auto& ch : (*authz)["challenges"]) {
        if (Str(ch, "type") == "dns-01") {
          p.challengeUrl = Str(ch, "url");
          p.value = Dns01Value(Str(ch, "token"));
        }
      }
    }
    if (p.challengeUrl.empty()) {
      return Error("acme: authorization for " + name + " offers no dns-01 challenge");
    }
    // A wildcard uses its base name's record: "*.example.com" gives
    // "_acme-challenge.example.com.".
    std::string base = name.rfind("*.", 0) == 0 ? name.substr(2) : name;
    p.fqdn = "_acme-challenge." + base + ".";
    pending.push_back(std::move(p));
  }
  // When every authorization is already valid no provider is needed, so the provider check comes
  // only here.
  if (pending.empty()) return base::Ok();
  if (!dns01_) return Error("acme: no dns-01 provider set");

  for (auto& p : pending) {
    // Set before the call: a Present cut short may have created the record
    // and lost only the answer, and that record must come down too.
    p.presented = true;
    auto st = dns01_->Present(ctx, p.domain, p.fqdn, p.value);
    if (!st) {
      cleanUp();
      return st.error();
    }
  }
  // All records are published before any wait, so their propagation overlaps.
  for (auto& p : pending) {
    if (auto st = WaitForPropagation(ctx, p.fqdn, p.value); !st) {
      cleanUp();
      return st.error();
    }
  }
  for (auto& p : pending) {
    // "{}" asks the server to start validating, unlike the empty payload that only reads.
    auto answer = Post(ctx, p.challengeUrl, std::string("{}"));
    if (!answer) {
      cleanUp();
      return answer.error();
    }
  }
  auto deadline = Clock::now() + options_.validationTimeout;
  for (auto& p : pending) {
    auto authz = PollUntil(
        ctx, p.authzUrl, deadline,
        [](const Json& a) {
          std::string s = Str(a, "status");
          return s != "pending" && s != "processing";
        },
        "authorization for " + p.domain);
    if (!authz) {
      cleanUp();
      return authz.error();
    }
    if (Str(*authz, "status") != "valid") {
      // The last challenge carrying an error supplies the reason; a missing status shows as 0.
      std::string why;
      if (authz->contains("challenges") && (*authz)["challenges"].is_array()) {
        for (const auto& ch : (*authz)["challenges"]) {
          if (ch.contains("error")) {
            long st = ch["error"].contains("status") && ch["error"]["status"].is_number_integer()
                          ? ch["error"]["status"].get<long>()
                          : 0;
            why = "error " + std::to_string(st) + ": " + ProblemOf(ch["error"]);
          }
        }
      }
      cleanUp();
      return Error("acme: authorization for " + p.domain + " is \"" + Str(*authz, "status") + "\"" +
                   (why.empty() ? "" : ": " + why));
    }
  }
  // Records come down after success as well.
  cleanUp();
  return base::Ok();
}

// The Location of the new order is the URL polled later. The certificate key is new on each call
// and comes back as PEM beside the chain.
base::Result<Certificate> Client::Obtain(const base::Context& ctx, const std::string& domain) {
  Json order = {{"identifiers", Json::array({{{"type", "dns"}, {"value", domain}}})}};
  auto created = Post(ctx, dir_.newOrder, order.dump());
  if (!created) return created.error();
  auto location = created->Header("Location");
  if (!location || location->empty()) return Error("acme: new order answer has no Location");
  std::string orderUrl = *location;
  auto orderObj = ParseBody(*created, dir_.newOrder);
  if (!orderObj) return orderObj.error();

  std::vector<std::string> authzUrls;
  if (orderObj->contains("authorizations") && (*orderObj)["authorizations"].is_array()) {
    for (const auto& a : (*orderObj)["authorizations"]) {
      if (a.is_string()) authzUrls.push_back(a.get<std::string>());
    }
  }
  if (auto st = SolveAuthorizations(ctx, domain, authzUrls); !st) return st.error();

  auto certKey = EcKey::Generate();
  if (!certKey) return certKey.error();
  auto csr = (*certKey)->CertificateRequest(domain);
  if (!csr) return csr.error();
  auto keyPem = (*certKey)->ToPem();
  if (!keyPem) return keyPem.error();

  // One limit, certificateTimeout, covers finalize, polling and download together.
  auto deadline = Clock::now() + options_.certificateTimeout;
  base::Context limited = ctx.WithDeadline(deadline);
  std::string finalizeUrl = RequireUrl(*orderObj, "finalize");
  if (finalizeUrl.empty()) return Error("acme: order has no finalize URL");
  Json finalize = {{"csr", Base64Url(*csr)}};
  auto finalized = PostJson(limited, finalizeUrl, finalize.dump());
  if (!finalized) return finalized.error();
  Json done = *finalized;
  std::string status = Str(done, "status");
  // The finalize answer may already be final; only otherwise is the order polled.
  if (status != "valid" && status != "invalid") {
    auto polled = PollUntil(
        limited, orderUrl, deadline,
        [](const Json& o) {
          std::string s = Str(o, "status");
          return s == "valid" || s == "invalid";
        },
        "order for " + domain);
    if (!polled) return polled.error();
    done = *polled;
  }
  if (Str(done, "status") != "valid") {
    std::string why = done.contains("error") ? ": " + ProblemOf(done["error"]) : "";
    return Error("acme: order for " + domain + " is \"" + Str(done, "status") + "\"" + why);
  }
  std::string certUrl = Str(done, "certificate");
  if (certUrl.empty()) return Error("acme: valid order has no certificate URL");
  // Requests the PEM chain; the body must hold at least one PEM certificate.
  auto chain = Post(limited, certUrl, std::nullopt, false, "application/pem-certificate-chain");
  if (!chain) return chain.error();
  if (chain->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Error("acme: certificate download from " + certUrl + " holds no certificate");
  }
  return Certificate{chain->body, *keyPem};
}

}  // namespace acme
