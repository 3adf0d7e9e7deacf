/*
 * Serves a fixed device description and one SOAP control URL from a LocalHttpServer that the
 * constructor starts. Each POST to the control URL is parsed into an action name and a flat map of
 * arguments, then appended to a call log under a mutex. It is answered either with an empty
 * success response, where AddPinhole also gets a rising UniqueID, or with a fault. Tests read the
 * log through Calls or CallsOf and can switch refusal at any time through an atomic flag.
 */
#pragma once

// A router on loopback that speaks just enough UPnP for the pinhole keeper:
// its device description and the WANIPv6FirewallControl actions over SOAP.
// Every action is recorded; in refusing mode each gets a UPnP fault.

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "support/local_http_server.h"

namespace testsupport {

class FakeIgd {
 public:
  // Service type that the description advertises; success responses are namespaced with it.
  static constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";

  struct Call {
    std::string action;
    std::map<std::string, std::string> args;
  };

  // Both routes are registered before Start, so no early request can miss a handler.
  FakeIgd() {
    http_.server().Get("/rootDesc.xml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Description(), "text/xml");
    });
    http_.server().Post("/ctl/IP6FCtl", [this](const httplib::Request& req,
                                               httplib::Response& res) { Answer(req, res); });
    http_.Start();
  }
  // The keeper may still be calling: no request may run into the records
  // below once they are gone.
  ~FakeIgd() { http_.Stop(); }

  std::string rootDescUrl() const { return http_origin() + "/rootDesc.xml"; }

  // Each later action gets UPnP error 606 (action not authorized).
  void Refuse(bool refuse) { refuse_ = refuse; }

  // Returns a copy taken under the lock, so a test can read while the server thread keeps
  // appending.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Filters that copy, so the lock is not held during the scan.
  std::vector<Call> CallsOf(const std::string& action) const {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.action == action) out.push_back(c);
    return out;
  }

 private:
  std::string http_origin() const { return http_.origin(); }

  // Nests the gateway, WAN and WAN connection devices, and names as control URL the same path that
  // the constructor routes to Answer.
  static std::string Description() {
    return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType>
<friendlyName>Fake router</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:2</deviceType>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPv6FirewallControl:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPv6Firewall1</serviceId>
<controlURL>/ctl/IP6FCtl</controlURL>
<eventSubURL>/evt/IP6FCtl</eventSubURL>
<SCPDURL>/WANIPv6FirewallControl.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>)";
  }

  static std::string Envelope(const std::string& body) {
    return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
           R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)" +
           body + "</s:Body></s:Envelope>";
  }

  void Answer(const httplib::Request& req, httplib::Response& res) {
    std::string soapAction = req.get_header_value("SOAPAction");
    auto hash = soapAction.find('#');
    // Takes the text between '#' and the next quote, so "\"urn:...:1#AddPinhole\"" gives
    // "AddPinhole". Without a '#' the action is empty, and without a closing quote it runs to the
    // end.
    std::string action = hash == std::string::npos
                             ? ""
                             : soapAction.substr(hash + 1, soapAction.find('"', hash) - hash - 1);
    Call call{action, {}};
    // Matches only flat elements with letter-only names, so namespaced wrappers such as
    // <u:AddPinhole> are skipped and only their plain children land in args. A repeated name keeps
    // its last value.
    static const std::regex arg(R"(<([A-Za-z]+)>([^<]*)</\1>)");
    for (std::sregex_iterator it(req.body.begin(), req.body.end(), arg), end; it != end; ++it)
      call.args[(*it)[1]] = (*it)[2];
    int id = 0;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      // The id rises on every call, refused or not and of any action. AddPinhole, UpdatePinhole,
      // AddPinhole therefore give UniqueIDs 1 and 3.
      id = ++nextId_;
    }
    // The call was already logged above, so refused actions still appear in Calls.
    if (refuse_) {
      res.status = 500;
      res.set_content(
          Envelope(R"(<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>)"
                   R"(<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">)"
                   R"(<errorCode>606</errorCode><errorDescription>Action not authorized)"
                   R"(</errorDescription></UPnPError></detail></s:Fault>)"),
          "text/xml");
      return;
    }
    std::string out = "<u:" + action + "Response xmlns:u=\"" + kService + "\">";
    if (action == "AddPinhole") out += "<UniqueID>" + std::to_string(id) + "</UniqueID>";
    out += "</u:" + action + "Response>";
    res.set_content(Envelope(out), "text/xml");
  }

  LocalHttpServer http_;
  // Atomic because Refuse runs on the test thread while Answer reads it on the server's.
  std::atomic<bool> refuse_{false};
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  // Guarded by mu_ together with calls_.
  int nextId_ = 0;
};

}  // namespace testsupport
