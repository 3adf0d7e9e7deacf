/*
 * Wraps nlohmann::json with the program's rules. Parse and ParseObject turn text into a value or
 * an Error with the library's bracketed prefix removed; the Dump functions write ordered JSON,
 * replacing invalid UTF-8 and escaping markup characters. ObjectReader decodes one field per call:
 * each Field overload goes through Custom, which finds the key with FindKey, skips absent or null
 * values and keeps the first failure in status_, so later calls do nothing.
 */
#include "base/json.h"

#include "base/strings.h"

namespace base::json {
namespace {

std::string ParseErrorText(const std::exception& e) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads well.
  std::string text = e.what();
  if (!text.empty() && text[0] == '[') {
    auto end = text.find("] ");
    if (end != std::string::npos) text = text.substr(end + 2);
  }
  return "invalid JSON: " + text;
}

// Outside texts, JSON has no "<", ">" or "&", so escaping them in the dump
// touches string contents only.
std::string EscapeMarkup(std::string dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    // nlohmann throws on malformed text, an empty text or trailing data, and the catch turns that
    // into an Error.
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error(ParseErrorText(e));
  }
}

Result<Json> ParseObject(std::string_view text, std::string_view record) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed;
  if (!parsed->is_object()) {
    // For example, "[1]" with record "Config" gives "json: cannot unmarshal array into Config".
    return Error("json: cannot unmarshal " + TypeName(*parsed) + " into " + std::string(record));
  }
  return parsed;
}

// Texts may carry bytes from outside (a peer's error reason, a file name);
// invalid UTF-8 becomes U+FFFD instead of making the whole record
// unwritable.
std::string DumpIndented(const OrderedJson& value) {
  return EscapeMarkup(value.dump(2, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string DumpCompact(const OrderedJson& value) {
  return EscapeMarkup(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// Integers and floats both show as "number" and booleans as "bool"; other types keep nlohmann's
// names, such as "array" or "null".
std::string TypeName(const Json& value) {
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "bool";
  return value.type_name();
}

const Json* FindKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // An exact match wins even when a case variant comes earlier. The fallback follows
  // nlohmann::json's sorted key order, so with keys "Name" and "name", a search for "NAME" finds
  // "Name".
  auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Error ObjectReader::TypeError(std::string_view key, const Json& value,
                              std::string_view expected) const {
  return Error("json: cannot unmarshal " + TypeName(value) + " into field " + record_ + "." +
               std::string(key) + " of type " + std::string(expected));
}

ObjectReader& ObjectReader::Custom(std::string_view key, std::string_view expected,
                                   const std::function<Status(const Json&)>& decode) {
  if (!status_.ok()) return *this;
  const Json* value = FindKey(object_, key);
  if (value == nullptr || value->is_null()) return *this;
  try {
    // Exceptions thrown while decoding, such as from get<>, become a type error that names
    // `expected`.
    status_ = decode(*value);
  } catch (const std::exception&) {
    status_ = TypeError(key, *value, expected);
  }
  return *this;
}

ObjectReader& ObjectReader::Field(std::string_view key, std::string& out) {
  return Custom(key, "string", [&](const Json& v) -> Status {
    if (!v.is_string()) return TypeError(key, v, "string");
    out = v.get<std::string>();
    return Ok();
  });
}

ObjectReader& ObjectReader::Field(std::string_view key, bool& out) {
  return Custom(key, "bool", [&](const Json& v) -> Status {
    if (!v.is_boolean()) return TypeError(key, v, "bool");
    out = v.get<bool>();
    return Ok();
  });
}

ObjectReader& ObjectReader::Field(std::string_view key, Time& out) {
  return Custom(key, "time", [&](const Json& v) -> Status {
    if (!v.is_string()) return TypeError(key, v, "time");
    auto parsed = ParseRfc3339(v.get<std::string>());
    if (!parsed.ok())
      return parsed.error().Wrap("field " + record_ + "." + std::string(key) + ": ");
    out = *parsed;
    return Ok();
  });
}

ObjectReader& ObjectReader::Field(std::string_view key, std::vector<std::string>& out) {
  return Custom(key, "[]string", [&](const Json& v) -> Status {
    if (!v.is_array()) return TypeError(key, v, "[]string");
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (item.is_null()) {
        // A null element becomes an empty string; out is replaced only once every element has
        // decoded, so a bad element leaves it unchanged.
        items.emplace_back();
        continue;
      }
      if (!item.is_string()) return TypeError(key, item, "string");
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return Ok();
  });
}

}  // namespace base::json
