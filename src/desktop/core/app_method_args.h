// How the App's bound methods read their arguments and give their results: the page
// passes a JSON array of arguments, and a method whose result is only an error
// resolves to null.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::methods {

// A method without arguments or result.
inline shell::Method Action(std::function<void()> fn) {
  return [fn = std::move(fn)](const Context&, const Json&) -> Result<Json> {
    fn();
    return nullptr;
  };
}

inline Result<Json> Done(const Error& err) {
  if (err) return Fail(err);
  return nullptr;
}

// Argument i (from 0) as a text, a flag or a number; its absence or another type is
// a clear error naming it (from 1).
inline Result<std::string> StringArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_string())
    return Fail(i18n::SayError(i18n::text::kErrArgTextFmt, int(i + 1)));
  return args[i].get<std::string>();
}

inline Result<bool> BoolArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_boolean())
    return Fail(i18n::SayError(i18n::text::kErrArgFlagFmt, int(i + 1)));
  return args[i].get<bool>();
}

inline Result<int64_t> IntArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_number_integer())
    return Fail(i18n::SayError(i18n::text::kErrArgWholeFmt, int(i + 1)));
  return args[i].get<int64_t>();
}

inline Result<std::vector<std::string>> StringListArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_array())
    return Fail(i18n::SayError(i18n::text::kErrArgTextsFmt, int(i + 1)));
  std::vector<std::string> out;
  for (const Json& v : args[i]) {
    if (!v.is_string()) return Fail(i18n::SayError(i18n::text::kErrArgTextsFmt, int(i + 1)));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Argument i (from 0) as a record, decoded with the FromJson beside its type; what
// names the record in the error.
template <class T>
Result<T> RecordArg(const Json& args, size_t i, std::string_view what) {
  if (!args.is_array() || args.size() <= i || !args[i].is_object())
    return Fail(Errorf("argument %d must be %s", int(i + 1), what));
  T out;
  TRY(FromJson(args[i], &out));
  return out;
}

}  // namespace kestrune::desktop::methods
