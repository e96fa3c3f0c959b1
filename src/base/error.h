// Errors as values, in the manner of Go: an empty Error means success; otherwise it
// carries its text, the causes it wraps (the %w chain, or several for Join) and an
// optional typed detail that callers can recover with As<T>().
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kestrune {

class Error {
 public:
  // Success.
  Error() = default;

  // A new error with its own identity, like Go's errors.New. Sentinels are such
  // errors kept in an inline constant and compared with Is.
  static Error New(std::string text);

  // An error whose text and causes are given; used by Errorf and Join.
  static Error Wrap(std::string text, std::vector<Error> causes);

  // An error carrying a typed detail (Go's custom error types). The text is what
  // Text() reports; causes, if any, are what the detail unwraps to.
  template <class T>
  static Error WithDetail(std::string text, T detail, std::vector<Error> causes = {}) {
    auto rep = std::make_shared<Rep>();
    rep->text = std::move(text);
    rep->causes = std::move(causes);
    rep->detail = std::make_shared<const T>(std::move(detail));
    rep->detail_type = &typeid(T);
    return Error(std::move(rep));
  }

  // True when this is an error (Go's err != nil).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text, as Go's Error() method gives it; empty for success.
  const std::string& Text() const;

  // The errors this one wraps directly (empty for a leaf or success).
  std::span<const Error> Causes() const;

  // The single wrapped error (Go's errors.Unwrap); success when there is none or several.
  Error Unwrap() const;

  // Whether target is this error or any error in its tree (depth first), by identity.
  bool Is(const Error& target) const;

  // The first detail of type T in the tree (depth first), or nullptr.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(FindDetail(typeid(T)));
  }

  // The detail of type T this error itself carries (not one of its causes'), or nullptr.
  template <class T>
  const T* Own() const {
    if (!rep_ || !rep_->detail_type || *rep_->detail_type != typeid(T)) return nullptr;
    return static_cast<const T*>(rep_->detail.get());
  }

  // Identity comparison, as Go compares error values that are pointers.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  const void* FindDetail(const std::type_info& type) const;

  std::shared_ptr<const Rep> rep_;
};

// Several errors as one, like Go's errors.Join: success errors are dropped, the text
// is the texts joined by newlines, and Is/As see every cause. Success when none fail.
Error Join(std::span<const Error> errs);
inline Error Join(std::initializer_list<Error> errs) { return Join(std::span<const Error>(errs.begin(), errs.size())); }

template <class T>
using Result = std::expected<T, Error>;

// The failure of a Result, for `return Fail(err);` in a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The failure of a Result, or success; for callers that keep only whether it worked.
template <class T>
Error ErrorOf(const Result<T>& result) {
  return result ? Error() : result.error();
}

// The exception being handled, as an Error: its what() for a std::exception,
// "unknown exception" for anything else. Call it only inside a catch block; it is
// how code that runs callbacks from outside (tools, plugins, tasks) keeps their
// exceptions from crossing its own API.
Error ErrorFromCurrentException();

}  // namespace kestrune

// TRY(expr): evaluates expr (an Error or a Result<T>); on failure returns the error
// from the enclosing function (which returns Error or Result<U>), otherwise yields
// the value (nothing for an Error).
#define KESTRUNE_TRY_CONCAT_(a, b) a##b
#define KESTRUNE_TRY_NAME_(line) KESTRUNE_TRY_CONCAT_(kestrune_try_, line)
#define TRY(expr)                                                                    \
  ({                                                                                 \
    auto&& KESTRUNE_TRY_NAME_(__LINE__) = (expr);                                    \
    if (::kestrune::detail::TryFailed(KESTRUNE_TRY_NAME_(__LINE__)))                 \
      return ::kestrune::detail::TryError(std::move(KESTRUNE_TRY_NAME_(__LINE__)));  \
    ::kestrune::detail::TryValue(std::move(KESTRUNE_TRY_NAME_(__LINE__)));           \
  })

namespace kestrune::detail {

// The returned object converts both to Error and to Result<U>.
struct TryReturn {
  Error err;
  operator Error() && { return std::move(err); }
  template <class U>
  operator std::expected<U, Error>() && {
    return std::unexpected<Error>(std::move(err));
  }
};

inline bool TryFailed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool TryFailed(const std::expected<T, Error>& r) { return !r.has_value(); }

inline TryReturn TryError(Error&& e) { return TryReturn{std::move(e)}; }
template <class T>
TryReturn TryError(std::expected<T, Error>&& r) { return TryReturn{std::move(r).error()}; }

inline void TryValue(Error&&) {}
template <class T>
T TryValue(std::expected<T, Error>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(r).value();
  }
}

}  // namespace kestrune::detail

// Errorf lives with Sprintf, whose verbs it shares.
#include "base/format.h"
