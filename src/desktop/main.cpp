#include <string>
#include <vector>

#include "desktop/lifecycle.h"
#include "desktop/startup.h"

int main(int argc, char** argv) {
  desktop::BlockQuitSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  desktop::StartupResult startup = desktop::RunStartupStretch(args);
  desktop::RunProgram(startup);
}
