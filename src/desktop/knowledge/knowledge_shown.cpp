#include "desktop/knowledge/knowledge_shown.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

Error ShowStoredKnowledgeReason(const Error& err) {
  // An error kept for long (the library's failed open, held for every later call) or
  // kept in English (an organisation's failure, also logged) is said again in the
  // language of this call, with its forms.
  if (const i18n::KeptWords* kept = err.Own<i18n::KeptWords>(); kept && kept->say) {
    std::string again = kept->say();
    if (again == err.Text()) return err;
    return Error::WithDetail(std::move(again), *kept, {err});
  }
  const std::string& text = err.Text();
  if (std::optional<std::string> shown = knowledge::ShownStoredRefusal(text)) {
    // Said with its forms, so the page reads it in its own language after a change.
    i18n::KeptWords words{[text] { return knowledge::ShownStoredRefusal(text).value_or(text); }};
    return Error::WithDetail(std::move(*shown), std::move(words), {err});
  }
  const size_t at = text.rfind(": ");
  if (at == std::string::npos) return err;
  const std::string_view stored = std::string_view(text).substr(at + 2);
  const std::string_view shown = knowledge::ShownStoredText(stored);
  if (shown == stored) return err;
  return Error::Wrap(text.substr(0, at + 2) + std::string(shown), {err});
}

Error KeptKnowledgeRefusal(const Error& err) {
  i18n::KeptWords words{[err] {
    if (std::optional<std::string> shown = knowledge::ShownStoredRefusal(err.Text())) return *shown;
    return i18n::SayAgain(err);
  }};
  std::string said = words.say();
  return Error::WithDetail(std::move(said), std::move(words), {err});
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
