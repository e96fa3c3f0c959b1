/*
 * Holds a tab's notices in memory until they are reported shown, their subject is forgotten or
 * newer ones push them out. Both public ways of holding end in keep, which assigns an id, appends
 * under mu_ and returns that id; the caller later passes it to Shown, while List hands out a copy
 * in order of arrival.
 */
#include "desktop/tabs/tab_notices.h"

#include <algorithm>
#include <utility>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "desktop/tabs/tab_sink.h"
#include "i18n/said_forms.h"

namespace kestrune::desktop {

namespace {
// The about field stays off the wire, and forms is left out when empty.
constexpr auto kHeldTabNoticeFields =
    json::Fields(json::Field{"id", &HeldTabNotice::id}, json::Field{"level", &HeldTabNotice::level},
                 json::Field{"text", &HeldTabNotice::text},
                 json::Field{"forms", &HeldTabNotice::forms, json::Omit::kEmpty});
}  // namespace

void to_json(Json& j, const HeldTabNotice& n) {
  json::Encode(j, n, kHeldTabNoticeFields);
}

KESTRUNE_WIRE_RECORD(HeldTabNotice, kHeldTabNoticeFields, "TabNotice");

std::string HeldTabNotices::Hold(event::Level level, std::string text, std::string about) {
  return keep(level, std::move(text), std::move(about), {});
}

// Event notices are held with an empty about, so Forget with a named subject leaves them in place.
std::string HeldTabNotices::Hold(const event::Event& e) {
  std::map<std::string, std::string> forms;
  if (e.said) {
    if (auto said = i18n::KeptForms(e.said, e.text)) forms = {{"en", said->en}, {"zh", said->zh}, {"zh-TW", said->tw}};
  }
  return keep(e.level, e.text, "", std::move(forms));
}

std::string HeldTabNotices::HoldSaid(event::Level level, const Error& said, std::string about) {
  std::map<std::string, std::string> forms;
  if (auto f = i18n::KeptForms(said, said.Text())) forms = {{"en", f->en}, {"zh", f->zh}, {"zh-TW", f->tw}};
  return keep(level, said.Text(), std::move(about), std::move(forms));
}

std::string HeldTabNotices::keep(event::Level level, std::string text, std::string about,
                                 std::map<std::string, std::string> forms) {
  HeldTabNotice n{NewEventIdentity("notice_"), level == event::Level::kWarn ? "warn" : "info", std::move(text),
                  std::move(about), std::move(forms)};
  // Copied before n is moved into held_, since the id is still to be returned.
  std::string id = n.id;
  std::lock_guard lock(mu_);
  held_.push_back(std::move(n));
  // Drops from the front, so the oldest notices go first and the one just added stays.
  if (held_.size() > kHeldTabNoticeLimit)
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_.size() - kHeldTabNoticeLimit));
  return id;
}

void HeldTabNotices::Shown(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  std::erase_if(held_, [&](const HeldTabNotice& n) { return std::find(ids.begin(), ids.end(), n.id) != ids.end(); });
}

void HeldTabNotices::Forget(std::string_view about) {
  std::lock_guard lock(mu_);
  std::erase_if(held_, [&](const HeldTabNotice& n) { return n.about == about; });
}

std::vector<HeldTabNotice> HeldTabNotices::List() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace kestrune::desktop
