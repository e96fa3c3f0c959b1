#include "desktop/update/version.h"

#include <vector>

#include "base/strings.h"

namespace kestrune::desktop::update {
namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A number without leading zeros.
bool isNumber(std::string_view s) {
  return isDigits(s) && (s.size() == 1 || s[0] != '0');
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  }
  return true;
}

bool validIdentifiers(std::string_view dotted, bool prerelease) {
  for (const std::string& id : strings::Split(dotted, ".")) {
    if (!isIdentifier(id)) return false;
    if (prerelease && isDigits(id) && !isNumber(id)) return false;
  }
  return true;
}

// Numbers of any length, compared by value.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  const std::vector<std::string> x = strings::Split(a, "."), y = strings::Split(b, ".");
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (x[i] == y[i]) continue;
    const bool xn = isDigits(x[i]), yn = isDigits(y[i]);
    if (xn && yn) return compareNumbers(x[i], y[i]);
    if (xn != yn) return xn ? -1 : 1;
    return x[i] < y[i] ? -1 : 1;
  }
  return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

struct Parts {
  std::string major, minor, patch, prerelease;
};

std::optional<Parts> parse(std::string_view v) {
  if (!strings::HasPrefix(v, "v")) return std::nullopt;
  v.remove_prefix(1);
  auto [core, build, has_build] = strings::Cut(v, "+");
  if (has_build && !validIdentifiers(build, false)) return std::nullopt;
  auto [numbers, pre, has_pre] = strings::Cut(core, "-");
  if (has_pre && !validIdentifiers(pre, true)) return std::nullopt;
  const std::vector<std::string> n = strings::Split(numbers, ".");
  if (n.size() > 3) return std::nullopt;
  // The short forms stand for zeros only without a pre-release or build part.
  if (n.size() < 3 && (has_pre || has_build)) return std::nullopt;
  for (const std::string& part : n) {
    if (!isNumber(part)) return std::nullopt;
  }
  return Parts{n[0], n.size() > 1 ? n[1] : "0", n.size() > 2 ? n[2] : "0", std::string(pre)};
}

}  // namespace

std::optional<std::string> NormalizeVersion(std::string_view text) {
  std::string v(strings::TrimSpace(text));
  if (v.empty() || v == "dev") return std::nullopt;
  if (!strings::HasPrefix(v, "v")) v = "v" + v;
  const std::optional<Parts> p = parse(v);
  if (!p) return std::nullopt;
  return "v" + p->major + "." + p->minor + "." + p->patch +
         (p->prerelease.empty() ? "" : "-" + p->prerelease);
}

int CompareVersions(std::string_view a, std::string_view b) {
  const std::optional<Parts> x = parse(a), y = parse(b);
  if (!x || !y) return x ? 1 : (y ? -1 : 0);
  for (auto [p, q] : {std::pair{&x->major, &y->major}, {&x->minor, &y->minor}, {&x->patch, &y->patch}}) {
    if (int c = compareNumbers(*p, *q)) return c;
  }
  return comparePrerelease(x->prerelease, y->prerelease);
}

}  // namespace kestrune::desktop::update
