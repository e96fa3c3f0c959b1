// The JSON body of one chat-completions request, written field by field in the
// order and with the omissions the services expect.
#include <algorithm>
#include <map>
#include <vector>

#include "base/strings.h"
#include "provider/history_repair.h"
#include "provider/openai/client.h"
#include "provider/openai/wire.h"
#include "provider/schema.h"

namespace kestrune::provider::openai {

namespace detail {

// A limit of 0 means no limit. Otherwise the result is at most limit bytes: three are kept back
// for the ellipsis, which is three bytes in UTF-8, and the cut moves left off any continuation
// byte so that no character is split. With limit 8 and the 9-byte "aaaaééa", the cut starts at 5,
// inside the first é, moves to 4 and gives "aaaa…", 7 bytes.
std::string truncateUTF8Bytes(std::string_view text, size_t limit) {
  if (limit == 0 || text.size() <= limit) return std::string(text);
  // Nothing would fit beside the ellipsis, so text longer than such a small limit becomes empty.
  // The subtraction below also relies on this check, since size_t would wrap.
  if (limit <= 3) return "";
  size_t cut = limit - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

namespace {

// A decoded JSON value that keeps every number exactly as it was written, as Go's
// decoder does with UseNumber, so compacting a schema never rewrites its numbers.
// An object's member is a struct of its own, defined once the value is complete: a
// std::pair of a value inside the value asks, while the value's own constructor is
// being defined, whether the value can be made from {}, which clang cannot answer.
struct RawMember;
// The kind tells which of the fields below holds the value; the others stay empty. A default value
// is a literal with empty text, which is no JSON until the parser fills it.
struct RawValue {
  enum class Kind { kObject, kArray, kString, kLiteral };
  Kind kind = Kind::kLiteral;
  std::string text;  // the decoded string, or the literal (number, true, false, null)
  std::vector<RawMember> members;  // keys sorted, last duplicate wins
  std::vector<RawValue> elems;
};
struct RawMember {
  std::string key;
  RawValue value;
};

// Value calls itself for each nested object or array, so this bounds the stack a deeply nested
// schema can use. The outermost value has depth 0, and one at depth 1001 fails the parse.
constexpr int kMaxRawDepth = 1000;

// A recursive-descent parser for one text. It keeps a view, so the text must outlive it, and the
// position is never set back to the start, so each text needs a parser of its own. After a failure
// the output may be partly filled and is not to be used.
class RawParser {
 public:
  explicit RawParser(std::string_view s) : s_(s) {}

  bool Parse(RawValue& out) {
    if (!Value(out, 0)) return false;
    SkipWS();
    // The value must be the whole text: anything but whitespace after it is a failure.
    return pos_ == s_.size();
  }

 private:
  void SkipWS() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // Reads one value at the current position and leaves the position just past it. The first
  // character chooses the branch; whatever opens no object, array or string is taken as a literal.
  // The output must be a fresh value, as members and elements are appended to it.
  bool Value(RawValue& out, int depth) {
    if (depth > kMaxRawDepth) return false;
    SkipWS();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      out.kind = RawValue::Kind::kObject;
      // The map both sorts the keys and lets a later duplicate replace an earlier one, so
      // {"b":1,"a":2,"b":3} ends as a=2, b=3.
      std::map<std::string, RawValue> members;
      SkipWS();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      for (;;) {
        SkipWS();
        std::string key;
        // A key is required here after a comma too, which is how {"a":1,} is refused.
        if (pos_ >= s_.size() || s_[pos_] != '"' || !String(key)) return false;
        SkipWS();
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        ++pos_;
        RawValue v;
        if (!Value(v, depth + 1)) return false;
        members[key] = std::move(v);
        SkipWS();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          break;
        }
        return false;
      }
      for (auto& m : members) out.members.push_back({m.first, std::move(m.second)});
      return true;
    }
    if (c == '[') {
      ++pos_;
      out.kind = RawValue::Kind::kArray;
      SkipWS();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      for (;;) {
        RawValue v;
        if (!Value(v, depth + 1)) return false;
        out.elems.push_back(std::move(v));
        SkipWS();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '"') {
      out.kind = RawValue::Kind::kString;
      return String(out.text);
    }
    // A number or a literal: its extent, validated by the scanner as a whole.
    size_t start = pos_;
    // The literal runs to the next comma, closing bracket, brace or whitespace. Its text is stored
    // unconverted, so 1.0 stays 1.0 and a long integer loses no digits.
    while (pos_ < s_.size() && std::string_view(",]} \t\r\n").find(s_[pos_]) == std::string_view::npos)
      ++pos_;
    out.kind = RawValue::Kind::kLiteral;
    out.text = std::string(s_.substr(start, pos_ - start));
    return IsValidJSON(out.text) && out.text.find_first_of("[{\"") == std::string::npos;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Moves past the four digits only when all of them are hex; on failure the position is
  // unchanged.
  bool Hex4(char32_t& r) {
    if (pos_ + 4 > s_.size()) return false;
    r = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(s_[pos_ + static_cast<size_t>(i)]);
      if (h < 0) return false;
      r = r * 16 + static_cast<char32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  // s_[pos_] is the opening quote.
  bool String(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON allows control characters in a string only as escapes, so a raw newline or tab fails
      // the parse. Other bytes are copied as they are, with no check that they form valid UTF-8.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t r;
          if (!Hex4(r)) return false;
          if (r >= 0xD800 && r < 0xDC00) {
            // A surrogate pair, or U+FFFD for half of one.
            size_t save = pos_;
            char32_t lo;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && (pos_ += 2, Hex4(lo)) &&
                lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              r = strings::kRuneError;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = strings::kRuneError;
          }
          strings::AppendRune(out, r);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Walks the tree in place and shortens each string under the key "description", at any depth. A
// member of that name which is not a string, such as the schema of a parameter called description,
// is walked like any other. The limit must not be negative.
void compactDescriptionValues(RawValue& v, int limit) {
  if (v.kind == RawValue::Kind::kObject) {
    std::vector<RawMember> kept;
    for (auto& [key, member] : v.members) {
      if (key == "description" && member.kind == RawValue::Kind::kString) {
        // Here 0 drops the member, whereas truncateUTF8Bytes takes 0 as no limit, so this case has
        // to be settled before the call.
        if (limit == 0) continue;
        member.text = truncateUTF8Bytes(member.text, static_cast<size_t>(limit));
      } else {
        compactDescriptionValues(member, limit);
      }
      kept.push_back({key, std::move(member)});
    }
    v.members = std::move(kept);
  } else if (v.kind == RawValue::Kind::kArray) {
    for (auto& e : v.elems) compactDescriptionValues(e, limit);
  }
}

// Writes the tree without whitespace. Literals go out exactly as read, while strings are encoded
// anew from their decoded text, so an escape may come out spelled differently.
void WriteRaw(std::string& out, const RawValue& v) {
  switch (v.kind) {
    case RawValue::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.members) {
        wire::AppendKey(out, key, first);
        WriteRaw(out, member);
      }
      out.push_back('}');
      return;
    }
    case RawValue::Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < v.elems.size(); ++i) {
        if (i > 0) out.push_back(',');
        WriteRaw(out, v.elems[i]);
      }
      out.push_back(']');
      return;
    case RawValue::Kind::kString:
      wire::AppendString(out, v.text);
      return;
    case RawValue::Kind::kLiteral:
      out += v.text;
      return;
  }
}

// Object keys sorted at every depth; numbers keep their type.
Json SortKeys(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = SortKeys(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortKeys(e));
    return out;
  }
  return v;
}
}  // namespace

// A negative limit leaves the schema untouched, and 0 removes the descriptions. Once parsed, a
// schema is rewritten even if no description changes: with limit 0, {"type": "object",
// "description": "x", "b": 1.0} becomes {"b":1.0,"type":"object"}.
std::string compactSchemaDescriptions(std::string_view schema, int limit) {
  if (limit < 0 || schema.empty()) return std::string(schema);
  RawValue v;
  // A schema that does not parse is handed back as it came; EncodeRequest then passes it to
  // AppendRaw, whose error can still be reported.
  if (!RawParser(schema).Parse(v)) return std::string(schema);
  compactDescriptionValues(v, limit);
  std::string out;
  out.reserve(schema.size());
  WriteRaw(out, v);
  return out;
}

}  // namespace detail

namespace {

using wire::AppendKey;
using wire::AppendString;

bool IsAssistantWithCalls(const Message& m) {
  return m.role == kRoleAssistant && !m.tool_calls.empty();
}

// Writes the content in one of three shapes: an array of parts for a user message with images when
// vision is on, null for an assistant message that has calls but no text, and a plain string
// otherwise. With vision off the images are left out and only the text is sent.
void AppendContent(std::string& out, const Message& m, bool vision, const std::string& detail) {
  if (vision && m.role == kRoleUser && !m.images.empty()) {
    out.push_back('[');
    bool first_part = true;
    auto sep = [&] {
      if (!first_part) out.push_back(',');
      first_part = false;
    };
    // An image sent without words gets no empty text part.
    if (!m.content.empty()) {
      sep();
      out += R"({"type":"text","text":)";
      AppendString(out, m.content);
      out.push_back('}');
    }
    for (const auto& image : m.images) {
      sep();
      out += R"({"type":"image_url","image_url":{"url":)";
      AppendString(out, image);
      if (!detail.empty()) {
        out += R"(,"detail":)";
        AppendString(out, detail);
      }
      out += "}}";
    }
    out.push_back(']');
    return;
  }
  if (IsAssistantWithCalls(m) && m.content.empty()) {
    out += "null";
    return;
  }
  AppendString(out, m.content);
}

}  // namespace

// Builds the body by appending to one string, so the order of the statements is the order of the
// fields, unless an extra body is merged at the end. Each object has its own first flag, passed to
// every AppendKey call for that object; a shared flag would put the commas in the wrong places.
Result<std::string> Client::EncodeRequest(const Request& request) const {
  // Declared out here because the reference returned below may point into it, so it must live as
  // long as the messages are read.
  std::vector<Message> scratch;
  const std::vector<Message>& messages = SanitizeToolPairing(request.messages, &scratch);

  std::string out;
  out.reserve(4096);
  out.push_back('{');
  bool first = true;
  AppendKey(out, "model", first);
  AppendString(out, model_);

  AppendKey(out, "messages", first);
  out.push_back('[');
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (i > 0) out.push_back(',');
    bool f = true;
    out.push_back('{');
    AppendKey(out, "role", f);
    AppendString(out, m.role);
    AppendKey(out, "content", f);
    AppendContent(out, m, vision_, vision_detail_);
    // Reasoning is sent back only in the DeepSeek dialect, and only on assistant messages that
    // called tools; in every other case it is left out.
    if (dialect_ == Dialect::kDeepSeek && IsAssistantWithCalls(m) && !m.reasoning_content.empty()) {
      AppendKey(out, "reasoning_content", f);
      AppendString(out, m.reasoning_content);
    }
    if (!m.tool_calls.empty()) {
      AppendKey(out, "tool_calls", f);
      out.push_back('[');
      for (size_t k = 0; k < m.tool_calls.size(); ++k) {
        const ToolCall& c = m.tool_calls[k];
        if (k > 0) out.push_back(',');
        bool cf = true;
        out.push_back('{');
        if (!c.id.empty()) {
          AppendKey(out, "id", cf);
          AppendString(out, c.id);
        }
        AppendKey(out, "type", cf);
        AppendString(out, "function");
        AppendKey(out, "function", cf);
        out += R"({"name":)";
        AppendString(out, c.name);
        out += R"(,"arguments":)";
        // The arguments are a string that holds JSON, not a nested object, so {"a":1} goes out
        // quoted, with its inner quotes escaped.
        AppendString(out, c.arguments);
        out += "}}";
      }
      out.push_back(']');
    }
    if (!m.tool_call_id.empty()) {
      AppendKey(out, "tool_call_id", f);
      AppendString(out, m.tool_call_id);
    }
    if (!m.name.empty()) {
      AppendKey(out, "name", f);
      AppendString(out, m.name);
    }
    out.push_back('}');
  }
  out.push_back(']');

  if (!request.tools.empty()) {
    AppendKey(out, "tools", first);
    out.push_back('[');
    for (size_t i = 0; i < request.tools.size(); ++i) {
      const ToolSchema& t = request.tools[i];
      if (i > 0) out.push_back(',');
      out += R"({"type":"function","function":{"name":)";
      AppendString(out, t.name);
      // A limit of 0 sends the description whole. A limit of 1 to 3 turns a longer one into an
      // empty string, and the field is then omitted.
      std::string description = detail::truncateUTF8Bytes(t.description, tool_description_limit_);
      if (!description.empty()) {
        out += R"(,"description":)";
        AppendString(out, description);
      }
      std::string parameters;
      // This case comes first because compaction returns an empty schema still empty, which would
      // leave the parameters field without a value.
      if (t.parameters.empty()) {
        parameters = CanonicalizeSchema("");
      } else if (compact_schema_descriptions_) {
        parameters = detail::compactSchemaDescriptions(t.parameters, schema_description_limit_);
      } else {
        parameters = t.parameters;
      }
      out += R"(,"parameters":)";
      // The schema is spliced in as JSON rather than quoted, so one bad tool schema fails the
      // whole request.
      if (Error err = wire::AppendRaw(out, parameters))
        return Fail(Errorf("%s: marshal request: %w", name_, err));
      out += "}}";
    }
    out.push_back(']');
  }

  AppendKey(out, "stream", first);
  out += "true";
  AppendKey(out, "stream_options", first);
  out += R"({"include_usage":true})";
  // This tests whether a temperature was given, not its value, so an explicit 0 is sent.
  if (request.temperature) {
    AppendKey(out, "temperature", first);
    if (Error err = MarshalAppend(out, Json(*request.temperature)))
      return Fail(Errorf("%s: marshal request: %w", name_, err));
  }
  // 0 means unset. The request's own number wins over the client's default, and if neither is set
  // the field is omitted and the service decides.
  int max_tokens = request.max_tokens;
  if (max_tokens == 0 && default_max_tokens_ > 0) max_tokens = default_max_tokens_;
  if (max_tokens != 0) {
    AppendKey(out, "max_tokens", first);
    out += std::to_string(max_tokens);
  }

  // Each dialect maps the two settings onto reasoning_effort and thinking in its own way, and
  // whichever ends up empty is not written.
  std::string effort = effort_;
  std::string thinking;
  switch (dialect_) {
    case Dialect::kDeepSeek:
      // Any setting but "disabled", an empty one included, counts as enabled. The effort is left
      // as it is and goes out beside it.
      thinking = thinking_type_ == "disabled" ? "disabled" : "enabled";
      break;
    case Dialect::kMiniMax:
      // The effort travels as the thinking type here and is then cleared, so it is not sent a
      // second time as reasoning_effort. With no effort set, the type is "adaptive".
      thinking = effort_.empty() ? "adaptive" : effort_;
      effort.clear();
      break;
    case Dialect::kZhipu:
      // An explicit thinking type wins, then the effort, then "enabled". The effort is cleared
      // even when the thinking type was the one used.
      thinking = !thinking_type_.empty() ? thinking_type_ : !effort_.empty() ? effort_ : "enabled";
      effort.clear();
      break;
    case Dialect::kOllamaCloud:
    case Dialect::kPlain:
      thinking = thinking_type_;
      break;
  }
  if (!effort.empty()) {
    AppendKey(out, "reasoning_effort", first);
    AppendString(out, effort);
  }
  if (!thinking.empty()) {
    AppendKey(out, "thinking", first);
    out += R"({"type":)";
    AppendString(out, thinking);
    out.push_back('}');
  }
  out.push_back('}');

  if (extra_body_.is_object()) {
    // Merging goes through a generic object, as a decoded map would: every key of
    // the body then comes out in sorted order.
    auto parsed = ParseJson(out);
    if (!parsed) return Fail(Errorf("%s: marshal request: %w", name_, parsed.error()));
    Json merged = GoGenericValue(*parsed);
    for (const auto& [key, value] : extra_body_.items()) {
      // Keys are compared and stored trimmed, so " top_p " cannot slip past the reserved check or
      // reach the service with its spaces.
      std::string k(strings::TrimSpace(key));
      if (k.empty() || detail::reservedExtraBodyField(k)) continue;
      // An extra field replaces a field of the same name as a whole; nested objects are not
      // combined.
      merged[k] = detail::SortKeys(value);
    }
    auto text = Marshal(detail::SortKeys(merged));
    if (!text) return Fail(Errorf("%s: marshal request: %w", name_, text.error()));
    out = std::move(*text);
  }
  // Added after the merge, which replaces the whole text, so the body ends in a newline on both
  // paths.
  out.push_back('\n');
  return out;
}

}  // namespace kestrune::provider::openai
