/*
 * Keeps recent log lines in a ring with a fixed maximum size, guarded by a mutex. Each line can
 * also be echoed, in the same order, to a sink, and the lines can be turned into JSON for callers
 * that ask for those after a given time.
 */
#include "desktop/logbuf.h"

#include <cstdarg>
#include <cstdio>

namespace desktop {

base::json::OrderedJson ToJson(const LogEntry& entry) {
  base::json::OrderedJson j;
  j["t"] = base::FormatRfc3339(entry.Time);
  j["m"] = entry.Msg;
  return j;
}

base::json::OrderedJson ToJson(const std::optional<std::vector<LogEntry>>& entries) {
  // No list becomes JSON null, which is not the same as an empty array.
  if (!entries) return nullptr;
  auto list = base::json::OrderedJson::array();
  for (const auto& entry : *entries) list.push_back(ToJson(entry));
  return list;
}

void LogBuf::Add(const std::string& msg) {
  if (!echo_) {
    Append(msg);
    return;
  }
  // echoMu_ covers both the append and the echo, so two threads cannot echo their lines in an
  // order other than the ring's.
  std::lock_guard echoLock(echoMu_);
  echo_(Append(msg));
}

LogEntry LogBuf::Append(const std::string& msg) {
  std::lock_guard lock(mu_);
  lines_.push_back(LogEntry{base::Now(), msg});
  // The entry is copied before trimming: with maxLines_ 0, the new line itself is popped at once.
  LogEntry added = lines_.back();
  while (lines_.size() > maxLines_) lines_.pop_front();
  return added;
}

void LogBuf::Addf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures, on a copy, because it uses up the va_list. A negative result,
  // meaning a format error, leaves the text empty.
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // size + 1 makes room for the terminator that vsnprintf writes, which lands in the string's own
  // null slot.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  Add(text);
}

std::optional<std::vector<LogEntry>> LogBuf::Snapshot(base::Time since) const {
  std::lock_guard lock(mu_);
  if (base::IsZero(since)) return std::vector<LogEntry>(lines_.begin(), lines_.end());
  std::vector<LogEntry> newer;
  for (const auto& entry : lines_) {
    if (entry.Time > since) newer.push_back(entry);
  }
  // Returns no list at all, rather than an empty one, when nothing is newer than `since`.
  if (newer.empty()) return std::nullopt;
  return newer;
}

}  // namespace desktop
