/*
 * Finds a header between "---" fences and turns its YAML into data by one of two routes, both
 * starting from the same raw cut. Split walks a node tree and flattens it into one map of text,
 * keeping quiet about YAML it cannot use. Decode loads the header with yaml-cpp, builds two
 * parallel JSON trees, one typed and one as written, and passes both to the caller's decoder.
 * GetText is meant for that decoder: it checks a field in the typed tree and reads its spelling
 * from the other. No state is kept between calls.
 */
#include "frontmatter/frontmatter.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/json_table.h"
#include "base/strings.h"
#include "base/syntax_error.h"
#include "frontmatter/yaml_nodes.h"

namespace kestrune::frontmatter {
namespace detail {

// Split looks keys up in this form, so "Argument-Hint " and "argument-hint" are one key. Decode
// does not use it and matches keys exactly.
std::string normalizeKey(std::string_view key) {
  return strings::ToLower(strings::TrimSpace(key));
}

RawSplit splitRaw(std::string_view text) {
  RawSplit out;
  std::string normalized = strings::ReplaceAll(text, "\r\n", "\n");
  std::vector<std::string> lines = strings::Split(normalized, "\n");
  // Only the very first line can open a header; a blank line before the fence makes the whole text
  // body.
  if (lines.empty() || strings::TrimSpace(lines[0]) != "---") {
    out.body = std::move(normalized);
    return out;
  }
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (strings::TrimSpace(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  if (close == 0) {
    out.body = std::move(normalized);
    return out;
  }
  // For "---\na: 1\n---\nhi\n" close is 2, the header is "a: 1" and the body "hi\n": the newline
  // after each fence belongs to neither part.
  out.found = true;
  std::vector<std::string> header(lines.begin() + 1, lines.begin() + static_cast<ptrdiff_t>(close));
  std::vector<std::string> body(lines.begin() + static_cast<ptrdiff_t>(close) + 1, lines.end());
  out.header = strings::Join(header, "\n");
  out.body = strings::Join(body, "\n");
  return out;
}

}  // namespace detail

namespace {

using detail::YamlNode;

std::string yamlScalarString(const YamlNode* node) {
  if (node == nullptr) return "";
  return std::string(strings::TrimSpace(node->value));
}

// Recurses through mappings in document order, so a later non-empty value replaces an earlier one
// of the same key, whatever level either came from. Empty values are dropped and never erase one
// already stored.
void addYAMLValue(Header& header, const std::string& key, const YamlNode* node) {
  if (node == nullptr) return;
  if (node->kind == YamlNode::Kind::kMapping) {
    // Children alternate key and value. The parent's key is not passed down: "metadata: {type:
    // user}" stores only "type".
    for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
      std::string k = detail::normalizeKey(node->children[i]->value);
      if (k.empty()) continue;
      addYAMLValue(header, k, node->children[i + 1].get());
    }
    return;
  }
  if (node->kind == YamlNode::Kind::kSequence) {
    std::vector<std::string> items;
    for (const auto& item : node->children) {
      std::string s = yamlScalarString(item.get());
      if (!s.empty()) items.push_back(std::move(s));
    }
    if (items.empty()) return;
    std::string joined = strings::Join(items, ", ");
    // A hint such as [file] is read by YAML as a sequence, so its brackets are put back to give
    // the text the user typed.
    if (key == "argument-hint") joined = "[" + joined + "]";
    header[key] = std::move(joined);
    return;
  }
  // Scalars, nulls as written ("~", "null") and aliases (by their anchor's name).
  std::string s = yamlScalarString(node);
  if (!s.empty()) header[key] = std::move(s);
}

void parseYAMLFrontmatter(const std::string& text, Header& header) {
  if (strings::TrimSpace(text).empty()) return;
  std::optional<YamlNode> doc = detail::ParseYamlNodes(text);
  if (!doc || doc->kind != YamlNode::Kind::kMapping) return;
  addYAMLValue(header, "", &*doc);
}

// Accepts an optional sign, then decimal, 0x or 0o digits. The prefix is cut out while the sign
// stays: "-0x1F" becomes "-1F", read in base 16 as -31. Plain "007" is decimal 7.
bool IsInt(const std::string& s, int64_t* out) {
  std::string t = s;
  int base = 10;
  size_t start = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (t.compare(start, 2, "0x") == 0) {
    base = 16;
    t.erase(start, 2);
  } else if (t.compare(start, 2, "0o") == 0) {
    base = 8;
    t.erase(start, 2);
  }
  if (t.size() <= start) return false;
  for (size_t i = start; i < t.size(); ++i) {
    char c = t[i];
    // ':' follows '9' in ASCII, so the bound admits 0 to 9 for decimal and 0 to 7 for octal.
    bool ok =
        base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : (c >= '0' && c < (base == 8 ? '8' : ':'));
    if (!ok) return false;
  }
  // strtoll sets errno on overflow but does not clear it. A decimal too big for 64 bits is refused
  // here and then becomes a float in ScalarToJson.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool IsFloat(const std::string& s, double* out) {
  static const std::map<std::string, double> kSpecial = {
      {".inf", HUGE_VAL},   {"+.inf", HUGE_VAL}, {"-.inf", -HUGE_VAL}, {".Inf", HUGE_VAL},
      {"-.Inf", -HUGE_VAL}, {".INF", HUGE_VAL},  {"-.INF", -HUGE_VAL}};
  if (auto it = kSpecial.find(s); it != kSpecial.end()) {
    *out = it->second;
    return true;
  }
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digits = false, dot = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.' && !dot) {
      dot = true;
    } else if (s[i] >= '0' && s[i] <= '9') {
      digits = true;
    } else {
      return false;
    }
  }
  // A lone "." or sign has no digits and stays text; so does "1.2.3", refused at its second dot.
  if (!digits) return false;
  if (i < s.size()) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (i >= s.size()) return false;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
  }
  *out = std::strtod(s.c_str(), nullptr);
  return true;
}

Json ScalarToJson(const YAML::Node& node) {
  const std::string& v = node.Scalar();
  const std::string& tag = node.Tag();
  // yaml-cpp tags quoted scalars "!" and plain ones "?", so a quoted "true" stays text.
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return v;
  if (tag != "?" && !tag.empty()) return v;
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return nullptr;
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  int64_t i;
  // Integers go first because IsFloat would also accept "7".
  if (IsInt(v, &i)) return i;
  double d;
  if (IsFloat(v, &d)) return d;
  return v;
}

Json ToJson(const YAML::Node& node) {
  if (!node || node.IsNull()) return nullptr;
  if (node.IsScalar()) return ScalarToJson(node);
  if (node.IsSequence()) {
    Json arr = Json::array();
    for (const auto& item : node) arr.push_back(ToJson(item));
    return arr;
  }
  if (node.IsMap()) {
    Json obj = Json::object();
    for (const auto& kv : node)
      obj[kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first)] = ToJson(kv.second);
    return obj;
  }
  return nullptr;
}

// Must walk exactly as ToJson does, key naming included, since GetText looks up the same key in
// both trees.
Json ToTexts(const YAML::Node& node) {
  if (!node || node.IsNull()) return nullptr;
  if (node.IsScalar()) return node.Scalar();
  if (node.IsSequence()) {
    Json arr = Json::array();
    for (const auto& item : node) arr.push_back(ToTexts(item));
    return arr;
  }
  if (node.IsMap()) {
    Json obj = Json::object();
    for (const auto& kv : node)
      obj[kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first)] = ToTexts(kv.second);
    return obj;
  }
  return nullptr;
}

// The library's words stay for the log; where it stopped is kept counted in the whole
// file (the header begins on the line after the opening fence), for a person to find.
Error NotParsed(const YAML::Exception& e) {
  SyntaxError where{SyntaxError::Format::kYAML, SyntaxError::Kind::kSyntax, 0, 0};
  if (!e.mark.is_null()) {
    where.line = int64_t{e.mark.line} + 2;
    where.column = int64_t{e.mark.column} + 1;
  }
  return Error::WithDetail(std::string("yaml: ") + e.what(), where);
}

}  // namespace

std::pair<Header, std::string> Split(std::string_view text) {
  Header header;
  detail::RawSplit raw = detail::splitRaw(text);
  // The body depends on the fences alone: a header that does not parse is still cut from it.
  if (raw.found) parseYAMLFrontmatter(raw.header, header);
  return {std::move(header), std::move(raw.body)};
}

Result<std::string> Decode(std::string_view text, const HeaderDecoder& decode, bool strict,
                           std::span<const std::string_view> known_fields) {
  detail::RawSplit raw = detail::splitRaw(text);
  if (raw.found && !strings::TrimSpace(raw.header).empty()) {
    HeaderFields fields;
    try {
      YAML::Node doc = YAML::Load(raw.header);
      fields.values = ToJson(doc);
      fields.texts = ToTexts(doc);
    } catch (const YAML::Exception& e) {
      return Fail(NotParsed(e));
    }
    const Json& header = fields.values;
    // Checks top-level keys only, before decode runs, so an unknown field fails without the
    // decoder having seen anything.
    if (strict && header.is_object()) {
      for (const auto& [key, value] : header.items()) {
        bool known = false;
        for (std::string_view f : known_fields) known = known || f == key;
        if (!known) return Fail(Errorf("yaml: field %s not found in record", key));
      }
    }
    // A list or bare scalar fails even when not strict. A header of comments alone loads as null,
    // which passes but skips decode.
    if (!header.is_object() && !header.is_null()) {
      return Fail(json::UnmarshalError(json::UnmarshalTypeError::Into::kYamlRecord, JsonTypeName(header), "",
                                       "", json::KindOf(header), json::ValueKind::kObject));
    }
    if (header.is_object()) {
      if (Error err = decode(fields)) return Fail(err);
    }
  }
  return std::move(raw.body);
}

Error GetText(const HeaderFields& header, std::string_view key, std::string* out) {
  if (!header.values.is_object() || !header.texts.is_object()) return {};
  const std::string k(key);  // YAML keys match exactly
  auto it = header.values.find(k);
  if (it == header.values.end() || it->is_null()) return {};
  if (it->is_object() || it->is_array()) {
    return json::UnmarshalError(json::UnmarshalTypeError::Into::kYamlField, JsonTypeName(*it), key, "string",
                                json::KindOf(*it), json::ValueKind::kText);
  }
  auto text = header.texts.find(k);
  if (text == header.texts.end() || !text->is_string()) return {};
  *out = text->get<std::string>();
  return {};
}

}  // namespace kestrune::frontmatter
