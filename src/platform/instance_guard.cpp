/*
 * Holds the start-up decision for single-instance running and the check for a live instance.
 * SettleSingleInstance tries the guard, then asks probeExisting whether the holder answers, and
 * hands over if it does. Otherwise it ends stale holders, waits briefly and tries the guard once
 * more. A platform failure on the first try lets the program run without a guard.
 */
#include "platform/instance_guard.h"

#include "base/context.h"
#include "base/http_client.h"
#include "base/product.h"

namespace platform {

bool ProbeExisting(const std::string& addr, const std::string& tag) {
  base::http::Request request;
  request.url = "http://" + addr + "/api/state";
  request.timeout = std::chrono::seconds(1);
  request.followRedirects = false;
  // Only the headers matter; the body is never looked at.
  request.maxBodyBytes = 0;
  auto response = base::http::Do(base::Context::Background(), request);
  if (!response.ok()) return false;
  auto app = response->Header("X-App");
  return app.has_value() && *app == tag;
}

InstanceOutcome SettleSingleInstance(const InstanceSteps& steps, bool noOpen) {
  using Kind = InstanceOutcome::Kind;
  auto first = steps.acquire();
  if (!first.ok()) return {Kind::kRun, nullptr, ""};
  if (!first->alreadyRunning) return {Kind::kRun, first->release, ""};

  if (steps.probeExisting()) {
    if (!noOpen) steps.showExisting();
    return {Kind::kHandOver, nullptr, ""};
  }

  auto killed = steps.killZombies();
  if (!killed.ok()) {
    return {Kind::kFatal, nullptr,
            "检测到僵尸进程占用单例锁，但清理失败:\n" + killed.error().message() +
                "\n\n请打开任务管理器，结束所有 " + base::kImageName + " 进程后重试。"};
  }
  // The pause runs only when a process was ended, giving the system time to free the guard before
  // the second try.
  if (*killed > 0) steps.pause(std::chrono::milliseconds(800));

  auto second = steps.acquire();
  if (!second.ok() || second->alreadyRunning) {
    return {
        Kind::kFatal, nullptr,
        std::string("无法获取单例锁。请到任务管理器结束 ") + base::kImageName + " 进程后重试。"};
  }
  return {Kind::kRun, second->release, ""};
}

}  // namespace platform
