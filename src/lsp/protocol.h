// The protocol records the client relies on, and their conversion into the plain
// text the model reads: locations, hover contents and diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "lsp/position.h"

namespace kestrune::lsp {

struct Range {
  LSPPosition start;
  LSPPosition end;
};

struct Location {
  std::string uri;
  Range range;
};

struct Diagnostic {
  Range range;
  int64_t severity = 0;
  std::string message;
  std::string source;
};

// A definition or references answer: one location, a list of them or a list of
// location links; anything else (null, a bad shape) is no location.
std::vector<Location> parseLocations(const Json& result);

// The text of a hover answer, trimmed; empty when it has none.
std::string parseHover(const Json& result);

// Hover contents in any of their shapes (a string, markup or marked string, or a
// list of those) as text; markdown is passed through.
std::string markedToText(const Json& contents);

// A publishDiagnostics list; nullopt when it does not decode.
std::optional<std::vector<Diagnostic>> decodeDiagnostics(const Json& list);

// "error", "warning", "info" or "hint"; "error" for anything else.
std::string_view severityName(int64_t severity);

// "no diagnostics for <path>", or a header and one line per diagnostic.
std::string formatDiagnostics(std::string_view display_path, const std::vector<Diagnostic>& diagnostics);

}  // namespace kestrune::lsp
