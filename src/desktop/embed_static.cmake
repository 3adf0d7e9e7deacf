# Turns every file of STATIC_DIR into a byte array of one generated C++
# source, so the program carries its page and needs no files beside it.
# Usage: cmake -DSTATIC_DIR=... -DOUTPUT=... -P embed_static.cmake
file(GLOB files RELATIVE ${STATIC_DIR} ${STATIC_DIR}/*)
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  if(IS_DIRECTORY ${STATIC_DIR}/${name})
    continue()
  endif()
  file(READ ${STATIC_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(8) const unsigned char kFile${index}[] = {${bytes} 0};\n")
  string(APPEND table
         "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from the static/ folder at build time; do not edit.
#include <iterator>

#include \"desktop/static_files.h\"

namespace desktop {
namespace {
${arrays}
const EmbeddedFile kFiles[] = {
${table}    {\"\", std::string_view()},
};
}  // namespace

const EmbeddedFile* FindEmbeddedFile(std::string_view name) {
  for (const auto& file : kFiles) {
    if (!file.name.empty() && file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace desktop
")
# Only touch the output when it changed, so unchanged files rebuild nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
