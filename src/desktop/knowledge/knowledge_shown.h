// The knowledge results as the page shows them: the fixed texts the library stored in
// its records, anywhere in a result, in the interface's language of the call. The
// store keeps its bytes; only the copy for the page changes, and never the text the
// page must hand back byte for byte (a prepared context's display and input).
//
//   Json result = TRY(call(ctx, args));
//   ShowStoredKnowledgeTexts(result);
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

// The result with its stored fixed texts and placeholders in the interface's language.
void ShowStoredKnowledgeTexts(Json& result);

// A refusal of the library (knowledge/shown_stored.h), or one that ends with a reason
// the library stored (a dispatch's "…: <the decision's reason>"), in the interface's
// language; any other as it is. The refusal is still the error it wraps. An error
// kept for long (i18n::SayKeptError, i18n::KeptEnglishError) is said again in the
// language of now, with its forms.
Error ShowStoredKnowledgeReason(const Error& err);

// The error as a kept one (i18n::SayKeptError) whose words are the library's refusal
// said in the language of each time they are asked for, for a refusal held for long
// inside one of the program's own (the library's failed open, kept for every later
// call). The error it wraps stays its cause.
Error KeptKnowledgeRefusal(const Error& err);

// The error with its own words (the library's English, as the log has them), whose
// kept words say it as KeptKnowledgeRefusal's do: for a refusal that stands inside an
// error kept in English (i18n::KeptEnglishError), where the boundary no longer finds
// the library's words at the start of a sentence or after ": ".
Error KeptEnglishKnowledgeRefusal(const Error& err);

// The method, its results shown as ShowStoredKnowledgeTexts shows them and its
// refusals as ShowStoredKnowledgeReason does.
shell::Method ShowingStoredKnowledgeTexts(shell::Method method);

}  // namespace kestrune::desktop
