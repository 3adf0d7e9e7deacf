// The single-instance decision over scripted platform steps, the probe
// against real loopback servers, and the taskkill argument and output rules.
#include "platform/instance_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "platform/process_cleanup.h"
#include "support/local_http_server.h"
#include "support/ports.h"

namespace platform {
namespace {

using Kind = InstanceOutcome::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One way the platform can answer; the attempts are consumed in order.
struct Script {
  // Each acquire pops the front, so a case lists exactly as many results as the acquire calls it
  // expects.
  std::deque<base::Result<SingleInstance>> attempts;
  // What probeExisting returns: true means a live instance answered.
  bool probe = false;
  // killZombies result: the number of processes ended, or an error.
  base::Result<int> killed = 0;
};

// calls records each step in order, with the pause's milliseconds in its text.
struct Trace {
  std::vector<std::string> calls;
  bool released = false;
};

// The script is a by-value copy that the lambdas consume; they capture locals by reference and are
// used only within this call.
InstanceOutcome Settle(Script script, bool noOpen, Trace& trace) {
  InstanceSteps steps;
  steps.acquire = [&]() -> base::Result<SingleInstance> {
    trace.calls.push_back("acquire");
    auto next = script.attempts.front();
    script.attempts.pop_front();
    return next;
  };
  steps.probeExisting = [&] {
    trace.calls.push_back("probe");
    return script.probe;
  };
  steps.killZombies = [&] {
    trace.calls.push_back("kill");
    return script.killed;
  };
  steps.showExisting = [&] { trace.calls.push_back("show"); };
  steps.pause = [&](std::chrono::milliseconds ms) {
    trace.calls.push_back("pause " + std::to_string(ms.count()));
  };
  return SettleSingleInstance(steps, noOpen);
}

// A guard this process owns, whose release marks the trace; Taken below stands for a guard held
// elsewhere, with no release.
SingleInstance Held(Trace& trace) {
  return SingleInstance{[&trace] { trace.released = true; }, false};
}
SingleInstance Taken() {
  return SingleInstance{nullptr, true};
}
base::Error Failed(const std::string& text) {
  return base::Error(text);
}

TEST(SettleSingleInstanceTest, DecisionTable) {
  const std::string zombieText =
      "检测到僵尸进程占用单例锁，但清理失败:\ntaskkill: exit status 1: boom"
      "\n\n请打开任务管理器，结束所有 oradesk.exe 进程后重试。";
  const std::string stillTaken = "无法获取单例锁。请到任务管理器结束 oradesk.exe 进程后重试。";
  struct Case {
    const char* name;
    std::function<Script(Trace&)> script;
    bool noOpen;
    Kind kind;
    bool holdsGuard;
    std::vector<std::string> calls;
    std::string fatalText;
  };
  // After a taken guard the probe decides between handing over and cleaning up; a kill count above
  // zero adds an 800 ms pause before the retry while zero skips it, and a failed kill or a second
  // taken or failed acquire is fatal.
  const Case cases[] = {
      {"first start",
       [](Trace& t) { return Script{{Held(t)}}; },
       false,
       Kind::kRun,
       true,
       {"acquire"},
       ""},
      {"guard error: run without it",
       [](Trace&) { return Script{{Failed("CreateMutexW: x")}}; },
       false,
       Kind::kRun,
       false,
       {"acquire"},
       ""},
      {"healthy instance: hand over",
       [](Trace&) {
         return Script{{Taken()}, true};
       },
       false,
       Kind::kHandOver,
       false,
       {"acquire", "probe", "show"},
       ""},
      {"healthy instance with no-open: no window",
       [](Trace&) {
         return Script{{Taken()}, true};
       },
       true,
       Kind::kHandOver,
       false,
       {"acquire", "probe"},
       ""},
      {"dead holder cleared",
       [](Trace& t) {
         return Script{{Taken(), Held(t)}, false, 2};
       },
       false,
       Kind::kRun,
       true,
       {"acquire", "probe", "kill", "pause 800", "acquire"},
       ""},
      {"nothing to kill: no pause",
       [](Trace& t) {
         return Script{{Taken(), Held(t)}, false, 0};
       },
       true,
       Kind::kRun,
       true,
       {"acquire", "probe", "kill", "acquire"},
       ""},
      {"clean-up fails",
       [](Trace&) {
         return Script{{Taken()}, false, Failed("taskkill: exit status 1: boom")};
       },
       false,
       Kind::kFatal,
       false,
       {"acquire", "probe", "kill"},
       zombieText},
      {"still taken after clean-up",
       [](Trace&) {
         return Script{{Taken(), Taken()}, false, 1};
       },
       false,
       Kind::kFatal,
       false,
       {"acquire", "probe", "kill", "pause 800", "acquire"},
       stillTaken},
      {"second attempt errs",
       [](Trace&) {
         return Script{{Taken(), Failed("flock: x")}, false, 1};
       },
       false,
       Kind::kFatal,
       false,
       {"acquire", "probe", "kill", "pause 800", "acquire"},
       stillTaken},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Trace trace;
    auto outcome = Settle(tc.script(trace), tc.noOpen, trace);
    EXPECT_EQ(outcome.kind, tc.kind);
    EXPECT_THAT(trace.calls, ElementsAreArray(tc.calls));
    EXPECT_EQ(outcome.fatalText, tc.fatalText);
    // Only a run that holds the guard gets a release, and calling it must reach the trace.
    ASSERT_EQ(static_cast<bool>(outcome.release), tc.holdsGuard);
    if (outcome.release) {
      outcome.release();
      EXPECT_TRUE(trace.released);
    }
  }
}

TEST(ProbeExistingTest, OnlyTheRightTagWithinOneSecondCounts) {
  struct Case {
    const char* name;
    int status;
    const char* tag;  // nullptr: no header
    bool hang;
    bool want;
  };
  // Only the exact header value counts, in the same letter case; the status code does not matter,
  // and the 1500 ms hang exceeds the one-second limit.
  const Case cases[] = {
      {"our dashboard", 200, "vandro-server", false, true},
      {"our dashboard answering 404", 404, "vandro-server", false, true},
      {"our dashboard answering 500", 500, "vandro-server", false, true},
      {"another program without the header", 200, nullptr, false, false},
      {"another tag", 200, "vandro-server2", false, false},
      {"tag in another letter case", 200, "Vandro-Server", false, false},
      {"right tag but slower than a second", 200, "vandro-server", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::LocalHttpServer server;
    server.server().Get("/api/state", [&](const httplib::Request&, httplib::Response& res) {
      if (tc.hang) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.status = tc.status;
      if (tc.tag != nullptr) res.set_header("X-App", tc.tag);
      res.set_content("{}", "application/json");
    });
    server.Start();
    EXPECT_EQ(ProbeExisting("127.0.0.1:" + std::to_string(server.port()), "vandro-server"),
              tc.want);
  }
  // A free port with no server behind it counts as no instance.
  EXPECT_FALSE(ProbeExisting("127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()),
                             "vandro-server"));
}

TEST(TaskkillTest, ArgumentsAreTheSixSpecified) {
  // The image name is split on blanks, so "my app.exe" becomes two arguments.
  EXPECT_THAT(taskkillArgs("app.exe", 42),
              ElementsAre("/F", "/T", "/IM", "app.exe", "/FI", "PID ne 42"));
  // A blank in the image name is not protected by quotes.
  EXPECT_THAT(taskkillArgs("my app.exe", 7),
              ElementsAre("/F", "/T", "/IM", "my", "app.exe", "/FI", "PID ne 7"));
}

TEST(TaskkillTest, ParseArgsTable) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Splits on runs of blanks; double quotes group blanks into one argument, are removed and join
  // adjacent text; an empty pair yields nothing, and an unclosed quote runs to the end.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"a  b   c", {"a", "b", "c"}},
      {"  lead and trail  ", {"lead", "and", "trail"}},
      {"\"x y\" z", {"x y", "z"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"\"\"", {}},
      {"\"open quote rest", {"open quote rest"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(parseTaskkillArgs(tc.text), tc.want);
  }
}

TEST(TaskkillTest, OutputTable) {
  struct Case {
    const char* name;
    bool ran;
    std::string output;
    int count;            // -1: an error
    const char* errText;  // when an error
  };
  // Success lines are counted in either language; "not found" or "not running" text from a failed
  // run means zero killed; any other failed output becomes an error carrying the exit text and the
  // output.
  const Case cases[] = {
      {"two ended", true,
       "SUCCESS: The process with PID 10 (child process of PID 9) has been terminated.\r\n"
       "SUCCESS: The process with PID 9 (child process of PID 1) has been terminated.\r\n",
       2, ""},
      {"Chinese success lines", true,
       "成功: 已终止 PID 为 10 的进程。\r\n成功: 已终止 PID 为 9 的进程。\r\n", 2, ""},
      {"ran but nothing said", true, "", 0, ""},
      {"none found (English)", false,
       "INFO: No tasks running with the specified criteria... not found", 0, ""},
      {"none found (Chinese)", false, "错误: 找不到进程 \"oradesk.exe\"。", 0, ""},
      {"not running (Chinese)", false, "信息: 没有运行的带有指定标准的任务。进程未运行", 0, ""},
      {"access denied", false, "ERROR: Access is denied.", -1,
       "taskkill: exit status 1: ERROR: Access is denied."},
      {"only one of the two Chinese words", false, "进程 拒绝访问", -1,
       "taskkill: exit status 1: 进程 拒绝访问"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The second argument is the exit description that follows "taskkill: " in the error.
    auto outcome = readTaskkillOutcome(tc.ran, "exit status 1", tc.output);
    if (tc.count < 0) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message(), tc.errText);
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      EXPECT_EQ(*outcome, tc.count);
    }
  }
}

}  // namespace
}  // namespace platform
