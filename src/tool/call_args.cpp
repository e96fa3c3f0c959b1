#include "tool/call_args.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace kestrune::tool {
namespace {

enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull };

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
  }
  return "value";
}

// Whether a JSON Schema type name admits the kind (and, for a number, its literal:
// the tools decode an integer parameter only from a literal without fraction or
// exponent); names it does not know admit all.
bool TypeAdmits(const Json& type, Kind k, std::string_view literal) {
  if (!type.is_string()) return true;
  const auto& t = type.get_ref<const std::string&>();
  if (t == "string") return k == Kind::kString;
  if (t == "boolean") return k == Kind::kBool;
  if (t == "integer") return k == Kind::kNumber && literal.find_first_of(".eE") == std::string_view::npos;
  if (t == "number") return k == Kind::kNumber;
  if (t == "object") return k == Kind::kObject;
  if (t == "array") return k == Kind::kArray;
  if (t == "null") return k == Kind::kNull;
  return true;
}

Error CheckType(const Json* schema, Kind k, std::string_view literal, std::string_view field) {
  if (schema == nullptr || !schema->is_object() || k == Kind::kNull) return {};
  auto it = schema->find("type");
  if (it == schema->end()) return {};
  if (it->is_array()) {
    for (const Json& t : *it) {
      if (TypeAdmits(t, k, literal)) return {};
    }
  } else if (TypeAdmits(*it, k, literal)) {
    return {};
  }
  std::string got = k == Kind::kNumber ? "number " + std::string(literal) : std::string(KindName(k));
  return Error::New(Sprintf("json: cannot unmarshal %s into field %q of type %s", got, field,
                            it->is_string() ? it->get_ref<const std::string&>() : it->dump()));
}

// The member of schema named key when it is an object, else null.
const Json* SchemaPart(const Json* schema, const char* key) {
  if (schema == nullptr || !schema->is_object()) return nullptr;
  auto it = schema->find(key);
  return it != schema->end() && it->is_object() ? &*it : nullptr;
}

// Walks a document that the JSON parser has accepted, keeping the keys of each open
// object: the parsed tree keeps one member per key, so repeats are seen only here.
// Iterative, so that deep nesting costs heap, not stack.
class KeyWalker {
 public:
  explicit KeyWalker(std::string_view text) : s_(text) {}
  Error Walk(const Json* schema);

 private:
  struct Frame {
    bool object;
    const Json* sub;  // the properties of an object, the items of an array
    std::string field;
    std::vector<std::string> keys;
  };

  char At() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  Kind Peek() const;
  std::string String();
  void Scalar();
  // The number or literal at the cursor, without moving it.
  std::string_view ScalarText() const {
    size_t end = s_.find_first_of(",]} \t\n\r", i_);
    return s_.substr(i_, end == std::string_view::npos ? std::string_view::npos : end - i_);
  }
  Error Key(Frame& f, const Json** schema, std::string* field);

  std::string_view s_;
  size_t i_ = 0;
};

Kind KeyWalker::Peek() const {
  switch (At()) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

unsigned Hex4(std::string_view s, size_t at) {
  unsigned v = 0;
  for (size_t k = at; k < at + 4 && k < s.size(); ++k) {
    char c = s[k];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The string at the cursor, decoded as the parser decodes it (an unpaired surrogate
// escape reads as U+FFFD).
std::string KeyWalker::String() {
  std::string out;
  ++i_;
  while (i_ < s_.size() && s_[i_] != '"') {
    if (s_[i_] != '\\') {
      out.push_back(s_[i_++]);
      continue;
    }
    char e = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    i_ += 2;
    static constexpr std::string_view kFrom = "bfnrt", kTo = "\b\f\n\r\t";
    if (size_t k = kFrom.find(e); k != std::string_view::npos) {
      out.push_back(kTo[k]);
    } else if (e != 'u') {
      out.push_back(e);
    } else {
      char32_t r = Hex4(s_, i_);
      i_ += 4;
      if (r >= 0xD800 && r < 0xDC00 && s_.substr(i_, 2) == "\\u") {
        char32_t low = Hex4(s_, i_ + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          i_ += 6;
        }
      }
      strings::AppendRune(out, r >= 0xD800 && r < 0xE000 ? 0xFFFD : r);
    }
  }
  ++i_;
  return out;
}

void KeyWalker::Scalar() {
  i_ += ScalarText().size();
}

// Reads the key at the cursor and its colon into f, judging it against the keys
// before it and the parameters the schema names; *schema and *field then describe
// its value.
Error KeyWalker::Key(Frame& f, const Json** schema, std::string* field) {
  Blank();
  std::string key = String();
  Blank();
  ++i_;  // ':'
  for (const auto& seen : f.keys) {
    if (seen == key) return Error::New(Sprintf("json: key %q is given twice", key));
    if (strings::EqualFold(seen, key))
      return Error::New(Sprintf("json: keys %q and %q differ only by case", seen, key));
  }
  *schema = nullptr;
  if (f.sub != nullptr) {
    if (auto it = f.sub->find(key); it != f.sub->end()) {
      *schema = &*it;
    } else {
      for (const auto& [name, value] : f.sub->items()) {
        if (strings::EqualFold(name, key))
          return Error::New(Sprintf("json: key %q must be spelled %q, as the schema names it", key, name));
      }
    }
  }
  *field = key;
  f.keys.push_back(std::move(key));
  return {};
}

Error KeyWalker::Walk(const Json* schema) {
  std::vector<Frame> open;
  std::string field;
  while (true) {
    Blank();
    Kind k = Peek();
    TRY(CheckType(schema, k, k == Kind::kNumber ? ScalarText() : "", field));
    if (k == Kind::kObject || k == Kind::kArray) {
      bool object = k == Kind::kObject;
      ++i_;
      Blank();
      if (At() != (object ? '}' : ']')) {
        open.push_back(Frame{object, SchemaPart(schema, object ? "properties" : "items"), field, {}});
        if (object) {
          TRY(Key(open.back(), &schema, &field));
        } else {
          schema = open.back().sub;
        }
        continue;
      }
      ++i_;
    } else if (k == Kind::kString) {
      String();
    } else {
      Scalar();
    }
    // After a value: the next member or element, or the end of the containers it closes.
    while (true) {
      if (open.empty()) return {};
      Blank();
      Frame& top = open.back();
      if (At() == ',') {
        ++i_;
        if (top.object) {
          TRY(Key(top, &schema, &field));
        } else {
          schema = top.sub;
          field = top.field;
        }
        break;
      }
      ++i_;
      open.pop_back();
    }
  }
}

}  // namespace

Error CheckCallArgs(std::string_view schema, std::string_view args) {
  auto parsed = ParseJson(args);
  if (!parsed) return Errorf("invalid args: %w", parsed.error());
  if (!parsed->is_object()) {
    return Error::New(Sprintf("invalid args: json: cannot unmarshal %s into Go value of type object",
                              JsonTypeName(*parsed)));
  }
  Json described;
  if (auto s = ParseJson(schema)) described = *std::move(s);
  if (Error err = KeyWalker(args).Walk(&described)) return Errorf("invalid args: %w", err);
  return {};
}

}  // namespace kestrune::tool
