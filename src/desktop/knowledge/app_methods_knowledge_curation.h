// The knowledge base's curation methods for the page: wiki pages read, edited,
// restored and moved through their lifecycle; conflicts between items and between
// claims settled; model-written syntheses handed in and resolved; a compilation
// rolled back; review candidates resolved; deletions started and resumed; alias rules
// saved.
#pragma once

#include <span>
#include <string_view>

#include "desktop/knowledge/knowledge_app.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

// The refusal of a page edit that was committed although the page could not be read
// back afterwards (the error reply's kind): the page reads the page again instead of
// sending the edit again, which would add a second revision. Its words stay as the
// library gives them; the page says what happened in the interface's language.
inline constexpr std::string_view kWikiEditCommittedReply = "wiki-edit-committed";

// The refusals of a compilation's withdrawal the page says in its own words (the error
// reply's kind); nothing was changed by any of them. An object the compilation wrote
// was changed since (its "values" name it: "type", "id"), so withdrawing it would undo
// that change:
inline constexpr std::string_view kChangedSinceCompilationReply = "changed-since-compilation";
// A record written later names what the withdrawal would remove (its "values" give the
// record's "type" and "id"): the later compilations go first.
inline constexpr std::string_view kLaterRecordRestsOnItReply = "later-record-rests-on-it";
// Another change reached the store while the withdrawal was made: asked again, it is
// made or said to be done.
inline constexpr std::string_view kChangedWhileWithdrawnReply = "changed-while-withdrawn";

// Binds every curation method. Each opens the knowledge service first, reads its
// arguments, makes one service call and returns the service's result or error
// unchanged (an edit committed unread marked with its kind); only a success that
// changed something announces "knowledge:changed" with the method's kind and id.
void BindKnowledgeCurationMethods(shell::Methods& m, KnowledgeDesktop* bridge);

// The names of the methods bound above, sorted.
std::span<const std::string_view> KnowledgeCurationMethodNames();

}  // namespace kestrune::desktop
