// The WeChat saved-account question the connection views ask. The WeChat adapter
// keeps its accounts itself; until it is part of the program no account is saved.
#include "desktop/bot_views.h"

namespace kestrune::desktop {

bool BotWeixinHasSavedAccount(std::string_view /*account_id*/) { return false; }

}  // namespace kestrune::desktop
