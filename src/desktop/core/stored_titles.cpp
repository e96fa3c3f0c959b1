/*
 * Translates a stored title by exact match first, then by taking known marks off its end one at a
 * time and translating what is left the same way.
 */
#include "desktop/core/stored_titles.h"

#include <utility>

#include "i18n/shown.h"

namespace kestrune::desktop {

std::string ShownTopicTitle(std::string_view title) {
  using namespace i18n::text;
  static const std::pair<std::string_view, const i18n::Text*> kStored[] = {
      {"新的会话", &kIslandTitleNewSession},
      {"分叉会话", &kIslandTitleForked},
      {"恢复分支", &kIslandTitleRecovered},
      {"Global", &kIslandTitleGlobal},
  };
  static const std::pair<std::string_view, const i18n::Text*> kMarks[] = {
      {" · 分叉", &kIslandMarkFork},
      {" · 恢复", &kIslandMarkRecovered},
  };
  for (const auto& [stored, text] : kStored)
    if (title == stored) return std::string(i18n::Say(*text));
  // The size check leaves a title that is nothing but a mark unchanged. Each recursion gets a
  // shorter title, so "Global · 分叉" ends as the text for "Global" followed by the fork mark.
  for (const auto& [mark, text] : kMarks)
    if (title.size() > mark.size() && title.ends_with(mark))
      return ShownTopicTitle(title.substr(0, title.size() - mark.size())) + std::string(i18n::Say(*text));
  return std::string(title);
}

}  // namespace kestrune::desktop
