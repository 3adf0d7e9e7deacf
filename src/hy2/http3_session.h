#pragma once

// Internal to the hy2 library: HTTP/3 on one connection. It answers the
// authentication request and hands every other request to the masquerade;
// the connection decides who is authenticated and what follows.

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "hy2/hy2.h"
#include "hy2/send_scheduler.h"

namespace hy2 {

class Http3Session : public StreamSource {
 public:
  // What the session needs from its connection.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The session took `n` bytes of the stream: the client gets the credit.
    virtual void Consume(int64_t streamId, std::size_t n) = 0;
    // An nghttp3 failure ends the connection with its code; returns what
    // the failing ngtcp2 callback returns.
    virtual int FailHttp3(int liberr) = 0;
    // An authentication request. True when the connection is authenticated
    // (`fresh`: by this request).
    virtual bool Authenticate(const std::string& auth, uint64_t rxRate, bool& fresh) = 0;
    // The answer to a fresh authentication has been submitted.
    virtual void Authenticated(uint64_t rxRate) = 0;
  };

  Http3Session(const ServerConfig& config, Owner& owner) : config_(config), owner_(owner) {}
  ~Http3Session() override;
  Http3Session(const Http3Session&) = delete;
  Http3Session& operator=(const Http3Session&) = delete;

  // Opens the control and QPACK streams on `conn`. False on failure.
  bool Start(ngtcp2_conn* conn);
  bool started() const { return h3_ != nullptr; }

  // Unidirectional streams and adopted request streams are ours; proxy
  // streams, rejected ones and those not yet classified are not.
  bool Owns(int64_t streamId) const {
    return (streamId & 0x3) != 0 || requestStreams_.count(streamId) > 0;
  }
  // A client stream whose first bytes make it an HTTP/3 request.
  void Adopt(int64_t streamId) { requestStreams_.insert(streamId); }

  // Stream events for streams we own; 0 or an ngtcp2 error.
  int Feed(int64_t streamId, const uint8_t* data, std::size_t len, bool fin);
  int Acked(int64_t streamId, uint64_t len);
  int Closed(int64_t streamId, uint64_t appErrorCode);
  int ShutdownRead(int64_t streamId);
  int Unblock(int64_t streamId);
  void SetMaxClientStreams(uint64_t maxStreams);

  // StreamSource.
  int Next(StreamData& out, ngtcp2_vec* vecs) override;
  int Written(const StreamData& data, std::size_t n) override;
  void Blocked(int64_t id) override;
  void WriteShut(int64_t id) override;

 private:
  struct Request {
    HttpRequest request;
    std::string auth;
    std::string ccRx;
    bool answered = false;
    // Stays until the stream closes, after the client acknowledged it.
    std::string body;
    bool bodyGiven = false;
  };

  static int OnStreamClose(nghttp3_conn* conn, int64_t streamId, uint64_t appErrorCode,
                           void* userData, void* streamUserData);
  static int OnRecvData(nghttp3_conn* conn, int64_t streamId, const uint8_t* data,
                        std::size_t datalen, void* userData, void* streamUserData);
  static int OnDeferredConsume(nghttp3_conn* conn, int64_t streamId, std::size_t consumed,
                               void* userData, void* streamUserData);
  static int OnBeginHeaders(nghttp3_conn* conn, int64_t streamId, void* userData,
                            void* streamUserData);
  static int OnRecvHeader(nghttp3_conn* conn, int64_t streamId, int32_t token, nghttp3_rcbuf* name,
                          nghttp3_rcbuf* value, uint8_t flags, void* userData,
                          void* streamUserData);
  static int OnEndHeaders(nghttp3_conn* conn, int64_t streamId, int fin, void* userData,
                          void* streamUserData);
  static int OnStopSending(nghttp3_conn* conn, int64_t streamId, uint64_t appErrorCode,
                           void* userData, void* streamUserData);
  static int OnResetStream(nghttp3_conn* conn, int64_t streamId, uint64_t appErrorCode,
                           void* userData, void* streamUserData);
  static nghttp3_ssize ReadBody(nghttp3_conn* conn, int64_t streamId, nghttp3_vec* vec,
                                std::size_t veccnt, uint32_t* pflags, void* userData,
                                void* streamUserData);

  void HandleRequest(int64_t streamId, Request& r);
  void Respond(int64_t streamId, Request& r, const HttpResponse& response);

  const ServerConfig& config_;
  Owner& owner_;
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  std::unordered_set<int64_t> requestStreams_;
  std::unordered_map<int64_t, Request> requests_;
};

}  // namespace hy2
