// The Windows Firewall through INetFwPolicy2: the same API the control
// panel uses, so no netsh output is ever parsed.

#include <netfw.h>
#include <oleauto.h>
#include <windows.h>

#include "platform/firewall.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// Formats a failed COM call as the step's name followed by the system's text for the HRESULT.
base::Error comError(const char* what, HRESULT hr) {
  return base::Error(std::string(what) + ": " + win::ErrorText(static_cast<DWORD>(hr)));
}

// Holds one COM interface reference and releases it when it goes out of scope; out() hands its
// slot to calls that fill in a new reference.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// Owns one BSTR and frees it on destruction; Text gives UTF-8, or an empty string when no string
// was set.
struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  explicit Bstr(const std::string& utf8) : b(SysAllocString(win::Widen(utf8).c_str())) {}
  ~Bstr() { SysFreeString(b); }
  std::string Text() const { return b ? win::Narrow(b) : std::string(); }
};

// COM for the calling thread, for as long as one call lasts.
class ComScope {
 public:
  // Each call enters a single-threaded apartment. CoUninitialize runs only when initialisation
  // succeeded, which keeps the two balanced when the thread was already set up in another mode.
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

class WindowsFirewall : public FirewallApi {
 public:
  // Every method makes its own COM scope and policy object, so nothing is kept between calls.
  base::Result<long> ActiveProfiles() override {
    ComScope com;
    ComPtr<INetFwPolicy2> policy;
    if (auto st = open(policy); !st.ok()) return st.error();
    long types = 0;
    HRESULT hr = policy->get_CurrentProfileTypes(&types);
    if (FAILED(hr)) return comError("current profiles", hr);
    return types;
  }

  base::Result<bool> EnabledFor(long profile) override {
    ComScope com;
    ComPtr<INetFwPolicy2> policy;
    if (auto st = open(policy); !st.ok()) return st.error();
    VARIANT_BOOL on = VARIANT_FALSE;
    // `profile` must be a single profile bit, as EvaluateFirewall passes it.
    HRESULT hr = policy->get_FirewallEnabled(static_cast<NET_FW_PROFILE_TYPE2>(profile), &on);
    if (FAILED(hr)) return comError("firewall enabled", hr);
    return on != VARIANT_FALSE;
  }

  base::Result<std::vector<FirewallRule>> Rules() override {
    ComScope com;
    ComPtr<INetFwRules> rules;
    if (auto st = openRules(rules); !st.ok()) return st.error();
    HRESULT hr = S_OK;
    ComPtr<IUnknown> unknown;
    // The collection is walked through its enumerator, fetched as IUnknown and then asked for
    // IEnumVARIANT.
    hr = rules->get__NewEnum(unknown.out());
    if (FAILED(hr)) return comError("rule list", hr);
    ComPtr<IEnumVARIANT> list;
    hr = unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(list.out()));
    if (FAILED(hr)) return comError("rule list", hr);
    std::vector<FirewallRule> out;
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    // Items come one at a time until Next reports no more. An item that is not a rule object is
    // skipped, and VariantClear drops the item's reference each round.
    while (list->Next(1, &item, &fetched) == S_OK && fetched == 1) {
      ComPtr<INetFwRule> rule;
      if (item.vt == VT_DISPATCH && item.pdispVal &&
          SUCCEEDED(item.pdispVal->QueryInterface(__uuidof(INetFwRule),
                                                  reinterpret_cast<void**>(rule.out())))) {
        out.push_back(read(rule.p));
      }
      VariantClear(&item);
    }
    return out;
  }

  base::Status AddRule(const FirewallRule& r) override {
    ComScope com;
    ComPtr<INetFwRules> rules;
    if (auto st = openRules(rules); !st.ok()) return st.error();
    HRESULT hr = S_OK;
    ComPtr<INetFwRule> rule;
    hr = CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                          reinterpret_cast<void**>(rule.out()));
    if (FAILED(hr)) return comError("new rule", hr);
    // The BSTRs must outlive Add, so they live to the end of the method.
    Bstr name(r.name), app(r.application), ports(r.localPorts);
    rule->put_Name(name.b);
    // An empty application or port list is left unset, which the firewall takes as any. The
    // protocol goes in before the ports, which the firewall accepts only for TCP or UDP.
    if (!r.application.empty()) rule->put_ApplicationName(app.b);
    rule->put_Protocol(r.protocol);
    if (!r.localPorts.empty()) rule->put_LocalPorts(ports.b);
    rule->put_Direction(r.inbound ? NET_FW_RULE_DIR_IN : NET_FW_RULE_DIR_OUT);
    rule->put_Action(r.allow ? NET_FW_ACTION_ALLOW : NET_FW_ACTION_BLOCK);
    rule->put_Profiles(r.profiles);
    rule->put_Enabled(r.enabled ? VARIANT_TRUE : VARIANT_FALSE);
    hr = rules->Add(rule.p);
    if (FAILED(hr)) return comError("add rule", hr);
    return base::Ok();
  }

  base::Status RemoveRules(const std::string& name) override {
    ComScope com;
    ComPtr<INetFwRules> rules;
    if (auto st = openRules(rules); !st.ok()) return st.error();
    HRESULT hr = S_OK;
    Bstr bname(name);
    // Remove takes out one rule of that name per call; a user may have
    // copied ours.
    for (int i = 0; i < 64; ++i) {
      ComPtr<INetFwRule> found;
      // Item finds one rule of the name; not found means no copy is left, which counts as success.
      // At most 64 copies are removed, and after that the method reports success.
      hr = rules->Item(bname.b, found.out());
      if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return base::Ok();
      const bool lookedUp = SUCCEEDED(hr);
      hr = rules->Remove(bname.b);
      if (FAILED(hr)) return comError("remove rule", hr);
      // A lookup that failed otherwise says nothing about whether a rule is
      // there; removing a name that is not there changes nothing, so one
      // removal is tried rather than none.
      if (!lookedUp) return base::Ok();
    }
    return base::Ok();
  }

 private:
  // The rule collection of the machine's firewall policy.
  static base::Status openRules(ComPtr<INetFwRules>& rules) {
    // Opens a new policy object and takes its rule collection; the policy reference is released on
    // return, while `rules` keeps its own reference.
    ComPtr<INetFwPolicy2> policy;
    if (auto st = open(policy); !st.ok()) return st;
    HRESULT hr = policy->get_Rules(rules.out());
    if (FAILED(hr)) return comError("rules", hr);
    return base::Ok();
  }

  static base::Status open(ComPtr<INetFwPolicy2>& policy) {
    HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(INetFwPolicy2), reinterpret_cast<void**>(policy.out()));
    if (FAILED(hr)) return comError("firewall policy", hr);
    return base::Ok();
  }

  // Copies one rule's fields. A getter that fails leaves its default, so such a rule reads as
  // disabled, inbound, allow, any protocol and all profiles, with empty texts.
  static FirewallRule read(INetFwRule* rule) {
    FirewallRule r;
    Bstr name, app, ports;
    rule->get_Name(&name.b);
    rule->get_ApplicationName(&app.b);
    rule->get_LocalPorts(&ports.b);
    r.name = name.Text();
    r.application = app.Text();
    r.localPorts = ports.Text();
    long protocol = kProtocolAny;
    rule->get_Protocol(&protocol);
    r.protocol = static_cast<int>(protocol);
    NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
    rule->get_Direction(&direction);
    r.inbound = direction == NET_FW_RULE_DIR_IN;
    NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
    rule->get_Action(&action);
    r.allow = action == NET_FW_ACTION_ALLOW;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    rule->get_Enabled(&enabled);
    r.enabled = enabled != VARIANT_FALSE;
    long profiles = kProfileAll;
    rule->get_Profiles(&profiles);
    r.profiles = profiles;
    return r;
  }
};

}  // namespace

// Returns a new object each time; the object opens COM only inside its calls.
std::unique_ptr<FirewallApi> NewSystemFirewall() {
  return std::make_unique<WindowsFirewall>();
}

}  // namespace platform
