#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/endpoints.h"
#include "desktop/services.h"
#include "platform/firewall.h"

namespace updater {
class Service;
}

namespace desktop {

// The run services the shipped program uses, talking to `endpoints`.
std::shared_ptr<ServiceFactory> NewProductionServices(const base::Endpoints& endpoints);

// The updater as the dashboard drives it; `service` stays shared with the
// rest of the program (background checks, tray).
std::shared_ptr<UpdaterService> WrapUpdater(std::shared_ptr<updater::Service> service);

// The outside addresses of this build: always the production ones, except
// that a build for whole-program tests reads overrides from the JSON file
// named by ORADESK_ENDPOINTS.
base::Result<base::Endpoints> ProgramEndpoints();

// The firewall the program reads and changes, and how it runs itself with
// administrator rights to change it.
struct FirewallAccess {
  std::unique_ptr<platform::FirewallApi> api;  // null: none on this system
  // Runs this program with `args` as administrator; its exit status.
  std::function<base::Result<int>(const std::vector<std::string>& args)> runAsAdmin;
};

// The system's firewall; a build for whole-program tests takes the file
// the endpoints name instead. `self` is the running program.
FirewallAccess ProgramFirewall(const base::Endpoints& endpoints, const std::string& self);

}  // namespace desktop
