#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/endpoints.h"
#include "base/error.h"
#include "base/product.h"

// The DNSPod API as both of its users speak it: the certificate's DNS-01
// solver and the AAAA record upkeep. This part sends, redacts and decodes;
// records.h holds the record operations on top of it.
namespace dnspod {

// DNSPod asks every API user to name itself and give a contact.
inline constexpr const char* kUserAgent = base::kDnsApiUserAgent;

struct Options {
  std::string baseUrl = base::Endpoints::Production().dnspodAPI;           // no trailing slash
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);  // per request
  std::string caFile;  // extra trusted CAs (tests)
};

using Form = std::map<std::string, std::string>;

// Answers as DNSPod sends them. Decoding is strict: a member of another JSON
// type than text is an error, except where DNSPod itself mixes types (ids).
struct Status {
  std::string code;  // "1" is success
  std::string message;
};

struct Record {
  std::string id;
  std::string name;
  std::string type;
  std::string value;
  std::string line;
  std::string ttl;
};

// Record.List
struct ListAnswer {
  Status status;
  std::vector<Record> records;
};

// Record.Create and Record.Modify. DNSPod writes the record id as text in
// Create answers and as a number in Modify ones; either is taken, and the
// record's other members are not read.
struct ChangeAnswer {
  Status status;
  std::string recordId;
};

struct Domain {
  std::string id;  // a number in DNSPod's answers, kept as its text
  std::string name;
};

// Domain.List
struct DomainListAnswer {
  Status status;
  std::vector<Domain> domains;
};

base::Result<ListAnswer> DecodeList(std::string_view body);
base::Result<ChangeAnswer> DecodeChange(std::string_view body);
base::Result<DomainListAnswer> DecodeDomainList(std::string_view body);
// Any action's status alone (Record.Remove answers nothing else).
base::Result<Status> DecodeStatus(std::string_view body);

// `text` with the login token, and its secret half on its own, blotted out,
// whatever their length: answers and errors may echo what was sent.
std::string Redact(std::string text, const std::string& token);

// Holds no mutable state, so one client may serve several threads at once.
class Client {
 public:
  Client() = default;
  Client(std::string token, Options options)
      : token_(std::move(token)), options_(std::move(options)) {}

  // One API call: the body of a 200 answer. Any other status fails with
  // "http %d: %s" and the body. Every error comes back with the token
  // redacted and its kind kept.
  base::Result<std::string> Post(const base::Context& ctx, const std::string& action,
                                 Form form) const;

  std::string Redact(std::string text) const { return dnspod::Redact(std::move(text), token_); }
  base::Error Redact(const base::Error& error) const {
    return base::Error(Redact(error.message()), error.kind());
  }

  const std::string& token() const { return token_; }
  const Options& options() const { return options_; }

 private:
  std::string token_;  // "ID,secret", sent as login_token
  Options options_;
};

}  // namespace dnspod
