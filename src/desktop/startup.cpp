/*
 * Runs the first part of start-up: command line, paths, data folder, migration from older installs
 * and loading the config. Paths default to files beside the executable unless flags name others.
 * The list of old folders comes from Windows environment variables; an unset variable yields a
 * relative path. Help and bad arguments exit directly, and other start-up failures go through
 * platform::Fatal.
 */
#include "desktop/startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/product.h"
#include "base/unicode.h"
#include "desktop/command_line.h"
#include "desktop/migrate.h"
#include "platform/executable_dir.h"
#include "platform/fatal.h"

namespace desktop {
namespace {

std::string Env(const char* name) {
  return base::GetEnv(name).value_or(std::string());
}

// The first part is taken as it is; each later part is added with JoinPath.
std::string Join(std::initializer_list<std::string> parts) {
  std::string path;
  bool first = true;
  for (const auto& part : parts) {
    // An unset variable leaves an empty first element; the path is then
    // relative, exactly as it was formed.
    path = first ? part : base::JoinPath(path, part);
    if (first && part.empty()) path = "";
    first = false;
  }
  return path;
}

}  // namespace

// Order matters, because the migration takes the first folder with real settings: under each root,
// the former title comes before the current one, five candidates in all.
std::vector<std::string> OldInstallFolders() {
  const std::string local = Env("LocalAppData");
  const std::string programs = Env("ProgramFiles");
  const std::string programsX86 = Env("ProgramFiles(x86)");
  return {
      Join({local, "Programs", base::kFormerTitle}), Join({local, "Programs", base::kWindowTitle}),
      Join({programs, base::kFormerTitle}),          Join({programsX86, base::kFormerTitle}),
      Join({programs, base::kWindowTitle}),
  };
}

StartupResult RunStartupStretch(const std::vector<std::string>& args) {
  const std::string program = base::kProgramName;
  ParsedCommandLine parsed = ParseCommandLine(args);
  if (parsed.outcome == ParsedCommandLine::Outcome::kHelp) {
    std::fputs(Usage(program).c_str(), stdout);
    std::exit(0);
  }
  if (parsed.outcome == ParsedCommandLine::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), Usage(program).c_str());
    std::exit(2);
  }

  auto exeDir = platform::executableDir();
  if (!exeDir.ok()) platform::Fatal(base::kFatalCaption, "locate exe: " + exeDir.error().message());

  StartupResult result;
  result.noOpen = parsed.flags.noOpen;
  // An empty flag means the default path beside the executable.
  result.configPath =
      !parsed.flags.config.empty() ? parsed.flags.config : base::JoinPath(*exeDir, "config.json");
  result.dataDir =
      !parsed.flags.storage.empty() ? parsed.flags.storage : base::JoinPath(*exeDir, "data");

  // Created before migrating, so the old "data" folder has somewhere to go.
  if (auto made = base::MakeDirs(result.dataDir); !made.ok()) {
    platform::Fatal(base::kFatalCaption, "create storage: " + made.error().message());
  }
  // The returned folder is ignored; LoadConfig below reads whatever the migration left at
  // configPath.
  MigrateConfigFromOldInstall(result.configPath, result.dataDir, OldInstallFolders());

  auto loaded = LoadConfig(result.configPath);
  if (!loaded.ok()) {
    platform::Fatal(base::kFatalCaption,
                    "load config " + result.configPath + ":\n" + loaded.error().message());
  }
  result.config = *loaded;
  std::error_code ec;
  // Defaults are written only when the file is surely absent: an error from exists skips the
  // write, and a failed save is ignored.
  if (!std::filesystem::exists(base::PathFromUtf8(result.configPath), ec) && !ec) {
    (void)SaveConfig(result.configPath, result.config);
  }
  return result;
}

}  // namespace desktop
