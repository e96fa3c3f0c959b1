#include "desktop/knowledge/knowledge_shown.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "knowledge/shown_stored.h"

namespace kestrune::desktop {

namespace {

// The fields whose whole text may be one of the library's fixed ones: titles, claim
// parts, reasons, notes, notices, explanations and advice, and the graph's labels.
bool WholeTextField(std::string_view key) {
  for (std::string_view k : {"title", "subject", "predicate", "reason", "changeSummary", "summary", "message",
                             "explanation", "action", "label", "subtitle", "mergedTitle"})
    if (key == k) return true;
  return false;
}

// The fields of longer texts a placeholder may stand in.
bool PlaceholderField(std::string_view key) {
  for (std::string_view k :
       {"body", "excerpt", "content", "shownContent", "searchText", "summary", "value", "text", "snippet"})
    if (key == k) return true;
  return false;
}

// What the page hands back to be compared with what was prepared.
bool ExactBytesField(std::string_view key) {
  return key == "display" || key == "input";
}

// The store's damage found on opening, which made it read-only: one of the store's
// refusals.
bool StoreIssueField(std::string_view key) { return key == "issue"; }

// The fields that list whole texts: why a search found a hit.
bool WholeTextsField(std::string_view key) {
  return key == "reasons";
}

// A whole text that is one of the library's fixed ones, or made from one of its
// formats, in the interface's language; nothing for any other.
std::optional<std::string> ShownWhole(const std::string& stored) {
  if (std::string_view shown = knowledge::ShownStoredText(stored); shown != stored) return std::string(shown);
  return knowledge::ShownStoredFormatted(stored);
}

void Show(Json& j) {
  if (j.is_array()) {
    for (Json& v : j) Show(v);
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    Json& v = it.value();
    if (ExactBytesField(key)) continue;
    if (WholeTextsField(key) && v.is_array()) {
      for (Json& each : v)
        if (each.is_string())
          if (std::optional<std::string> shown = ShownWhole(each.get_ref<const std::string&>())) each = std::move(*shown);
      continue;
    }
    if (!v.is_string()) {
      Show(v);
      continue;
    }
    const std::string& stored = v.get_ref<const std::string&>();
    if (StoreIssueField(key)) {
      if (std::optional<std::string> shown = knowledge::ShownStoredRefusal(stored)) v = std::move(*shown);
      continue;
    }
    if (WholeTextField(key)) {
      if (std::optional<std::string> shown = ShownWhole(stored)) {
        v = std::move(*shown);
        continue;
      }
    }
    if (PlaceholderField(key)) v = knowledge::ShownStoredPlaceholders(stored);
  }
}

}  // namespace

void ShowStoredKnowledgeTexts(Json& result) {
  Show(result);
}

namespace {

// The refusal's text in the language this thread says words in.
std::string ShownReason(const std::string& text) {
  if (std::optional<std::string> shown = knowledge::ShownStoredRefusal(text)) return std::move(*shown);
  const size_t at = text.rfind(": ");
  if (at == std::string::npos) return text;
  const std::string_view stored = std::string_view(text).substr(at + 2);
  const std::string_view shown = knowledge::ShownStoredText(stored);
  if (shown == stored) return text;
  return text.substr(0, at + 2) + std::string(shown);
}

}  // namespace

// The refusal keeps how it is said, so the page is given each of its forms and says
// it again after a change of language (a line of the library's that stays in sight,
// a notice): the error's own words said again in that language (an error kept for
// long, the library's failed open held for every later call, or kept in English, an
// organisation's failure also logged), with the library's refusals in them said too.
// Words no language changes (git's, a peer's, a hook's) are given as they came.
Error ShowStoredKnowledgeReason(const Error& err) {
  i18n::KeptWords kept{[err] { return ShownReason(i18n::SayAgain(err)); }};
  const i18n::SaidForms forms = i18n::FormsOf(kept);
  const std::string& text = err.Text();
  if (forms.en == text && forms.zh == text && forms.tw == text) return err;
  std::string shown = kept.say();
  return Error::WithDetail(std::move(shown), std::move(kept), {err});
}

Error KeptKnowledgeRefusal(const Error& err) {
  i18n::KeptWords words{[err] {
    if (std::optional<std::string> shown = knowledge::ShownStoredRefusal(err.Text())) return *shown;
    return i18n::SayAgain(err);
  }};
  std::string said = words.say();
  return Error::WithDetail(std::move(said), std::move(words), {err});
}

// Said as the boundary says a refusal (ShowStoredKnowledgeReason): the system's causes
// first, then the library's words around them.
Error KeptEnglishKnowledgeRefusal(const Error& err) {
  if (!err) return err;
  i18n::KeptWords words{[err] { return ShownReason(i18n::SayAgain(err)); }};
  return Error::WithDetail(err.Text(), std::move(words), {err});
}

shell::Method ShowingStoredKnowledgeTexts(shell::Method method) {
  return [method = std::move(method)](const Context& ctx, const Json& args) -> Result<Json> {
    Result<Json> result = method(ctx, args);
    if (!result) return Fail(ShowStoredKnowledgeReason(result.error()));
    ShowStoredKnowledgeTexts(*result);
    return result;
  };
}

}  // namespace kestrune::desktop
