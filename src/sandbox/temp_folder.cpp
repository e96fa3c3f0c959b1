/*
 * Ties a host directory to a shared object: mkdtemp creates it, and the destructor deletes the
 * tree, dropping any error.
 */
#include "sandbox/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/format.h"

namespace kestrune::sandbox {

Result<std::shared_ptr<TempFolder>> TempFolder::Make() {
  std::error_code ec;
  std::filesystem::path host = std::filesystem::temp_directory_path(ec);
  if (ec) host = "/tmp";
  std::string templ = (host / "kestrune-sandbox-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr)
    return Fail(Errorf("make sandbox temporary folder: %s", std::generic_category().message(errno)));
  // make_shared could not reach the private constructor.
  return std::shared_ptr<TempFolder>(new TempFolder(std::move(templ)));
}

TempFolder::~TempFolder() {
  // remove_all removes links, never what they point to.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kestrune::sandbox
