/*
 * Starts the background services of a run on detached threads and later takes them down together.
 * The DDNS and pinhole tasks each get a cancellable context and a OneShot that closes when the
 * body returns. The proxy gets only a OneShot, because closing the proxy ends its Run. Stop only
 * sends signals and never blocks; Wait, called after it, blocks with bounded waits.
 */
#include "desktop/run.h"

#include <utility>

#include "base/detached_thread.h"

namespace desktop {

Run::Task Run::startTask(std::function<void(const base::Context&)> body) {
  // Each task gets its own context derived from Background, so cancelling one task leaves the
  // others running.
  Task task{base::Context::Background().WithCancel(), std::make_shared<base::OneShot>()};
  base::StartDetachedThread([body = std::move(body), task] {
    body(task.ctx);
    // Closes only after the body returns, so waiting on done also covers the pinhole's cleanup.
    task.done->Close();
  });
  return task;
}

void Run::StartDDNS(std::shared_ptr<DDNSService> ddns) {
  ddns_ = std::move(ddns);
  ddnsTask_ = startTask([ddns = ddns_](const base::Context& ctx) { ddns->Run(ctx); });
}

void Run::StartPinhole(std::shared_ptr<PinholeService> pinhole) {
  pinhole_ = std::move(pinhole);
  pinholeTask_ = startTask([pinhole = pinhole_](const base::Context& ctx) { pinhole->Run(ctx); });
}

void Run::StartProxy(std::shared_ptr<ProxyHost> proxy,
                     std::function<void(const std::string&)> log) {
  proxy_ = std::move(proxy);
  proxyDone_ = std::make_shared<base::OneShot>();
  base::StartDetachedThread([proxy = proxy_, done = proxyDone_, log = std::move(log)] {
    base::Status ran = proxy->Run();
    // done closes before the log call, so a slow log cannot hold up Wait.
    done->Close();
    log(ran.ok() ? "hysteria stopped" : "hysteria stopped: " + ran.error().message());
  });
}

void Run::Stop() {
  // Each step is guarded, so Stop also works on a run whose start stopped partway.
  if (pinholeTask_) pinholeTask_->ctx.Cancel();
  if (proxy_) proxy_->Close();
  if (cert_) cert_->Stop();
  if (ddnsTask_) ddnsTask_->ctx.Cancel();
}

void Run::Wait(std::chrono::steady_clock::time_point cleanupDeadline) const {
  // The certificate wait is whatever remains until the shared deadline, and it is non-positive
  // once that has passed. The proxy and pinhole waits are fixed durations added on top of it. The
  // DDNS task is cancelled but never waited for.
  if (cert_) cert_->WaitIdle(cleanupDeadline - std::chrono::steady_clock::now());
  if (proxyDone_) proxyDone_->WaitFor(waits_.proxy);
  if (pinholeTask_) pinholeTask_->done->WaitFor(waits_.pinhole);
}

}  // namespace desktop
