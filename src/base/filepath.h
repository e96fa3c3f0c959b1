// Go's path/filepath (and path) on Unix: lexical path handling exactly as Go defines
// it, so paths compare, join and relativise the same way everywhere in the system.
// Only Abs and EvalSymlinks touch the file system.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::filepath {

inline constexpr char kSeparator = '/';
inline constexpr char kListSeparator = ':';

// Go's filepath.ErrBadPattern, returned (possibly wrapped) by Match.
inline const Error kErrBadPattern = Error::New("syntax error in pattern");

// The shortest lexically equal path: repeated slashes collapse, "." elements go,
// "x/.." pairs go, ".." at the root goes ("/.." is "/"); "" is ".". No trailing slash
// except for "/".
std::string Clean(std::string_view path);

// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string JoinElems(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);

template <class... Elems>
requires(std::convertible_to<const Elems&, std::string_view>&&...) std::string Join(const Elems&... elems) {
  return JoinElems({std::string_view(elems)...});
}

// path made absolute against the current directory, then cleaned. The current
// directory is $PWD when that names it (keeping a linked spelling), as in Go.
Result<std::string> Abs(std::string_view path);
// Abs(path), or path as given when the working directory cannot be read.
std::string AbsOrAsIs(std::string_view path);

// A relative path that, joined to basepath, is lexically equal to targpath. Both
// must be absolute or both relative; otherwise, or when targpath needs ".." past an
// unknown part of basepath, the error is "Rel: can't make <targ> relative to <base>".
Result<std::string> Rel(std::string_view basepath, std::string_view targpath);

// The last element, trailing slashes removed: "" is ".", all slashes is "/".
std::string Base(std::string_view path);

// All but the last element, cleaned: Dir("") and Dir("a") are ".", Dir("/a") is "/".
std::string Dir(std::string_view path);

// The extension of the last element, with its dot ("" when none).
std::string Ext(std::string_view path);

bool IsAbs(std::string_view path);

struct SplitResult {
  std::string dir;  // keeps its trailing slash
  std::string file;
};
// path split after its last slash; dir + file == path.
SplitResult Split(std::string_view path);

// A PATH-like list split on ':'; an empty list gives no elements (but "a::b" keeps
// its empty middle element, as Go does).
std::vector<std::string> SplitList(std::string_view list);

// The path with every symbolic link resolved (realpath), cleaned; a relative path
// stays relative when it resolves inside the current directory, as Go's does.
// A missing component gives "lstat <path>: no such file or directory", with a
// FileError detail carrying the errno.
Result<std::string> EvalSymlinks(std::string_view path);

// Whether name matches the shell pattern: '*' any run of non-'/' bytes, '?' one
// non-'/' rune, '[...]' a class ('^' negates, 'a-z' ranges), '\\' escapes.
// A malformed pattern gives kErrBadPattern, also when the mismatch is already
// decided earlier, as far as Go's Match detects it.
Result<bool> Match(std::string_view pattern, std::string_view name);

// Identity on Unix.
std::string ToSlash(std::string_view path);
std::string FromSlash(std::string_view path);

// Always "" on Unix.
std::string VolumeName(std::string_view path);

// The error detail of a failed file-system call: the operation, the path and the errno.
struct FileError {
  std::string op;
  std::string path;
  int errno_value = 0;
};

}  // namespace kestrune::filepath

// Go's slash-only path package; on Unix the same as filepath.
namespace kestrune::path {

inline std::string Clean(std::string_view p) {
  return filepath::Clean(p);
}
template <class... Elems>
requires(std::convertible_to<const Elems&, std::string_view>&&...) std::string Join(const Elems&... elems) {
  return filepath::JoinElems({std::string_view(elems)...});
}
inline std::string Base(std::string_view p) {
  return filepath::Base(p);
}
inline std::string Dir(std::string_view p) {
  return filepath::Dir(p);
}
inline std::string Ext(std::string_view p) {
  return filepath::Ext(p);
}
inline bool IsAbs(std::string_view p) {
  return filepath::IsAbs(p);
}
inline Result<bool> Match(std::string_view pattern, std::string_view name) {
  return filepath::Match(pattern, name);
}

}  // namespace kestrune::path
