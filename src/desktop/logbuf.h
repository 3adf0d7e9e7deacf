#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace desktop {

struct LogEntry {
  base::Time Time = base::kZeroTime;
  std::string Msg;
};

base::json::OrderedJson ToJson(const LogEntry& entry);
// A list of entries, or null for "no list" (see LogBuf::Snapshot).
base::json::OrderedJson ToJson(const std::optional<std::vector<LogEntry>>& entries);

// The program's only log: a bounded in-memory ring, safe from any thread.
class LogBuf {
 public:
  // Sees every entry as it is added, in order; may write to a stream.
  using Echo = std::function<void(const LogEntry& entry)>;

  explicit LogBuf(std::size_t maxLines = 500, Echo echo = nullptr)
      : maxLines_(maxLines), echo_(std::move(echo)) {}

  void Add(const std::string& msg);
  void Addf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // With the zero time: every entry (an empty list for an empty ring).
  // Otherwise the entries strictly later than `since`, or no list at all
  // when none is.
  std::optional<std::vector<LogEntry>> Snapshot(base::Time since) const;

 private:
  LogEntry Append(const std::string& msg);

  mutable std::mutex mu_;
  std::deque<LogEntry> lines_;
  const std::size_t maxLines_;
  // Keeps the echo in the ring's order without holding mu_ while it writes.
  std::mutex echoMu_;
  const Echo echo_;
};

}  // namespace desktop
