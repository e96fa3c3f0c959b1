// A logger that carries attributes of its own: every record it writes starts with
// them, so an adapter's records all say which platform (and connection) they are of
// without each call repeating it.
//
//   bot::Logger logger = bot::Logger().With("platform", "feishu");
//   logger.Warn("feishu message channel full", {{"chat", HashID(chat_id)}});
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kestrune::bot {

class Logger {
 public:
  Logger() = default;

  // A copy with key=value added after this one's attributes; a key it holds already
  // takes the new value in its place.
  Logger With(std::string_view key, std::string_view value) const;

  void Log(log::Level level, std::string_view msg, log::Attrs attrs = {}) const;
  void Debug(std::string_view msg, log::Attrs attrs = {}) const { Log(log::Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, log::Attrs attrs = {}) const { Log(log::Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, log::Attrs attrs = {}) const { Log(log::Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, log::Attrs attrs = {}) const { Log(log::Level::kError, msg, attrs); }

  const std::vector<std::pair<std::string, std::string>>& Attributes() const { return fixed_; }

 private:
  std::vector<std::pair<std::string, std::string>> fixed_;
};

}  // namespace kestrune::bot
