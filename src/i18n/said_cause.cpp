// The system's causes in an error's text, said in the interface's language.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/filepath.h"
#include "base/json_table.h"
#include "base/syntax_error.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "fileutil/root_refusal.h"
#include "fileutil/write_step.h"
#include "hostexec/refused.h"
#include "i18n/language.h"
#include "i18n/shown.h"
#include "netclient/net_error.h"
#include "proc/not_found.h"

namespace kestrune::i18n {
namespace {

// The errnos a person meets when a file or folder cannot be used, with their entries.
constexpr std::pair<int, const Text*> kErrnoTexts[] = {
    {ENOENT, &text::kErrnoENOENT},
    {EACCES, &text::kErrnoEACCES},
    {EPERM, &text::kErrnoEPERM},
    {ENOSPC, &text::kErrnoENOSPC},
    {EROFS, &text::kErrnoEROFS},
    {ENOTDIR, &text::kErrnoENOTDIR},
    {EISDIR, &text::kErrnoEISDIR},
    {EEXIST, &text::kErrnoEEXIST},
    {ENOTEMPTY, &text::kErrnoENOTEMPTY},
    {EMFILE, &text::kErrnoEMFILE},
    {ENFILE, &text::kErrnoENFILE},
    {EDQUOT, &text::kErrnoEDQUOT},
    {EIO, &text::kErrnoEIO},
    {ENAMETOOLONG, &text::kErrnoENAMETOOLONG},
    {ELOOP, &text::kErrnoELOOP},
    {EXDEV, &text::kErrnoEXDEV},
    {EBUSY, &text::kErrnoEBUSY},
    {EFBIG, &text::kErrnoEFBIG},
    {ETXTBSY, &text::kErrnoETXTBSY},
    {EPIPE, &text::kErrnoEPIPE},
};

const Text* ErrnoEntry(int errno_value) {
  for (const auto& [e, t] : kErrnoTexts)
    if (e == errno_value) return t;
  return nullptr;
}

// An error that carries errno e itself, not through a cause: a bare errno (its text
// is the system's words) or a failed call on a path ("<op> <path>: <the system's
// words>"). Only the system's words are said again, and only where the errno put them.
std::string SaidOwn(const Error& err, int e) {
  const std::string& text = err.Text();
  const Text* entry = ErrnoEntry(e);
  if (entry == nullptr) return text;
  const std::string_view said = Say(*entry);
  // fileutil words the errno for its errors, filepath for its own; they agree on
  // every errno with an entry, which begins with a capital and a small letter.
  const std::string system = fileutil::ErrnoText(e);
  // SystemErrnoError keeps the C library's capital.
  if (text == system || text == std::strerror(e)) return std::string(said);
  const std::string tail = ": " + system;
  if (text.size() > tail.size() && text.ends_with(tail))
    return text.substr(0, text.size() - system.size()) + std::string(said);
  return text;
}

// The entries that say what a failed call on a file was doing, by its operation's
// name: one for a call on one path, one for a call on two.
struct FileOpEntries {
  const Text* one;
  const Text* two;
};

const FileOpEntries* FileOpEntriesOf(std::string_view op) {
  static constexpr FileOpEntries kOpen{&text::kFileOpOpenFmt, nullptr}, kRead{&text::kFileOpReadFmt, nullptr},
      kWrite{&text::kFileOpWriteFmt, nullptr}, kStat{&text::kFileOpStatFmt, nullptr},
      kRemove{&text::kFileOpRemoveFmt, nullptr}, kMkdir{&text::kFileOpMkdirFmt, nullptr},
      kChmod{&text::kFileOpChmodFmt, nullptr}, kLock{&text::kFileOpLockFmt, nullptr},
      kMove{&text::kFileOpMoveFmt, &text::kFileOpMoveToFmt}, kLink{&text::kFileOpLinkFmt, &text::kFileOpLinkToFmt};
  static constexpr std::pair<std::string_view, const FileOpEntries*> kOps[] = {
      {"open", &kOpen},       {"openat", &kOpen},     {"create", &kOpen},      {"dup", &kOpen},
      {"fdopendir", &kOpen},  {"mkstemp", &kOpen},    {"mkdtemp", &kOpen},     {"read", &kRead},
      {"readdir", &kRead},    {"readdirent", &kRead}, {"readlink", &kRead},    {"write", &kWrite},
      {"sync", &kWrite},      {"fsync", &kWrite},     {"fdatasync", &kWrite},  {"truncate", &kWrite},
      {"close", &kWrite},     {"seek", &kWrite},      {"stat", &kStat},        {"lstat", &kStat},
      {"fstat", &kStat},      {"fstatat", &kStat},    {"statat", &kStat},      {"resolve", &kStat},
      {"remove", &kRemove},   {"unlinkat", &kRemove}, {"mkdir", &kMkdir},      {"mkdirat", &kMkdir},
      {"chmod", &kChmod},     {"chown", &kChmod},     {"flock", &kLock},       {"rename", &kMove},
      {"renameat", &kMove},   {"link", &kLink},       {"linkat", &kLink},      {"symlink", &kLink},
  };
  for (const auto& [name, entries] : kOps)
    if (name == op) return entries;
  return nullptr;
}

// A failed call on a file in the shape fileutil gives it ("<op> <path>: <the system's
// words>", "<op> <old> <new>: ..." for a call on two paths): what was being done said
// by its entry, each path as the system named it, the cause by its errno. "" for an
// operation or errno without an entry, or a text of another shape.
std::string SaidFileOp(const Error& err, const filepath::FileError& f) {
  const FileOpEntries* op = FileOpEntriesOf(f.op);
  if (op == nullptr) return "";
  const Text* cause = ErrnoEntry(f.errno_value);
  const std::string& text = err.Text();
  const std::string head = f.op + " " + f.path;
  const std::string tail = ": " + fileutil::ErrnoText(f.errno_value);
  if (cause == nullptr || text.size() < head.size() + tail.size() || !text.starts_with(head) ||
      !text.ends_with(tail)) {
    // A call on one path refused for a cause of fileutil's own (a name that leads out
    // of its root, a link it does not follow): that cause said in its place.
    const std::span<const Error> causes = err.Causes();
    if (causes.size() != 1 || text != head + ": " + causes[0].Text()) return "";
    const std::string said = SaidCause(causes[0]);
    if (said == causes[0].Text()) return "";
    return SayF(*op->one, f.path, said);
  }
  const std::string between = text.substr(head.size(), text.size() - head.size() - tail.size());
  const std::string said(Say(*cause));
  if (between.empty()) return SayF(*op->one, f.path, said);
  if (op->two == nullptr || !between.starts_with(' ')) return "";
  return SayF(*op->two, f.path, between.substr(1), said);
}

// A step of fileutil's own safe write that failed: the step said by its entry, the
// file as the system named it, the cause said in its place. "" for a text whose end
// is not its cause's.
std::string SaidWriteStep(const Error& err, const fileutil::WriteStep& step) {
  using Kind = fileutil::WriteStep::Kind;
  static constexpr std::pair<Kind, const Text*> kSteps[] = {
      {Kind::kCreateDir, &text::kWriteStepCreateDirFmt},
      {Kind::kCreateTemp, &text::kWriteStepCreateTempFmt},
      {Kind::kWriteTemp, &text::kWriteStepWriteTempFmt},
      {Kind::kChmodTemp, &text::kWriteStepChmodTempFmt},
      {Kind::kSyncTemp, &text::kWriteStepSyncTempFmt},
      {Kind::kCloseTemp, &text::kWriteStepCloseTempFmt},
      {Kind::kReplace, &text::kWriteStepReplaceFmt},
      {Kind::kSyncDir, &text::kWriteStepSyncDirFmt},
      {Kind::kOpenParent, &text::kWriteStepOpenParentFmt},
      {Kind::kCheck, &text::kWriteStepCheckFmt},
      {Kind::kFinishFinal, &text::kWriteStepFinishFmt},
      {Kind::kRemoveTombstone, &text::kWriteStepRemoveTombstoneFmt},
  };
  const std::span<const Error> causes = err.Causes();
  if (causes.size() != 1 || !err.Text().ends_with(": " + causes[0].Text())) return "";
  for (const auto& [kind, entry] : kSteps)
    if (kind == step.kind) return SayF(*entry, step.path, SaidCause(causes[0]));
  return "";
}

// A rooted operation's refusal, said by its kind: the name as given; a folder or file
// found changed under its handle, or, where the check itself failed, what it met
// (itself said).
std::string SaidRootRefusal(const fileutil::RootRefusal& r) {
  using Kind = fileutil::RootRefusal::Kind;
  auto changed = [&r](const Text& alone, const Text& unchecked) {
    return r.met ? SayF(unchecked, SaidCause(r.met)) : std::string(Say(alone));
  };
  switch (r.kind) {
    case Kind::kInvalidName:
      return SayF(text::kRootInvalidNameFmt, r.name);
    case Kind::kParentChanged:
      return changed(text::kRootParentChanged, text::kRootParentUncheckedFmt);
    case Kind::kFileChanged:
      return changed(text::kRootFileChanged, text::kRootFileUncheckedFmt);
    case Kind::kFileExists:
      return std::string(Say(text::kRootFileExists));
    case Kind::kNotRegularFile:
      return std::string(Say(text::kRootNotRegularFile));
    case Kind::kTooLarge:
      return std::string(Say(text::kRootTooLarge));
  }
  return "";
}

// A member of a record the page sent refused for its kind: said by what was wanted,
// the record named by its entry where it has one, the key as the page wrote it.
std::string SaidMemberKind(const Error& err, const json::MemberKindError& m) {
  static constexpr const Text* kWants[] = {&text::kErrFieldTextFmt, &text::kErrFieldTextsFmt,
                                           &text::kErrFieldFlagFmt};
  static constexpr const Text* kWhats[] = {&text::kFieldOfHook, &text::kFieldOfMCPServer,
                                           &text::kFieldOfConfirmation};
  const Text& want = *kWants[int(m.want)];
  if (err.Text() != Sprintf(want.en, m.what, m.key)) return err.Text();
  std::string what = m.what;
  for (const Text* t : kWhats)
    if (t->en == m.what) what = Say(*t);
  return SayF(want, what, m.key);
}

// A kind of JSON value in a person's words.
std::string SaidKind(json::ValueKind kind) {
  using K = json::ValueKind;
  static constexpr std::pair<K, const Text*> kKinds[] = {
      {K::kObject, &text::kJsonKindObject},
      {K::kList, &text::kJsonKindList},
      {K::kText, &text::kJsonKindText},
      {K::kNumber, &text::kJsonKindNumber},
      {K::kWholeNumber, &text::kJsonKindWholeNumber},
      {K::kFlag, &text::kJsonKindFlag},
      {K::kNull, &text::kJsonKindNull},
  };
  for (const auto& [k, t] : kKinds)
    if (k == kind) return std::string(Say(*t));
  return std::string(Say(text::kJsonKindNull));
}

// A value of the wrong type in a JSON document: what was wanted there and what came,
// as kinds of value, at the document's key where one held it. The decoder's words
// name its own types, which a person cannot read; a number that came where a number
// was wanted did not fit.
std::string SaidUnmarshal(const Error& err, const json::UnmarshalTypeError& u) {
  if (err.Text() != json::UnmarshalWords(u)) return err.Text();
  if (u.into == json::UnmarshalTypeError::Into::kYamlRecord)
    return SayF(text::kErrYamlNotRecordFmt, SaidKind(u.got_kind));
  if (u.into == json::UnmarshalTypeError::Into::kYamlField)
    return SayF(text::kErrYamlKeyWantedFmt, u.key, SaidKind(u.want), SaidKind(u.got_kind));
  const bool number_for_number =
      u.got_kind == json::ValueKind::kNumber &&
      (u.want == json::ValueKind::kNumber || u.want == json::ValueKind::kWholeNumber);
  if (number_for_number)
    return u.key.empty() ? SayF(text::kErrJsonNumberUnfitFmt, SaidKind(u.want))
                         : SayF(text::kErrJsonKeyNumberUnfitFmt, u.key, SaidKind(u.want));
  return u.key.empty() ? SayF(text::kErrJsonValueWantedFmt, SaidKind(u.want), SaidKind(u.got_kind))
                       : SayF(text::kErrJsonKeyWantedFmt, u.key, SaidKind(u.want), SaidKind(u.got_kind));
}

// A member no field names: the frame said, the name as the file wrote it.
std::string SaidUnknownField(const Error& err, const json::UnknownFieldError& u) {
  if (err.Text() != Sprintf(text::kErrUnknownFieldFmt.en, u.field)) return err.Text();
  return SayF(text::kErrUnknownFieldFmt, u.field);
}

// A document that does not parse: where its reader stopped, in place of the
// reader's own sentence.
std::string SaidSyntax(const SyntaxError& s) {
  if (s.format == SyntaxError::Format::kTOML) return SayF(text::kConfigTomlSyntaxFmt, s.line, s.column);
  if (s.format == SyntaxError::Format::kYAML)
    return s.line > 0 ? SayF(text::kErrYamlSyntaxAtFmt, s.line, s.column)
                      : std::string(Say(text::kErrYamlSyntax));
  switch (s.kind) {
    case SyntaxError::Kind::kEmpty:
      return std::string(Say(text::kErrJsonEmpty));
    case SyntaxError::Kind::kTooDeep:
      return std::string(Say(text::kErrJsonTooDeep));
    case SyntaxError::Kind::kSyntax:
      break;
  }
  if (s.line > 0) return SayF(text::kErrJsonSyntaxAtFmt, s.line, s.column);
  return std::string(Say(text::kErrJsonSyntax));
}

// A network failure, said by its cause (found by its code: a transport's, a resolver's,
// a proxy's) in the interface's language in place of the library's words, which are
// in another language and stay in the error's own text for the log. A failure without
// a common cause is said as a network failure.
std::string SaidNetCause(netclient::NetCause cause) {
  static constexpr std::pair<netclient::NetCause, const Text*> kCauses[] = {
      {netclient::NetCause::kHostNotFound, &text::kNetCauseHostNotFound},
      {netclient::NetCause::kConnectionRefused, &text::kNetCauseConnectionRefused},
      {netclient::NetCause::kTimedOut, &text::kNetCauseTimedOut},
      {netclient::NetCause::kTLSFailure, &text::kNetCauseTLSFailure},
      {netclient::NetCause::kLookupFailed, &text::kNetCauseLookupFailed},
      {netclient::NetCause::kClosedByPeer, &text::kNetCauseClosedByPeer},
      {netclient::NetCause::kCertificateRejected, &text::kNetCauseCertificateRejected},
      {netclient::NetCause::kUnreachable, &text::kNetCauseUnreachable},
      {netclient::NetCause::kProxyNotFound, &text::kNetCauseProxyNotFound},
      {netclient::NetCause::kProxyRefused, &text::kNetCauseProxyRefused},
      {netclient::NetCause::kProxyAuthRefused, &text::kNetCauseProxyAuthRefused},
  };
  for (const auto& [c, t] : kCauses)
    if (c == cause) return std::string(Say(*t));
  return std::string(Say(text::kNetCauseOther));
}

// Why a program was not run from a trusted place, in place of the search's words.
std::string SaidRefusedExecutable(const hostexec::ExecutableRefused& r) {
  using Why = hostexec::ExecutableRefused::Why;
  switch (r.why) {
    case Why::kNotFound:
      break;
    case Why::kInsideProtectedRoot:
      return SayF(text::kTrustedExecInsideRootFmt, r.name);
    case Why::kNotExecutable:
      return SayF(text::kTrustedExecNotExecutableFmt, r.name);
    case Why::kNotFile:
      return SayF(text::kTrustedExecNotFileFmt, r.name);
    case Why::kBrokenLink:
      return SayF(text::kTrustedExecBrokenLinkFmt, r.name);
  }
  return SayF(text::kTrustedExecNotFoundFmt, r.name);
}

// A program the system would not start: the program as named, the system's cause said
// in place of its words. "" for a text of another shape.
std::string SaidStartRefused(const Error& err, const proc::StartRefused& r) {
  const std::span<const Error> causes = err.Causes();
  if (causes.size() != 1 || err.Text() != "fork/exec " + r.program + ": " + causes[0].Text()) return "";
  return SayF(text::kProcStartRefusedFmt, r.program, SaidCause(causes[0]));
}

// A detail the error carries itself, or (through) anywhere in its chain.
enum class Where { kOwn, kChain };
template <typename T>
const T* Carried(const Error& err, Where where) {
  return where == Where::kOwn ? err.Own<T>() : err.As<T>();
}

// A network failure said by its cause; none when the error carries none there.
std::optional<std::string> SaidNetFailure(const Error& err, Where where) {
  if (Carried<netclient::WebSocketClose>(err, where)) return SaidNetCause(netclient::NetCause::kClosedByPeer);
  if (const auto* n = Carried<netclient::NetError>(err, where)) return SaidNetCause(n->cause);
  if (const auto* l = Carried<netclient::LookupError>(err, where))
    return SaidNetCause(l->cause == netclient::NetCause::kOther ? netclient::NetCause::kLookupFailed : l->cause);
  if (const auto* p = Carried<netclient::PermanentFailure>(err, where); p && p->cause != netclient::NetCause::kOther)
    return SaidNetCause(p->cause);
  return std::nullopt;
}

// A transport failure's cause, found by what the chain carries: a server that answered
// the upgrade with a status, else the network's cause, else an answer cut short.
std::optional<std::string> SaidTransportCause(const Error& err) {
  if (const auto* u = err.As<netclient::WebSocketUpgradeRefused>()) return SayF(text::kNetUpgradeRefusedFmt, u->status);
  if (std::optional<std::string> said = SaidNetFailure(err, Where::kChain)) return said;
  // An answer whose body stopped short of its end carries no transport's code.
  if (err.Is(netclient::kErrUnexpectedEOF)) return std::string(Say(text::kNetAnswerCutShort));
  return std::nullopt;
}

}  // namespace

Error KeptTransportError(const Error& err) {
  if (!err) return err;
  KeptWords words{[err] {
    if (ActiveLanguage() != kLanguageEnglish)
      if (std::optional<std::string> said = SaidTransportCause(err)) return *said;
    return SayAgain(err);
  }};
  return Error::WithDetail(err.Text(), std::move(words), {err});
}

Error KeptLibraryWords(std::string words, const Text& said) {
  KeptWords kept{[words, said = &said] {
    return ActiveLanguage() == kLanguageEnglish ? words : std::string(Say(*said));
  }};
  return Error::WithDetail(std::move(words), std::move(kept), {});
}

std::string SayHTTPStatus(int status) {
  static constexpr std::pair<int, const Text*> kStatuses[] = {
      {400, &text::kHTTPStatus400}, {401, &text::kHTTPStatus401}, {403, &text::kHTTPStatus403},
      {404, &text::kHTTPStatus404}, {408, &text::kHTTPStatus408}, {410, &text::kHTTPStatus410},
      {429, &text::kHTTPStatus429}, {500, &text::kHTTPStatus500}, {502, &text::kHTTPStatus502},
      {503, &text::kHTTPStatus503}, {504, &text::kHTTPStatus504},
  };
  for (const auto& [code, words] : kStatuses)
    if (code == status) return SayF(text::kHTTPStatusFmt, status, *words);
  return SayF(text::kHTTPStatusBareFmt, status);
}

namespace detail {
Error KeptSaidOtherwise(const Error& err, std::function<std::string()> said_otherwise) {
  if (!err) return err;
  KeptWords words{[err, said_otherwise = std::move(said_otherwise)] {
    return ActiveLanguage() == kLanguageEnglish ? SayAgain(err) : said_otherwise();
  }};
  return Error::WithDetail(err.Text(), std::move(words), {err});
}
}  // namespace detail

Error KeptHTTPStatusError(const Error& err, int status) {
  return detail::KeptSaidOtherwise(err, [status] { return SayHTTPStatus(status); });
}

std::string SaidErrno(int errno_value) {
  const Text* entry = ErrnoEntry(errno_value);
  return entry != nullptr ? std::string(Say(*entry)) : fileutil::ErrnoText(errno_value);
}

// An error's text holds each cause's text where Errorf's %w (or Join) put it, so a
// cause said in other words takes the place of the text it had; the last place,
// since a frame puts its cause after its own words.
std::string SaidCause(const Error& err) {
  if (!err || ActiveLanguage() == kLanguageEnglish) return err.Text();
  // A network failure's own text is the library's words (or the transport's "EOF"),
  // whatever sentinel it wraps: its cause is said in their place. The server's close
  // frame: the other end closed it, whatever our words around it.
  if (std::optional<std::string> said = SaidNetFailure(err, Where::kOwn)) return *said;
  if (const auto* refused = err.Own<hostexec::ExecutableRefused>()) return SaidRefusedExecutable(*refused);
  const std::span<const Error> causes = err.Causes();
  if (causes.empty()) {
    if (const auto* m = err.As<json::MemberKindError>()) return SaidMemberKind(err, *m);
    if (const auto* u = err.As<json::UnmarshalTypeError>()) return SaidUnmarshal(err, *u);
    if (const auto* u = err.As<json::UnknownFieldError>()) return SaidUnknownField(err, *u);
    if (const auto* s = err.As<SyntaxError>()) return SaidSyntax(*s);
    if (const auto* u = err.Own<netclient::URLParseFailure>()) return SayF(text::kURLNotValidFmt, u->address);
    // Known by its identity: it carries no errno, and its words are the program's own.
    if (err.SameAs(proc::kErrNotFound)) return std::string(Say(text::kErrExecNotFound));
    if (err.SameAs(fileutil::kErrPathEscapes)) return std::string(Say(text::kRootPathEscapes));
    if (err.SameAs(fileutil::kErrLinkNeedsOpenat2)) return std::string(Say(text::kRootLinkNotFollowed));
    if (err.SameAs(fileutil::kErrTempNamesExhausted)) return std::string(Say(text::kWriteStepNamesExhausted));
  }
  if (const auto* refused = err.Own<proc::StartRefused>()) {
    if (std::string said = SaidStartRefused(err, *refused); !said.empty()) return said;
  }
  if (const auto* r = err.Own<fileutil::RootRefusal>()) {
    if (std::string said = SaidRootRefusal(*r); !said.empty()) return said;
  }
  if (const auto* step = err.Own<fileutil::WriteStep>()) {
    if (std::string said = SaidWriteStep(err, *step); !said.empty()) return said;
  }
  if (const auto* f = err.Own<filepath::FileError>()) {
    if (std::string said = SaidFileOp(err, *f); !said.empty()) return said;
  }
  // A bare errno wraps its sentinel, which carries none.
  const int e = fileutil::ErrnoOf(err);
  if (e != 0 && std::ranges::none_of(causes, [](const Error& c) { return fileutil::ErrnoOf(c) != 0; }))
    return SaidOwn(err, e);
  std::string text = err.Text();
  for (const Error& cause : causes) {
    const std::string said = SaidCause(cause);
    if (said == cause.Text()) continue;
    const size_t at = text.rfind(cause.Text());
    if (at != std::string::npos) text.replace(at, cause.Text().size(), said);
  }
  return text;
}

std::string SayAgain(const Error& err) {
  if (const KeptWords* kept = err.Own<KeptWords>(); kept && kept->say) return kept->say();
  // A frame without an entry of its own (a Join, a library's Errorf) may hold kept
  // errors: SaidCause put each cause's text where the cause's stood, and a kept one
  // is said again there, in English too.
  std::string text = SaidCause(err);
  for (const Error& cause : err.Causes()) {
    const std::string said = SaidCause(cause);
    const std::string again = SayAgain(cause);
    if (again == said) continue;
    const size_t at = text.rfind(said);
    if (at != std::string::npos) text.replace(at, said.size(), again);
  }
  return text;
}

}  // namespace kestrune::i18n
