// The tab event sink's steps that store display records beside a tab's session: the
// planner's messages of each turn and the display form of user turns. Each finds the
// sink's tab and controller first and does nothing without them; file work runs in
// the emitting task with no lock held, and a failure never reaches the sink.
#pragma once

#include "event/event.h"

namespace kestrune::desktop {

class TabEventSink;

// At "turn_started".
void ResetPlannerDisplayTurn(const TabEventSink& sink);
// Every event, once it is queued for the page.
void RecordPlannerDisplay(const TabEventSink& sink, const event::Event& e);
// At "compaction_started" every user turn's display (before compaction rewrites the
// history); at "turn_done" the planner display, then the last user turn's display.
void FlushDisplaysForEvent(const TabEventSink& sink, const event::Event& e);

}  // namespace kestrune::desktop
