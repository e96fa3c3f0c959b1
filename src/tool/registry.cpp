/*
 * Keeps three containers in step under one lock: the tools by name, their canonical schemas by
 * name, and the order of first insertion. Add and the prefix removals change them under the
 * exclusive lock, while lookups and listings share it. Helpers whose names end in Locked take no
 * lock themselves, so the caller must already hold mu_, which is not recursive. The listings walk
 * a sorted copy of the order and dereference each lookup unchecked, which is valid only while the
 * three containers agree.
 */
#include "tool/registry.h"

#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "provider/schema.h"

namespace kestrune::tool {

void Registry::Add(ToolPtr t) {
  if (!t) return;
  std::unique_lock lock(mu_);
  std::string name = t->Name();
  // Checked under the same lock as the insertion, so a concurrent SuspendPrefix either blocks this
  // add or removes the tool right after it.
  for (const auto& prefix : suspended_) {
    if (strings::HasPrefix(name, prefix)) return;
  }
  // Must come before tools_ gains the name, or a new tool would never enter order_.
  if (!tools_.contains(name)) order_.push_back(name);
  canon_[name] = provider::CanonicalizeSchema(t->Schema());
  tools_[name] = std::move(t);
}

ToolPtr Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

size_t Registry::Len() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  return order_;
}

std::vector<std::string> Registry::sortedNamesLocked() const {
  std::vector<std::string> names = order_;
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<provider::ToolSchema> Registry::Schemas() const {
  return SchemasFor(std::nullopt);
}

std::vector<provider::ToolSchema> Registry::SchemasFor(
    const std::optional<std::set<std::string>>& names) const {
  std::shared_lock lock(mu_);
  std::vector<provider::ToolSchema> out;
  for (const auto& name : sortedNamesLocked()) {
    if (names && !names->contains(name)) continue;
    const auto& t = tools_.find(name)->second;
    out.push_back({t->Name(), t->Description(), canon_.find(name)->second});
  }
  return out;
}

std::vector<ContractEntry> Registry::ContractEntries() const {
  std::shared_lock lock(mu_);
  std::vector<ContractEntry> out;
  for (const auto& name : sortedNamesLocked()) {
    const auto& t = tools_.find(name)->second;
    std::string schema = canon_.find(name)->second;
    if (schema.empty()) schema = provider::CanonicalizeSchema(t->Schema());
    out.push_back(
        {t->Name(), std::string(strings::TrimSpace(t->Description())), t->ReadOnly(), std::move(schema)});
  }
  // A tool whose Name changed since it was added still sorts by what it says now.
  std::stable_sort(out.begin(), out.end(),
                   [](const ContractEntry& a, const ContractEntry& b) { return a.name < b.name; });
  return out;
}

size_t Registry::removePrefixLocked(std::string_view prefix) {
  size_t removed = 0;
  std::vector<std::string> kept;
  kept.reserve(order_.size());
  // Erasing needs the name intact, so only a kept name is moved out; order_ is then replaced
  // whole.
  for (auto& name : order_) {
    if (strings::HasPrefix(name, prefix)) {
      tools_.erase(name);
      canon_.erase(name);
      ++removed;
    } else {
      kept.push_back(std::move(name));
    }
  }
  order_ = std::move(kept);
  return removed;
}

size_t Registry::RemovePrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  return removePrefixLocked(prefix);
}

size_t Registry::SuspendPrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  suspended_.insert(std::string(prefix));
  return removePrefixLocked(prefix);
}

void Registry::ResumePrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  // The transparent comparator lets find take a string_view; std::set accepts such a key in erase
  // only from C++23, hence the iterator.
  auto it = suspended_.find(prefix);
  if (it != suspended_.end()) suspended_.erase(it);
}

// For "mcp__a__b__c" the rest is "a__b__c", giving server "a" and tool "b__c". For "mcp____x" the
// rest is "__x", whose first part is empty, so ok stays false.
MCPName SplitMCPName(std::string_view name) {
  auto rest = strings::CutPrefix(name, "mcp__");
  if (!rest.found) return {};
  auto parts = strings::Cut(rest.rest, "__");
  if (!parts.found || parts.before.empty() || parts.after.empty()) return {};
  return {std::string(parts.before), std::string(parts.after), true};
}

}  // namespace kestrune::tool
