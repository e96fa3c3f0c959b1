/*
 * Builds the bot pages and the checks and installs they hold, both over one shared set of seams.
 */
#include "desktop/bots/bot_pages.h"

#include <memory>
#include <utility>

#include "desktop/bots/bot_connection_checks.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_connection_installs.h"

namespace kestrune::desktop {

// The helpers take parts_.writes and *bot_seams_, so both members must be declared before them.
BotPages::BotPages(TabRegistry& registry, AppParts parts)
    : registry_(registry),
      parts_(std::move(parts)),
      bot_seams_(std::make_unique<BotConnectionSeams>()),
      checks_(std::make_unique<BotConnectionChecks>(*this, parts_.writes, *bot_seams_)),
      installs_(std::make_unique<BotConnectionInstalls>(registry, *this, parts_.writes, *bot_seams_)) {}

// Defined here because the header only forward-declares the types its unique_ptrs delete.
BotPages::~BotPages() = default;

// Assigns into the existing object, which the checks and installs were built over.
void BotPages::SetBotConnectionSeams(BotConnectionSeams seams) {
  *bot_seams_ = std::move(seams);
}

}  // namespace kestrune::desktop
