/*
 * Decodes server answers from JSON into locations, hover text and diagnostics, and renders
 * diagnostics as text. Small decoders for positions and ranges report failure through a bool, and
 * the location and diagnostic decoders build on them. A failure inside one list item makes the
 * whole list fail to decode; parseLocations then answers with no locations, while
 * decodeDiagnostics passes the failure to its caller.
 */
#include "lsp/protocol.h"

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::lsp {
namespace {

// Go's decoding into a struct: a member of the wrong type fails the whole value;
// absent and null members keep their zero value.
bool decodePosition(const Json& j, LSPPosition* out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  // GetInt's result tests true on failure, hence the negations; a failed "line" leaves "character"
  // unread.
  return !GetInt(j, "line", &out->line) && !GetInt(j, "character", &out->character);
}

bool decodeRange(const Json& j, Range* out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  const Json* start = FindKeyFold(j, "start");
  const Json* end = FindKeyFold(j, "end");
  return (!start || decodePosition(*start, &out->start)) && (!end || decodePosition(*end, &out->end));
}

// The key names are parameters so that plain locations and location links share this decoder.
bool decodeLocation(const Json& j, std::string_view uri_key, std::string_view range_key, Location* out) {
  if (j.is_null()) return true;
  if (!j.is_object() || GetString(j, uri_key, &out->uri)) return false;
  const Json* range = FindKeyFold(j, range_key);
  return !range || decodeRange(*range, &out->range);
}

std::optional<std::vector<Location>> decodeList(const Json& list, std::string_view uri_key,
                                                std::string_view range_key) {
  std::vector<Location> out;
  for (const Json& item : list) {
    Location loc;
    if (!decodeLocation(item, uri_key, range_key, &loc)) return std::nullopt;
    out.push_back(std::move(loc));
  }
  return out;
}

}  // namespace

std::vector<Location> parseLocations(const Json& result) {
  if (result.is_array()) {
    auto plain = decodeList(result, "uri", "range");
    // Absent keys are no error, so a list of links also decodes here, with empty URIs. The first
    // item's URI is therefore what tells the two shapes apart.
    if (plain && !plain->empty() && !plain->front().uri.empty()) return *plain;
    auto links = decodeList(result, "targetUri", "targetRange");
    if (!links) return {};
    std::vector<Location> out;
    for (auto& link : *links) {
      if (!link.uri.empty()) out.push_back(std::move(link));
    }
    return out;
  }
  Location one;
  if (result.is_object() && decodeLocation(result, "uri", "range", &one) && !one.uri.empty()) return {one};
  return {};
}

std::string markedToText(const Json& contents) {
  if (contents.is_string()) return contents.get<std::string>();
  if (contents.is_array()) {
    std::vector<std::string> parts;
    for (const Json& item : contents) {
      // Empty parts are skipped so that they add no blank lines: "a", "" and "b" join to "a\nb".
      // The recursion handles each item in whatever shape it has.
      if (std::string text = markedToText(item); !text.empty()) parts.push_back(std::move(text));
    }
    return strings::Join(parts, "\n");
  }
  if (contents.is_object()) {
    std::string value;
    if (GetString(contents, "value", &value)) return "";
    return value;
  }
  return "";
}

std::string parseHover(const Json& result) {
  if (!result.is_object()) return "";
  const Json* contents = FindKeyFold(result, "contents");
  if (!contents) return "";
  return std::string(strings::TrimSpace(markedToText(*contents)));
}

// A null list is an empty one, whereas any other non-array is nullopt, so a caller can tell
// "nothing reported" from "unreadable". A null item becomes a Diagnostic with default values.
std::optional<std::vector<Diagnostic>> decodeDiagnostics(const Json& list) {
  std::vector<Diagnostic> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return std::nullopt;
  for (const Json& item : list) {
    Diagnostic d;
    if (!item.is_null()) {
      if (!item.is_object()) return std::nullopt;
      const Json* range = FindKeyFold(item, "range");
      if ((range && !decodeRange(*range, &d.range)) || GetInt(item, "severity", &d.severity) ||
          GetString(item, "message", &d.message) || GetString(item, "source", &d.source)) {
        return std::nullopt;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string_view severityName(int64_t severity) {
  static constexpr std::string_view kNames[] = {"error", "warning", "info", "hint"};
  // Severities start at 1 and the table at 0. An absent severity stays 0 and so falls through to
  // "error".
  if (severity >= 1 && severity <= 4) return kNames[severity - 1];
  return "error";
}

std::string formatDiagnostics(std::string_view display_path, const std::vector<Diagnostic>& diagnostics) {
  if (diagnostics.empty()) return Sprintf("no diagnostics for %s", display_path);
  std::string out = Sprintf("%d diagnostic(s) in %s:", diagnostics.size(), display_path);
  for (const auto& d : diagnostics) {
    const std::string source = d.source.empty() ? "" : " [" + d.source + "]";
    out += Sprintf("\n%d:%d %s%s %s", d.range.start.line + 1, d.range.start.character + 1,
                   severityName(d.severity), source, strings::TrimSpace(d.message));
  }
  return out;
}

}  // namespace kestrune::lsp
