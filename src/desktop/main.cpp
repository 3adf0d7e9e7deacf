#include <string>
#include <vector>

#include "desktop/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  desktop::StartupResult startup = desktop::RunStartupStretch(args);
  (void)startup;
  return 0;
}
