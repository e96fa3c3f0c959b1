// The makers of the three catalogues, each starting from the unread texts.
#pragma once

#include "i18n/messages.h"

namespace kestrune::i18n::detail {

Messages UnreadTexts();
Messages EnglishTexts();
Messages SimplifiedChineseTexts();
Messages TraditionalChineseTexts();

}  // namespace kestrune::i18n::detail
