#pragma once

#include <cctype>
#include <sstream>
#include <string>

namespace testsupport {

// The program writes every log line to standard error as
// "YYYY-MM-DD HH:MM:SS <message>". The messages alone, one per line, each
// ending in "\n"; lines without the time (other output) are left out. A
// Windows program's standard error ends its lines in "\r\n".
inline std::string LogMessages(const std::string& stderrText) {
  const std::string pattern = "dddd-dd-dd dd:dd:dd ";
  std::istringstream in(stderrText);
  std::string line, out;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool timed = line.size() >= pattern.size();
    for (size_t i = 0; timed && i < pattern.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      timed = pattern[i] == 'd' ? std::isdigit(c) != 0 : line[i] == pattern[i];
    }
    if (timed) out += line.substr(pattern.size()) + "\n";
  }
  return out;
}

}  // namespace testsupport
