# Writes OUT, a C++ source that holds every file under DIST as bytes, for the
# functions kestrune::frontend::StaticFiles() and Files(). Run at build time with
# -DDIST=... -DOUT=...
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS files)
  file(READ "${DIST}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps the array valid for an empty file; it is not served.
  string(APPEND arrays "const unsigned char k${i}[] = {${bytes}0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(k${i}), sizeof k${i} - 1)},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  message(FATAL_ERROR "the front end's build in ${DIST} has no files")
endif()
set(text "// Generated from the front end's build; do not edit.
#include \"frontend/embedded.h\"

namespace kestrune::frontend {

namespace {
${arrays}}  // namespace

shell::StaticFiles StaticFiles() {
  return {
${entries}  };
}

shell::Files Files() {
  shell::Files files;
  for (const auto& [name, bytes] : StaticFiles()) files.emplace(name, bytes);
  return files;
}

}  // namespace kestrune::frontend
")
# Only a changed text touches the file, so an unchanged build compiles nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
