// The step of one of fileutil's own writes that failed ("create tmp for p: ..."), kept
// as the error's detail, so that a reader in another language can say the step in its
// own words; the error's text keeps its English words for the log.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace kestrune::fileutil {

struct WriteStep {
  enum class Kind {
    kCreateDir,
    kOpenParent,  // the folder the file goes in, opened below its root
    kCreateTemp,
    kWriteTemp,
    kChmodTemp,
    kSyncTemp,
    kCloseTemp,
    kReplace,
    kSyncDir,
    kCheck,            // the file or its temporary opened, identified, read or compared to check it
    kFinishFinal,      // the file as written, given its mode, synced or closed
    kRemoveTombstone,  // a strict delete's leftover marker, removed
  };
  Kind kind;
  std::string path;  // the file being written
};

// Errorf(format, path, cause) with the step as its detail and cause as its cause:
// format holds one %s for path and one %w for cause, in that order.
inline Error WriteStepError(WriteStep::Kind kind, const char* format, std::string_view path, const Error& cause) {
  Error framed = Errorf(format, path, cause);
  return Error::WithDetail(framed.Text(), WriteStep{kind, std::string(path)}, {cause});
}

// Errorf(format, cause) with the step on path as its detail, for the frames whose
// text has never named the file: format holds one %w only.
inline Error WriteStepErrorUnnamed(WriteStep::Kind kind, std::string_view path, const char* format,
                                   const Error& cause) {
  Error framed = Errorf(format, cause);
  return Error::WithDetail(framed.Text(), WriteStep{kind, std::string(path)}, {cause});
}

// The cause of a temporary file that could not be made because every name tried was
// taken.
inline const Error kErrTempNamesExhausted = Error::New("exhausted unique names");

}  // namespace kestrune::fileutil
