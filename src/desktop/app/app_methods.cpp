// What the page and the menu reach of the App: the bound methods by name, the window
// controls' among them, and the menu bar.
#include "base/json_table.h"
#include "desktop/app/app.h"
#include "desktop/app/onboarding.h"
#include "desktop/app/removals.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_resets.h"
#include "desktop/app/session_resume.h"
#include "desktop/app/tab_ends.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/confirm_action.h"
#include "desktop/core/page_bind.h"
#include "desktop/core/state_files.h"
#include "desktop/island/island_page.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/scheduled_prompts/scheduled_prompt_methods.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/mcp_servers_page.h"
#include "desktop/settings/memory_panel.h"
#include "desktop/settings/providers_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_overview_page.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_setters.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/tabs/blank_tabs.h"
#include "desktop/tabs/rewind_pages.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_status_queries.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/window_controls.h"
#include "desktop/workspace/workspace_review_page.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "platform/shell/shell.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {

// Fills one table in a single pass: each owner is handed the same m and adds its own entries to
// it. Apart from own_knowledge_, the owners are dereferenced without a check, so all of them must
// be in place before this runs. A new owner's methods reach the page only once it is added to this
// list or is among JoinedServices().
shell::Methods App::Methods() {
  shell::Methods m;
  page::Bind<"Platform">(m, [] { return std::string("linux"); });
  window_controls_->AddMethods(m);
  workspace_files_->AddMethods(m);
  tab_runtimes_->opening().AddMethods(m);
  session_pages_->memory().AddMethods(m);
  session_pages_->onboarding().AddMethods(m);
  tab_runtimes_->bindings().AddMethods(m);
  session_pages_->history().AddMethods(m);
  session_pages_->resume().AddMethods(m);
  turns_->AddMethods(m);
  island_page_->AddMethods(m);
  // Hands over a getter instead of the pointer itself, so services_.bots is read at each call and
  // a value set later is still seen. The pointer it returns is not owning, and the lambda holds
  // this, so the App has to outlive the table.
  AddScheduledPromptMethods(m, [this] { return services_.bots.get(); });
  tab_agent_settings_->AddMethods(m);
  settings_->writes().AddMethods(m);
  settings_->setters().AddMethods(m);
  bot_pages_->AddMethods(m);
  settings_->mcp_servers().AddMethods(m);
  settings_->extensions().AddMethods(m);
  settings_->appearance().AddMethods(m);
  settings_->pages().AddMethods(m);
  tab_status_->AddMethods(m);
  tab_ends_->resets().AddMethods(m);
  tab_ends_->blank_tabs().AddMethods(m);
  tab_ends_->closing().AddMethods(m);
  tab_ends_->removals().AddMethods(m);
  topics_and_projects_->AddMethods(m);
  rewind_pages_->AddMethods(m);
  workspace_review_->AddMethods(m);
  settings_->providers().AddMethods(m);
  settings_->overview().AddMethods(m);
  // The one owner that may be null; its methods are then simply absent from the table.
  if (own_knowledge_) own_knowledge_->AddMethods(m);
  for (BoundService* service : JoinedServices()) service->AddMethods(m);
  return m;
}

// The item callbacks capture this, so the App must outlive the menu. The labels are turned into
// plain strings here and stay as they are until Menu() is called again.
std::vector<shell::Menu> App::Menu() {
  auto with_window = [this](std::function<void(shell::Window&)> fn) {
    // fn is moved into the returned callback because the parameter itself is gone once with_window
    // returns.
    return [this, fn = std::move(fn)] {
      // The window is looked up at the click, not when the menu is built. Once shutdown has let
      // the window go, window() is nullptr and the click does nothing.
      if (shell::Window* w = window()) fn(*w);
    };
  };
  // In the interface's language at the window's start, as the notices that name them.
  auto said = [](const i18n::Text& text) { return std::string(i18n::Say(text)); };
  // Settings only emits an event to the page, and its result is dropped on purpose. Show and Quit
  // bypass with_window and go to window_controls_, so they still act when window() is null.
  shell::Menu file{
      said(i18n::text::kMenuFile),
      {{said(i18n::text::kMenuSettings), ',',
        with_window([](shell::Window& w) { (void)w.Emit("app:open-settings", nullptr); })},
       {said(i18n::text::kMenuDeveloperTools), 'i', with_window([](shell::Window& w) { w.OpenInspector(); })},
       {said(i18n::text::kMenuShowKestrune), 0, [this] { window_controls_->ShowMainWindow(); }},
       {said(i18n::text::kMenuQuitKestrune), 'q', [this] { window_controls_->QuitApp(); }}}};
  return {file, shell::EditMenu(), shell::WindowMenu()};
}

}  // namespace kestrune::desktop
