// The page's API in one place: every method the window binds for the page, with its
// parameters by name and type and its result, declared once as a row of
// page_methods.def. The page's module of methods (frontend/src/api/methods.ts) and
// its list of bound names are generated from the same rows by
// frontend/scripts/page-api.mjs; the window's methods go through Declared, which
// gives a missing or mistyped argument its declared error before the method runs and
// refuses a method bound without a row, or a row without its method.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::page {

// How an argument travels and what the method is promised it is once its check
// passed: a text, a tab ID (a text), true or false, a whole number, any number, a
// list of texts, an object (whose members the method reads with its record's
// decoder), a text or nothing, or a value the method judges itself.
enum class Kind { kText, kTab, kFlag, kWhole, kNumber, kTexts, kRecord, kOptionalText, kValue };

// What a method answers.
enum class Shape { kNull, kText, kFlag, kNumber, kRecord, kList, kRecordOrNull, kListOrNull };

struct Param {
  std::string_view name;
  Kind kind;
  // The page's type of it, as the generated module writes it.
  std::string_view ts;
  // What a record is called in the error ("a tracked submission").
  std::string_view what = {};
};

struct Answer {
  Shape shape;
  std::string_view ts;
};

inline constexpr size_t kMaxParams = 8;

struct MethodRow {
  std::string_view name;
  Answer result;
  std::array<Param, kMaxParams> params{};
  size_t count = 0;
  // Answers its service's unavailability before it judges its arguments, which it
  // does itself with the declared errors.
  bool service_first = false;

  std::span<const Param> Params() const { return {params.data(), count}; }
};

// One window's rows, and the file they are declared in, which the refusals name.
struct Table {
  std::string_view file;
  std::span<const MethodRow> rows;
};

// The workbench's rows (page_methods.def), in their order.
const Table& WorkbenchTable();

// The workbench's rows.
std::span<const MethodRow> MethodRows();
const MethodRow* Find(std::string_view name);
const MethodRow* Find(const Table& table, std::string_view name);

// The declared error of the first argument of args that is missing or not what its
// parameter takes, or none. Arguments past the declared ones are left to the method.
Error CheckArgs(const MethodRow& row, const Json& args);

// Whether result is what the method declares it answers.
bool Fits(const MethodRow& row, const Json& result);

// The method's line in the page's generated module, "Name(tabId: Tab): null;".
std::string Signature(const MethodRow& row);

// The window's methods, each behind the check of its arguments by its row of table.
// Refused, naming them, when a bound method has no row there or a row's method is
// not bound. Without a table, the workbench's.
Result<shell::Methods> Declared(const Table& table, shell::Methods bound);
Result<shell::Methods> Declared(shell::Methods bound);

// The answers since the last call that did not fit their declared result, one line
// each ("Name: answered a text where T.TabMeta was declared"); the page's tests
// read them after each run.
std::vector<std::string> TakeMisfits();

}  // namespace kestrune::desktop::page
