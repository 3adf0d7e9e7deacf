#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/local_http_server.h"

namespace testsupport {

// One DNS record as the fake keeps it. Every member is a text, the way
// DNSPod sends records (ids included).
struct DnspodRecord {
  std::string id;
  std::string domainId;
  std::string domain;  // zone name
  std::string name;    // subdomain, "@" for the apex
  std::string type;
  std::string value;
  std::string line = "默认";
  std::string ttl = "600";
};

// One request as it reached the fake, form fields in the order sent.
struct DnspodRequest {
  std::string path;  // "/Record.List", ...
  std::string method;
  std::string contentType;
  std::string userAgent;
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;

  // First value of the field; nullopt when the field is absent.
  std::optional<std::string> Field(const std::string& name) const;
  // How often the field occurs (a well-behaved client sends each once).
  int Count(const std::string& name) const;
};

// A fake of the DNSPod API on 127.0.0.1 and a free port. It speaks the
// form-encoded POST actions Domain.List, Record.List, Record.Create,
// Record.Modify and Record.Remove and answers in DNSPod's JSON shapes:
//   {"status":{"code":"1","message":...}, "domains":[...]}   (Domain.List)
//   {"status":..., "domain":{...}, "records":[...]}           (Record.List)
//   {"status":..., "record":{...}}                            (Create/Modify)
//   {"status":...}                                            (Remove)
// Record.List answers code "10" when no record matches its filters. Domain
// ids in Domain.List are JSON numbers, as DNSPod sends them; record ids are
// texts. Everything is thread-safe.
class FakeDnspod {
 public:
  using ChangeCallback = std::function<void(const std::string& action, const DnspodRecord& record)>;

  FakeDnspod();
  ~FakeDnspod();
  FakeDnspod(const FakeDnspod&) = delete;
  FakeDnspod& operator=(const FakeDnspod&) = delete;

  void Start();
  void Stop();

  // "http://127.0.0.1:PORT", without a trailing slash; actions are at
  // baseUrl() + "/" + action.
  std::string baseUrl() const;

  // When set, a request whose login_token differs is answered with code
  // "-1" ("Login failed"). Unset, any token is accepted.
  void RequireToken(std::string token);

  // Registers a zone; an empty id picks the next free number.
  void AddDomain(const std::string& name, const std::string& id = "");

  // Adds a record (its zone is registered on the fly) and returns its id.
  std::string AddRecord(const std::string& domain, const std::string& name, const std::string& type,
                        const std::string& value, const std::string& line = "默认",
                        const std::string& ttl = "600");

  std::vector<DnspodRecord> Records() const;
  std::vector<DnspodRequest> Requests() const;
  void ClearRequests();

  // Called after every successful create, modify and remove, on the
  // server's thread and without the fake's lock held, before the answer is
  // sent (so the change is visible elsewhere once the client has its answer).
  void OnChange(ChangeCallback callback);

  // Answers every following request (or only those of `action`, e.g.
  // "Record.Modify") with this status and body, without touching the
  // records. Requests are still recorded.
  void FailWith(int httpStatus, std::string body, std::string action = "");
  void ClearFailure();

  // Carries out every following request of `action` (the record is created,
  // the request recorded, OnChange called) and then holds its answer back
  // until ReleaseAnswers() or Stop(): an answer lost on its way, as far as
  // a client that gives up meanwhile can tell.
  void HoldAnswers(std::string action);
  // Waits until `count` answers are being held back at once; false when
  // that did not happen within `limit`.
  bool WaitForHeldAnswers(int count,
                          std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
  // Sends the held answers and holds no more.
  void ReleaseAnswers();

 private:
  struct Failure {
    int status;
    std::string body;
    std::string action;
  };

  void Handle(const std::string& action, const httplib::Request& req, httplib::Response& res);

  LocalHttpServer server_;
  mutable std::mutex mu_;
  std::optional<std::string> token_;
  std::vector<std::pair<std::string, std::string>> domains_;  // name, id
  std::vector<DnspodRecord> records_;
  std::vector<DnspodRequest> requests_;
  std::optional<Failure> failure_;
  std::optional<std::string> holdAction_;
  int heldAnswers_ = 0;
  std::condition_variable heldChanged_;
  ChangeCallback onChange_;
  long nextDomainId_ = 100001;
  long nextRecordId_ = 500001;
};

}  // namespace testsupport
