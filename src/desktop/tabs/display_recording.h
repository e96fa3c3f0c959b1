// The steps of a tab's event recording that store display records beside its
// session: the planner's messages of each turn and the display form of user turns.
// Each does nothing while the tab has no controller; file work runs in the emitting
// task with no lock held, and a failure never reaches the tab's sink. The controller
// is found through registry; without sessions nothing is stored.
#pragma once

#include <memory>

#include "event/event.h"

namespace kestrune::desktop {

class SessionsService;
class TabRegistry;
struct WorkspaceTab;

// At "turn_started".
void ResetPlannerDisplayTurn(const TabRegistry& registry, SessionsService* sessions,
                             const std::shared_ptr<WorkspaceTab>& tab);
// Every event, once it is queued for the page.
void RecordPlannerDisplay(const TabRegistry& registry, SessionsService* sessions,
                          const std::shared_ptr<WorkspaceTab>& tab, const event::Event& e);
// At "compaction_started": every user turn's display, before compaction rewrites the
// history.
void FlushAllTranscriptDisplays(const TabRegistry& registry, SessionsService* sessions,
                                const std::shared_ptr<WorkspaceTab>& tab);
// At "turn_done": the planner display, then the last user turn's display.
void FlushTurnDisplays(const TabRegistry& registry, SessionsService* sessions,
                       const std::shared_ptr<WorkspaceTab>& tab);
// At "turn_done" after FlushTurnDisplays: a failed turn's notice.
void FlushTurnFailureDisplay(const TabRegistry& registry, SessionsService* sessions,
                             const std::shared_ptr<WorkspaceTab>& tab, const event::Event& e);

}  // namespace kestrune::desktop
