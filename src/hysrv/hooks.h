#pragma once

// What the proxy plugs into the library: the password check, connection
// and traffic records, the reach counter and the masquerade answer.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "clientstats/store.h"
#include "hy2/hy2.h"
#include "hysrv/reach.h"
#include "hysrv/stats.h"

namespace hysrv {

using EventFunc = std::function<void(const std::string&)>;

// 32 lower-case hex digits from 16 bytes of GnuTLS's random source; the
// session store keys its records on it, so it must never repeat.
base::Result<std::string> NewSessionId();

// Checks the one shared password.
class PasswordAuth {
 public:
  PasswordAuth(std::string password, std::shared_ptr<LiveStats> stats)
      : password_(std::move(password)), stats_(std::move(stats)) {}

  hy2::AuthResult Authenticate(const std::string& addr, const std::string& auth,
                               uint64_t rxRate) const;

 private:
  std::string password_;
  std::shared_ptr<LiveStats> stats_;
};

// Connection events: counters, the session store and the log.
class EventLogger {
 public:
  EventLogger(std::shared_ptr<LiveStats> stats, EventFunc onEvent,
              std::shared_ptr<clientstats::Store> clients)
      : stats_(std::move(stats)), onEvent_(std::move(onEvent)), clients_(std::move(clients)) {}

  void Connect(const std::string& addr, const std::string& id, uint64_t txRate) const;
  void Disconnect(const std::string& addr, const std::string& id,
                  const std::optional<base::Error>& error) const;

 private:
  std::shared_ptr<LiveStats> stats_;
  EventFunc onEvent_;
  std::shared_ptr<clientstats::Store> clients_;
};

// Traffic reports go to the session store. No quota is enforced: a false
// answer would cut the client's whole connection.
class TrafficLogger {
 public:
  explicit TrafficLogger(std::shared_ptr<clientstats::Store> clients)
      : clients_(std::move(clients)) {}

  bool LogTraffic(const std::string& id, uint64_t up, uint64_t down) const;

 private:
  std::shared_ptr<clientstats::Store> clients_;
};

// The library takes one hook object; this joins the three records.
class HookSet : public hy2::Hooks {
 public:
  HookSet(PasswordAuth auth, EventLogger events, TrafficLogger traffic,
          std::shared_ptr<ReachCounter> reach)
      : auth_(std::move(auth)),
        events_(std::move(events)),
        traffic_(std::move(traffic)),
        reach_(std::move(reach)) {}

  hy2::AuthResult Authenticate(const std::string& clientAddr, const std::string& auth,
                               uint64_t rxRate) override {
    return auth_.Authenticate(clientAddr, auth, rxRate);
  }
  void Connect(const std::string& clientAddr, const std::string& id, uint64_t txRate) override {
    events_.Connect(clientAddr, id, txRate);
  }
  void Disconnect(const std::string& clientAddr, const std::string& id,
                  const std::optional<base::Error>& error) override {
    events_.Disconnect(clientAddr, id, error);
  }
  bool LogTraffic(const std::string& id, uint64_t up, uint64_t down) override {
    return traffic_.LogTraffic(id, up, down);
  }
  void DatagramReceived(const asio::ip::udp::endpoint& from) override { reach_->Datagram(from); }
  void HandshakeCompleted(const asio::ip::udp::endpoint& from) override { reach_->Handshake(from); }

 private:
  PasswordAuth auth_;
  EventLogger events_;
  TrafficLogger traffic_;
  std::shared_ptr<ReachCounter> reach_;
};

// What anyone who is not an authenticated client sees: a redirect to the
// masquerade site (its URL followed by the request path, query dropped), or
// a plain 404 when no site is set.
hy2::MasqueradeHandler BuildMasqHandler(const std::string& masqURL);

}  // namespace hysrv
