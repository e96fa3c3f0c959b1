// The rows of page_methods.def as a constant table, for the
// binding of a method to check its function against its row when it is compiled
// (desktop/page_bind.h) and for the checks of desktop/page_api.h.
#pragma once

#include "desktop/core/page_api.h"

namespace kestrune::desktop::page {

namespace rows {
template <class... P>
constexpr MethodRow Method(std::string_view name, Answer result, P... params) {
  static_assert(sizeof...(P) <= kMaxParams, "a page method takes at most kMaxParams arguments");
  return MethodRow{name, result, {params...}, sizeof...(P)};
}

constexpr MethodRow ServiceFirst(MethodRow row) {
  row.service_first = true;
  return row;
}

constexpr Param Text(std::string_view name, std::string_view ts = "string") {
  return {name, Kind::kText, ts};
}
}  // namespace rows

// The rows, in the macros' terms: each parameter macro takes the parameter's name and,
// where the page's type is narrower than the kind's own, that type.
#define PAGE_METHOD(name, result, ...) rows::Method(#name, result __VA_OPT__(, ) __VA_ARGS__),
#define PAGE_METHOD_SERVICE_FIRST(name, result, ...) \
  rows::ServiceFirst(rows::Method(#name, result __VA_OPT__(, ) __VA_ARGS__)),
#define PAGE_TEXT(name, ...) rows::Text(#name __VA_OPT__(, ) __VA_ARGS__)
#define PAGE_TAB(name)       \
  Param {                    \
#name, Kind::kTab, "Tab" \
  }
#define PAGE_FLAG(name)           \
  Param {                         \
#name, Kind::kFlag, "boolean" \
  }
#define PAGE_WHOLE(name)          \
  Param {                         \
#name, Kind::kWhole, "number" \
  }
#define PAGE_NUMBER(name)          \
  Param {                          \
#name, Kind::kNumber, "number" \
  }
#define PAGE_TEXTS(name)            \
  Param {                           \
#name, Kind::kTexts, "string[]" \
  }
#define PAGE_OPTIONAL_TEXT(name)         \
  Param {                                \
#name, Kind::kOptionalText, "string" \
  }
#define PAGE_RECORD(name, ts, what) \
  Param {                           \
#name, Kind::kRecord, ts, what  \
  }
#define PAGE_VALUE(name, ts) \
  Param {                    \
#name, Kind::kValue, ts  \
  }
#define PAGE_NULL        \
  Answer {               \
    Shape::kNull, "null" \
  }
#define PAGE_R_TEXT(ts) \
  Answer {              \
    Shape::kText, ts    \
  }
#define PAGE_R_FLAG         \
  Answer {                  \
    Shape::kFlag, "boolean" \
  }
#define PAGE_R_NUMBER(ts) \
  Answer {                \
    Shape::kNumber, ts    \
  }
#define PAGE_R_RECORD(ts) \
  Answer {                \
    Shape::kRecord, ts    \
  }
#define PAGE_R_LIST(ts) \
  Answer {              \
    Shape::kList, ts    \
  }
#define PAGE_R_RECORD_OR_NULL(ts) \
  Answer {                        \
    Shape::kRecordOrNull, ts      \
  }
#define PAGE_R_LIST_OR_NULL(ts) \
  Answer {                      \
    Shape::kListOrNull, ts      \
  }

inline constexpr MethodRow kRows[] = {
#include "desktop/page_methods.def"
};

inline constexpr Table kWorkbench{"page_methods.def", kRows};

#undef PAGE_METHOD
#undef PAGE_METHOD_SERVICE_FIRST
#undef PAGE_TEXT
#undef PAGE_TAB
#undef PAGE_FLAG
#undef PAGE_WHOLE
#undef PAGE_NUMBER
#undef PAGE_TEXTS
#undef PAGE_OPTIONAL_TEXT
#undef PAGE_RECORD
#undef PAGE_VALUE
#undef PAGE_NULL
#undef PAGE_R_TEXT
#undef PAGE_R_FLAG
#undef PAGE_R_NUMBER
#undef PAGE_R_RECORD
#undef PAGE_R_LIST
#undef PAGE_R_RECORD_OR_NULL
#undef PAGE_R_LIST_OR_NULL

}  // namespace kestrune::desktop::page
