/*
 * Fills a single table, on first use, with one function per chat platform that passes the config
 * and logger to that platform's New; C++ makes the static's initialisation thread-safe, so callers
 * may share the returned reference for good.
 */
#include "bot/feishu/feishu.h"
#include "bot/qq/qq.h"
#include "bot/weixin/weixin.h"
#include "botruntime/bindings.h"

namespace kestrune::botruntime {

const AdapterConstructors& ProductionConstructors() {
  static const AdapterConstructors table = [] {
    AdapterConstructors t;
    t.qq = [](const config::QQBotConfig& cfg, const bot::Logger& logger) -> std::shared_ptr<bot::Adapter> {
      return bot::qq::New(cfg, logger);
    };
    t.feishu = [](const config::FeishuBotConfig& cfg, const bot::Logger& logger) -> std::shared_ptr<bot::Adapter> {
      return bot::feishu::New(cfg, logger);
    };
    t.weixin = [](const config::WeixinBotConfig& cfg, const bot::Logger& logger) -> std::shared_ptr<bot::Adapter> {
      return bot::weixin::New(cfg, logger);
    };
    return t;
  }();
  return table;
}

}  // namespace kestrune::botruntime
