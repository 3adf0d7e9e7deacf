#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

// File operations for tests, which hold paths as UTF-8 text like the program.
// On Windows a char path given to std::filesystem or the C library is read in
// the ANSI code page, and the test folders' names are outside every one.
namespace testsupport {

// The file's bytes, or "" when it cannot be read.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, std::string_view text);

bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
void MakeDirs(const std::string& path);
void RemoveAll(const std::string& path);

// The POSIX permission bits are `mode`. Windows has none: files there keep
// the permissions of the user's folder they are in, so only their existence
// is checked.
testing::AssertionResult HasMode(const std::string& path, unsigned mode);

}  // namespace testsupport
