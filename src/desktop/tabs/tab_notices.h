// What a tab said, kept until the page has shown it. A notice sent while a tab is
// built (its model gone and another taken, a server that did not start, an earlier
// conversation that could not be read) may reach the page before the page listens,
// and one sent to a ready tab may reach a page that is loading again; either would
// then never be seen. So each is kept on the tab with an id, goes to the page on the
// event and with the tab listing, and is let go once the page says it showed it. The
// page shows each id once, so a notice that came both ways is said once, and a reload
// after it was shown does not say it again.
//
//   std::string id = tab.held_notices.Hold(event::Level::kWarn, text);
//   meta.notices = tab.held_notices.List();   // the listing carries what is held
//   tab.held_notices.Shown({id});             // the page showed it: gone
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "event/event.h"

namespace kestrune::desktop {

// One held notice as the page reads it: "info" or "warn", and its words.
struct HeldTabNotice {
  std::string id;
  std::string level;
  std::string text;
  // What it is about, so that a move to another session can let go of the words
  // about the one left; empty for the tab itself.
  std::string about;
  // Its words in each language ("en", "zh", "zh-TW") where they are an entry of the
  // program's said with its values (a command refused); empty for any other words.
  std::map<std::string, std::string> forms;
};

// The page's form: id, level, text and its forms (what it is about stays here).
void to_json(Json& j, const HeldTabNotice& n);

// What a notice about the session the tab is on is about (the earlier conversation
// that could not be read): a move to another session lets go of it.
inline constexpr std::string_view kHeldAboutSession = "session";

// The most a tab keeps; past it the oldest goes (a page that never listens would
// otherwise gather them for ever).
inline constexpr size_t kHeldTabNoticeLimit = 16;

class HeldTabNotices {
 public:
  // Keeps the notice and answers its id; about as HeldTabNotice::about.
  std::string Hold(event::Level level, std::string text, std::string about = "");
  // The same for a notice's event, with the forms of its words where it has them.
  std::string Hold(const event::Event& e);
  // The same for a notice the program said (i18n::SayError), with the forms of its
  // words, so the page says it again in each language the person switches to.
  std::string HoldSaid(event::Level level, const Error& said, std::string about = "");
  // The page showed these: they are let go. Ids it does not hold are passed over.
  void Shown(const std::vector<std::string>& ids);
  // Lets go of every notice about that.
  void Forget(std::string_view about);
  std::vector<HeldTabNotice> List() const;

 private:
  std::string keep(event::Level level, std::string text, std::string about, std::map<std::string, std::string> forms);

  mutable std::mutex mu_;
  std::vector<HeldTabNotice> held_;
};

}  // namespace kestrune::desktop
