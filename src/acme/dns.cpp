/*
 * Finds the authoritative name servers of a domain's zone and reads TXT records from chosen
 * servers, using c-ares. Each public call builds its own Channel and runs each query to completion
 * in a local poll loop, so nothing is shared between calls except the library's one-time setup.
 * AuthoritativeServers asks for NS records while walking up the name, then resolves each server's
 * A and AAAA addresses into "address:port" strings. LookupTxt asks the given servers for TXT
 * records and joins the character-strings of each record into one value.
 */
#include "acme/dns.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#endif

#include <ares.h>
// c-ares' own copy pulls in arpa/nameser.h where the system has one and
// supplies the record types where it has not (Windows).
#include <ares_nameser.h>

#include <mutex>

namespace acme {
namespace {

using base::Error;

// Both take the same pollfd array, so the loop below is shared by Windows and POSIX.
int PollSockets(pollfd* fds, int count, int timeoutMs) {
#ifdef _WIN32
  return WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
#else
  return poll(fds, static_cast<nfds_t>(count), timeoutMs);
#endif
}

void InitLibrary() {
  static std::once_flag once;
  // c-ares must be initialised once per process before any channel; call_once also covers
  // concurrent first calls.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

struct Answer {
  // Written only by the query callback; `done` is what ends Query's loop.
  bool done = false;
  int status = ARES_SUCCESS;
  std::string buf;
};

// One c-ares channel bound to a fixed server list.
class Channel {
 public:
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }

  base::Status Init(const std::vector<std::string>& servers, std::chrono::milliseconds timeout,
                    int tries) {
    InitLibrary();
    ares_options opts{};
    // ARES_OPT_TIMEOUTMS makes this value milliseconds, and `tries` is the number of attempts per
    // server.
    opts.timeout = static_cast<int>(timeout.count());
    opts.tries = tries;
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (int rc = ares_init_options(&channel_, &opts, mask); rc != ARES_SUCCESS) {
      channel_ = nullptr;
      return Error(std::string("dns: ") + ares_strerror(rc));
    }
    // An empty list keeps the system's resolver configuration. On a bad list the channel stays
    // allocated and the destructor destroys it.
    if (!servers.empty()) {
      std::string csv = Join(servers, ",");
      if (int rc = ares_set_servers_ports_csv(channel_, csv.c_str()); rc != ARES_SUCCESS) {
        return Error("dns: bad server list " + csv + ": " + ares_strerror(rc));
      }
    }
    return base::Ok();
  }

  // One query, driven to completion here; the context ends it early.
  base::Result<Answer> Query(const base::Context& ctx, const std::string& name, int type) {
    Answer answer;
    ares_query(
        channel_, name.c_str(), ns_c_in, type,
        [](void* arg, int status, int, unsigned char* abuf, int alen) {
          auto* a = static_cast<Answer*>(arg);
          a->done = true;
          a->status = status;
          if (abuf != nullptr && alen > 0) a->buf.assign(reinterpret_cast<char*>(abuf), alen);
        },
        &answer);
    while (!answer.done) {
      if (ctx.Done()) {
        // ares_cancel runs the pending callback with a cancellation status, so it writes into
        // `answer` before this function returns.
        ares_cancel(channel_);
        return ctx.Err();
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      int n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds[n++] = pollfd{socks[i], events, 0};
      }
      // ares_timeout returns the earlier of c-ares' own next deadline and this cap. If c-ares
      // would wait 1.5 s, waitMs is still 100, so `ctx.Done()` is checked about ten times a
      // second.
      timeval maxWait{0, 100 * 1000};  // wake up now and then to notice cancellation
      timeval tv{};
      timeval* next = ares_timeout(channel_, &maxWait, &tv);
      int waitMs = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
      int ready = PollSockets(fds, n, waitMs);
      if (ready <= 0) {
        // On timeout, passing no sockets lets c-ares expire queries and send its retries.
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (int i = 0; i < n; ++i) {
        // Errors and hang-ups count as readable, so c-ares reads the socket and sees the failure.
        ares_socket_t r =
            (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
        if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel_, r, w);
      }
    }
    // A non-success status is returned as data; only cancellation is an error here, and callers
    // decide what each status means.
    return answer;
  }

 private:
  ares_channel channel_ = nullptr;
};

bool NoSuchData(int status) {
  // ENODATA means the name exists without records of that type, and ENOTFOUND means the name does
  // not exist; callers treat both as "nothing here".
  return status == ARES_ENODATA || status == ARES_ENOTFOUND;
}

Error QueryError(const std::string& what, const std::string& name, int status) {
  return Error("dns: " + what + " " + name + ": " + ares_strerror(status));
}

std::vector<std::string> ParseNs(const std::string& buf) {
  std::vector<std::string> names;
  hostent* host = nullptr;
  auto* data = reinterpret_cast<const unsigned char*>(buf.data());
  if (ares_parse_ns_reply(data, static_cast<int>(buf.size()), &host) != ARES_SUCCESS) return names;
  // c-ares reports the NS target names in h_aliases; a reply it cannot parse yields no names.
  for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    names.emplace_back(*alias);
  }
  ares_free_hostent(host);
  return names;
}

std::vector<std::string> ParseAddresses(const std::string& buf, int family, int port) {
  std::vector<std::string> out;
  hostent* host = nullptr;
  auto* data = reinterpret_cast<const unsigned char*>(buf.data());
  int len = static_cast<int>(buf.size());
  int rc = family == AF_INET ? ares_parse_a_reply(data, len, &host, nullptr, nullptr)
                             : ares_parse_aaaa_reply(data, len, &host, nullptr, nullptr);
  if (rc != ARES_SUCCESS) return out;
  for (char** addr = host->h_addr_list; addr != nullptr && *addr != nullptr; ++addr) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(family, *addr, text, sizeof text) == nullptr) continue;
    std::string p = ":" + std::to_string(port);
    out.push_back(family == AF_INET ? std::string(text) + p : "[" + std::string(text) + "]" + p);
  }
  ares_free_hostent(host);
  return out;
}

}  // namespace

base::Result<std::vector<NameServer>> AuthoritativeServers(const base::Context& ctx,
                                                           const DnsOptions& options,
                                                           const std::string& fqdn) {
  Channel channel;
  if (auto st = channel.Init(options.resolvers, options.queryTimeout, options.tries); !st) {
    return st.error();
  }
  std::string name = fqdn;
  while (!name.empty() && name.back() == '.') name.pop_back();
  // Walk up towards the root; a bare top-level name is never the zone we
  // publish in, and its servers would only answer with referrals.
  while (name.find('.') != std::string::npos) {
    auto answer = channel.Query(ctx, name, ns_t_ns);
    if (!answer) return answer.error();
    if (answer->status == ARES_SUCCESS) {
      std::vector<std::string> nsNames = ParseNs(answer->buf);
      std::vector<NameServer> servers;
      for (const auto& ns : nsNames) {
        NameServer server{ns, {}};
        for (int family : {AF_INET, AF_INET6}) {
          auto addr = channel.Query(ctx, ns, family == AF_INET ? ns_t_a : ns_t_aaaa);
          if (!addr) return addr.error();
          // A failed A or AAAA lookup only skips that family; a server with no address in either
          // family is dropped below.
          if (addr->status != ARES_SUCCESS) continue;
          for (auto& a : ParseAddresses(addr->buf, family, options.nameServerPort))
            server.addresses.push_back(std::move(a));
        }
        if (!server.addresses.empty()) servers.push_back(std::move(server));
      }
      if (!servers.empty()) return servers;
      // NS names that all failed to resolve end the walk with an error rather than moving to a
      // parent zone.
      if (!nsNames.empty()) {
        return Error("dns: no address for the name servers of " + name + " (" +
                     Join(nsNames, ", ") + ")");
      }
    } else if (!NoSuchData(answer->status) && answer->status != ARES_EREFUSED &&
               answer->status != ARES_ESERVFAIL && answer->status != ARES_ENOTIMP &&
               answer->status != ARES_ECONNREFUSED) {
      // A server that refuses NS questions (test DNS servers do) only means
      // we learn no zone here; anything else is a real failure.
      return QueryError("NS", name, answer->status);
    }
    // Removes the first label and its dot.
    name.erase(0, name.find('.') + 1);
  }
  // An empty list means no zone on the way up answered with name servers; the caller decides what
  // that means.
  return std::vector<NameServer>{};
}

base::Result<std::vector<std::string>> LookupTxt(const base::Context& ctx,
                                                 const std::vector<std::string>& servers,
                                                 std::chrono::milliseconds queryTimeout, int tries,
                                                 const std::string& fqdn) {
  Channel channel;
  if (auto st = channel.Init(servers, queryTimeout, tries); !st) return st.error();
  auto answer = channel.Query(ctx, fqdn, ns_t_txt);
  if (!answer) return answer.error();
  std::vector<std::string> values;
  // A missing name or record type gives an empty list, not an error, so the caller can keep
  // polling until the record appears.
  if (NoSuchData(answer->status)) return values;
  if (answer->status != ARES_SUCCESS) return QueryError("TXT", fqdn, answer->status);
  ares_txt_ext* txt = nullptr;
  auto* data = reinterpret_cast<const unsigned char*>(answer->buf.data());
  int rc = ares_parse_txt_reply_ext(data, static_cast<int>(answer->buf.size()), &txt);
  if (rc == ARES_ENODATA) return values;
  if (rc != ARES_SUCCESS) return QueryError("TXT", fqdn, rc);
  for (ares_txt_ext* t = txt; t != nullptr; t = t->next) {
    std::string chunk(reinterpret_cast<const char*>(t->txt), t->length);
    // One TXT record may hold several character-strings; record_start marks the first string of
    // each record. A record sent as "ab" and "cd" becomes the single value "abcd". The empty check
    // makes sure the first chunk always opens a value.
    if (t->record_start || values.empty()) {
      values.push_back(std::move(chunk));
    } else {
      values.back() += chunk;
    }
  }
  ares_free_data(txt);
  return values;
}

}  // namespace acme
