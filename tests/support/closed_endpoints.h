#pragma once

#include <string>

#include "base/files.h"

namespace testsupport {

// An endpoints file for the test build that points every outside address at
// a closed loopback port, so nothing leaves the machine whatever the program
// tries.
inline bool WriteClosedEndpoints(const std::string& path) {
  const std::string closed = "http://127.0.0.1:9";
  return base::WriteFileOwnerOnly(path, R"({"acmeProduction":")" + closed + R"(","acmeStaging":")" +
                                            closed + R"(","dnspodAPI":")" + closed +
                                            R"(","geoAPI":")" + closed + R"(","ipv6Echo":[")" +
                                            closed + R"("],"updateBase":")" + closed +
                                            R"(","dnsResolvers":["127.0.0.1:9"]})")
      .ok();
}

}  // namespace testsupport
