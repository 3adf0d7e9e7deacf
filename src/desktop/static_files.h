#pragma once

#include <cstddef>
#include <string_view>

namespace desktop {

// A file of the static/ folder, compiled into the program.
struct EmbeddedFile {
  std::string_view name;  // relative to static/, e.g. "index.html"
  std::string_view data;
};

// nullptr when no embedded file has that name.
const EmbeddedFile* FindEmbeddedFile(std::string_view name);

// The content type served for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace desktop
