/*
 * Compares messages by the line each one encodes to, and builds the list checks on one pairwise
 * loop. The helpers work on spans, so ignoring a leading system message copies nothing.
 */
#include "agent/transcript/storage_equal.h"

#include <span>

namespace kestrune::agent {
namespace {

// The result points into list and is valid only while list lives unchanged. At most one message is
// left out, even when a second system message follows.
std::span<const provider::Message> withoutLeadingSystem(const Messages& list) {
  std::span<const provider::Message> all(list);
  if (!all.empty() && all.front().role == provider::kRoleSystem) return all.subspan(1);
  return all;
}

bool havePrefix(std::span<const provider::Message> a, std::span<const provider::Message> b) {
  // Must come before the loop, which indexes a by the positions of b.
  if (a.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (!messagesEqualForStorage(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool messagesEqualForStorage(const provider::Message& a, const provider::Message& b) {
  // A Message holds no floats, so its line always encodes.
  return provider::MarshalMessage(a) == provider::MarshalMessage(b);
}

bool messagesEqualForStorageList(const Messages& a, const Messages& b) {
  return a.size() == b.size() && havePrefix(a, b);
}

bool messagesHavePrefix(const Messages& a, const Messages& b) {
  return havePrefix(a, b);
}

Messages messagesWithoutLeadingSystem(const Messages& list) {
  auto rest = withoutLeadingSystem(list);
  return Messages(rest.begin(), rest.end());
}

bool messagesHavePrefixWithCompatibleSystem(const Messages& a, const Messages& b) {
  return havePrefix(withoutLeadingSystem(a), withoutLeadingSystem(b));
}

bool messagesCompatibleForStorageBaseline(const Messages& a, const Messages& b) {
  if (messagesEqualForStorageList(a, b)) return true;
  auto x = withoutLeadingSystem(a);
  auto y = withoutLeadingSystem(b);
  // [system s1, user u] and [system s2, user u] both shrink to [user u] and match.
  return x.size() == y.size() && havePrefix(x, y);
}

}  // namespace kestrune::agent
