#pragma once

#include <memory>

#include "base/endpoints.h"
#include "desktop/services.h"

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

}  // namespace desktop
