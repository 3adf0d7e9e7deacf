// A build whose dependency prefix had no miniupnpc: the router is never
// found, and the card and the log say why.

#include "upnp/keeper.h"

namespace upnp {
namespace {

class AbsentGateway : public Gateway {
 public:
  base::Result<std::string> Find() override {
    return base::Error("this build has no UPnP support");
  }
  base::Result<std::string> AddPinhole(const std::string&, std::uint16_t,
                                       std::chrono::seconds) override {
    return base::Error("AddPinhole: no UPnP support");
  }
  base::Status UpdatePinhole(const std::string&, std::chrono::seconds) override {
    return base::Error("UpdatePinhole: no UPnP support");
  }
  base::Status DeletePinhole(const std::string&) override {
    return base::Error("DeletePinhole: no UPnP support");
  }
};

}  // namespace

std::unique_ptr<Gateway> NewMiniupnpcGateway(std::string) {
  return std::make_unique<AbsentGateway>();
}

}  // namespace upnp
