/*
 * Runs one HTTP(S) exchange per call to Do on a private libcurl easy handle driven through a multi
 * handle, so that between transfer steps the loop can check the caller's context and a header
 * deadline. Configure connects OnHeader and OnBody to a Transfer on Do's stack, which collects the
 * status, headers and body, caps or streams the body, and fires onResponse once through Announce.
 * After the loop, Do turns curl's result and the Transfer's flags into a Response or an Error that
 * starts with the method and URL. FormEncode stands apart: it builds form bodies for requests to
 * send.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "base/unicode.h"

namespace base::http {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init runs at most once per process, in whichever thread calls Do first; call_once
// makes concurrent first callers wait for it.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State that the curl callbacks and Do share for one exchange; curl holds its address as callback
// data, so it must outlive the handle's use.
struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  Response response;
  bool headersDone = false;
  // Keeps onResponse to a single call, whether the first body chunk or Do's end-of-transfer call
  // comes first.
  bool responseAnnounced = false;
  bool receiverStopped = false;
  std::size_t bodyBytes = 0;

  void Announce() {
    if (responseAnnounced) return;
    responseAnnounced = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (request->onResponse) {
      curl_off_t length = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      request->onResponse(response.status, static_cast<long long>(length));
    }
  }
};

// Trims with isspace; the unsigned char cast keeps bytes above 127 from becoming negative
// arguments.
std::string Trim(std::string_view text) {
  size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(start, end - start));
}

// curl passes header lines one at a time, line ending included; returning the full count lets the
// transfer go on.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect or an interim 1xx answer).
    t->response.headers.clear();
    t->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    t->headersDone = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Body bytes prove that the headers are in, even when no blank line was seen.
  t->headersDone = true;
  t->Announce();
  std::string_view chunk(data, n);
  const auto& cap = t->request->maxBodyBytes;
  // With a cap of 100, bodyBytes 90 and a 30-byte chunk, only 10 bytes are kept and truncated is
  // set; a chunk arriving at the cap keeps nothing.
  if (cap && t->bodyBytes + n > *cap) {
    chunk = chunk.substr(0, *cap - t->bodyBytes);
    t->response.truncated = true;
  }
  t->bodyBytes += chunk.size();
  if (t->request->onData) {
    // An empty chunk, such as one lying wholly beyond the cap, is not passed to the receiver.
    if (!chunk.empty() && !t->request->onData(chunk)) {
      t->receiverStopped = true;
      return 0;
    }
  } else {
    t->response.body.append(chunk);
  }
  // Returning short makes curl stop reading; the cap is not a failure.
  return t->response.truncated ? 0 : n;
}

// Deleters let unique_ptr release each curl object on every return path in Do.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Scheme names are case-insensitive ("HTTPS://" is https too).
bool IsHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() && EqualFoldAscii(url.substr(0, kScheme.size()), kScheme);
}

long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// curl keeps pointers to r.body (POSTFIELDS), the header list and &t without copying them, so all
// three must stay alive until Do removes the handle.
void Configure(CURL* easy, const Request& r, Transfer& t, curl_slist* headers) {
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy together with a no-proxy list of "*" keeps curl from taking a proxy from the
  // environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // What an https request fetches is trusted for coming over TLS (a
  // manifest's digest, an ACME or DNSPod answer); a redirect to plain http
  // would hand it to anyone on the path. Plain requests may go either way.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(r.url) ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // An empty encoding string makes curl offer every encoding it supports and decode the body, so
  // maxBodyBytes and onData count decoded bytes.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (r.ipv6Only) curl_easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6);
  // Millis truncates, and curl reads 0 as "no limit", so any positive value under 1 ms is raised
  // to 1.
  if (r.connectTimeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, Millis(r.connectTimeout)));
  if (r.timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, Millis(r.timeout)));
  // Less than 1 byte per second over the window counts as a stall; the window is floored to whole
  // seconds with a minimum of 1, so 2.5 s becomes 2 and 300 ms becomes 1.
  if (r.stallTimeout.count() > 0) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(r.stallTimeout).count();
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(seconds)));
  }
  // Without a CA file curl verifies against the system's authorities (on
  // Windows its certificate store, through GnuTLS's system trust).
  if (!r.caFile.empty()) {
    // GnuTLS opens it with fopen; curl keeps its own copy of the text.
    curl_easy_setopt(easy, CURLOPT_CAINFO, PathForNarrowApi(r.caFile).c_str());
#ifndef _WIN32
    curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
#endif
  }
  if (r.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
}

// libcurl reports a redirect it may not follow as an unsupported protocol,
// which reads like a fault of ours; say what was refused instead. By then
// the effective address is the redirect's target.
std::optional<std::string> RefusedRedirect(CURL* easy) {
  // Only a 3xx status whose effective URL is not https produces this message; in every other case
  // curl's own text stands.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* target = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &target);
  if (status < 300 || status > 399 || target == nullptr || IsHttps(target)) return std::nullopt;
  return "redirect to " + std::string(target) +
         " refused: an https request follows only https redirects";
}

}  // namespace

// Linear scan in arrival order, so the first of several same-named headers wins.
std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return std::nullopt;
}

Result<Response> Do(const Context& ctx, const Request& request) {
  GlobalInitOnce();
  const std::string what = request.method + " " + request.url + ": ";
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error(what + "cannot create an HTTP transfer");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [key, value] : request.headers) {
    std::string line = key + ": " + value;
    // curl_slist_append returns the list's head, which the first append creates, so ownership
    // passes through release and reset.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  Transfer t;
  t.request = &request;
  t.easy = easy.get();
  Configure(easy.get(), request, t, headers.get());

  curl_multi_add_handle(multi.get(), easy.get());
  const bool headerLimited = request.headerTimeout.count() > 0;
  // The header deadline counts from the start of Do, before connecting, not from the first byte.
  const auto headerDeadline = Clock::now() + request.headerTimeout;
  CURLcode result = CURLE_OK;
  std::optional<Error> stopped;
  // Each pass lets curl advance, then checks completion, the context and the header deadline in
  // that order, then waits at most 20 ms for socket activity, so a fired context is seen within
  // about that long.
  for (;;) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    if (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued);
        msg && msg->msg == CURLMSG_DONE) {
      result = msg->data.result;
      break;
    }
    if (ctx.Done()) {
      stopped = ctx.Err();
      break;
    }
    if (headerLimited && !t.headersDone && Clock::now() >= headerDeadline) {
      stopped = Error("timeout awaiting response headers", ErrorKind::kTimeout);
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
  }
  // The handle is detached before either handle's deleter runs.
  curl_multi_remove_handle(multi.get(), easy.get());

  // A context or deadline stop wins over curl's result, because the transfer did not finish.
  if (stopped) return Error(what + stopped->message(), stopped->kind());
  if (t.receiverStopped)
    return Error(what + "transfer stopped by the receiver", ErrorKind::kCancelled);
  // Reaching the cap also returns 0 from OnBody, and that write error is expected.
  if (result == CURLE_WRITE_ERROR && t.response.truncated) result = CURLE_OK;
  if (result == CURLE_UNSUPPORTED_PROTOCOL && IsHttps(request.url)) {
    if (auto refused = RefusedRedirect(easy.get()); refused) return Error(what + *refused);
  }
  if (result == CURLE_OPERATION_TIMEDOUT)
    return Error(what + curl_easy_strerror(result), ErrorKind::kTimeout);
  if (result != CURLE_OK) return Error(what + curl_easy_strerror(result));
  // For an empty or HEAD body, OnBody never ran, so the status is read and onResponse fires here.
  t.Announce();
  return std::move(t.response);
}

// Fields join with "&" in the order given, letters, digits and "-_.~" stay as they are, a space
// becomes "+", and every other byte becomes %XX in upper-case hex: {{"q","a b"},{"n","1&2"}} gives
// "q=a+b&n=1%262". No fields give an empty text.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto escape = [](const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += escape(key) + "=" + escape(value);
  }
  return body;
}

}  // namespace base::http
