/*
 * Runs the HTTP/3 layer of one QUIC connection with nghttp3. The owner feeds it stream data and
 * acknowledgements, and pulls outgoing bytes through Next and Written. Start must come first: it
 * creates the server session and opens the control and QPACK streams. Request headers collect per
 * stream in requests_ until they end; HandleRequest then answers a Hysteria auth request with
 * status 233, and anything else through the masquerade handler or with a 404. Only the response
 * body is kept after answering, for ReadBody to hand out once.
 */
#include "hy2/http3_session.h"

#include <charconv>

#include "hy2/connection_util.h"
#include "hy2/library_memory.h"

namespace hy2 {

Http3Session::~Http3Session() {
  if (h3_) nghttp3_conn_del(h3_);
}

bool Http3Session::Start(ngtcp2_conn* conn) {
  // Static and shared by all sessions; nghttp3 passes each session back as userData.
  static const nghttp3_callbacks kCallbacks = {
      .acked_stream_data = nullptr,
      .stream_close = OnStreamClose,
      .recv_data = OnRecvData,
      .deferred_consume = OnDeferredConsume,
      .begin_headers = OnBeginHeaders,
      .recv_header = OnRecvHeader,
      .end_headers = OnEndHeaders,
      .begin_trailers = nullptr,  // trailers are of no use
      .recv_trailer = nullptr,
      .end_trailers = nullptr,
      .stop_sending = OnStopSending,
      .end_stream = nullptr,
      .reset_stream = OnResetStream,
      .shutdown = nullptr,
  };
  conn_ = conn;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // A 4 KiB QPACK dynamic table, and up to 100 streams may wait on it.
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  // Bounds what one request's header section may make us hold.
  settings.max_field_section_size = 64 * 1024;
  // On failure h3_ is reset, so the destructor, SetMaxClientStreams and Next leave it alone.
  if (nghttp3_conn_server_new(&h3_, &kCallbacks, &settings, Http3Memory(), this) != 0) {
    h3_ = nullptr;
    return false;
  }
  nghttp3_conn_set_max_client_streams_bidi(h3_, config_.maxIncomingStreams);
  // Opens the control stream, then the QPACK encoder and decoder streams; the chain stops at the
  // first failure and returns false.
  int64_t control = -1, encoder = -1, decoder = -1;
  return ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) == 0 &&
         nghttp3_conn_bind_control_stream(h3_, control) == 0 &&
         ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) == 0 &&
         ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) == 0 &&
         nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) == 0;
}

// Returns 0, or the owner's error for a negative read. The bytes nghttp3 reports consumed go back
// to the owner as flow-control credit.
int Http3Session::Feed(int64_t streamId, const uint8_t* data, std::size_t len, bool fin) {
  nghttp3_ssize n = nghttp3_conn_read_stream(h3_, streamId, data, len, fin);
  if (n < 0) return owner_.FailHttp3(static_cast<int>(n));
  owner_.Consume(streamId, static_cast<std::size_t>(n));
  return 0;
}

int Http3Session::Acked(int64_t streamId, uint64_t len) {
  if (nghttp3_conn_add_ack_offset(h3_, streamId, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// A stream nghttp3 never knew is not an error; other failures go to the owner.
int Http3Session::Closed(int64_t streamId, uint64_t appErrorCode) {
  requestStreams_.erase(streamId);
  int rv = nghttp3_conn_close_stream(h3_, streamId, appErrorCode);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return owner_.FailHttp3(rv);
  return 0;
}

int Http3Session::ShutdownRead(int64_t streamId) {
  if (nghttp3_conn_shutdown_stream_read(h3_, streamId) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Http3Session::Unblock(int64_t streamId) {
  if (nghttp3_conn_unblock_stream(h3_, streamId) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

void Http3Session::SetMaxClientStreams(uint64_t maxStreams) {
  if (h3_) nghttp3_conn_set_max_client_streams_bidi(h3_, maxStreams);
}

// Returns 1 with out pointing into vecs (at most kMaxVecs entries), 0 when nothing is ready, or
// the owner's error.
int Http3Session::Next(StreamData& out, ngtcp2_vec* vecs) {
  // Without connection credit nothing of ours would fit anyway.
  if (!h3_ || !ngtcp2_conn_get_max_data_left(conn_)) return 0;
  int fin = 0;
  int64_t streamId = -1;
  nghttp3_ssize cnt = nghttp3_conn_writev_stream(h3_, &streamId, &fin,
                                                 reinterpret_cast<nghttp3_vec*>(vecs), kMaxVecs);
  if (cnt < 0) return owner_.FailHttp3(static_cast<int>(cnt));
  // A stream ID of -1 means no stream has data to write.
  if (streamId == -1) return 0;
  out.id = streamId;
  out.vecs = vecs;
  out.count = static_cast<std::size_t>(cnt);
  out.fin = fin != 0;
  return 1;
}

// Advances nghttp3 by the n bytes the transport actually took from out.
int Http3Session::Written(const StreamData& data, std::size_t n) {
  int rv = nghttp3_conn_add_write_offset(h3_, data.id, n);
  return rv == 0 ? 0 : owner_.FailHttp3(rv);
}

void Http3Session::Blocked(int64_t id) {
  nghttp3_conn_block_stream(h3_, id);
}

void Http3Session::WriteShut(int64_t id) {
  nghttp3_conn_shutdown_stream_write(h3_, id);
}

int Http3Session::OnStreamClose(nghttp3_conn*, int64_t streamId, uint64_t, void* userData, void*) {
  // Drops the request state, including any body still held for ReadBody.
  static_cast<Http3Session*>(userData)->requests_.erase(streamId);
  return 0;
}

int Http3Session::OnRecvData(nghttp3_conn*, int64_t streamId, const uint8_t*, std::size_t datalen,
                             void* userData, void*) {
  // Request bodies are not used; hand the credit back at once.
  static_cast<Http3Session*>(userData)->owner_.Consume(streamId, datalen);
  return 0;
}

int Http3Session::OnDeferredConsume(nghttp3_conn*, int64_t streamId, std::size_t consumed,
                                    void* userData, void*) {
  static_cast<Http3Session*>(userData)->owner_.Consume(streamId, consumed);
  return 0;
}

int Http3Session::OnBeginHeaders(nghttp3_conn*, int64_t streamId, void* userData, void*) {
  // Creates an empty entry; headers on a stream without one are ignored.
  static_cast<Http3Session*>(userData)->requests_[streamId];
  return 0;
}

int Http3Session::OnRecvHeader(nghttp3_conn*, int64_t streamId, int32_t, nghttp3_rcbuf* name,
                               nghttp3_rcbuf* value, uint8_t, void* userData, void*) {
  auto* s = static_cast<Http3Session*>(userData);
  auto it = s->requests_.find(streamId);
  if (it == s->requests_.end()) return 0;
  Request& r = it->second;
  // After the answer, further fields are trailers.
  if (r.answered) return 0;  // trailers are of no use
  nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
  nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
  std::string key(reinterpret_cast<const char*>(n.base), n.len);
  std::string val(reinterpret_cast<const char*>(v.base), v.len);
  if (key == ":method") {
    r.request.method = val;
  } else if (key == ":path") {
    r.request.path = val;
  } else if (key == ":authority") {
    r.request.authority = val;
  } else if (!key.empty() && key[0] == ':') {
    // :scheme and the like are not needed.
  } else {
    // host fills in only when no :authority was seen before it; the two hysteria fields are also
    // kept in the header list.
    if (key == "host" && r.request.authority.empty()) r.request.authority = val;
    if (key == "hysteria-auth") r.auth = val;
    if (key == "hysteria-cc-rx") r.ccRx = val;
    r.request.headers.emplace_back(std::move(key), std::move(val));
  }
  return 0;
}

int Http3Session::OnEndHeaders(nghttp3_conn*, int64_t streamId, int, void* userData, void*) {
  auto* s = static_cast<Http3Session*>(userData);
  auto it = s->requests_.find(streamId);
  if (it != s->requests_.end()) s->HandleRequest(streamId, it->second);
  return 0;
}

int Http3Session::OnStopSending(nghttp3_conn*, int64_t streamId, uint64_t appErrorCode,
                                void* userData, void*) {
  // nghttp3 asks to stop reading this stream, so the QUIC stream's read side is shut with the
  // given code.
  ngtcp2_conn_shutdown_stream_read(static_cast<Http3Session*>(userData)->conn_, streamId,
                                   appErrorCode);
  return 0;
}

int Http3Session::OnResetStream(nghttp3_conn*, int64_t streamId, uint64_t appErrorCode,
                                void* userData, void*) {
  // nghttp3 asks to reset this stream, so the QUIC stream's write side is shut with the given
  // code.
  ngtcp2_conn_shutdown_stream_write(static_cast<Http3Session*>(userData)->conn_, streamId,
                                    appErrorCode);
  return 0;
}

nghttp3_ssize Http3Session::ReadBody(nghttp3_conn*, int64_t streamId, nghttp3_vec* vec,
                                     std::size_t veccnt, uint32_t* pflags, void* userData, void*) {
  // Every call marks end of data. The first call hands the whole body as one vector pointing into
  // r.body; later calls return nothing.
  auto* s = static_cast<Http3Session*>(userData);
  *pflags |= NGHTTP3_DATA_FLAG_EOF;
  auto it = s->requests_.find(streamId);
  if (it == s->requests_.end() || it->second.bodyGiven || veccnt == 0) return 0;
  Request& r = it->second;
  r.bodyGiven = true;
  vec[0].base = reinterpret_cast<uint8_t*>(r.body.data());
  vec[0].len = r.body.size();
  return 1;
}

// Answers once per request. Auth needs POST, path /auth and authority hysteria; a failed
// Authenticate gets the same answer as any other request.
void Http3Session::HandleRequest(int64_t streamId, Request& r) {
  if (r.answered) return;
  r.answered = true;
  const HttpRequest& req = r.request;
  if (req.method == "POST" && req.path == "/auth" && req.authority == "hysteria") {
    uint64_t rx = 0;
    // The value must be all digits: "12345" gives 12345, while "12a" or an empty value gives 0.
    auto [ptr, ec] = std::from_chars(r.ccRx.data(), r.ccRx.data() + r.ccRx.size(), rx);
    if (ec != std::errc() || ptr != r.ccRx.data() + r.ccRx.size()) rx = 0;
    bool fresh = false;
    if (owner_.Authenticate(r.auth, rx, fresh)) {
      HttpResponse response;
      response.status = 233;
      response.headers = {{"hysteria-udp", config_.udpEnabled ? "true" : "false"},
                          {"hysteria-cc-rx", "0"},
                          {"hysteria-padding", RandomPadding(64, 512)}};
      Respond(streamId, r, response);
      // Authenticated runs after the response is submitted, and only when Authenticate reported a
      // fresh authentication.
      if (fresh) owner_.Authenticated(rx);
      return;
    }
  }
  HttpResponse response;
  if (config_.masquerade) {
    response = config_.masquerade(req);
  } else {
    response.status = 404;
    response.headers = {{"content-type", "text/plain; charset=utf-8"}};
    response.body = "404 page not found\n";
  }
  Respond(streamId, r, response);
}

void Http3Session::Respond(int64_t streamId, Request& r, const HttpResponse& response) {
  std::vector<std::pair<std::string, std::string>> fields;
  int status = response.status;
  // A status such as 42 or 1000 becomes 500.
  if (status < 100 || status > 999) status = 500;
  fields.emplace_back(":status", std::to_string(status));
  bool hasLength = false;
  for (const auto& [name, value] : response.headers) {
    std::string lname = Lower(name);
    // Connection-specific fields are forbidden in HTTP/3.
    if (lname.empty() || lname[0] == ':' || lname == "connection" || lname == "keep-alive" ||
        lname == "transfer-encoding" || lname == "upgrade" || lname == "proxy-connection") {
      continue;
    }
    if (lname == "content-length") hasLength = true;
    fields.emplace_back(lname, value);
  }
  bool head = r.request.method == "HEAD";
  // Unless given, content-length comes from the body size, except for 1xx, 204 and 304. A 404 with
  // a 19-byte body gets content-length 19. A HEAD answer keeps the length but sends no body.
  if (!hasLength && status >= 200 && status != 204 && status != 304) {
    fields.emplace_back("content-length", std::to_string(response.body.size()));
  }
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  // nva points into fields, which must outlive the submit call.
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                   reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_data_reader reader{ReadBody};
  bool withBody = !head && !response.body.empty();
  if (withBody) r.body = response.body;
  int rv = nghttp3_conn_submit_response(h3_, streamId, nva.data(), nva.size(),
                                        withBody ? &reader : nullptr);
  // On failure the stream is shut in both directions with kH3InternalError.
  if (rv != 0) ngtcp2_conn_shutdown_stream(conn_, streamId, kH3InternalError);
  // Answered: only the body must stay until the client acknowledged it. A
  // client keeping many requests open would otherwise pin their headers.
  r.request = HttpRequest{};
  r.auth = std::string();
  r.ccRx = std::string();
}

}  // namespace hy2
