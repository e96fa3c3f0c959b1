// Errors of file-system calls in the shape Go's os package gives them ("open p: no
// such file or directory"), carrying the errno so callers can tell a missing file
// from other failures through any amount of wrapping.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/filepath.h"

namespace kestrune::fileutil {

// Sentinels that the errors below wrap, for err.Is(...) through Errorf chains.
inline const Error kErrNotExist = Error::New("file does not exist");
inline const Error kErrExist = Error::New("file already exists");
inline const Error kErrPermission = Error::New("permission denied");

// Go's text of an errno ("no such file or directory").
std::string ErrnoText(int errno_value);

// An error for a failed call on one path: "<op> <path>: <errno text>", with a
// filepath::FileError detail.
Error PathError(std::string_view op, std::string_view path, int errno_value);

// An error for a failed call on two paths: "<op> <old> <new>: <errno text>".
Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path, int errno_value);

// A bare errno as an error (its text alone), wrapping the matching sentinel.
Error ErrnoError(int errno_value);

// ErrnoError in the C library's own words (strerror's, capital and all), for the
// texts that have always carried them: it carries the errno and sentinel the same way.
Error SystemErrnoError(int errno_value);

// An errno in words its caller has always used for it (a process start's, a search
// for an executable's): the text as given, the errno and sentinel carried as above.
Error ErrnoErrorWithText(int errno_value, std::string text);

// The errno carried anywhere in err's chain, or 0.
int ErrnoOf(const Error& err);

bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);

}  // namespace kestrune::fileutil
