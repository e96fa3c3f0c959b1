/*
 * Converts errno values into Error objects and back. ErrnoText supplies the wording and
 * SentinelsFor the general class, while PathError and LinkError put the operation and paths in
 * front and attach the plain errno error as a cause. ErrnoOf reads the number from either detail
 * type, and the predicates accept a sentinel or a number, so an error carrying just one of them is
 * still recognised.
 */
#include "fileutil/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::fileutil {
namespace {

struct ErrnoDetail {
  int errno_value = 0;
};

// Codes outside these groups get no sentinel and can be told apart only by their number.
std::vector<Error> SentinelsFor(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return {kErrNotExist};
    case EEXIST:
    case ENOTEMPTY:
      return {kErrExist};
    case EACCES:
    case EPERM:
      return {kErrPermission};
    default:
      return {};
  }
}

}  // namespace

std::string ErrnoText(int errno_value) {
  // Unlike strerror, this text is not translated, so messages do not vary with the locale. It is
  // null for unknown numbers.
  const char* desc = strerrordesc_np(errno_value);
  if (desc == nullptr) return "errno " + std::to_string(errno_value);
  std::string text(desc);
  // glibc capitalises its texts; Go's table has them in lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    // "No such file or directory" becomes "no such file or directory"; a text whose second letter
    // is also a capital starts with an acronym and stays.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(int errno_value) {
  return Error::WithDetail(ErrnoText(errno_value), ErrnoDetail{errno_value}, SentinelsFor(errno_value));
}

Error SystemErrnoError(int errno_value) {
  // Keeps the C library's own wording, capital included, where ErrnoError would lower it.
  return Error::WithDetail(std::strerror(errno_value), ErrnoDetail{errno_value}, SentinelsFor(errno_value));
}

Error ErrnoErrorWithText(int errno_value, std::string text) {
  return Error::WithDetail(std::move(text), ErrnoDetail{errno_value}, SentinelsFor(errno_value));
}

Error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errno_value));
  return Error::WithDetail(std::move(text),
                           filepath::FileError{std::string(op), std::string(path), errno_value},
                           {ErrnoError(errno_value)});
}

Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path, int errno_value) {
  std::string text;
  text.append(op).append(" ").append(old_path).append(" ").append(new_path).append(": ").append(
      ErrnoText(errno_value));
  // The detail holds only old_path; new_path appears in the text alone.
  return Error::WithDetail(std::move(text),
                           filepath::FileError{std::string(op), std::string(old_path), errno_value},
                           {ErrnoError(errno_value)});
}

int ErrnoOf(const Error& err) {
  if (const auto* d = err.As<ErrnoDetail>()) return d->errno_value;
  if (const auto* f = err.As<filepath::FileError>()) return f->errno_value;
  // Zero means that no errno was found, and it equals none of the codes tested below.
  return 0;
}

bool IsNotExist(const Error& err) {
  return err.Is(kErrNotExist) || ErrnoOf(err) == ENOENT;
}
bool IsExist(const Error& err) {
  int e = ErrnoOf(err);
  return err.Is(kErrExist) || e == EEXIST || e == ENOTEMPTY;
}
bool IsPermission(const Error& err) {
  int e = ErrnoOf(err);
  return err.Is(kErrPermission) || e == EACCES || e == EPERM;
}

}  // namespace kestrune::fileutil
