#pragma once
// A display and a wine prefix that belong to one test and end with it.
//
// Cases used to share one wine prefix, so one wine server outlived each
// case together with the windows it had made on that case's display, and
// ending one case's Windows session reached whatever else ran in the prefix.
// Here the test's wine server serves its programs alone, and it is ended
// before the display, which lives for the whole test. (The end-of-session
// case can still fail on its own: the program is sometimes ended before it
// saves; that is the program's fault, not the isolation's.)
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/process.h"

namespace wholeprogram {

class WineSession {
 public:
  // `prefixDir`: a folder the test owns and removes; the prefix is made
  // there on first use by WINE_RUN.
  explicit WineSession(std::string prefixDir) : prefix_(std::move(prefixDir)) {
    // Xvfb picks a free display number itself and writes it to the given fd.
    // -noreset: by default it resets when its last client leaves, and a wine
    // program connecting in that moment loses its display.
    xvfb_ = std::make_unique<testsupport::Program>(
        XVFB, std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-noreset"});
    bool started = testsupport::Eventually(
        [&] { return xvfb_->Out().find('\n') != std::string::npos || !xvfb_->Running(); },
        std::chrono::seconds(30));
    const std::string out = xvfb_->Out();
    EXPECT_TRUE(started && xvfb_->Running() && !out.empty())
        << "Xvfb did not start: " << xvfb_->Err();
    display_ = ":" + out.substr(0, out.find('\n'));
  }

  ~WineSession() {
    // Everything of the prefix goes before the display it may be using.
    testsupport::RunProcess(WINE_RUN, {"--end"}, Env());
  }

  WineSession(const WineSession&) = delete;
  WineSession& operator=(const WineSession&) = delete;

  // What every wine program of the test runs with, plus `extra`.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("DISPLAY", display_);
    extra.emplace("ORADESK_WINEPREFIX", prefix_);
    return extra;
  }

 private:
  std::string prefix_;
  std::unique_ptr<testsupport::Program> xvfb_;
  std::string display_;
};

}  // namespace wholeprogram
