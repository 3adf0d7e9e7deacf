/*
 * Keeps a firewall's state in a JSON file and serves it through the FirewallApi interface,
 * together with a way to run this program's firewall steps with administrator rights. Every
 * FileFirewall call loads the whole file afresh through load, and the two calls that change rules
 * then rewrite it whole through save, so nothing but the path is kept between calls. load reads
 * the top-level object and each rule with ObjectReader, and save writes the same keys back in a
 * fixed order. FileFirewallAccess pairs that object with runAsAdmin: elevated through the platform
 * on Windows, and a plain spawn-and-wait of the program elsewhere.
 */
#include "desktop/firewall_file.h"

#include "base/files.h"
#include "base/json.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;
#endif

namespace desktop {
namespace {

struct FirewallFile {
  long activeProfiles = platform::kProfilePrivate;
  long enabledProfiles = platform::kProfileAll;
  std::vector<platform::FirewallRule> rules;
};

// Any value that is not an object fails at once. Otherwise the reader collects field errors and
// reports them once, through its status.
base::Status readRule(const base::json::Json& value, platform::FirewallRule& r) {
  if (!value.is_object()) return base::Error("firewall file: a rule is not an object");
  base::json::ObjectReader reader(value, "firewall rule");
  reader.Field("name", r.name)
      .Field("application", r.application)
      .Field("protocol", r.protocol)
      .Field("localPorts", r.localPorts)
      .Field("inbound", r.inbound)
      .Field("enabled", r.enabled)
      .Field("allow", r.allow)
      .Field("profiles", r.profiles);
  return reader.status();
}

base::Result<FirewallFile> load(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error().Wrap("firewall file: ");
  auto object = base::json::ParseObject(*text, "firewall file");
  if (!object.ok()) return object.error();
  FirewallFile f;
  base::json::ObjectReader reader(*object, "firewall file");
  reader.Field("activeProfiles", f.activeProfiles)
      .Field("enabledProfiles", f.enabledProfiles)
      .Custom("rules", "array", [&](const base::json::Json& list) -> base::Status {
        // The reader hands over whatever value sits under "rules". Anything but an array gets the
        // reader's type error instead of being walked.
        if (!list.is_array()) return reader.TypeError("rules", list, "array");
        for (const auto& item : list) {
          platform::FirewallRule rule;
          // The first rule that fails ends the walk with that rule's error. The load then fails as
          // a whole, so no partial rule list reaches a caller.
          if (auto read = readRule(item, rule); !read.ok()) return read;
          f.rules.push_back(std::move(rule));
        }
        return base::Ok();
      });
  // Errors from every field, the rules included, gather in the reader's status and are checked
  // only here, after all fields have been read.
  if (!reader.status().ok()) return reader.status().error();
  return f;
}

base::Status save(const std::string& path, const FirewallFile& f) {
  base::json::OrderedJson rules = base::json::OrderedJson::array();
  for (const auto& r : f.rules) {
    rules.push_back({{"name", r.name},
                     {"application", r.application},
                     {"protocol", r.protocol},
                     {"localPorts", r.localPorts},
                     {"inbound", r.inbound},
                     {"enabled", r.enabled},
                     {"allow", r.allow},
                     {"profiles", r.profiles}});
  }
  base::json::OrderedJson j = {{"activeProfiles", f.activeProfiles},
                               {"enabledProfiles", f.enabledProfiles},
                               {"rules", std::move(rules)}};
  return base::WriteFileAtomic(path, base::json::DumpIndented(j));
}

class FileFirewall : public platform::FirewallApi {
 public:
  explicit FileFirewall(std::string path) : path_(std::move(path)) {}

  base::Result<long> ActiveProfiles() override {
    auto f = load(path_);
    if (!f.ok()) return f.error();
    return f->activeProfiles;
  }
  base::Result<bool> EnabledFor(long profile) override {
    auto f = load(path_);
    if (!f.ok()) return f.error();
    // The profile is tested as a bit mask. With enabledProfiles 7, profile 2 gives 7 & 2 = 2, so
    // the result is true; profile 8 gives 0, so it is false.
    return (f->enabledProfiles & profile) != 0;
  }
  base::Result<std::vector<platform::FirewallRule>> Rules() override {
    auto f = load(path_);
    if (!f.ok()) return f.error();
    return f->rules;
  }
  base::Status AddRule(const platform::FirewallRule& rule) override {
    auto f = load(path_);
    if (!f.ok()) return f.error();
    f->rules.push_back(rule);
    // If the load fails, the call returns before save, so the file is left as it was.
    return save(path_, *f);
  }
  base::Status RemoveRules(const std::string& name) override {
    auto f = load(path_);
    if (!f.ok()) return f.error();
    // Every rule with that name goes, whether that is none or several. The file is saved again
    // even when nothing matched.
    std::erase_if(f->rules, [&](const platform::FirewallRule& r) { return r.name == name; });
    return save(path_, *f);
  }

 private:
  const std::string path_;
};

#ifndef _WIN32
// The new process's argv[0] is the program path, followed by args.
base::Result<int> runAndWait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // cargv points into the strings of argv, so argv must outlive the spawn. posix_spawn needs the
  // list to end with nullptr.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so the program is started from the path exactly as given. A
  // nonzero rc is the spawn's error number.
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) return base::SystemError("spawn", program, rc);
  int status = 0;
  // The wait is retried when a signal interrupts it, so such an interruption is not mistaken for
  // the child's end.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A process killed by a signal becomes an error. Any exit code, a nonzero one included, is
  // returned as the result for the caller to judge.
  if (!WIFEXITED(status)) return base::Error(program + " ended by a signal");
  return WEXITSTATUS(status);
}
#endif

}  // namespace

FirewallAccess FileFirewallAccess(const std::string& path, const std::string& self) {
  FirewallAccess access;
  access.api = std::make_unique<FileFirewall>(path);
#ifdef _WIN32
  // The lambda keeps its own copy of `self`, so the path stays valid however long the access
  // object is kept.
  access.runAsAdmin = [self](const std::vector<std::string>& args) {
    return platform::RunElevated(self, args);
  };
#else
  access.runAsAdmin = [self](const std::vector<std::string>& args) {
    return runAndWait(self, args);
  };
#endif
  return access;
}

}  // namespace desktop
