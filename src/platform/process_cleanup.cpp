/*
 * Pure text helpers for running taskkill: one builds its argument list and one reads its output
 * into a count of ended processes, so both can be tested without Windows.
 */
#include "platform/process_cleanup.h"

namespace platform {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> parseTaskkillArgs(std::string_view s) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (!current.empty()) args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

// For "app.exe" and 42 this yields /F, /T, /IM, app.exe, /FI and "PID ne 42", with the filter kept
// as one argument by the quotes.
std::vector<std::string> taskkillArgs(const std::string& name, long exceptPid) {
  return parseTaskkillArgs("/F /T /IM " + name + " /FI \"PID ne " + std::to_string(exceptPid) +
                           "\"");
}

base::Result<int> readTaskkillOutcome(bool runSucceeded, const std::string& runError,
                                      std::string_view output) {
  if (!runSucceeded) {
    // A failed run whose output says nothing matched, in English or Chinese wording, counts as
    // zero processes ended.
    if (Contains(output, "找不到") || Contains(output, "not found")) return 0;
    if (Contains(output, "进程") && Contains(output, "未运行")) return 0;
    return base::Error("taskkill: " + runError + ": " + std::string(output));
  }
  int ended = 0;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    // Each output line with a success marker counts as one ended process.
    if (Contains(line, "SUCCESS") || Contains(line, "成功")) ++ended;
    start = end + 1;
  }
  return ended;
}

}  // namespace platform
