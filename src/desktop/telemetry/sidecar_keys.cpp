#include "desktop/telemetry/sidecar_keys.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace kestrune::desktop::telemetry {
namespace {

char32_t SmallestInOrbit(char32_t r) {
  char32_t smallest = r;
  for (char32_t next = strings::SimpleFold(r); next != r; next = strings::SimpleFold(next)) {
    smallest = std::min(smallest, next);
  }
  return smallest;
}

void AppendFolded(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < strings::kRuneSelf) {
      // Every ASCII letter's orbit is smallest at its capital.
      out += static_cast<char>(b >= 'a' && b <= 'z' ? b - ('a' - 'A') : b);
      ++i;
      continue;
    }
    const strings::DecodedRune d = strings::DecodeRune(text, i);
    if (d.rune == strings::kRuneError && d.size == 1) {
      out += text[i];
    } else {
      strings::AppendRune(out, SmallestInOrbit(d.rune));
    }
    i += d.size;
  }
}

// The folded keys of one open object. Objects usually hold a handful of keys, which a
// short list compares fastest; a long one moves to a set so a file of many keys stays
// linear.
class KeySet {
 public:
  void Clear() {
    few_.clear();
    many_.clear();
    large_ = false;
  }

  bool Insert(const std::string& key) {
    if (large_) return many_.insert(key).second;
    for (const auto& k : few_) {
      if (k == key) return false;
    }
    few_.push_back(key);
    if (few_.size() > kFew) {
      many_.insert(few_.begin(), few_.end());
      large_ = true;
    }
    return true;
  }

 private:
  static constexpr size_t kFew = 16;
  std::vector<std::string> few_;
  std::unordered_set<std::string> many_;
  bool large_ = false;
};

class UniqueKeyChecker : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (!Open()) return false;
    if (objects_ == sets_.size()) sets_.emplace_back();
    sets_[objects_++].Clear();
    return true;
  }
  bool key(string_t& key) override {
    folded_.clear();
    AppendFolded(folded_, key);
    return sets_[objects_ - 1].Insert(folded_);
  }
  bool end_object() override {
    --objects_;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value sits at the level of the containers open around it.
  bool Value() const { return depth_ <= kMaxTelemetryJsonDepth; }
  bool Open() {
    if (!Value()) return false;
    ++depth_;
    return true;
  }

  int depth_ = 0;
  size_t objects_ = 0;
  std::vector<KeySet> sets_;
  std::string folded_;
};

}  // namespace

std::string StableSimpleFoldString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendFolded(out, text);
  return out;
}

bool TelemetryJsonHasUniqueObjectKeys(std::string_view text) {
  // nlohmann skips a byte-order mark that Go's decoder refuses.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  UniqueKeyChecker checker;
  try {
    return Json::sax_parse(text.begin(), text.end(), &checker, nlohmann::detail::input_format_t::json, true);
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace kestrune::desktop::telemetry
