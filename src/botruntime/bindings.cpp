#include "botruntime/bindings.h"

#include "base/strings.h"
#include "botruntime/wiring.h"

namespace kestrune::botruntime {

using strings::Trimmed;

namespace {

struct BindingTarget {
  std::string id;
  std::string domain;
  std::string platform;
};

// Builds with the constructor and appends; false when the platform has no
// constructor or it gave no adapter.
template <class Options, class Constructor>
bool appendBinding(std::vector<bot::AdapterBinding>& out, const Constructor& construct, const Options& options,
                   BindingTarget target, const bot::Logger& logger) {
  if (!construct) {
    logger.Warn("no adapter for platform", {{"platform", target.platform}, {"binding", target.id}});
    return false;
  }
  std::shared_ptr<bot::Adapter> adapter = construct(options, logger);
  if (adapter == nullptr) return false;
  out.push_back(bot::AdapterBinding{.id = std::move(target.id),
                                    .domain = std::move(target.domain),
                                    .platform = std::move(target.platform),
                                    .adapter = std::move(adapter)});
  return true;
}

bool feishuDomainAllowed(const std::optional<std::set<std::string>>& domains, std::string_view domain) {
  return !domains || domains->contains(feishuDomainKey(domain));
}

config::QQBotConfig qqOptions(const config::QQBotConfig& legacy, const config::BotConnectionConfig& c) {
  config::QQBotConfig o = legacy;
  o.enabled = true;
  o.app_id = firstNonEmptyString({Trimmed(c.credential.app_id), legacy.app_id});
  o.app_secret_env = firstNonEmptyString({Trimmed(c.credential.app_secret_env), legacy.app_secret_env});
  return o;
}

config::FeishuBotConfig feishuOptions(const config::FeishuBotConfig& legacy, const config::BotConnectionConfig& c) {
  config::FeishuBotConfig o = legacy;
  o.enabled = true;
  o.domain = firstNonEmptyString({Trimmed(c.domain), legacy.domain});
  o.app_id = firstNonEmptyString({Trimmed(c.credential.app_id), legacy.app_id});
  o.app_secret_env = firstNonEmptyString({Trimmed(c.credential.app_secret_env), legacy.app_secret_env});
  return o;
}

config::WeixinBotConfig weixinOptions(const config::WeixinBotConfig& legacy, const config::BotConnectionConfig& c) {
  config::WeixinBotConfig o = legacy;
  o.enabled = true;
  o.account_id = firstNonEmptyString({Trimmed(c.credential.account_id), legacy.account_id});
  o.token_env = firstNonEmptyString({Trimmed(c.credential.token_env), legacy.token_env});
  return o;
}

bool isOn(const std::map<bot::Platform, bool>& enabled, const std::string& platform) {
  auto it = enabled.find(platform);
  return it != enabled.end() && it->second;
}

// Pass 1: one binding per enabled connection of an enabled platform; returns the
// platforms that got one.
std::set<std::string> bindConnections(std::vector<bot::AdapterBinding>& out, const config::BotConfig& bot,
                                      const std::map<bot::Platform, bool>& enabled,
                                      const std::optional<std::set<std::string>>& feishu_domains,
                                      const bot::Logger& logger, const AdapterConstructors& ctors) {
  std::set<std::string> covered;
  for (const config::BotConnectionConfig& c : bot.connections) {
    if (!c.enabled) continue;
    const std::string platform = Trimmed(c.provider);
    if (!isOn(enabled, platform)) continue;
    const std::string id = ConnectionRuntimeID(c);
    bool bound = false;
    if (platform == bot::kPlatformQQ) {
      bound = appendBinding(out, ctors.qq, qqOptions(bot.qq, c), {id, Trimmed(c.domain), platform}, logger);
    } else if (platform == bot::kPlatformFeishu) {
      config::FeishuBotConfig o = feishuOptions(bot.feishu, c);
      if (!feishuDomainAllowed(feishu_domains, o.domain)) continue;
      bound = appendBinding(out, ctors.feishu, o, {id, o.domain, platform}, logger);
    } else if (platform == bot::kPlatformWeixin) {
      bound = appendBinding(out, ctors.weixin, weixinOptions(bot.weixin, c), {id, Trimmed(c.domain), platform},
                            logger);
    }
    if (bound) covered.insert(platform);
  }
  return covered;
}

}  // namespace

std::vector<bot::AdapterBinding> AdapterBindings(const config::Config* cfg, const std::map<bot::Platform, bool>& enabled,
                                                 const std::optional<std::set<std::string>>& feishu_domains,
                                                 const bot::Logger& logger, const AdapterConstructors& ctors) {
  std::vector<bot::AdapterBinding> out;
  if (cfg == nullptr) return out;
  const config::BotConfig& bot = cfg->bot;
  const std::set<std::string> covered = bindConnections(out, bot, enabled, feishu_domains, logger, ctors);
  auto legacyWanted = [&](const std::string& platform) {
    return isOn(enabled, platform) && !covered.contains(platform);
  };
  // Legacy sections go to their adapter exactly as configured, "enabled" included.
  if (legacyWanted(bot::kPlatformQQ)) {
    appendBinding(out, ctors.qq, bot.qq, {bot::kPlatformQQ, "", bot::kPlatformQQ}, logger);
  }
  if (legacyWanted(bot::kPlatformFeishu) && feishuDomainAllowed(feishu_domains, bot.feishu.domain)) {
    appendBinding(out, ctors.feishu, bot.feishu, {bot::kPlatformFeishu, bot.feishu.domain, bot::kPlatformFeishu},
                  logger);
  }
  if (legacyWanted(bot::kPlatformWeixin)) {
    appendBinding(out, ctors.weixin, bot.weixin, {bot::kPlatformWeixin, bot::kPlatformWeixin, bot::kPlatformWeixin},
                  logger);
  }
  return out;
}

}  // namespace kestrune::botruntime
