#include "knowledge/shown_stored.h"

#include <array>

#include "i18n/shown.h"

namespace kestrune::knowledge {

namespace {

namespace text = i18n::text;

// Every fixed whole text a record may hold, stored as its Chinese form.
constexpr std::array kStoredWholeTexts{
    &text::kStoredPolicyBarrier,
    &text::kStoredPolicySourceStopped,
    &text::kStoredPolicyGranted,
    &text::kStoredPolicyNoGrant,
    &text::kStoredReceiptSent,
    &text::kStoredReceiptCited,
    &text::kStoredSynthesisReason,
    &text::kStoredSurvivingTitle,
    &text::kStoredSurvivingSubject,
    &text::kStoredSurvivingPredicate,
    &text::kStoredDeletionNote,
    &text::kStoredConflictNotice,
    &text::kStoredConflictMixedPredicate,
    &text::kStoredProtectedPlaceholder,
    &text::kStoredSourceTextUnavailable,
    &text::kStoredMergedTitle,
    &text::kStoredUntitledTitle,
    &text::kStoredSavedReferenceTitle,
    &text::kStoredConversationTitle,
    &text::kStoredIntentProtectedSend,
    &text::kStoredIntentProtectedFind,
    &text::kStoredIntentProtectedSave,
    &text::kStoredIntentSaveSynced,
    &text::kStoredIntentSaveSnapshot,
    &text::kStoredIntentDeepOrganise,
    &text::kStoredIntentAudit,
    &text::kStoredIntentImport,
    &text::kStoredIntentAttach,
    &text::kStoredIntentSearchOnly,
    &text::kStoredIntentUseThisTurn,
};

// The fixed whole texts the library stores in the interface's language of the moment
// they are made (events, notes, reasons, a health check's findings, which nothing
// compares): any of their forms. A health check over unchanged input gives back the
// report it stored, in the language it was made in.
constexpr std::array kMomentWholeTexts{
    &text::kSchemaInstalledEvent,
    &text::kWikiUserEditNote,
    &text::kWikiUserReviewedEvent,
    &text::kVerdictRevisionNote,
    &text::kVerdictEvent,
    &text::kSynthesisNote,
    &text::kCompiledEvent,
    &text::kIngestEvent,
    &text::kCompilerFirstNote,
    &text::kChangeSetNote,
    &text::kRollbackEvent,
    &text::kHeldUserCurated,
    &text::kHeldHighImpact,
    &text::kSameTitleNote,
    &text::kConflictNewVersionReason,
    &text::kConflictSameSubjectReason,
    &text::kConflictKeyValueReason,
    &text::kConflictBatchReason,
    &text::kConflictBatchSubjectReason,
    &text::kConflictBatchKeyValueReason,
    &text::kReasonStillAllowed,
    &text::kReasonInContext,
    &text::kLintPdfTitle,
    &text::kLintPdfWhy,
    &text::kLintPdfDo,
    &text::kLintSchemaTitle,
    &text::kLintSchemaWhy,
    &text::kLintSchemaDo,
    &text::kLintSummaryTitle,
    &text::kLintSummaryWhy,
    &text::kLintSummaryDo,
    &text::kLintOrphanTitle,
    &text::kLintOrphanWhy,
    &text::kLintOrphanDo,
    &text::kLintStaleTitle,
    &text::kLintStaleWhy,
    &text::kLintStaleDo,
    &text::kLintPageEvidenceTitle,
    &text::kLintPageEvidenceWhy,
    &text::kLintPageEvidenceDo,
    &text::kLintClaimEvidenceTitle,
    &text::kLintClaimEvidenceWhy,
    &text::kLintClaimEvidenceDo,
    &text::kLintConflictTitle,
    &text::kLintConflictDo,
    &text::kLintCrossLinkTitle,
    &text::kLintCrossLinkDo,
};

// The placeholders that stand inside a longer text.
constexpr std::array kStoredPlaceholders{&text::kStoredProtectedPlaceholder,
                                         &text::kStoredSourceTextUnavailable};

}  // namespace

std::string_view ShownStoredText(std::string_view stored) {
  for (const i18n::Text* t : kStoredWholeTexts)
    if (stored == t->zh) return i18n::Say(*t);
  // Made in one language, read after a change to another.
  for (const i18n::Text* t : kMomentWholeTexts)
    if (stored == t->en || stored == t->zh || stored == t->tw) return i18n::Say(*t);
  return stored;
}

std::string ShownStoredPlaceholders(std::string_view text) {
  std::string out(text);
  for (const i18n::Text* t : kStoredPlaceholders) {
    const std::string_view shown = i18n::Say(*t);
    if (shown == t->zh) continue;
    for (size_t at = out.find(t->zh); at != std::string::npos; at = out.find(t->zh, at + shown.size()))
      out.replace(at, t->zh.size(), shown);
  }
  return out;
}

}  // namespace kestrune::knowledge
