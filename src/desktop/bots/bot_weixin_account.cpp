// The WeChat saved-account question the connection views ask, answered by the
// adapter's own account files.
#include "bot/weixin/weixin.h"
#include "desktop/bots/bot_views.h"

namespace kestrune::desktop {

bool BotWeixinHasSavedAccount(std::string_view account_id) {
  return bot::weixin::HasSavedAccount(std::string(account_id));
}

}  // namespace kestrune::desktop
