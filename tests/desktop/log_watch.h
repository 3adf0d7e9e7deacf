#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/logbuf.h"

namespace desktoptest {

// A log ring that lets a test block until a message has been added. The
// ring drops old lines, so the watch keeps its own copy of every message.
class LogWatch {
 public:
  LogWatch()
      : seen_(std::make_shared<Seen>()),
        logs_(std::make_shared<desktop::LogBuf>(500, [seen = seen_](const desktop::LogEntry& e) {
          std::lock_guard lock(seen->mu);
          seen->messages.push_back(e.Msg);
          seen->added.notify_all();
        })) {}

  const std::shared_ptr<desktop::LogBuf>& logs() const { return logs_; }

  // Each is true once such a message has been added; the limit only ends a
  // hang.
  bool WaitFor(const std::string& msg) const {
    return WaitUntil([&](const std::string& m) { return m == msg; });
  }
  bool WaitForPrefix(const std::string& prefix) const {
    return WaitUntil([&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  }

 private:
  struct Seen {
    std::mutex mu;
    std::condition_variable added;
    std::vector<std::string> messages;
  };

  bool WaitUntil(const std::function<bool(const std::string&)>& match) const {
    std::unique_lock lock(seen_->mu);
    return seen_->added.wait_for(lock, std::chrono::minutes(2), [&] {
      return std::any_of(seen_->messages.begin(), seen_->messages.end(), match);
    });
  }

  std::shared_ptr<Seen> seen_;
  std::shared_ptr<desktop::LogBuf> logs_;
};

}  // namespace desktoptest
