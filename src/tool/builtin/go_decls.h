// The top-level declarations of one Go source file, found by a scanner of our own
// rather than a full parser: the package clause, imports, functions and methods
// (with their receiver's type), and const, var and type declarations with their
// entries, names, extents and doc comments. Bodies and expressions are only matched
// bracket for bracket; a file whose top level cannot be placed this way (a stray
// statement, an unbalanced bracket, a missing name) is refused as a whole, so no
// caller ever acts on a guess.
//
//   auto file = TRY(ScanGoDecls(src));
//   for (const GoDecl& d : file.decls) { ... file.tokens.Line(d.start) ... }
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tool/builtin/go_tokens.h"

namespace kestrune::tool::builtin {

struct GoName {
  std::string name;
  size_t offset = 0;
};

// The type of a method's first receiver, as far as a name can be read from it.
struct GoReceiver {
  int pointers = 0;       // leading "*"s
  std::string qualifier;  // "pkg" of pkg.T
  std::string name;       // T; empty when the type is not a (qualified) name
  bool instantiated = false;  // T[P]: a generic type's receiver
};

enum class GoDeclKind { kFunc, kConst, kVar, kType };
enum class GoTypeForm { kStruct, kInterface, kOther };

struct GoDeclEntry {
  std::vector<GoName> names;             // a type entry has one
  GoTypeForm form = GoTypeForm::kOther;  // type entries only
  size_t end = 0;                        // just after the entry's last token
  std::optional<size_t> doc;             // its own doc comment
};

struct GoDecl {
  GoDeclKind kind = GoDeclKind::kFunc;
  size_t start = 0;  // the keyword
  size_t end = 0;    // just after the last token (a function's body)
  std::optional<size_t> doc;
  bool grouped = false;  // const ( ... ) and the like
  GoName name;           // functions
  std::optional<GoReceiver> receiver;  // methods: a receiver list with an entry
  std::vector<GoDeclEntry> entries;    // const, var and type
};

struct GoFile {
  GoTokens tokens;
  std::vector<GoDecl> decls;  // in source order, imports left out
};

Result<GoFile> ScanGoDecls(std::string_view src);

// The receiver's type as a name: T for T and *T, pkg.T for pkg.T; empty for a
// generic instance or any other type.
std::string receiverTypeName(const GoReceiver& r);

}  // namespace kestrune::tool::builtin
