/*
 * Decodes DNSPod's JSON answers into the structs of client.h and sends each API call as a
 * form-encoded POST. Every Decode* runs through Decode, which parses the body, reads the shared
 * "status" object, then lets an action-specific callback register its own members on the same
 * reader, so any member failure surfaces through one status check at the end. Post adds the fixed
 * form fields, caps and sends the request, and passes every failure through the client's Redact so
 * the login token never leaves in an error.
 */
#include "dnspod/client.h"

#include <utility>

#include "base/http_client.h"
#include "base/json.h"

namespace dnspod {
namespace {

using base::json::Json;
using base::json::ObjectReader;

// One mebibyte, given to the HTTP layer as the most answer body it takes.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

base::Status ReadStatus(const ObjectReader& parent, const Json& v, Status& out) {
  if (!v.is_object()) return parent.TypeError("status", v, "dnspodStatus");
  return ObjectReader(v, "dnspodStatus")
      .Field("code", out.code)
      .Field("message", out.message)
      .status();
}

base::Status ReadRecord(const ObjectReader& parent, const Json& v, Record& out) {
  // A null entry is accepted and leaves every member of the record empty; DecodeList still appends
  // that empty record.
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return parent.TypeError("records", v, "dnspodRecord");
  return ObjectReader(v, "dnspodRecord")
      .Field("id", out.id)
      .Field("name", out.name)
      .Field("type", out.type)
      .Field("value", out.value)
      .Field("line", out.line)
      .Field("ttl", out.ttl)
      .status();
}

// An id that DNSPod sends as text in one answer and as a number in another.
base::Status ReadId(const ObjectReader& reader, std::string_view key, const Json& v,
                    std::string& out) {
  // Unsigned is tried before signed so a number above the signed 64-bit range keeps all its
  // digits; 42 becomes "42", -7 becomes "-7", and a fraction, bool or object is a type error.
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_number_unsigned()) {
    out = std::to_string(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    out = std::to_string(v.get<std::int64_t>());
  } else {
    return reader.TypeError(key, v, "string");
  }
  return base::Ok();
}

template <typename Answer>
base::Result<Answer> Decode(std::string_view body, const char* record,
                            void (*members)(ObjectReader&, Answer&)) {
  auto parsed = base::json::ParseObject(body, record);
  if (!parsed.ok()) return parsed.error();
  Answer out;
  ObjectReader reader(*parsed, record);
  // Registered before the action's own members, so every answer type is read for status in the
  // same way.
  reader.Custom("status", "dnspodStatus",
                [&](const Json& v) { return ReadStatus(reader, v, out.status); });
  members(reader, out);
  // The reader's status covers both the status object and whatever the members callback
  // registered.
  if (!reader.status().ok()) return reader.status().error();
  return out;
}

}  // namespace

base::Result<ListAnswer> DecodeList(std::string_view body) {
  return Decode<ListAnswer>(body, "dnspodListResp", [](ObjectReader& reader, ListAnswer& out) {
    reader.Custom("records", "[]dnspodRecord", [&](const Json& v) -> base::Status {
      if (!v.is_array()) return reader.TypeError("records", v, "[]dnspodRecord");
      for (const auto& item : v) {
        Record record;
        if (auto s = ReadRecord(reader, item, record); !s.ok()) return s;
        // Records keep the order of the JSON array.
        out.records.push_back(std::move(record));
      }
      return base::Ok();
    });
  });
}

base::Result<ChangeAnswer> DecodeChange(std::string_view body) {
  return Decode<ChangeAnswer>(body, "dnspodModResp", [](ObjectReader& reader, ChangeAnswer& out) {
    reader.Custom("record", "dnspodRecord", [&](const Json& v) -> base::Status {
      if (!v.is_object()) return reader.TypeError("record", v, "dnspodRecord");
      ObjectReader record(v, "dnspodRecord");
      // Only the id is read from "record"; other members present in it are not read into the
      // answer.
      record.Custom("id", "string",
                    [&](const Json& id) { return ReadId(record, "id", id, out.recordId); });
      return record.status();
    });
  });
}

base::Result<DomainListAnswer> DecodeDomainList(std::string_view body) {
  return Decode<DomainListAnswer>(
      body, "dnspodDomainListResp", [](ObjectReader& reader, DomainListAnswer& out) {
        reader.Custom("domains", "[]dnspodDomain", [&](const Json& v) -> base::Status {
          if (!v.is_array()) return reader.TypeError("domains", v, "[]dnspodDomain");
          for (const auto& item : v) {
            // Unlike null entries in a record list, null domains are dropped rather than kept as
            // empty entries.
            if (item.is_null()) continue;
            if (!item.is_object()) return reader.TypeError("domains", item, "dnspodDomain");
            Domain domain;
            ObjectReader d(item, "dnspodDomain");
            d.Custom("id", "string", [&](const Json& id) {
               return ReadId(d, "id", id, domain.id);
             }).Field("name", domain.name);
            if (!d.status().ok()) return d.status();
            out.domains.push_back(std::move(domain));
          }
          return base::Ok();
        });
      });
}

base::Result<Status> DecodeStatus(std::string_view body) {
  struct StatusOnly {
    Status status;
  };
  // No members beyond status are registered, which suits answers such as Record.Remove's.
  auto answer = Decode<StatusOnly>(body, "dnspodStatusResp", [](ObjectReader&, StatusOnly&) {});
  if (!answer.ok()) return answer.error();
  return answer->status;
}

std::string Redact(std::string text, const std::string& token) {
  auto blot = [&text](const std::string& secret) {
    if (secret.empty()) return;
    // Searching again from pos + 3 starts just past the inserted "***", so the replacement itself
    // is never rescanned; with secret "abc", "abcXabc" becomes "***Xabc" and the next search finds
    // the second match at 4.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
      text.replace(pos, secret.size(), "***");
  };
  blot(token);
  // A token shaped "ID,secret" is blotted whole first, then its part after the first comma on its
  // own, so an echo of just the secret is hidden too; an empty part is skipped by blot.
  if (auto comma = token.find(','); comma != std::string::npos) blot(token.substr(comma + 1));
  return text;
}

base::Result<std::string> Client::Post(const base::Context& ctx, const std::string& action,
                                       Form form) const {
  // Set through operator[], so these replace any same-named fields the caller put in the form.
  form["login_token"] = token_;
  form["format"] = "json";
  form["lang"] = "en";
  // The map keeps keys unique and in ascending byte order.
  std::vector<std::pair<std::string, std::string>> fields(form.begin(), form.end());

  base::http::Request request;
  request.method = "POST";
  request.url = options_.baseUrl + "/" + action;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"User-Agent", kUserAgent}};
  request.body = base::http::FormEncode(fields);
  request.timeout = options_.timeout;
  request.maxBodyBytes = kMaxAnswerBytes;
  request.caFile = options_.caFile;
  auto response = base::http::Do(ctx, request);
  // The member overload that takes an Error, which redacts the message and keeps the error's kind.
  if (!response.ok()) return Redact(response.error());
  if (response->status != 200) {
    // Any status other than 200 is a failure even when a body came back; the body goes into the
    // message, redacted.
    return base::Error(Redact("http " + std::to_string(response->status) + ": " + response->body));
  }
  return std::move(response->body);
}

}  // namespace dnspod
