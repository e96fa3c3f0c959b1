/*
 * Turns a Memory into front matter plus body and back. On the way out, render passes the name,
 * title and description through yamlScalar, which tries the plain form first and falls back to
 * doubleQuoted. On the way in, loadMemory splits the file and fills gaps with defaults, so it
 * fails only when the file cannot be read.
 */
#include "memory/memory_file.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "base/filepath.h"
#include "base/strings.h"
#include "frontmatter/frontmatter.h"
#include "memory/text.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::memory::detail {
namespace {

// Plain scalars that YAML readers (1.1 and 1.2) type as null, booleans, numbers or
// dates rather than text.
bool looksTyped(std::string_view value) {
  // yaml-cpp leaves plain scalars untyped, so the parse in plainReadsBack would not notice that
  // another reader takes "no" for a boolean or "12:30" for a number. The pattern is deliberately
  // loose, matching even a lone "-" or "."; a needless match costs only a pair of quotes.
  static const RE2 kTyped(
      "(?:~|null|Null|NULL|true|True|TRUE|false|False|FALSE|y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF"
      "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)"
      "|[-+]?[0-9_]*\\.?[0-9_]*(?:[eE][-+]?[0-9]+)?"
      "|[-+]?0x[0-9a-fA-F_]+|[-+]?0o?[0-7_]+|[0-9_]+(?::[0-5]?[0-9])+(?:\\.[0-9_]*)?"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.*)");
  return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), kTyped);
}

bool plainReadsBack(std::string_view value) {
  if (value.empty() || looksTyped(value)) return false;
  // Indicators and blanks at the edges change what a plain scalar means.
  if (strings::ContainsAny(value.substr(0, 1), "-?:,[]{}#&*!|>'\"%@`") || value.front() == ' ' ||
      value.back() == ' ' || value.back() == ':') {
    return false;
  }
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  // The byte loop above cannot see these line separators and the byte order mark, since their
  // UTF-8 bytes all lie above 0x7F.
  if (strings::ContainsAny(value, "\u0085\u2028\u2029\uFEFF")) return false;
  try {
    // Parsing the value where render puts it, after a key, catches what the checks above miss: "a
    // # b" comes back as "a", because the rest is a comment, and so gets quoted.
    YAML::Node doc = YAML::Load("k: " + std::string(value));
    if (!doc.IsMap() || doc.size() != 1) return false;
    YAML::Node v = doc["k"];
    return v.IsScalar() && v.Tag() == "?" && v.Scalar() == value;
  } catch (const YAML::Exception&) {
    return false;
  }
}

std::string doubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    strings::DecodedRune d = strings::DecodeRune(value, i);
    char32_t r = d.rune;
    // The step comes before the switch because the escape cases continue a loop that has no
    // increment of its own.
    i += d.size;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += Sprintf("\\x%02X", static_cast<unsigned>(r));
    } else if (r == 0x85 || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      out += Sprintf("\\u%04X", static_cast<unsigned>(r));
    } else {
      strings::AppendRune(out, r);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string yamlScalar(std::string_view value) {
  // Invalid bytes are replaced first, so such input is saved with U+FFFD in their place and
  // doubleQuoted decodes only whole characters.
  std::string valid = strings::ToValidUTF8(value, "\uFFFD");
  return plainReadsBack(valid) ? valid : doubleQuoted(valid);
}

std::string render(const Memory& m, std::string_view slug_name) {
  std::string out = "---\nname: " + yamlScalar(slug_name) + "\n";
  std::string title = oneLine(m.title);
  if (!title.empty()) out += "title: " + yamlScalar(title) + "\n";
  out += "description: " + yamlScalar(oneLine(m.description)) + "\n";
  // The type is written without yamlScalar, so whatever NormalizeType returns must be plain YAML
  // text.
  out += "metadata:\n  type: " + NormalizeType(m.type) + "\n---\n\n";
  out += strings::TrimSpace(m.body);
  out += "\n";
  return out;
}

Result<Memory> loadMemory(const std::string& path) {
  std::string text = TRY(pathaudit::ReadFile(path));
  auto [header, body] = frontmatter::Split(text);
  auto field = [&header](const char* key) {
    auto it = header.find(key);
    return it == header.end() ? std::string() : it->second;
  };
  Memory m;
  m.name = field("name");
  if (m.name.empty()) m.name = std::string(strings::TrimSuffix(filepath::Base(path), ".md"));
  m.title = field("title");
  m.description = field("description");
  // The type is looked up by its bare key although render nests it under metadata, so reading a
  // saved type back relies on how frontmatter::Split names nested keys.
  m.type = NormalizeType(field("type"));
  m.body = std::string(strings::TrimSpace(body));
  return m;
}

}  // namespace kestrune::memory::detail
