// The router through miniupnpc: SSDP discovery (or a given device
// description), then the WANIPv6FirewallControl actions over SOAP.

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstring>

#include "upnp/keeper.h"

namespace upnp {
namespace {

constexpr int kDiscoverMillis = 2000;
constexpr const char* kProtoUdp = "17";

// strupnperror gives null for codes it does not know; those appear as "error <code>".
base::Error commandError(const char* action, int code) {
  const char* text = strupnperror(code);
  return base::Error(std::string(action) + ": " +
                     (text ? std::string(text) : "error " + std::to_string(code)));
}

class MiniupnpcGateway : public Gateway {
 public:
  explicit MiniupnpcGateway(std::string rootDescUrl) : rootDescUrl_(std::move(rootDescUrl)) {}
  ~MiniupnpcGateway() override { release(); }

  base::Result<std::string> Find() override {
    // Frees whatever an earlier Find left, so Find can be called again on each retry.
    release();
    char lanAddress[64] = {0};
    int found = 0;
    if (!rootDescUrl_.empty()) {
      // A fixed description URL skips discovery; a zero return means no usable gateway was read
      // from it.
      found =
          UPNP_GetIGDFromUrl(rootDescUrl_.c_str(), &urls_, &data_, lanAddress, sizeof lanAddress);
      if (!found) return base::Error("no device description at " + rootDescUrl_);
    } else {
      int error = 0;
      UPNPDev* devices =
          upnpDiscover(kDiscoverMillis, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
      if (!devices) return base::Error("no UPnP device answered on the LAN");
      found = UPNP_GetValidIGD(devices, &urls_, &data_, lanAddress, sizeof lanAddress);
      freeUPNPDevlist(devices);
      // A return of 0 or 3 counts as no gateway. After 3 the URLs were filled, and because
      // haveUrls_ is still false, release() would not free them, so they are freed here.
      if (found == 0 || found == 3) {
        if (found == 3) FreeUPNPUrls(&urls_);
        return base::Error("no Internet gateway among the UPnP devices");
      }
    }
    // Set before the IPv6 check, so the filled URLs are freed by the next release() even when this
    // Find returns an error.
    haveUrls_ = true;
    if (!urls_.controlURL_6FC || !*urls_.controlURL_6FC || !*data_.IPv6FC.servicetype)
      return base::Error("the router at " +
                         std::string(urls_.rootdescURL ? urls_.rootdescURL : "") +
                         " offers no IPv6 firewall control");
    // The description URL the library resolved, or the given one if it has none.
    return std::string(urls_.rootdescURL ? urls_.rootdescURL : rootDescUrl_);
  }

  base::Result<std::string> AddPinhole(const std::string& address, std::uint16_t port,
                                       std::chrono::seconds lease) override {
    if (!haveUrls_) return base::Error("AddPinhole: no router");
    char id[16] = {0};
    const std::string portText = std::to_string(port);
    const std::string leaseText = std::to_string(lease.count());
    // Remote host "" and remote port "0" leave the source open, matching the Gateway rule of
    // inbound from anywhere; the router's pinhole id is written into id.
    int rc = UPNP_AddPinhole(urls_.controlURL_6FC, data_.IPv6FC.servicetype, "", "0",
                             address.c_str(), portText.c_str(), kProtoUdp, leaseText.c_str(), id);
    if (rc != UPNPCOMMAND_SUCCESS) return commandError("AddPinhole", rc);
    return std::string(id);
  }

  base::Status UpdatePinhole(const std::string& id, std::chrono::seconds lease) override {
    if (!haveUrls_) return base::Error("UpdatePinhole: no router");
    const std::string leaseText = std::to_string(lease.count());
    int rc = UPNP_UpdatePinhole(urls_.controlURL_6FC, data_.IPv6FC.servicetype, id.c_str(),
                                leaseText.c_str());
    if (rc != UPNPCOMMAND_SUCCESS) return commandError("UpdatePinhole", rc);
    return base::Ok();
  }

  base::Status DeletePinhole(const std::string& id) override {
    if (!haveUrls_) return base::Error("DeletePinhole: no router");
    int rc = UPNP_DeletePinhole(urls_.controlURL_6FC, data_.IPv6FC.servicetype, id.c_str());
    if (rc != UPNPCOMMAND_SUCCESS) return commandError("DeletePinhole", rc);
    return base::Ok();
  }

 private:
  void release() {
    if (haveUrls_) FreeUPNPUrls(&urls_);
    haveUrls_ = false;
    // Zeroed after freeing, so no pointer to freed memory remains and controlURL_6FC reads as
    // null.
    std::memset(&urls_, 0, sizeof urls_);
    std::memset(&data_, 0, sizeof data_);
  }

  const std::string rootDescUrl_;
  UPNPUrls urls_{};
  IGDdatas data_{};
  bool haveUrls_ = false;
};

}  // namespace

std::unique_ptr<Gateway> NewMiniupnpcGateway(std::string rootDescUrl) {
  return std::make_unique<MiniupnpcGateway>(std::move(rootDescUrl));
}

}  // namespace upnp
