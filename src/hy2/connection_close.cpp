// Ending a connection: errors, closing and draining, and the lingering that
// keeps late packets of the peer from starting a new connection.

#include "hy2/connection.h"

#include <asio/post.hpp>

#include "hy2/connection_util.h"

namespace hy2 {

// Turns an ngtcp2 error into an ending. Draining, a dropped connection and both timeouts end
// without sending anything; any other error sends a CONNECTION_CLOSE whose code is, in order of
// preference, the one a callback stored in pendingClose_, the TLS alert for a crypto failure, or
// the ngtcp2 error itself.
void Connection::HandleError(int liberr) {
  if (state_ != State::kActive) return;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      StartDraining();
      return;
    case NGTCP2_ERR_DROP_CONN:
      Drop(base::Error("connection dropped"));
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      Drop(base::Error("timeout: no recent network activity"));
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      Drop(base::Error("timeout: handshake did not complete in time"));
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::optional<base::Error> error;
  if (pendingClose_) {
    ccerr = *pendingClose_;
    error = pendingError_;
  } else if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    error = base::Error("tls handshake failed");
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    error = base::Error(std::string("quic: ") + ngtcp2_strerror(liberr));
  }
  // Guarantees Teardown and the disconnect hook always get a reason.
  if (!error) error = base::Error("connection failed");
  CloseWithError(ccerr, error);
}

void Connection::CloseWithError(const ngtcp2_connection_close_error& ccerr,
                                std::optional<base::Error> error) {
  if (state_ != State::kActive) return;
  // Drop can reach Remove, which hands the connection to server_->Forget; this reference keeps it
  // alive until the method returns.
  auto self = shared_from_this();
  std::size_t n = SendClose(ccerr);
  // Without a close packet there is nothing to repeat, so the connection is removed at once
  // instead of lingering.
  if (n == 0) {
    Drop(std::move(error));
    return;
  }
  // Repeated to peers that missed it.
  closePacket_.assign(server_->txBuffer().data(), server_->txBuffer().data() + n);
  state_ = State::kClosing;
  Teardown(std::move(error));
  Linger();
}

std::size_t Connection::SendClose(const ngtcp2_connection_close_error& ccerr) {
  auto& buffer = server_->txBuffer();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Capped at the path's maximum UDP payload so the close fits one datagram; ngtcp2 fills ps.path
  // with the addresses to send between.
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, buffer.data(),
      std::min(buffer.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)), &ccerr, Now());
  if (n <= 0) return 0;
  PacketPath path = PathOf(ps.path);
  server_->Send(buffer.data(), static_cast<std::size_t>(n), path.to, path.from);
  return static_cast<std::size_t>(n);
}

void Connection::ApplicationClose(uint64_t code, const std::string& why) {
  // Only the first request counts, so its code and reason are the ones the peer sees.
  if (state_ != State::kActive || pendingClose_) return;
  // Callers may sit inside an ngtcp2 callback, where closing is not allowed.
  pendingClose_.emplace();
  ngtcp2_connection_close_error_set_application_error(&*pendingClose_, code, nullptr, 0);
  pendingError_ = base::Error(why);
  // The posted task holds only a weak pointer: by the time it runs the connection may be removed
  // or already closed another way, and then it does nothing.
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::post(server_->io(), [weak] {
    auto c = weak.lock();
    if (!c || c->state_ != State::kActive) return;
    ngtcp2_connection_close_error ccerr = *c->pendingClose_;
    c->CloseWithError(ccerr, c->pendingError_);
  });
}

void Connection::StartDraining() {
  if (state_ != State::kActive) return;
  auto self = shared_from_this();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  // Example: application code 0x100 or any code 0 is clean and reports no error; transport code
  // 0xa yields "closed by client: transport error 0xa", plus up to 128 printable reason
  // characters.
  bool clean =
      ccerr.error_code == 0 || (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION &&
                                ccerr.error_code == kH3NoError);
  std::optional<base::Error> error;
  if (!clean) {
    std::string kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                           ? "application"
                           : "transport";
    std::string text = "closed by client: " + kind + " error " + Hex(ccerr.error_code);
    if (ccerr.reason && ccerr.reasonlen) text += ": " + Printable(ccerr.reason, ccerr.reasonlen);
    error = base::Error(text);
  }
  // Draining sends nothing more, but still lingers to absorb the peer's late packets.
  state_ = State::kDraining;
  Teardown(std::move(error));
  Linger();
}

void Connection::Drop(std::optional<base::Error> error) {
  // Only kGone is checked, so a closing or draining connection can also be dropped immediately.
  if (state_ == State::kGone) return;
  auto self = shared_from_this();
  state_ = State::kGone;
  Teardown(std::move(error));
  Remove();
}

void Connection::CloseByServer() {
  auto self = shared_from_this();
  if (state_ == State::kActive) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, kH3NoError, nullptr, 0);
    SendClose(ccerr);
    state_ = State::kGone;
    Teardown(base::Error("server closed"));
  }
  // Also set when not active: cancelling the timer ends a pending linger wait with an error, so
  // its Remove never runs.
  state_ = State::kGone;
  timer_.cancel();
}

void Connection::Abandon() {
  state_ = State::kGone;
  tcpRelay_.Abandon();
  udpRelay_.Abandon();
  timer_.cancel();
}

// Can run twice for one connection, for example closing and then dropped; disconnected_ keeps the
// hooks to one call per authenticated connection.
void Connection::Teardown(std::optional<base::Error> error) {
  tcpRelay_.CloseAll(error ? *error : base::Error("connection closed"));
  udpRelay_.CloseAll();
  scheduler_.ClearDatagrams();
  if (authed_ && !disconnected_) {
    disconnected_ = true;
    const auto& hooks = server_->config().hooks;
    hooks->LogOnlineState(id_, false);
    hooks->Disconnect(clientAddr_, id_, error);
  }
}

void Connection::Linger() {
  // Keep the IDs routed for a while so late packets of the peer meet the
  // close instead of starting a new connection.
  ngtcp2_duration pto = ngtcp2_conn_get_pto(conn_);
  // Replaces whatever deadline timer was armed; example: a PTO of 100 ms keeps the routes for 300
  // ms.
  timer_.cancel();
  timerExpiry_ = UINT64_MAX;
  timer_.expires_after(std::chrono::nanoseconds(3 * pto));
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait([weak](const asio::error_code& ec) {
    // Set when the wait was cancelled, by CloseByServer or Remove, which have already ended the
    // connection.
    if (ec) return;
    if (auto c = weak.lock()) c->Remove();
  });
}

void Connection::Remove() {
  auto self = shared_from_this();
  state_ = State::kGone;
  timer_.cancel();
  // Each route is removed with this connection passed along, then the list is emptied so a second
  // Remove finds nothing to unroute.
  for (const auto& cid : cids_) server_->RemoveRoute(cid, this);
  cids_.clear();
  server_->Forget(self);
}

}  // namespace hy2
