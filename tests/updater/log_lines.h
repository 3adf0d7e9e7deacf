/*
 * Gathers every line the returned Logger receives under one mutex, so threads may log at once;
 * lines() hands back a copy, which Count searches for exact matches.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "updater/updater.h"

namespace updater {

// Collects log lines from any thread.
class LogLines {
 public:
  // The lambda captures this, so the LogLines must outlive every logger handed out.
  Logger logger() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(const std::string& line) {
    auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace updater
