/*
 * Fills in the addresses the shipped program uses. The update origin comes from the build's
 * kUpdateBase, and fields not set here stay empty or false.
 */
#include "base/endpoints.h"

#include "base/build_info.h"

namespace base {

Endpoints Endpoints::Production() {
  Endpoints e;
  e.acmeProduction = "https://acme-v02.api.letsencrypt.org/directory";
  e.acmeStaging = "https://acme-staging-v02.api.letsencrypt.org/directory";
  e.dnspodAPI = "https://dnsapi.cn";
  e.geoAPI = "http://ip-api.com";
  e.ipv6Echo = {"https://api6.ipify.org/", "https://ipv6.icanhazip.com/"};
  e.updateBase = kUpdateBase;
  return e;
}

}  // namespace base
