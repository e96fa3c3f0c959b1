// Go's fmt verbs for C++: Sprintf and Errorf take format strings as Go writes them
// (%s %d %v %q %w %x %X %t %c %f %g %e %%, widths, precision, flags), and Quote
// gives exactly what Go's strconv.Quote gives.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"

namespace kestrune {

namespace format_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSpan : std::false_type {};
template <class T, size_t N>
struct IsSpan<std::span<T, N>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Elements of these lists are bytes: %s, %q and %x treat the list as a string, as Go
// does for []byte.
template <class T>
constexpr bool kIsByte = std::same_as<T, uint8_t> || std::same_as<T, char> || std::same_as<T, std::byte>;

const char* DemangledTypeName(const std::type_info& type);
const char* InternTypeName(std::string name);

// Go's spelling of T's type, for the "%!d(string=x)" forms of a bad verb and for %T.
template <class T>
const char* GoTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool>) {
    return "bool";
  } else if constexpr (std::same_as<U, std::byte>) {
    return "uint8";
  } else if constexpr (std::signed_integral<U>) {
    if constexpr (sizeof(U) == 1) return "int8";
    if constexpr (sizeof(U) == 2) return "int16";
    if constexpr (sizeof(U) == 4) return "int";
    return "int64";
  } else if constexpr (std::unsigned_integral<U>) {
    if constexpr (sizeof(U) == 1) return "uint8";
    if constexpr (sizeof(U) == 2) return "uint16";
    if constexpr (sizeof(U) == 4) return "uint32";
    return "uint64";
  } else if constexpr (std::floating_point<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (std::convertible_to<const U&, std::string_view>) {
    return "string";
  } else if constexpr (std::derived_from<U, Error>) {
    return "error";
  } else if constexpr (IsVector<U>::value || IsSpan<U>::value) {
    using E = std::remove_cv_t<typename U::value_type>;
    if constexpr (kIsByte<E>) return "[]uint8";
    static const char* name = InternTypeName(std::string("[]") + GoTypeName<E>());
    return name;
  } else if constexpr (IsMap<U>::value) {
    static const char* name = InternTypeName(std::string("map[") + GoTypeName<typename U::key_type>() + "]" +
                                             GoTypeName<typename U::mapped_type>());
    return name;
  } else if constexpr (IsOptional<U>::value) {
    return GoTypeName<typename U::value_type>();
  } else {
    static const char* name = DemangledTypeName(typeid(U));
    return name;
  }
}

}  // namespace format_detail

// One argument of Sprintf, viewed without copying. Arguments must outlive the call.
// Anything with a `std::string String() const` member formats as a Go Stringer; a
// std::vector or std::span of formattable values formats like a Go slice ("[a b c]"),
// a list of bytes like []byte under %s %q %x; a std::map like a Go map ("map[a:1 b:2]");
// an empty std::optional like nil, a full one like its value.
class FormatArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kStringer, kList, kMap };

  FormatArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FormatArg(bool v) : kind_(Kind::kBool), b_(v), type_name_("bool") {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::kInt), i_(v), type_name_(format_detail::GoTypeName<T>()) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::kUint), u_(v), type_name_(format_detail::GoTypeName<T>()) {}
  template <std::floating_point T>
  FormatArg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)), type_name_(sizeof(T) == 4 ? "float32" : "float64") {}
  FormatArg(std::byte v) : kind_(Kind::kUint), u_(static_cast<uint8_t>(v)), type_name_("uint8") {}
  FormatArg(std::string_view v) : kind_(Kind::kString), s_(v), type_name_("string") {}
  FormatArg(const std::string& v) : kind_(Kind::kString), s_(v), type_name_("string") {}
  FormatArg(const char* v) : kind_(Kind::kString), s_(v ? std::string_view(v) : std::string_view()), type_name_("string") {}
  FormatArg(const Error& e) : kind_(Kind::kError), ptr_(&e), type_name_("error") {}
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    } && (!std::derived_from<T, Error>)
  FormatArg(const T& v)
      : kind_(Kind::kStringer),
        ptr_(&v),
        stringer_([](const void* p) { return std::string(static_cast<const T*>(p)->String()); }),
        type_name_(format_detail::GoTypeName<T>()) {}
  template <class T, class A>
  FormatArg(const std::vector<T, A>& v)
      : kind_(Kind::kList),
        ptr_(&v),
        list_size_(v.size()),
        list_at_([](const void* p, size_t i) { return FormatArg((*static_cast<const std::vector<T, A>*>(p))[i]); }),
        type_name_(format_detail::GoTypeName<std::vector<T, A>>()) {
    if constexpr (format_detail::kIsByte<T>) {
      bytes_ = true;
      s_ = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    }
  }
  template <class T, size_t N>
  FormatArg(std::span<T, N> v)
      : kind_(Kind::kList),
        ptr_(v.data()),
        list_size_(v.size()),
        list_at_([](const void* p, size_t i) { return FormatArg(static_cast<const T*>(p)[i]); }),
        type_name_(format_detail::GoTypeName<std::span<T, N>>()) {
    if constexpr (format_detail::kIsByte<std::remove_cv_t<T>>) {
      bytes_ = true;
      s_ = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    }
  }
  template <class K, class V, class C, class A>
  FormatArg(const std::map<K, V, C, A>& m)
      : kind_(Kind::kMap),
        ptr_(&m),
        list_size_(m.size()),
        map_visit_([](const void* p, void* ctx, void (*fn)(void*, const FormatArg&, const FormatArg&)) {
          for (const auto& [k, v] : *static_cast<const std::map<K, V, C, A>*>(p)) fn(ctx, FormatArg(k), FormatArg(v));
        }),
        type_name_(format_detail::GoTypeName<std::map<K, V, C, A>>()) {}
  template <class T>
  FormatArg(const std::optional<T>& v) : FormatArg(nullptr) {
    if (v) *this = FormatArg(*v);
  }

  Kind kind() const { return kind_; }
  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  // The text of a string, or the bytes of a byte list.
  std::string_view AsString() const { return s_; }
  const Error& AsError() const { return *static_cast<const Error*>(ptr_); }
  std::string AsStringer() const { return stringer_(ptr_); }
  size_t ListSize() const { return list_size_; }
  FormatArg ListAt(size_t i) const { return list_at_(ptr_, i); }
  bool IsByteList() const { return bytes_; }
  // Calls fn(ctx, key, value) for each entry of a map, in key order.
  void VisitMap(void* ctx, void (*fn)(void*, const FormatArg&, const FormatArg&)) const { map_visit_(ptr_, ctx, fn); }
  // Go's name of the argument's type, for the "%!d(string=x)" forms of a bad verb.
  const char* TypeName() const;

 private:
  Kind kind_;
  bool b_ = false;
  bool bytes_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  const void* ptr_ = nullptr;
  std::string (*stringer_)(const void*) = nullptr;
  size_t list_size_ = 0;
  FormatArg (*list_at_)(const void*, size_t) = nullptr;
  void (*map_visit_)(const void*, void*, void (*)(void*, const FormatArg&, const FormatArg&)) = nullptr;
  const char* type_name_ = nullptr;
};

// Formats like Go's fmt.Sprintf. When causes is given (Errorf), every Error argument
// that a %w verb consumes is appended to it; otherwise %w formats like %v.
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
