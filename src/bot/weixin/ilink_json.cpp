// Reading the service's answers: ids arrive as strings or as numbers of any length,
// so a number is kept as it was written whenever a 64-bit integer cannot hold it.
#include "base/format.h"
#include "base/syntax_error.h"
#include "bot/weixin/weixin.h"

namespace kestrune::bot::weixin {
namespace {

// Builds the tree as nlohmann's own parser does, except that a number it would turn
// into a double keeps its text, in a binary value.
class KeepNumbersSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json()); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t, const string_t& raw) {
    return put(Json::binary(std::vector<uint8_t>(raw.begin(), raw.end())));
  }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Json root;
  std::string error_;

 private:
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A repeated key takes the last value, as Go's decoder does.
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

Result<Json> parseIlinkJson(std::string_view text) {
  KeepNumbersSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Fail(NotParsed(text, e.what()));
  }
  if (!ok) return Fail(NotParsed(text, sax.error_.empty() ? std::string("parse error") : sax.error_));
  return std::move(sax.root);
}

Result<std::string> ilinkString(const Json& object, std::string_view key) {
  const Json* v = FindKeyFold(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_binary()) return std::string(v->get_binary().begin(), v->get_binary().end());
  return Fail(Errorf("ilink string: expected string or number, got %s", v->dump()));
}

}  // namespace kestrune::bot::weixin
