// The fixed texts the chat commands and the project and session index send to chats.
// Chats show them verbatim and people learn them, so they live in one place and the
// tests hold them as golden texts. Each is an entry of the shown-texts catalogue with
// its three forms: the bridge answers in the interface's language (the desktop's
// language setting, else the system's), read when the reply is made, so a change of
// the setting reaches the next reply. The format texts are filled with SayF; the line
// layouts below carry no words and are filled with Sprintf.
//
//   return texts::Said(texts::kStopped);
//   out += i18n::SayF(texts::kProjectsHeadFormat, shown, total);
#pragma once

#include <string>

#include "i18n/shown.h"
#include "i18n/shown_texts.h"

namespace kestrune::bot::texts {

// The text in the language the bridge answers in now.
inline std::string Said(const i18n::Text& text) { return std::string(i18n::Say(text)); }

inline constexpr const i18n::Text& kNoRole = i18n::text::kBotNoRole;

inline constexpr const i18n::Text& kStopped = i18n::text::kBotStopped;
inline constexpr const i18n::Text& kNewSession = i18n::text::kBotNewSession;

inline constexpr const i18n::Text& kApproveUsage = i18n::text::kBotApproveUsage;
inline constexpr const i18n::Text& kDenyUsage = i18n::text::kBotDenyUsage;
inline constexpr const i18n::Text& kApproved = i18n::text::kBotApproved;
inline constexpr const i18n::Text& kDenied = i18n::text::kBotDenied;
inline constexpr const i18n::Text& kNoPendingApproval = i18n::text::kBotNoPendingApproval;

inline constexpr const i18n::Text& kAnswerUsage = i18n::text::kBotAnswerUsage;
inline constexpr const i18n::Text& kAnswered = i18n::text::kBotAnswered;
inline constexpr const i18n::Text& kNoSession = i18n::text::kBotNoSession;

inline constexpr const i18n::Text& kHelp = i18n::text::kBotHelp;

// Filled with: active turns, held sessions, mode label, queue mode label, the chat's
// queued messages, connection health.
inline constexpr const i18n::Text& kStatusFormat = i18n::text::kBotStatusFmt;
inline constexpr const i18n::Text& kHealthNone = i18n::text::kBotHealthNone;

// Tool approval mode.
inline constexpr const i18n::Text& kModeUsage = i18n::text::kBotModeUsage;
inline constexpr const i18n::Text& kModeStatusFormat = i18n::text::kBotModeStatusFmt;
inline constexpr const i18n::Text& kModeAuto = i18n::text::kBotModeAuto;
inline constexpr const i18n::Text& kModeYolo = i18n::text::kBotModeYolo;
inline constexpr const i18n::Text& kModeAsk = i18n::text::kBotModeAsk;
inline constexpr const i18n::Text& kModeSaveFailed = i18n::text::kBotModeSaveFailed;
inline constexpr const i18n::Text& kLabelAsk = i18n::text::kBotLabelAsk;
inline constexpr const i18n::Text& kLabelAuto = i18n::text::kBotLabelAuto;
// The mode's own name, the same in every language.
inline constexpr const char* kLabelYolo = "YOLO";

// Queue mode.
inline constexpr const i18n::Text& kQueueUsage = i18n::text::kBotQueueUsage;
// Filled with: the chat's mode label, its queued messages, the cap, the drop label.
inline constexpr const i18n::Text& kQueueStatusFormat = i18n::text::kBotQueueStatusFmt;
inline constexpr const i18n::Text& kQueueResetFormat = i18n::text::kBotQueueResetFmt;
inline constexpr const i18n::Text& kQueueSetFormat = i18n::text::kBotQueueSetFmt;
inline constexpr const i18n::Text& kQueueSteer = i18n::text::kBotQueueSteer;
inline constexpr const i18n::Text& kQueueCollect = i18n::text::kBotQueueCollect;
inline constexpr const i18n::Text& kQueueFollowup = i18n::text::kBotQueueFollowup;
inline constexpr const i18n::Text& kQueueInterrupt = i18n::text::kBotQueueInterrupt;
inline constexpr const i18n::Text& kDropSummarize = i18n::text::kBotDropSummarize;
inline constexpr const i18n::Text& kDropNew = i18n::text::kBotDropNew;
inline constexpr const i18n::Text& kDropOld = i18n::text::kBotDropOld;

// Project index.
inline constexpr const i18n::Text& kNoProjectMatch = i18n::text::kBotNoProjectMatch;
inline constexpr const i18n::Text& kNoProjects = i18n::text::kBotNoProjects;
inline constexpr const i18n::Text& kProjectsHeadFormat = i18n::text::kBotProjectsHeadFmt;
inline constexpr const char* kProjectLineFormat = "\n%s %s — %s";
inline constexpr const i18n::Text& kProjectSourcesFormat = i18n::text::kBotProjectSourcesFmt;
inline constexpr const i18n::Text& kMoreResultsFormat = i18n::text::kBotMoreResultsFmt;

// Session index.
inline constexpr const i18n::Text& kNoSessionMatch = i18n::text::kBotNoSessionMatch;
inline constexpr const i18n::Text& kNoSessions = i18n::text::kBotNoSessions;
inline constexpr const i18n::Text& kSessionsHeadFormat = i18n::text::kBotSessionsHeadFmt;
inline constexpr const char* kSessionLineFormat = "\n%s %s";
inline constexpr const char* kSessionTitleFormat = " · %s";
inline constexpr const i18n::Text& kSessionPreviewFormat = i18n::text::kBotSessionPreviewFmt;
inline constexpr const i18n::Text& kSessionFileFormat = i18n::text::kBotSessionFileFmt;
inline constexpr const i18n::Text& kSessionTargetFormat = i18n::text::kBotSessionTargetFmt;
inline constexpr const i18n::Text& kSessionRemoteFormat = i18n::text::kBotSessionRemoteFmt;

// Cross-project search.
inline constexpr const i18n::Text& kNoSearchHits = i18n::text::kBotNoSearchHits;
inline constexpr const i18n::Text& kSearchHeadFormat = i18n::text::kBotSearchHeadFmt;
inline constexpr const char* kSearchLineFormat = "\n- %s %s:%d: %s";
inline constexpr const i18n::Text& kMoreHitsFormat = i18n::text::kBotMoreHitsFmt;
inline constexpr const i18n::Text& kSearchQueryTooShort = i18n::text::kBotSearchQueryTooShort;
inline constexpr const i18n::Text& kSearchNoRoots = i18n::text::kBotSearchNoRoots;
inline constexpr const i18n::Text& kSearchUsage = i18n::text::kBotSearchUsage;
inline constexpr const i18n::Text& kSearchFailed = i18n::text::kBotSearchFailed;

// Project switch.
inline constexpr const i18n::Text& kUseUsage = i18n::text::kBotUseUsage;
inline constexpr const i18n::Text& kUseReset = i18n::text::kBotUseReset;
inline constexpr const i18n::Text& kUseDoneFormat = i18n::text::kBotUseDoneFmt;
inline constexpr const i18n::Text& kUseNoMatch = i18n::text::kBotUseNoMatch;
inline constexpr const i18n::Text& kUseSeveral = i18n::text::kBotUseSeveral;

// Session attach.
inline constexpr const i18n::Text& kAttachUsage = i18n::text::kBotAttachUsage;
inline constexpr const i18n::Text& kAttachNoPath = i18n::text::kBotAttachNoPath;
inline constexpr const i18n::Text& kAttachMissing = i18n::text::kBotAttachMissing;
inline constexpr const i18n::Text& kAttachDoneFormat = i18n::text::kBotAttachDoneFmt;
inline constexpr const i18n::Text& kAttachNoMatch = i18n::text::kBotAttachNoMatch;
inline constexpr const i18n::Text& kAttachSeveral = i18n::text::kBotAttachSeveral;

// What the inbound path answers: refusals, a steered or queued message, a full queue.
inline constexpr const i18n::Text& kNotAllowed = i18n::text::kBotNotAllowed;
inline constexpr const i18n::Text& kNoPendingMatch = i18n::text::kBotNoPendingMatch;
inline constexpr const i18n::Text& kSteered = i18n::text::kBotSteered;
inline constexpr const i18n::Text& kInterrupted = i18n::text::kBotInterrupted;
inline constexpr const i18n::Text& kQueueFull = i18n::text::kBotQueueFull;
inline constexpr const i18n::Text& kSessionBuildFailed = i18n::text::kBotSessionBuildFailed;
// Filled with: the attachments that could not be saved.
inline constexpr const i18n::Text& kAttachmentsFailedFormat = i18n::text::kBotAttachmentsFailedFmt;

}  // namespace kestrune::bot::texts
