/*
 * Keeps loggers as values: With changes a copy and leaves the original alone, and Log puts the
 * fixed attributes ahead of the call's own.
 */
#include "bot/logger.h"

namespace kestrune::bot {

Logger Logger::With(std::string_view key, std::string_view value) const {
  Logger out = *this;
  for (auto& [k, v] : out.fixed_) {
    if (k == key) {
      v = std::string(value);
      return out;
    }
  }
  out.fixed_.emplace_back(std::string(key), std::string(value));
  return out;
}

void Logger::Log(log::Level level, std::string_view msg, log::Attrs attrs) const {
  // Checked first, so a disabled level builds no list.
  if (!log::Enabled(level)) return;
  std::vector<log::Attr> all;
  all.reserve(fixed_.size() + attrs.size());
  for (const auto& [k, v] : fixed_) all.push_back({k, log::Value(v)});
  all.insert(all.end(), attrs.begin(), attrs.end());
  log::LogAttrs(level, msg, all);
}

}  // namespace kestrune::bot
