#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The whole file; a missing file is an error of kind kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Creates or truncates the file with owner-only permission (0600) and writes
// in place.
Status WriteFileOwnerOnly(const std::string& path, std::string_view data);

// Writes `path`.tmp with owner-only permission, flushes it to disk and renames
// it over `path`: a crash leaves either the old file or the new one.
Status WriteFileAtomic(const std::string& path, std::string_view data);

// Creates the directory and its missing parents with owner-only permission.
Status MakeDirs(const std::string& path);

// The same with the given permission bits for every directory it creates.
Status MakeDirs(const std::string& path, unsigned mode);

bool PathExists(const std::string& path);

// "a" + separator + "b", without doubling a separator already there.
std::string JoinPath(std::string_view a, std::string_view b);

// An error text for errno in the usual "op path: reason" form.
Error SystemError(std::string_view op, const std::string& path, int err);

}  // namespace base
