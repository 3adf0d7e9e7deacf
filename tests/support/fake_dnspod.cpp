/*
 * An in-process HTTP fake of DNSPod's form-encoded record API. Each action path is routed to
 * Handle, which records the request and then, under one mutex, checks for an injected failure, the
 * token and the zone before applying the action to in-memory domain and record lists. After the
 * lock is dropped it calls the change callback and may park the server worker on a condition
 * variable until ReleaseAnswers, and only then sends the JSON. Tests seed state with AddDomain and
 * AddRecord, start the server and read back Records and Requests. Stop releases held answers first
 * so the server can shut down.
 */
#include "support/fake_dnspod.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

using OJson = nlohmann::ordered_json;

// Returns -1 for any non-hex character, so FormDecode can keep a malformed escape as literal text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: '+' becomes a space and %XX becomes one byte, while an invalid or cut-off
// escape is kept verbatim. For example "a%2Bb+c" gives "a+b c", and "%4G" stays "%4G".
std::string FormDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps the order and any repeats, which the client's own checks look at.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // With no '&' left the rest of the body is the last pair and body becomes empty, which ends
    // the loop.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Empty pairs from "&&" or a trailing '&' are skipped.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // A key without '=' is kept with an empty value.
    if (eq == std::string_view::npos) {
      fields.emplace_back(FormDecode(pair), "");
    } else {
      fields.emplace_back(FormDecode(pair.substr(0, eq)), FormDecode(pair.substr(eq + 1)));
    }
  }
  return fields;
}

// Compares ASCII letters without regard to case, so "Example.COM" equals "example.com". The
// unsigned char casts keep tolower defined for high bytes such as UTF-8.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Every answer carries this status object; the code is text, "1" meaning success.
OJson Status(const std::string& code, const std::string& message) {
  OJson s;
  s["code"] = code;
  s["message"] = message;
  s["created_at"] = "2024-01-01 00:00:00";
  return OJson{{"status", s}};
}

// Every field is text except weight, which is null.
OJson RecordJson(const DnspodRecord& r) {
  OJson j;
  j["id"] = r.id;
  j["name"] = r.name;
  j["line"] = r.line;
  j["line_id"] = "0";
  j["type"] = r.type;
  j["ttl"] = r.ttl;
  j["value"] = r.value;
  j["weight"] = nullptr;
  j["mx"] = "0";
  j["enabled"] = "1";
  j["status"] = "enable";
  j["monitor_status"] = "";
  j["remark"] = "";
  j["updated_on"] = "2024-01-01 00:00:00";
  j["use_aqb"] = "no";
  return j;
}

}  // namespace

// The first match wins, so when a field is repeated only its earliest value is seen; Count exposes
// the repeats.
std::optional<std::string> DnspodRequest::Field(const std::string& name) const {
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return std::nullopt;
}

int DnspodRequest::Count(const std::string& name) const {
  return static_cast<int>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; }));
}

// One POST route per action at "/" + action. The name is captured by value because it must outlive
// the loop.
FakeDnspod::FakeDnspod() {
  for (const char* action :
       {"Domain.List", "Record.List", "Record.Create", "Record.Modify", "Record.Remove"}) {
    std::string name = action;
    server_.server().Post("/" + name,
                          [this, name](const httplib::Request& req, httplib::Response& res) {
                            Handle(name, req, res);
                          });
  }
  // Anything else is recorded too, so a wrong path shows up in Requests().
  server_.server().set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Only 404s are recorded here. Requests to a known action were already recorded by Handle, and
    // other error statuses would otherwise add a second entry.
    if (res.status != 404) return;
    DnspodRequest r;
    r.path = req.path;
    r.method = req.method;
    r.body = req.body;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  });
}

FakeDnspod::~FakeDnspod() {
  Stop();
}

void FakeDnspod::Start() {
  server_.Start();
}
void FakeDnspod::Stop() {
  // A held answer would keep the server's worker, and so Stop, waiting.
  ReleaseAnswers();
  server_.Stop();
}

std::string FakeDnspod::baseUrl() const {
  return server_.origin();
}

void FakeDnspod::RequireToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

// Names are compared without case, so a duplicate is ignored and the first id sticks:
// AddDomain("a.com") then AddDomain("A.COM", "7") keeps id "100001".
void FakeDnspod::AddDomain(const std::string& name, const std::string& id) {
  std::lock_guard lock(mu_);
  for (const auto& d : domains_)
    if (EqualFold(d.first, name)) return;
  // A number is consumed only when no id is given.
  domains_.emplace_back(name, id.empty() ? std::to_string(nextDomainId_++) : id);
}

std::string FakeDnspod::AddRecord(const std::string& domain, const std::string& name,
                                  const std::string& type, const std::string& value,
                                  const std::string& line, const std::string& ttl) {
  // Called before taking the lock, because AddDomain locks mu_ itself and std::mutex is not
  // recursive.
  AddDomain(domain);
  std::lock_guard lock(mu_);
  DnspodRecord r;
  // Takes the zone's registered spelling and id, not the caller's spelling.
  for (const auto& d : domains_)
    if (EqualFold(d.first, domain)) {
      r.domain = d.first;
      r.domainId = d.second;
    }
  r.id = std::to_string(nextRecordId_++);
  r.name = name;
  r.type = type;
  r.value = value;
  r.line = line;
  r.ttl = ttl;
  records_.push_back(r);
  return r.id;
}

std::vector<DnspodRecord> FakeDnspod::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<DnspodRequest> FakeDnspod::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeDnspod::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeDnspod::OnChange(ChangeCallback callback) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(callback);
}

void FakeDnspod::FailWith(int httpStatus, std::string body, std::string action) {
  std::lock_guard lock(mu_);
  failure_ = Failure{httpStatus, std::move(body), std::move(action)};
}

void FakeDnspod::ClearFailure() {
  std::lock_guard lock(mu_);
  failure_.reset();
}

void FakeDnspod::HoldAnswers(std::string action) {
  std::lock_guard lock(mu_);
  holdAction_ = std::move(action);
}

// The predicate is re-checked after every wake-up; the result is false when the limit passes
// first.
bool FakeDnspod::WaitForHeldAnswers(int count, std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  return heldChanged_.wait_for(lock, limit, [&] { return heldAnswers_ >= count; });
}

void FakeDnspod::ReleaseAnswers() {
  std::lock_guard lock(mu_);
  // Resetting holdAction_ and notifying wakes every held handler, since each waits for holdAction_
  // to stop equalling its own action.
  holdAction_.reset();
  heldChanged_.notify_all();
}

void FakeDnspod::Handle(const std::string& action, const httplib::Request& req,
                        httplib::Response& res) {
  DnspodRequest rec;
  rec.path = req.path;
  rec.method = req.method;
  rec.contentType = req.get_header_value("Content-Type");
  rec.userAgent = req.get_header_value("User-Agent");
  rec.body = req.body;
  // Parsed before locking, so the lock covers only the shared state.
  rec.fields = ParseForm(req.body);

  OJson answer;
  std::optional<DnspodRecord> changed;
  ChangeCallback onChange;
  {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so failed requests still show in Requests.
    requests_.push_back(rec);
    // An empty failure action matches every action.
    if (failure_ && (failure_->action.empty() || failure_->action == action)) {
      res.status = failure_->status;
      res.set_content(failure_->body, "application/json");
      return;
    }
    // Copied so it can be called after the lock is released.
    onChange = onChange_;
    auto field = [&](const std::string& name) { return rec.Field(name).value_or(""); };

    answer = [&]() -> OJson {
      // The token is checked before anything else, Domain.List included.
      if (token_ && field("login_token") != *token_) return Status("-1", "Login failed");
      if (action == "Domain.List") {
        if (domains_.empty()) return Status("9", "No domains");
        OJson a = Status("1", "Action completed successful");
        a["info"] = {{"domain_total", domains_.size()}};
        OJson list = OJson::array();
        for (const auto& [name, id] : domains_) {
          OJson d;
          // All-digit ids become JSON numbers, so "100001" is sent as 100001 while "abc" stays
          // text.
          bool numeric = !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
            return std::isdigit(c) != 0;
          });
          if (numeric) {
            d["id"] = std::stoll(id);
          } else {
            d["id"] = id;
          }
          d["status"] = "enable";
          d["grade"] = "DP_Free";
          d["ttl"] = "600";
          d["name"] = name;
          d["punycode"] = name;
          list.push_back(d);
        }
        a["domains"] = list;
        return a;
      }

      // Every record action names its zone by domain_id or by domain.
      const std::pair<std::string, std::string>* zone = nullptr;
      for (const auto& d : domains_) {
        // A present domain_id field wins over domain, even when it is empty. The loop keeps the
        // last matching zone.
        if (rec.Field("domain_id") ? d.second == field("domain_id")
                                   : EqualFold(d.first, field("domain")))
          zone = &d;
      }
      if (zone == nullptr) return Status("6", "Domain id invalid");
      auto inZone = [&](const DnspodRecord& r) { return r.domainId == zone->second; };

      if (action == "Record.List") {
        OJson list = OJson::array();
        for (const auto& r : records_) {
          if (!inZone(r)) continue;
          // Each filter applies only when its field was sent at all.
          if (rec.Field("sub_domain") && !EqualFold(r.name, field("sub_domain"))) continue;
          if (rec.Field("record_type") && !EqualFold(r.type, field("record_type"))) continue;
          list.push_back(RecordJson(r));
        }
        // No match after filtering gives code "10", not an empty list.
        if (list.empty()) return Status("10", "No records");
        OJson a = Status("1", "Action completed successful");
        a["domain"] = {{"id", zone->second}, {"name", zone->first}, {"grade", "DP_Free"}};
        a["info"] = {{"sub_domains", std::to_string(list.size())},
                     {"record_total", std::to_string(list.size())}};
        a["records"] = list;
        return a;
      }

      if (action == "Record.Create" || action == "Record.Modify") {
        // Fields are validated in this order: type, then line (name or id), then value.
        if (field("record_type").empty()) return Status("27", "Record type invalid");
        if (field("record_line").empty() && field("record_line_id").empty())
          return Status("26", "Record line invalid");
        if (field("value").empty()) return Status("17", "Record value invalid");
        // Modify edits the stored record in place through target, while Create fills fresh and
        // appends it once it is complete.
        DnspodRecord* target = nullptr;
        DnspodRecord fresh;
        if (action == "Record.Modify") {
          for (auto& r : records_)
            if (inZone(r) && r.id == field("record_id")) target = &r;
          if (target == nullptr) return Status("8", "Record id invalid");
        } else {
          fresh.id = std::to_string(nextRecordId_++);
          fresh.domain = zone->first;
          fresh.domainId = zone->second;
          target = &fresh;
        }
        // An absent sub_domain means the apex "@"; one that is sent but empty stays empty.
        target->name = rec.Field("sub_domain") ? field("sub_domain") : "@";
        target->type = field("record_type");
        target->value = field("value");
        target->line = field("record_line").empty() ? "默认" : field("record_line");
        // Without ttl a modified record keeps its old one and a new record keeps the struct
        // default "600".
        if (rec.Field("ttl")) target->ttl = field("ttl");
        if (action == "Record.Create") records_.push_back(fresh);
        changed = *target;
        OJson a = Status("1", "Action completed successful");
        OJson r;
        r["id"] = changed->id;
        r["name"] = changed->name;
        // Only the Modify answer echoes the value.
        if (action == "Record.Modify") r["value"] = changed->value;
        r["status"] = "enable";
        a["record"] = r;
        return a;
      }

      // Record.Remove
      auto it = std::find_if(records_.begin(), records_.end(), [&](const DnspodRecord& r) {
        return inZone(r) && r.id == field("record_id");
      });
      if (it == records_.end()) return Status("8", "Record id invalid");
      changed = *it;
      records_.erase(it);
      return Status("1", "Action completed successful");
    }();
  }
  // Called without the lock, so the callback may call back into the fake, for example Records,
  // without deadlock.
  if (changed && onChange) onChange(action, *changed);
  {
    std::unique_lock lock(mu_);
    // The optional equals action only when it is set and holds that same text.
    if (holdAction_ == action) {
      // Raised and announced before waiting, so WaitForHeldAnswers can see how many answers are
      // parked at once.
      ++heldAnswers_;
      heldChanged_.notify_all();
      heldChanged_.wait(lock, [&] { return holdAction_ != action; });
      --heldAnswers_;
    }
  }
  // The failure path returned earlier with its own body; here answer is always filled.
  res.set_content(answer.dump(), "application/json");
}

}  // namespace testsupport
