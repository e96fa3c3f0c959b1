// Small builders of bot settings and chat messages for the package's tests.
#pragma once

#include <string>

#include "bot/types.h"
#include "config/bot.h"

namespace kestrune::botruntime::testing {

inline config::BotConnectionConfig Conn(std::string id, std::string provider, std::string domain = "",
                                        bool enabled = true) {
  config::BotConnectionConfig c;
  c.id = std::move(id);
  c.provider = std::move(provider);
  c.domain = std::move(domain);
  c.enabled = enabled;
  return c;
}

inline bot::InboundMessage Inbound(std::string platform, std::string connection_id, std::string chat_type,
                                   std::string chat_id, std::string user_id, std::string thread_id = "") {
  bot::InboundMessage m;
  m.platform = std::move(platform);
  m.connection_id = std::move(connection_id);
  m.chat_type = std::move(chat_type);
  m.chat_id = std::move(chat_id);
  m.user_id = std::move(user_id);
  m.thread_id = std::move(thread_id);
  return m;
}

}  // namespace kestrune::botruntime::testing
