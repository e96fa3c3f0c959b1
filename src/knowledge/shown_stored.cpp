#include "knowledge/shown_stored.h"

#include <array>
#include <optional>
#include <vector>

#include "fileutil/os_error.h"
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
    // The predicates of the claims the library makes from a source's sentences and
    // from a person's edit, which claims compare by these bytes.
    &text::kPredicateFromSource,
    &text::kPredicateFromUser,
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
    &text::kReasonTitleMatch,
    &text::kReasonBodyMatch,
    &text::kReasonTopicClose,
    &text::kReasonTagOrSource,
    &text::kReasonCurrentProject,
    &text::kReasonUserConfirmed,
    &text::kReasonManySources,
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

// The fixed formats the library fills and stores in the interface's language of the
// moment, each holding only %d and %s, in the same order in every form.
constexpr std::array kMomentFormats{
    &text::kWikiRestoreNoteFmt,   &text::kCompilerUpdateNoteFmt, &text::kWikiBackfillNoteFmt,
    &text::kWikiBackfillEventFmt, &text::kSynthesisEventFmt,     &text::kChangeSetEventFmt,
    &text::kLintDoneFmt,          &text::kContextAssembledFmt,   &text::kWikiUserEditSourceFmt,
};

// Why a search found a hit; a receipt keeps a hit's reasons joined into one text.
constexpr std::array kSearchReasons{
    &text::kReasonTitleMatch,    &text::kReasonBodyMatch,      &text::kReasonTopicClose,
    &text::kReasonTagOrSource,   &text::kReasonCurrentProject, &text::kReasonUserConfirmed,
    &text::kReasonManySources,
};

// A search's reasons joined in the language the interface had then, joined again in
// the interface's language; nothing unless every part is one of them.
std::optional<std::string> ShownReasonList(std::string_view stored) {
  for (std::string_view separator :
       {text::kReasonListSeparator.en, text::kReasonListSeparator.zh, text::kReasonListSeparator.tw}) {
    if (stored.find(separator) == std::string_view::npos) continue;
    std::string shown;
    bool every = true;
    for (size_t at = 0; every;) {
      const size_t end = stored.find(separator, at);
      const std::string_view part = stored.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      const i18n::Text* reason = nullptr;
      for (const i18n::Text* t : kSearchReasons)
        if (part == t->en || part == t->zh || part == t->tw) reason = t;
      if (!reason) every = false;
      else shown += std::string(shown.empty() ? "" : i18n::Say(text::kReasonListSeparator)) + std::string(i18n::Say(*reason));
      if (end == std::string_view::npos) break;
      at = end + separator.size();
    }
    if (every) return shown == stored ? std::nullopt : std::optional<std::string>(shown);
  }
  return std::nullopt;
}

// The values a text filled into format, in order, when it is that format filled in:
// a %d takes a run of digits, a %s the shortest text up to the piece after it.
std::optional<std::vector<std::string>> FilledValues(std::string_view format, std::string_view text) {
  std::vector<std::string> values;
  size_t f = 0, t = 0;
  while (f < format.size()) {
    if (format[f] != '%') {
      if (t >= text.size() || text[t] != format[f]) return std::nullopt;
      ++f, ++t;
      continue;
    }
    if (f + 1 >= format.size()) return std::nullopt;
    const char spec = format[f + 1];
    f += 2;
    const size_t next = format.find('%', f);
    const std::string_view after =
        format.substr(f, next == std::string_view::npos ? std::string_view::npos : next - f);
    size_t end = t;
    if (spec == 'd') {
      if (end < text.size() && text[end] == '-') ++end;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end == t || (end == t + 1 && text[t] == '-')) return std::nullopt;
    } else if (spec == 's') {
      end = after.empty() ? (f >= format.size() ? text.size() : t) : text.find(after, t);
      if (end == std::string_view::npos || end == t) return std::nullopt;
    } else {
      return std::nullopt;
    }
    values.emplace_back(text.substr(t, end - t));
    t = end;
  }
  if (t != text.size()) return std::nullopt;
  return values;
}

// The format with its %d and %s filled by values, in order.
std::string Filled(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  size_t v = 0;
  for (size_t f = 0; f < format.size(); ++f) {
    if (format[f] == '%' && f + 1 < format.size() && v < values.size()) {
      out += values[v++];
      ++f;
    } else {
      out += format[f];
    }
  }
  return out;
}

// The library's fixed refusals, matched by their English forms, which are its own
// texts; each %s stands for a value or for a refusal it wraps.
constexpr std::array kRefusals{
    &text::kRefusedObjectNotFound,
    &text::kRefusedDeletionNeedsObject,
    &text::kRefusedDeletionJobNotVerifiedFmt,
    &text::kRefusedDeletionJobFmt,
    &text::kRefusedDeletionVerifyFmt,
    &text::kRefusedClosureMoved,
    &text::kRefusedProjectionUnavailable,
    &text::kRefusedIdentifierUnsafeCharsFmt,
    &text::kRefusedIdentifierUnsafeFmt,
    &text::kRefusedIdentifierLength,
    &text::kRefusedInvariantFmt,
    &text::kRefusedReferencesMissingFmt,
    &text::kRefusedMaterializesMissingFmt,
    &text::kRefusedChangedSinceCompilationFmt,
    &text::kRefusedCommitStale,
    &text::kRefusedPreconditionFailed,
    &text::kRefusedDifferentManifestFmt,
    &text::kRefusedRollbackAmbiguous,
    &text::kRefusedRollbackRunId,
    &text::kRefusedSetNeedsProject,
    &text::kRefusedSetNeedsActiveProject,
    &text::kRefusedWikiListing,
    &text::kRefusedSetObjectBarrierFmt,
    &text::kRefusedSetSourceStoppedFmt,
    &text::kRefusedSetNotReadyFmt,
    &text::kRefusedSetEmpty,
    &text::kRefusedSetFmt,
    &text::kRefusedSearchNeedsQuery,
    &text::kRefusedSearchScopeFmt,
    &text::kRefusedConflictResolutionFmt,
    &text::kRefusedClaimResolutionFmt,
    &text::kRefusedLifecycleFmt,
    &text::kRefusedWikiLifecycleFmt,
    &text::kRefusedCaptureEmpty,
    &text::kRefusedCaptureBarrier,
    &text::kRefusedWikiEditRequired,
    &text::kRefusedWikiEditProtected,
    &text::kRefusedWikiTitleTaken,
    &text::kRefusedWikiRevisionOfOtherPage,
    &text::kRefusedSearchNeedsSources,
    &text::kRefusedSearchCursor,
    &text::kRefusedNotAttachment,
    &text::kRefusedSearchCorpusChanged,
    &text::kRefusedSetCorpusChanged,
    &text::kRefusedClaimScopesOverlap,
    &text::kRefusedClaimScopeBackwards,
    &text::kRefusedAliasTakenFmt,
    &text::kRefusedAliasRuleEmpty,
    &text::kRefusedMergeNeedsBody,
    &text::kRefusedObjectBarrierFmt,
    &text::kRefusedWikiUnauthorizedFmt,
    &text::kRefusedWikiUnreliablePdfFmt,
    &text::kRefusedContextSendDeniedFmt,
    &text::kRefusedContextBarrierFmt,
    &text::kRefusedContextDispatchConsumed,
    &text::kRefusedStoreReadOnlyFmt,
    &text::kRefusedStoreCorruptCommitObjectFmt,
    &text::kRefusedStoreCorruptCommitFmt,
    &text::kRefusedStoreCorruptChainFmt,
    &text::kRefusedStoreCorruptGapFmt,
    &text::kRefusedStoreObjectFailedFmt,
    &text::kRefusedStoreReadObjectFmt,
    &text::kRefusedStoreDirUnsafeFmt,
    &text::kRefusedStoreInspectDirFmt,
    &text::kRefusedStoreCreateDirFmt,
    &text::kRefusedStoreProtectDirFmt,
    &text::kRefusedStoreReadCommitsFmt,
    &text::kRefusedStoreHeadInvalid,
    &text::kRefusedStoreNoStateDir,
    &text::kRefusedStoreManifestTooLargeFmt,
    &text::kRefusedStoreInspectObjectFmt,
    &text::kRefusedStoreWriteObjectFmt,
    &text::kRefusedStoreSyncObjectsFmt,
    &text::kRefusedStoreCreateStagingFmt,
    &text::kRefusedStoreCreateManifestFmt,
    &text::kRefusedStoreWriteManifestFmt,
    &text::kRefusedStoreSyncManifestFmt,
    &text::kRefusedStoreCloseManifestFmt,
    &text::kRefusedStoreSyncStagingFmt,
    &text::kRefusedStorePublishCommitFmt,
    &text::kRefusedStoreSyncCommitsFmt,
    &text::kRefusedStoreQuarantineFmt,
    &text::kRefusedStoreHeadNotUpdatedFmt,
    &text::kRefusedImmutableRewriteFmt,
    &text::kRefusedBackupHeader,
    &text::kRefusedBackupChecksum,
    &text::kRefusedBackupProtectedCount,
    &text::kRefusedBackupIdentity,
    &text::kRefusedBackupDuplicate,
    &text::kRefusedBackupIntegrity,
    &text::kRefusedBackupSemantic,
    &text::kRefusedBackupSourceMeta,
    &text::kRefusedBackupConflict,
    &text::kRefusedBackupPrepare,
    &text::kRefusedBackupProtected,
    &text::kRefusedBackupNeedsDetector,
    &text::kRefusedBackupUnsupportedType,
};

// The system's text of an errno at the end of a value, after the words of the file
// operation that met it ("open <path>: no such file or directory"), said in the
// interface's language; nothing when the value does not end with one. The store
// kept only the text of its errors, so the errno is found by its words.
std::optional<std::string> ShownErrnoEnding(std::string_view value) {
  const size_t at = value.rfind(": ");
  const std::string_view tail = at == std::string_view::npos ? value : value.substr(at + 2);
  if (tail.empty()) return std::nullopt;
  for (int e = 1; e < 134; ++e) {
    if (tail != fileutil::ErrnoText(e)) continue;
    std::string shown = i18n::SaidErrno(e);
    if (shown == tail) return std::nullopt;
    return std::string(value.substr(0, value.size() - tail.size())) + shown;
  }
  return std::nullopt;
}

// A set's evaluation state as the not-ready refusal names it, in words; a state this
// program does not know stays as it came.
constexpr std::array kSetStates{&text::kRefusedSetStateQueued,   &text::kRefusedSetStateRunning,
                                &text::kRefusedSetStateComplete, &text::kRefusedSetStateStale,
                                &text::kRefusedSetStateCancelled, &text::kRefusedSetStateFailed};

// A deletion job's phase as its refusal names it, in the words the library page
// shows beside the job; a phase this program does not know stays as it came.
constexpr std::array kDeletionPhases{&text::kRefusedDeletionPhaseBarrier,
                                     &text::kRefusedDeletionPhasePlanned,
                                     &text::kRefusedDeletionPhaseProjectionPurged,
                                     &text::kRefusedDeletionPhasePayloadPurged,
                                     &text::kRefusedDeletionPhaseCommitted,
                                     &text::kRefusedDeletionPhaseVerified,
                                     &text::kRefusedDeletionPhaseFailed};

template <size_t N>
void SayWord(const std::array<const i18n::Text*, N>& words, std::string& word) {
  for (const i18n::Text* t : words)
    if (word == t->en) {
      word = std::string(i18n::Say(*t));
      return;
    }
}

// The refusal in the interface's language, each value that is itself a refusal said
// too; nothing for a text none of them makes. Wrapping is shallow in practice; the
// depth only bounds a text built to nest without end.
std::optional<std::string> ShownRefusal(std::string_view said, int depth) {
  if (depth > 8) return std::nullopt;
  for (const i18n::Text* t : kRefusals) {
    auto values = FilledValues(t->en, said);
    if (!values) continue;
    // A value may be a refusal it wraps, or one of the fixed reasons the library
    // stores (why a policy decision refused), said too.
    for (std::string& v : *values) {
      if (auto shown = ShownRefusal(v, depth + 1)) v = std::move(*shown);
      else if (std::string_view fixed = ShownStoredText(v); fixed != v) v = std::string(fixed);
      else if (auto system = ShownErrnoEnding(v)) v = std::move(*system);
    }
    if (t == &text::kRefusedSetNotReadyFmt && values->size() == 2) SayWord(kSetStates, (*values)[1]);
    if (t == &text::kRefusedDeletionJobFmt && values->size() == 3) SayWord(kDeletionPhases, (*values)[1]);
    std::string shown = Filled(i18n::Say(*t), *values);
    if (shown == said) return std::nullopt;
    return shown;
  }
  return std::nullopt;
}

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

std::optional<std::string> ShownStoredFormatted(std::string_view stored) {
  for (const i18n::Text* t : kMomentFormats) {
    for (std::string_view form : {t->en, t->zh, t->tw}) {
      if (auto values = FilledValues(form, stored)) {
        std::string shown = Filled(i18n::Say(*t), *values);
        if (shown == stored) return std::nullopt;
        return shown;
      }
    }
  }
  return ShownReasonList(stored);
}

namespace {

// "<type>/<id>: ", the library's naming of the record it checked, at the front of a
// text: how long it is, or 0.
size_t RecordNaming(std::string_view said) {
  size_t i = 0;
  while (i < said.size() && ((said[i] >= 'a' && said[i] <= 'z') || said[i] == '_')) ++i;
  if (i == 0 || i >= said.size() || said[i] != '/') return 0;
  const size_t colon = said.find(": ", i + 1);
  if (colon == std::string_view::npos || colon == i + 1) return 0;
  for (size_t k = i + 1; k < colon; ++k)
    if (said[k] == ' ' || said[k] == '/') return 0;
  return colon + 2;
}

}  // namespace

std::optional<std::string> ShownStoredRefusal(std::string_view said) {
  if (auto whole = ShownRefusal(said, 0)) return whole;
  // The record the library checked is the one the person just made or changed, and
  // its id says nothing to them: in another language the refusal is said alone.
  if (const size_t naming = RecordNaming(said)) {
    if (auto rest = ShownRefusal(said.substr(naming), 0)) return rest;
  }
  // A refusal some caller wrapped in words of its own: those stay, the library's are said.
  for (size_t at = said.find(": "); at != std::string_view::npos; at = said.find(": ", at + 2)) {
    if (auto rest = ShownRefusal(said.substr(at + 2), 0)) return std::string(said.substr(0, at + 2)) + *rest;
  }
  return std::nullopt;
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
