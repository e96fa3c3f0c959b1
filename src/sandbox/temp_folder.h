// The temporary folder a session's confined commands see at /tmp: a private
// directory of the host's own, made on first use and kept across the session's
// commands (a file one command leaves there is there for the next), removed with
// everything in it when the last holder lets go. The host's /tmp, with other
// programs' sockets in it, is never shown to a confined command.
//
//   auto tmp = TRY(sandbox::TempFolder::Make());   // held by the session's shell tool
//   confinement.temp_dir = tmp->Path();
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace kestrune::sandbox {

class TempFolder {
 public:
  // A new directory (mode 0700) in the host's temporary folder; fails with
  // "make sandbox temporary folder: ..." when it cannot be made.
  static Result<std::shared_ptr<TempFolder>> Make();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace kestrune::sandbox
