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
// Json the function decodes itself), and values the method judges as Json (taken as
// const Json&, the call's own argument rather than a copy of it). The answer
// is void or Error for null, a text, bool, number, list or record for those (an
// optional where null may stand for it), any of them in a Result, or Json, whose
// shape is checked when it is answered. A value the method judges may also arrive as
// a Judged<T, decode>, decoded by the method's own decoder with its own errors.
//
// A method that answers its service's unavailability before it judges its arguments
// (a row PAGE_METHOD_SERVICE_FIRST) is bound with BindOpened: the opener runs first
// and its value is the function's first parameter.
//
//   page::BindOpened<"KnowledgeWikiPage">(m, open, [](std::shared_ptr<Service> s, std::string id) {...});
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
#include "desktop/core/page_rows.h"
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

// The index of the method's row in table, or the number of its rows where none has
// its name.
constexpr size_t RowIndex(const Table& table, std::string_view name) {
  for (size_t i = 0; i < table.rows.size(); ++i)
    if (table.rows[i].name == name) return i;
  return table.rows.size();
}

// A value judged by the method's own decoder: decode gets the argument (an object
// once a record's check passed), or nullptr where the page left it out, and its error
// is the method's answer.
template <class T, Error (*decode)(const Json* arg, T* out)>
struct Judged {
  static Error Decode(const Json* arg, T* out) { return decode(arg, out); }
  T value{};
};

namespace bind {

template <class T>
struct IsJudged : std::false_type {};
template <class T, Error (*decode)(const Json*, T*)>
struct IsJudged<Judged<T, decode>> : std::true_type {};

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
  } else if constexpr (IsJudged<U>::value) {
    return k == Kind::kValue || k == Kind::kRecord;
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

// How a decoded argument is held until the call: a value judged as a const Json& is
// the call's own, not a copy; anything else is its decoded value.
template <class T>
using Held = std::conditional_t<std::is_same_v<T, const Json&>, const Json*, Bare<T>>;

template <class T>
decltype(auto) Pass(Held<T>&& held) {
  if constexpr (std::is_same_v<T, const Json&>) {
    return static_cast<const Json&>(*held);
  } else {
    return std::move(held);
  }
}

// Argument i, already checked against its parameter, as a T.
template <class T>
Result<Held<T>> Decode(const Json& args, size_t i) {
  using U = Bare<T>;
  static const Json kAbsent;
  const bool present = args.is_array() && i < args.size();
  const Json& v = present ? args[i] : kAbsent;
  if constexpr (std::is_same_v<T, const Json&>) {
    return &v;
  } else if constexpr (std::is_same_v<U, Json>) {
    return v;
  } else if constexpr (IsJudged<U>::value) {
    U out;
    TRY(U::Decode(present ? &v : nullptr, &out.value));
    return out;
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

// Checks and decodes the arguments by the row, then gives them to invoke.
template <class Args, class Invoke, size_t... I>
Result<Json> Call(const Invoke& invoke, const MethodRow& row, const Json& args, std::index_sequence<I...>) {
  TRY(CheckArgs(row, args));
  // Decoded in order, so the first argument that fails is the one named.
  std::tuple<Result<Held<std::tuple_element_t<I, Args>>>...> decoded{
      Decode<std::tuple_element_t<I, Args>>(args, I)...};
  Error err;
  (void)((std::get<I>(decoded) ? true : (err = std::get<I>(decoded).error(), false)) && ...);
  if (err) return Fail(err);
  if constexpr (std::is_void_v<decltype(invoke(
                    Pass<std::tuple_element_t<I, Args>>(std::move(*std::get<I>(decoded)))...))>) {
    invoke(Pass<std::tuple_element_t<I, Args>>(std::move(*std::get<I>(decoded)))...);
    return nullptr;
  } else {
    return ToReply(invoke(Pass<std::tuple_element_t<I, Args>>(std::move(*std::get<I>(decoded)))...));
  }
}

template <class All>
constexpr bool TakesContext() {
  if constexpr (std::tuple_size_v<All> == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<0, All>, const Context&>;
  }
}

// Args without its first kSkip types.
template <class Args, size_t kSkip, class = std::make_index_sequence<std::tuple_size_v<Args> - kSkip>>
struct Tail;
template <class Args, size_t kSkip, size_t... I>
struct Tail<Args, kSkip, std::index_sequence<I...>> {
  using type = std::tuple<std::tuple_element_t<I + kSkip, Args>...>;
};

// The index of a name's row in table, and the checks of a function of Args against
// that row. A row is named by its table and index: the address of an element seen
// through the table's span is no template argument.
template <RowName name, const Table& table>
constexpr size_t RowOf() {
  constexpr size_t kIndex = RowIndex(table, name.View());
  static_assert(kIndex < table.rows.size(), "no row of the table's .def file has this name");
  return kIndex;
}

template <const Table& table, size_t kIndex, class Args, class Answer>
constexpr bool Matches() {
  constexpr const MethodRow* row = &table.rows[kIndex];
  constexpr size_t kCount = std::tuple_size_v<Args>;
  static_assert(kCount == row->count, "the function takes another number of arguments than its row declares");
  static_assert(TakesAll<Args>(*row, std::make_index_sequence<kCount>{}),
                "a parameter's type is not what its row declares");
  static_assert(Answers<Answer>(row->result.shape), "the function answers other than its row declares");
  return true;
}

}  // namespace bind

template <RowName name, const Table& table = kWorkbench, class F>
void Bind(shell::Methods& m, F fn) {
  static constexpr size_t kIndex = bind::RowOf<name, table>();
  static constexpr const MethodRow* row = &table.rows[kIndex];
  static_assert(!row->service_first, "a method that asks its service first is bound with BindOpened");
  using All = typename bind::Fn<F>::Args;
  static constexpr bool kWithContext = bind::TakesContext<All>();
  using Args = typename bind::Tail<All, kWithContext ? 1 : 0>::type;
  static_assert(bind::Matches<table, kIndex, Args, typename bind::Fn<F>::Answer>());
  m[std::string(row->name)] = [fn = std::move(fn)](const Context& ctx, const Json& args) -> Result<Json> {
    auto invoke = [&](auto&&... a) -> decltype(auto) {
      if constexpr (kWithContext) {
        return fn(ctx, std::forward<decltype(a)>(a)...);
      } else {
        (void)ctx;
        return fn(std::forward<decltype(a)>(a)...);
      }
    };
    return bind::Call<Args>(invoke, *row, args, std::make_index_sequence<std::tuple_size_v<Args>>{});
  };
}

// A method whose service answers first: open gives the service, or the error that
// stands for the whole call before any argument is looked at; fn takes the service
// and then the row's arguments.
template <RowName name, const Table& table = kWorkbench, class Open, class F>
void BindOpened(shell::Methods& m, Open open, F fn) {
  static constexpr size_t kIndex = bind::RowOf<name, table>();
  static constexpr const MethodRow* row = &table.rows[kIndex];
  static_assert(row->service_first, "only a row PAGE_METHOD_SERVICE_FIRST asks its service first");
  using All = typename bind::Fn<F>::Args;
  static_assert(std::tuple_size_v<All> >= 1, "the function takes the opened service first");
  using Args = typename bind::Tail<All, 1>::type;
  static_assert(bind::Matches<table, kIndex, Args, typename bind::Fn<F>::Answer>());
  m[std::string(row->name)] = [open = std::move(open), fn = std::move(fn)](const Context&,
                                                                           const Json& args) -> Result<Json> {
    auto service = TRY(open());
    auto invoke = [&](auto&&... a) -> decltype(auto) { return fn(service, std::forward<decltype(a)>(a)...); };
    return bind::Call<Args>(invoke, *row, args, std::make_index_sequence<std::tuple_size_v<Args>>{});
  };
}

}  // namespace kestrune::desktop::page
