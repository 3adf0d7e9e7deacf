// HTTP/3 on a connection: the authentication request and the masquerade.

#include "hy2/connection.h"

#include <charconv>

#include "hy2/connection_util.h"
#include "hy2/library_memory.h"

namespace hy2 {

bool Connection::SetupHttp3() {
  nghttp3_callbacks cb{};
  cb.stream_close = H3OnStreamClose;
  cb.recv_data = H3OnRecvData;
  cb.deferred_consume = H3OnDeferredConsume;
  cb.begin_headers = H3OnBeginHeaders;
  cb.recv_header = H3OnRecvHeader;
  cb.end_headers = H3OnEndHeaders;
  cb.stop_sending = H3OnStopSending;
  cb.reset_stream = H3OnResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  // Bounds what one request's header section may make us hold.
  settings.max_field_section_size = 64 * 1024;
  if (nghttp3_conn_server_new(&h3_, &cb, &settings, Http3Memory(), this) != 0) {
    h3_ = nullptr;
    return false;
  }
  nghttp3_conn_set_max_client_streams_bidi(h3_, server_->config().maxIncomingStreams);
  int64_t control = -1, encoder = -1, decoder = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
    return false;
  }
  return true;
}

int Connection::FeedHttp3(int64_t streamId, const uint8_t* data, std::size_t len, bool fin) {
  if (!h3_ && !SetupHttp3()) return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_ssize n = nghttp3_conn_read_stream(h3_, streamId, data, len, fin);
  if (n < 0) {
    pendingClose_.emplace();
    ngtcp2_connection_close_error_set_application_error(
        &*pendingClose_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
    pendingError_ = base::Error(std::string("http3: ") + nghttp3_strerror(static_cast<int>(n)));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  Consume(streamId, static_cast<std::size_t>(n));
  return 0;
}

void Connection::Consume(int64_t streamId, std::size_t n) {
  if (n == 0 || state_ != State::kActive) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, streamId, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

int Connection::H3OnStreamClose(nghttp3_conn*, int64_t streamId, uint64_t, void* connUserData,
                                void*) {
  static_cast<Connection*>(connUserData)->httpStreams_.erase(streamId);
  return 0;
}

int Connection::H3OnRecvData(nghttp3_conn*, int64_t streamId, const uint8_t*, std::size_t datalen,
                             void* connUserData, void*) {
  // Request bodies are not used; hand the credit back at once.
  static_cast<Connection*>(connUserData)->Consume(streamId, datalen);
  return 0;
}

int Connection::H3OnDeferredConsume(nghttp3_conn*, int64_t streamId, std::size_t consumed,
                                    void* connUserData, void*) {
  static_cast<Connection*>(connUserData)->Consume(streamId, consumed);
  return 0;
}

int Connection::H3OnBeginHeaders(nghttp3_conn*, int64_t streamId, void* connUserData, void*) {
  static_cast<Connection*>(connUserData)->httpStreams_[streamId];
  return 0;
}

int Connection::H3OnRecvHeader(nghttp3_conn*, int64_t streamId, int32_t, nghttp3_rcbuf* name,
                               nghttp3_rcbuf* value, uint8_t, void* connUserData, void*) {
  auto* c = static_cast<Connection*>(connUserData);
  auto it = c->httpStreams_.find(streamId);
  if (it == c->httpStreams_.end()) return 0;
  nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
  nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
  std::string key(reinterpret_cast<const char*>(n.base), n.len);
  std::string val(reinterpret_cast<const char*>(v.base), v.len);
  HttpStream& hs = it->second;
  if (hs.answered) return 0;  // trailers are of no use
  if (key == ":method") {
    hs.request.method = val;
  } else if (key == ":path") {
    hs.request.path = val;
  } else if (key == ":authority") {
    hs.request.authority = val;
  } else if (!key.empty() && key[0] == ':') {
    // :scheme and the like are not needed.
  } else {
    if (key == "host" && hs.request.authority.empty()) hs.request.authority = val;
    if (key == "hysteria-auth") hs.auth = val;
    if (key == "hysteria-cc-rx") hs.ccRx = val;
    hs.request.headers.emplace_back(std::move(key), std::move(val));
  }
  return 0;
}

int Connection::H3OnEndHeaders(nghttp3_conn*, int64_t streamId, int, void* connUserData, void*) {
  auto* c = static_cast<Connection*>(connUserData);
  auto it = c->httpStreams_.find(streamId);
  if (it == c->httpStreams_.end()) return 0;
  c->HandleRequest(streamId, it->second);
  return 0;
}

int Connection::H3OnStopSending(nghttp3_conn*, int64_t streamId, uint64_t appErrorCode,
                                void* connUserData, void*) {
  auto* c = static_cast<Connection*>(connUserData);
  ngtcp2_conn_shutdown_stream_read(c->conn_, streamId, appErrorCode);
  return 0;
}

int Connection::H3OnResetStream(nghttp3_conn*, int64_t streamId, uint64_t appErrorCode,
                                void* connUserData, void*) {
  auto* c = static_cast<Connection*>(connUserData);
  ngtcp2_conn_shutdown_stream_write(c->conn_, streamId, appErrorCode);
  return 0;
}

nghttp3_ssize Connection::H3ReadData(nghttp3_conn*, int64_t streamId, nghttp3_vec* vec,
                                     std::size_t veccnt, uint32_t* pflags, void* connUserData,
                                     void*) {
  auto* c = static_cast<Connection*>(connUserData);
  *pflags |= NGHTTP3_DATA_FLAG_EOF;
  auto it = c->httpStreams_.find(streamId);
  if (it == c->httpStreams_.end() || it->second.bodyGiven || veccnt == 0) return 0;
  HttpStream& hs = it->second;
  hs.bodyGiven = true;
  // The body stays in the stream record until the stream closes, which is
  // after the client acknowledged it.
  vec[0].base = reinterpret_cast<uint8_t*>(hs.body.data());
  vec[0].len = hs.body.size();
  return 1;
}

void Connection::HandleRequest(int64_t streamId, HttpStream& hs) {
  if (hs.answered) return;
  hs.answered = true;
  const HttpRequest& r = hs.request;
  const ServerConfig& cfg = server_->config();
  bool isAuth = r.method == "POST" && r.path == "/auth" && r.authority == "hysteria";
  if (isAuth) {
    uint64_t rx = 0;
    auto [ptr, ec] = std::from_chars(hs.ccRx.data(), hs.ccRx.data() + hs.ccRx.size(), rx);
    if (ec != std::errc() || ptr != hs.ccRx.data() + hs.ccRx.size()) rx = 0;
    bool ok = authed_;
    bool fresh = false;
    if (!authed_) {
      AuthResult result = cfg.hooks->Authenticate(clientAddr_, hs.auth, rx);
      if (result.ok) {
        ok = true;
        fresh = true;
        authed_ = true;
        id_ = result.id;
        authDeadline_ = UINT64_MAX;
        MoveTo(Admission::Stage::kAuthenticated);
      }
    }
    if (ok) {
      HttpResponse response;
      response.status = 233;
      response.headers = {{"hysteria-udp", cfg.udpEnabled ? "true" : "false"},
                          {"hysteria-cc-rx", "0"},
                          {"hysteria-padding", RandomPadding(64, 512)}};
      Respond(streamId, hs, response);
      if (fresh) {
        cfg.hooks->LogOnlineState(id_, true);
        cfg.hooks->Connect(clientAddr_, id_, rx);
      }
      return;
    }
  }
  HttpResponse response;
  if (cfg.masquerade) {
    response = cfg.masquerade(r);
  } else {
    response.status = 404;
    response.headers = {{"content-type", "text/plain; charset=utf-8"}};
    response.body = "404 page not found\n";
  }
  Respond(streamId, hs, response);
}

void Connection::Respond(int64_t streamId, HttpStream& hs, const HttpResponse& response) {
  std::vector<std::pair<std::string, std::string>> fields;
  int status = response.status;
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
  bool head = hs.request.method == "HEAD";
  if (!hasLength && status >= 200 && status != 204 && status != 304) {
    fields.emplace_back("content-length", std::to_string(response.body.size()));
  }
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nghttp3_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(name.data());
    nv.value = reinterpret_cast<uint8_t*>(value.data());
    nv.namelen = name.size();
    nv.valuelen = value.size();
    nv.flags = NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  nghttp3_data_reader reader{H3ReadData};
  bool withBody = !head && !response.body.empty();
  if (withBody) hs.body = response.body;
  int rv = nghttp3_conn_submit_response(h3_, streamId, nva.data(), nva.size(),
                                        withBody ? &reader : nullptr);
  if (rv != 0) ngtcp2_conn_shutdown_stream(conn_, streamId, kH3InternalError);
  // Answered: only the body must stay until the client acknowledged it. A
  // client keeping many requests open would otherwise pin their headers.
  hs.request = HttpRequest{};
  hs.auth = std::string();
  hs.ccRx = std::string();
}

}  // namespace hy2
