// Go's fmt verbs for C++: Sprintf and Errorf take format strings as Go writes them
// (%s %d %v %q %w %x %X %t %c %f %g %e %%, widths, precision, flags), and Quote
// gives exactly what Go's strconv.Quote gives.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace kestrune {

// One argument of Sprintf, viewed without copying. Arguments must outlive the call.
// Anything with a `std::string String() const` member formats as a Go Stringer; a
// std::vector of formattable values formats like a Go slice ("[a b c]").
class FormatArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kStringer, kList };

  FormatArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FormatArg(bool v) : kind_(Kind::kBool), b_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::kInt), i_(v), type_name_(SignedName<T>()) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::kUint), u_(v), type_name_(UnsignedName<T>()) {}
  template <std::floating_point T>
  FormatArg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)), type_name_(sizeof(T) == 4 ? "float32" : "float64") {}
  FormatArg(std::string_view v) : kind_(Kind::kString), s_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kString), s_(v) {}
  FormatArg(const char* v) : kind_(Kind::kString), s_(v ? std::string_view(v) : std::string_view()) {}
  FormatArg(const Error& e) : kind_(Kind::kError), ptr_(&e) {}
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    } && (!std::derived_from<T, Error>)
  FormatArg(const T& v)
      : kind_(Kind::kStringer), ptr_(&v), stringer_([](const void* p) { return std::string(static_cast<const T*>(p)->String()); }) {}
  template <class T>
  FormatArg(const std::vector<T>& v)
      : kind_(Kind::kList), ptr_(&v), list_size_(v.size()), list_at_([](const void* p, size_t i) {
          return FormatArg((*static_cast<const std::vector<T>*>(p))[i]);
        }) {}

  Kind kind() const { return kind_; }
  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  std::string_view AsString() const { return s_; }
  const Error& AsError() const { return *static_cast<const Error*>(ptr_); }
  std::string AsStringer() const { return stringer_(ptr_); }
  size_t ListSize() const { return list_size_; }
  FormatArg ListAt(size_t i) const { return list_at_(ptr_, i); }
  // Go's name of the argument's type, for the "%!d(string=x)" forms of a bad verb.
  const char* TypeName() const;

 private:
  template <class T>
  static constexpr const char* SignedName() {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int";
    return "int64";
  }
  template <class T>
  static constexpr const char* UnsignedName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }

  Kind kind_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  const void* ptr_ = nullptr;
  std::string (*stringer_)(const void*) = nullptr;
  size_t list_size_ = 0;
  FormatArg (*list_at_)(const void*, size_t) = nullptr;
  const char* type_name_ = nullptr;
};

// Formats like Go's fmt.Sprintf. When causes is given, every Error argument that a
// %w verb consumes is appended to it (for Errorf).
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args,
                        std::vector<Error>* causes = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return SprintfArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Go's strconv.Quote: a double-quoted Go string literal for s.
std::string Quote(std::string_view s);

// Builds an error from a Go format; each %w operand becomes a cause that Is and As see.
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return ErrorfArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

}  // namespace kestrune
