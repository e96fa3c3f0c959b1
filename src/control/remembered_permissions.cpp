/*
 * Turns the raw arguments of some tool calls into the one-line subject an approval prompt shows,
 * and a settings path into a label for the user. ApprovalDisplaySubject picks a builder by exact
 * tool name; the builder decodes the JSON fields it needs and falls back to the caller's subject
 * when they cannot be used. Nothing here keeps state.
 */
#include "control/remembered_permissions.h"

#include <optional>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "memory/store.h"
#include "provider/excerpt.h"

namespace kestrune::control {
namespace {

constexpr size_t kDescriptionRunes = 180;
constexpr size_t kBodyRunes = 240;

// Runs of whitespace, newlines included, shrink to one space, so multi-line text stays on one
// prompt line: "a\n\n  b" gives "a b".
std::string CompactText(std::string_view text) {
  return strings::Join(strings::Fields(text), " ");
}

// The text fields of a JSON object as the tool decodes them; nullopt when the
// arguments are not an object or a field is not text.
std::optional<std::vector<std::string>> DecodeTextFields(std::string_view args,
                                                         std::initializer_list<std::string_view> keys) {
  if (strings::TrimSpace(args).empty()) return std::nullopt;
  auto parsed = ParseJson(args);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<std::string> values;
  for (std::string_view key : keys) {
    std::string value;
    // A truthy result is an error, and one bad field discards those already read. Values keep the
    // order of keys, which callers index by position.
    if (GetString(*parsed, key, &value)) return std::nullopt;
    values.push_back(std::move(value));
  }
  return values;
}

std::string MoveSubject(std::string_view subject, std::string_view args) {
  auto fields = DecodeTextFields(args, {"source_path", "destination_path"});
  if (!fields || (*fields)[0].empty() || (*fields)[1].empty()) return std::string(subject);
  return (*fields)[0] + " -> " + (*fields)[1];
}

std::string RememberSubject(std::string_view subject, std::string_view args) {
  auto fields = DecodeTextFields(args, {"name", "title", "description", "type", "body"});
  if (!fields) return std::string(subject);
  const auto& f = *fields;
  // A blank name gives way to the title; with both blank the label is left out.
  std::string label = CompactText(!strings::TrimSpace(f[0]).empty() ? f[0] : f[1]);
  std::string description = provider::TruncateRunes(CompactText(f[2]), kDescriptionRunes);
  std::string body = provider::TruncateRunes(CompactText(f[4]), kBodyRunes);
  std::string out = "Save/update memory";
  if (!label.empty()) out += " " + Quote(label);
  out += " [" + memory::NormalizeType(f[3]) + "]";
  if (!description.empty()) out += ": " + description;
  // With description "d" and body "b" the tail reads ": d | body: b"; without a description it
  // reads ": body: b".
  if (!body.empty()) out += std::string(description.empty() ? ": " : " | ") + "body: " + body;
  return out;
}

std::string ForgetSubject(std::string_view subject, std::string_view args) {
  auto fields = DecodeTextFields(args, {"name"});
  if (!fields) return std::string(subject);
  std::string name = CompactText((*fields)[0]);
  if (name.empty()) return std::string(subject);
  return Sprintf("Archive memory %q", name);
}

}  // namespace

std::string ApprovalDisplaySubject(std::string_view tool, std::string_view subject, std::string_view args) {
  if (tool == "remember") return RememberSubject(subject, args);
  if (tool == "forget") return ForgetSubject(subject, args);
  if (tool == "move_file") return MoveSubject(subject, args);
  return std::string(subject);
}

std::string RememberConfigDisplayPath(std::string_view path) {
  std::string trimmed(strings::TrimSpace(path));
  if (trimmed.empty()) return "global settings";
  std::string cleaned = filepath::Clean(trimmed);
  std::string base = filepath::Base(cleaned);
  if (base == "kestrune.toml") return "project config";
  // The file name must match exactly, while "kestrune" may stand anywhere in the cleaned path in
  // any case: "/home/u/Kestrune/config.toml" is global, "/etc/app/config.toml" is shown as given.
  if (base == "config.toml" && strings::Contains(strings::ToLower(cleaned), "kestrune"))
    return "global settings";
  return trimmed;
}

}  // namespace kestrune::control
