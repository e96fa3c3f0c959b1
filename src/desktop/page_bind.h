// A page method bound to a typed function: its row in page_methods.def decodes the
// call's arguments by their declared kinds and turns the function's answer into the
// reply, and a function whose parameters or answer are not what the row declares does
// not compile. A first parameter of type const Context& gets the call's context.
//
//   page::Bind<"SubmitToTab">(m, [this](std::string tab, std::string text) { return SubmitToTab(tab, text);
//   });
//
// Texts and tab IDs arrive as std::string (a text that may be left out as ""), flags
// as bool, whole numbers as int64_t, numbers as double, lists of texts as
// std::vector<std::string>, records as any type with a FromJson beside it (or as the
// Json the function decodes itself), and values the method judges as Json. The answer
// is void or Error for null, a text, bool, number, list or record for those (an
// optional where null may stand for it), any of them in a Result, or Json, whose
// shape is checked when it is answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/page_rows.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::page {

// A method's name as a template argument.
template <size_t N>
struct RowName {
  char text[N]{};
  constexpr RowName(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view View() const { return {text, N - 1}; }
};

// The index of the method's row, or the number of rows where none has its name.
constexpr size_t RowIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(kRows); ++i)
    if (kRows[i].name == name) return i;
  return std::size(kRows);
}

namespace bind {

template <class F>
struct Fn : Fn<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...) const> {
  using Answer = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...)> : Fn<R (C::*)(A...) const> {};

template <class T>
using Bare = std::remove_cvref_t<T>;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
constexpr bool kIsRecord =
    std::is_class_v<T> && !std::is_same_v<T, std::string> && !std::is_same_v<T, Json> &&
    !std::is_same_v<T, Error> && !IsVector<T>::value && !IsOptional<T>::value && !IsResult<T>::value;

// Whether a parameter of type T takes an argument of kind k.
template <class T>
constexpr bool Takes(Kind k) {
  using U = Bare<T>;
  if constexpr (std::is_same_v<U, Json>) {
    return k == Kind::kRecord || k == Kind::kValue;
  } else if constexpr (std::is_same_v<U, std::string>) {
    return k == Kind::kText || k == Kind::kTab || k == Kind::kOptionalText;
  } else if constexpr (std::is_same_v<U, bool>) {
    return k == Kind::kFlag;
  } else if constexpr (std::is_same_v<U, int64_t>) {
    return k == Kind::kWhole;
  } else if constexpr (std::is_same_v<U, double>) {
    return k == Kind::kNumber;
  } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    return k == Kind::kTexts;
  } else if constexpr (kIsRecord<U> && requires(const Json& j, U* out) {
                         { FromJson(j, out) } -> std::same_as<Error>;
                       }) {
    return k == Kind::kRecord;
  } else {
    return false;
  }
}

template <class Args, size_t... I>
constexpr bool TakesAll(const MethodRow& row, std::index_sequence<I...>) {
  return (Takes<std::tuple_element_t<I, Args>>(row.params[I].kind) && ...);
}

// Whether an answer of type R is one the shape declares.
template <class R>
constexpr bool Answers(Shape s) {
  using U = Bare<R>;
  if constexpr (std::is_void_v<U> || std::is_same_v<U, Error>) {
    return s == Shape::kNull;
  } else if constexpr (IsResult<U>::value) {
    return Answers<typename U::value_type>(s);
  } else if constexpr (std::is_same_v<U, Json>) {
    // Judged when it is answered, by Fits.
    return true;
  } else if constexpr (std::is_same_v<U, std::string>) {
    return s == Shape::kText;
  } else if constexpr (std::is_same_v<U, bool>) {
    return s == Shape::kFlag;
  } else if constexpr (std::is_arithmetic_v<U>) {
    return s == Shape::kNumber;
  } else if constexpr (IsVector<U>::value) {
    return s == Shape::kList || s == Shape::kListOrNull;
  } else if constexpr (IsOptional<U>::value) {
    using V = typename U::value_type;
    return (IsVector<V>::value && s == Shape::kListOrNull) || (kIsRecord<V> && s == Shape::kRecordOrNull);
  } else {
    return kIsRecord<U> && (s == Shape::kRecord || s == Shape::kRecordOrNull);
  }
}

// Argument i, already checked against its parameter, as a T.
template <class T>
Result<Bare<T>> Decode(const Json& args, size_t i) {
  using U = Bare<T>;
  static const Json kAbsent;
  const Json& v = args.is_array() && i < args.size() ? args[i] : kAbsent;
  if constexpr (std::is_same_v<U, Json>) {
    return v;
  } else if constexpr (std::is_same_v<U, std::string>) {
    // A text that may be left out is "" when it is.
    return v.is_string() ? v.get<std::string>() : std::string();
  } else if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, int64_t> || std::is_same_v<U, double> ||
                       std::is_same_v<U, std::vector<std::string>>) {
    return v.get<U>();
  } else {
    U out{};
    TRY(FromJson(v, &out));
    return out;
  }
}

template <class V>
Json ToJson(V&& v) {
  using U = Bare<V>;
  if constexpr (IsOptional<U>::value) {
    return v ? Json(*std::forward<V>(v)) : Json(nullptr);
  } else {
    return Json(std::forward<V>(v));
  }
}

template <class R>
Result<Json> ToReply(R&& r) {
  using U = Bare<R>;
  if constexpr (std::is_same_v<U, Error>) {
    if (r) return Fail(r);
    return nullptr;
  } else if constexpr (IsResult<U>::value) {
    if (!r) return Fail(r.error());
    if constexpr (std::is_void_v<typename U::value_type>) {
      return nullptr;
    } else {
      return ToReply(std::move(*r));
    }
  } else if constexpr (std::is_same_v<U, Json>) {
    return std::forward<R>(r);
  } else {
    return ToJson(std::forward<R>(r));
  }
}

template <bool kWithContext, class Args, class F, size_t... I>
Result<Json> Call(const F& fn, const Context& ctx, const MethodRow& row, const Json& args,
                  std::index_sequence<I...>) {
  TRY(CheckArgs(row, args));
  // Decoded in order, so the first argument that fails is the one named.
  std::tuple<Result<Bare<std::tuple_element_t<I, Args>>>...> decoded{
      Decode<std::tuple_element_t<I, Args>>(args, I)...};
  Error err;
  (void)((std::get<I>(decoded) ? true : (err = std::get<I>(decoded).error(), false)) && ...);
  if (err) return Fail(err);
  auto invoke = [&]() -> decltype(auto) {
    if constexpr (kWithContext) {
      return fn(ctx, std::move(*std::get<I>(decoded))...);
    } else {
      (void)ctx;
      return fn(std::move(*std::get<I>(decoded))...);
    }
  };
  if constexpr (std::is_void_v<decltype(invoke())>) {
    invoke();
    return nullptr;
  } else {
    return ToReply(invoke());
  }
}

template <class Tuple>
struct DropFirst;
template <class A, class... B>
struct DropFirst<std::tuple<A, B...>> {
  using type = std::tuple<B...>;
};

template <class All>
constexpr bool TakesContext() {
  if constexpr (std::tuple_size_v<All> == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<0, All>, const Context&>;
  }
}

}  // namespace bind

template <RowName name, class F>
void Bind(shell::Methods& m, F fn) {
  static constexpr size_t kIndex = RowIndex(name.View());
  static_assert(kIndex < std::size(kRows), "no row of page_methods.def has this name");
  static constexpr const MethodRow* row = &kRows[kIndex];
  static_assert(!row->service_first, "a method that asks its service first judges its own arguments");
  using All = typename bind::Fn<F>::Args;
  static constexpr bool kWithContext = bind::TakesContext<All>();
  using Args = std::conditional_t<
      kWithContext, typename bind::DropFirst<std::conditional_t<kWithContext, All, std::tuple<int>>>::type,
      All>;
  static constexpr size_t kCount = std::tuple_size_v<Args>;
  static_assert(kCount == row->count, "the function takes another number of arguments than its row declares");
  static_assert(bind::TakesAll<Args>(*row, std::make_index_sequence<kCount>{}),
                "a parameter's type is not what its row declares");
  static_assert(bind::Answers<typename bind::Fn<F>::Answer>(row->result.shape),
                "the function answers other than its row declares");
  m[std::string(row->name)] = [fn = std::move(fn)](const Context& ctx, const Json& args) -> Result<Json> {
    return bind::Call<kWithContext, Args>(fn, ctx, *row, args, std::make_index_sequence<kCount>{});
  };
}

}  // namespace kestrune::desktop::page
