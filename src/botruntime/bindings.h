// The adapter bindings of the chat gateway: one adapter for each enabled bot
// connection whose platform is on, then one for each enabled legacy section
// ([bot.qq], [bot.feishu], [bot.weixin]) of a platform no connection covered. A
// connection's options are its platform's legacy section with the connection's
// credential references laid over it; secrets stay in the environment, named.
//
//   auto bindings = botruntime::AdapterBindings(&cfg, botruntime::EnabledPlatforms(&cfg, {}).platforms,
//                                               std::nullopt, logger);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bot/logger.h"
#include "bot/types.h"
#include "config/config.h"

namespace kestrune::botruntime {

// The adapter constructor of each platform. Each adds "platform" to the logger it
// is given. A platform without a constructor gets no binding.
struct AdapterConstructors {
  std::function<std::shared_ptr<bot::Adapter>(const config::QQBotConfig&, const bot::Logger&)> qq;
  std::function<std::shared_ptr<bot::Adapter>(const config::FeishuBotConfig&, const bot::Logger&)> feishu;
  std::function<std::shared_ptr<bot::Adapter>(const config::WeixinBotConfig&, const bot::Logger&)> weixin;
};

// The real adapters.
const AdapterConstructors& ProductionConstructors();

// The bindings, connections first in configuration order, then the legacy sections
// in the order qq, feishu, weixin. Only platforms enabled maps to true are bound (a
// provider written "lark" or "QQ" is none). With feishu_domains, a Feishu binding is
// made only for a domain whose feishuDomainKey is in the set. No configuration gives
// none.
std::vector<bot::AdapterBinding> AdapterBindings(const config::Config* cfg, const std::map<bot::Platform, bool>& enabled,
                                                 const std::optional<std::set<std::string>>& feishu_domains,
                                                 const bot::Logger& logger,
                                                 const AdapterConstructors& constructors = ProductionConstructors());

}  // namespace kestrune::botruntime
