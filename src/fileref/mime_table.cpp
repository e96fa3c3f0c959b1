/*
 * Maps file extensions to media types and back, from a built-in list extended by the system's
 * mime.types files. Entries enter through Add, which keeps both directions in step;
 * AddMimeTypesText feeds it from text and the constructor from a ready table. Lookups fold case,
 * and the lookup by type first validates its input with mediaType.
 */
#include "fileref/mime_table.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace kestrune::fileref {
namespace {

// The types every system knows, as Go's mime package has them built in.
const MimeTable::Entries& builtinTypes() {
  static const MimeTable::Entries kTypes = {
      {"image/avif", {".avif"}},      {"text/css", {".css"}},          {"image/gif", {".gif"}},
      {"text/html", {".htm", ".html"}}, {"image/jpeg", {".jpeg", ".jpg"}}, {"text/javascript", {".js", ".mjs"}},
      {"application/json", {".json"}}, {"application/pdf", {".pdf"}}, {"image/png", {".png"}},
      {"image/svg+xml", {".svg"}},    {"application/wasm", {".wasm"}}, {"image/webp", {".webp"}},
      {"text/xml", {".xml"}},
  };
  return kTypes;
}

bool isTokenChar(char c) {
  // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fail the
  // first comparison, otherwise the second.
  if (c <= ' ' || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// The media type of content_type in lower case, as a MIME parser accepts it: a
// token, "/", a token, then parameters of the form name=value.
Result<std::string> mediaType(std::string_view content_type) {
  auto [main, params, has_params] = strings::Cut(content_type, ";");
  std::string type = strings::ToLower(strings::TrimSpace(main));
  auto [top, sub, has_slash] = strings::Cut(type, "/");
  if (!has_slash || !isToken(top) || !isToken(sub)) return Fail(Error::New("mime: expected slash after first token"));
  if (has_params) {
    for (const auto& param : strings::Split(params, ";")) {
      // Allows a trailing or doubled semicolon. Parameters are checked but not returned:
      // "text/html; charset=utf-8" gives "text/html".
      if (strings::IsBlank(param)) continue;
      auto [name, value, has_eq] = strings::Cut(strings::TrimSpace(param), "=");
      if (!has_eq || !isToken(strings::TrimSpace(name)) || strings::IsBlank(value)) {
        return Fail(Error::New("mime: invalid media parameter"));
      }
    }
  }
  return type;
}

}  // namespace

MimeTable::MimeTable(Entries by_type) {
  for (auto& [type, exts] : by_type) {
    for (auto& ext : exts) Add(strings::ToLower(type), ext);
  }
}

const MimeTable& MimeTable::System() {
  // Built on first use and shared from then on, so later changes to the files are not seen. The
  // files are read in this order, and a later one can reassign an extension.
  static const MimeTable table = [] {
    MimeTable t(builtinTypes());
    for (const char* path : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                             "/etc/httpd/conf/mime.types"}) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      t.AddMimeTypesText(text.str());
    }
    return t;
  }();
  return table;
}

void MimeTable::AddMimeTypesText(std::string_view text) {
  for (const auto& line : strings::Split(text, "\n")) {
    auto fields = strings::Fields(strings::Cut(line, "#").before);
    // Skips comments, blank lines, types listed without an extension and malformed types, without
    // giving up on the rest of the text.
    if (fields.size() < 2 || !mediaType(fields[0])) continue;
    const std::string type = strings::ToLower(fields[0]);
    // The files list extensions without a dot, while the table's keys have one.
    for (size_t i = 1; i < fields.size(); ++i) Add(type, "." + strings::ToLower(fields[i]));
  }
}

// The two maps treat repeats differently: a type gathers its extensions without duplicates, while
// an extension belongs to the type added last. If ".js" is added under a second type, both types
// list it but TypeByExtension returns the second.
void MimeTable::Add(const std::string& type, const std::string& ext) {
  auto& exts = by_type_[type];
  if (std::find(exts.begin(), exts.end(), ext) == exts.end()) exts.push_back(ext);
  by_ext_[strings::ToLower(ext)] = type;
}

std::string MimeTable::TypeByExtension(std::string_view ext) const {
  auto it = by_ext_.find(strings::ToLower(ext));
  return it == by_ext_.end() ? std::string() : it->second;
}

// A malformed type is an error; a well-formed but unknown one gives an empty list. The sort works
// on a copy, so the table keeps its order of insertion.
Result<std::vector<std::string>> MimeTable::ExtensionsByType(std::string_view content_type) const {
  std::string type = TRY(mediaType(content_type));
  auto it = by_type_.find(type);
  if (it == by_type_.end()) return std::vector<std::string>{};
  std::vector<std::string> exts = it->second;
  std::sort(exts.begin(), exts.end());
  return exts;
}

}  // namespace kestrune::fileref
