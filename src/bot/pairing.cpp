/*
 * Turns a direct message from an unlisted sender into a request with a code, and later ends that
 * request by approval or refusal. OfferPairing is the way in from the gateway: it creates or finds
 * the request and sends the code back to the chat. Creating and resolving both lock the directory,
 * load the list, drop expired entries, change it and save it, and the lock must come before the
 * load. An error before the save leaves the file as it was. Listing takes the same load and prune
 * steps but neither locks nor saves.
 */
#include "bot/pairing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/json.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timeutil_zone.h"
#include "bot/gateway.h"
#include "config/roots.h"
#include "fileutil/atomic_write.h"
#include "fileutil/dir_lock.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"

namespace kestrune::bot {
namespace {

using json::Field;
using json::Omit;

// The keys are the stored format: after a rename, values saved under the old key are no longer
// found. Fields marked Omit::kEmpty are left out of the file when empty.
constexpr auto kPairingRequestFields = json::Fields(
    Field{"code", &PairingRequest::code}, Field{"platform", &PairingRequest::platform},
    Field{"connection_id", &PairingRequest::connection_id, Omit::kEmpty},
    Field{"domain", &PairingRequest::domain, Omit::kEmpty}, Field{"chat_type", &PairingRequest::chat_type},
    Field{"chat_id", &PairingRequest::chat_id}, Field{"user_id", &PairingRequest::user_id},
    Field{"user_name", &PairingRequest::user_name, Omit::kEmpty},
    Field{"created_at", &PairingRequest::created_at}, Field{"expires_at", &PairingRequest::expires_at});

// The top level of the file is an object with a "requests" key, not a bare array.
struct PairingFile {
  std::vector<PairingRequest> requests;
};

}  // namespace

// Placed between the two unnamed namespaces so that it expands in kestrune::bot itself, where
// PairingRequest lives, and after the field table it refers to.
KESTRUNE_JSON_RECORD(PairingRequest, kPairingRequestFields, "PairingRequest")

namespace {

constexpr auto kPairingFileFields = json::Fields(Field{"requests", &PairingFile::requests});

// Reads the whole file; "" when it does not exist.
Result<std::string> readIfExists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as empty. Any other failure is reported, since treating it as an
    // empty list would let the next save wipe out the waiting requests.
    if (errno == ENOENT) return std::string();
    return Fail(fileutil::PathError("open", path, errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Fail(fileutil::PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool isDirectChat(const ChatType& type) { return type == "dm" || type == "direct"; }

// Holds the lock of the pairing file's directory, made private when missing.
Result<fileutil::DirLock> lockPairingDir(const std::string& path) {
  // For "/s/bot/pairing.json" this is "/s/bot".
  const std::string dir = path.substr(0, path.find_last_of('/'));
  TRY(fileutil::MkdirAllPath(dir, 0700));
  // The directory is locked and not the file, because each save replaces the file and a lock on
  // the old one would not hold back whoever opens the new one.
  auto handle = TRY(fileutil::File::Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fileutil::DirLock::Acquire(std::move(handle));
}

}  // namespace

PairingLimits NormalizePairingConfig(std::chrono::nanoseconds ttl, int64_t max_pending) {
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = std::chrono::hours(1);
  if (max_pending <= 0) max_pending = 3;
  return {ttl, max_pending};
}

std::string PairingStorePath() {
  auto roots = config::ResolveUserRoots();
  // An unresolved root and an empty state home both give "", which callers must check before using
  // the path.
  if (!roots || roots->state_home.empty()) return "";
  return roots->state_home + "/bot/pairing.json";
}

namespace detail {

Result<std::vector<PairingRequest>> loadPairingFile(const std::string& path) {
  std::string text = TRY(readIfExists(path));
  // A missing file arrives here as "" and a blank one is treated the same way, so neither reaches
  // the JSON parser.
  if (strings::IsBlank(text)) return std::vector<PairingRequest>{};
  Json doc = TRY(ParseJson(text));
  PairingFile file;
  TRY(json::Decode(doc, &file, kPairingFileFields, "pairingFile"));
  return std::move(file.requests);
}

Error savePairingFile(const std::string& path, const std::vector<PairingRequest>& requests) {
  Json doc = Json::object();
  json::Encode(doc, PairingFile{requests}, kPairingFileFields);
  std::string text = TRY(MarshalIndent(doc, "", "  "));
  text += "\n";
  // Mode 0600 because the file holds live codes and user ids, which only its owner should read.
  return fileutil::AtomicWriteFile(path, text, 0600);
}

std::vector<PairingRequest> pruneExpiredPairingRequests(std::vector<PairingRequest> requests, const Time& now) {
  // A request expiring exactly now is already gone: with both at 09:00, After is false and it is
  // removed. The order of the rest is kept, which leaves the list oldest first, as new requests
  // are appended.
  std::erase_if(requests, [&](const PairingRequest& r) { return !r.expires_at.IsZero() && !r.expires_at.After(now); });
  return requests;
}

bool pairingRequestMatches(const PairingRequest& req, const InboundMessage& msg) {
  // Ids are compared trimmed because they are stored trimmed while the message carries them as
  // received. The chat type is not compared, so "dm" and "direct" from one sender find the same
  // request.
  return req.platform == msg.platform && strings::TrimSpace(req.connection_id) == strings::TrimSpace(msg.connection_id) &&
         strings::TrimSpace(req.chat_id) == strings::TrimSpace(msg.chat_id) &&
         strings::TrimSpace(req.user_id) == strings::TrimSpace(msg.user_id);
}

std::string newPairingCode() {
  // 32 characters: the low five bits of a random byte pick one uniformly.
  static_assert(kPairingCodeAlphabet.size() == 32);
  const std::string bytes = RandomBytes(kPairingCodeLength);
  std::string code;
  // For example, 0xE3 & 0x1F is 3, which picks "D". Iterating as unsigned char keeps bytes above
  // 127 from turning negative.
  for (unsigned char b : bytes) code += kPairingCodeAlphabet[b & 0x1F];
  return code;
}

std::string formatPairingExpiry(const Time& t) {
  const Time::Civil c = LocalZone::Current().In(t).Fields();
  return Sprintf("%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
}

}  // namespace detail

Result<PairingOutcome> CreateOrRefreshPairingRequest(bool enabled, std::chrono::nanoseconds ttl,
                                                     int64_t max_pending, const InboundMessage& msg,
                                                     const Clock& clock) {
  if (!enabled) return Fail(Error::New("bot pairing is disabled"));
  if (!isDirectChat(msg.chat_type)) return Fail(Error::New("bot pairing only supports direct messages"));
  if (strings::IsBlank(msg.user_id) || strings::IsBlank(msg.chat_id)) {
    return Fail(Error::New("bot pairing needs user_id and chat_id"));
  }
  const std::string path = PairingStorePath();
  if (path.empty()) return Fail(Error::New("kestrune user state directory is unavailable"));

  // Held until return. Without it, two writers could load the same list and the later save would
  // drop the other's request.
  fileutil::DirLock lock = TRY(lockPairingDir(path));
  std::vector<PairingRequest> all = TRY(detail::loadPairingFile(path));
  // One reading of the clock serves for pruning, created_at and expires_at, so they can't
  // disagree.
  const Time now = clock.Now().UTC();
  std::vector<PairingRequest> kept = detail::pruneExpiredPairingRequests(std::move(all), now);
  for (const auto& req : kept) {
    if (!detail::pairingRequestMatches(req, msg)) continue;
    // The found request keeps its code and its expiry; writing again does not extend it. The save
    // only takes expired entries out of the file.
    TRY(detail::savePairingFile(path, kept));
    return PairingOutcome{req, false};
  }
  const PairingLimits limits = NormalizePairingConfig(ttl, max_pending);
  int64_t pending = 0;
  // The limit counts live requests per platform and connection, whoever sent them. With a maximum
  // of 3 and 3 waiting, a fourth sender is refused, while another connection still has room.
  for (const auto& req : kept) {
    if (req.platform == msg.platform && strings::TrimSpace(req.connection_id) == strings::TrimSpace(msg.connection_id)) {
      ++pending;
    }
  }
  if (pending >= limits.max_pending) return Fail(Errorf("too many pending pairing requests for %s", msg.platform));

  PairingRequest req{
      .code = detail::newPairingCode(),
      .platform = msg.platform,
      .connection_id = strings::Trimmed(msg.connection_id),
      .domain = strings::Trimmed(msg.domain),
      .chat_type = msg.chat_type,
      .chat_id = strings::Trimmed(msg.chat_id),
      .user_id = strings::Trimmed(msg.user_id),
      .user_name = strings::Trimmed(msg.user_name),
      .created_at = now,
      .expires_at = now.Add(limits.ttl),
  };
  kept.push_back(req);
  TRY(detail::savePairingFile(path, kept));
  return PairingOutcome{std::move(req), true};
}

// Listing and resolving are the bots page's and the command line's: their refusals
// are said in the interface's language. A request's own failures (above) reach only
// the log; the chat is told it is not allowed.
Result<std::vector<PairingRequest>> ListPairingRequests(const Clock& clock) {
  const std::string path = PairingStorePath();
  if (path.empty()) return Fail(i18n::SayError(i18n::text::kBotPairingNoStateDir));
  // No lock is needed to read: saves replace the file whole, so this sees one complete version.
  // The pruned list is not written back.
  std::vector<PairingRequest> all = TRY(detail::loadPairingFile(path));
  return detail::pruneExpiredPairingRequests(std::move(all), clock.Now().UTC());
}

Result<PairingRequest> ResolvePairingRequest(std::string_view code,
                                             const std::function<Error(const PairingRequest&)>& grant,
                                             const Clock& clock) {
  // Codes consist of capitals and digits, so " abcd2345 " is looked up as "ABCD2345".
  const std::string wanted = strings::ToUpper(strings::TrimSpace(code));
  if (wanted.empty()) return Fail(i18n::SayError(i18n::text::kBotPairingCodeEmpty));
  const std::string path = PairingStorePath();
  if (path.empty()) return Fail(i18n::SayError(i18n::text::kBotPairingNoStateDir));
  fileutil::DirLock lock = TRY(lockPairingDir(path));
  std::vector<PairingRequest> all = TRY(detail::loadPairingFile(path));
  std::vector<PairingRequest> kept = detail::pruneExpiredPairingRequests(std::move(all), clock.Now().UTC());
  auto at = std::find_if(kept.begin(), kept.end(), [&](const PairingRequest& r) { return r.code == wanted; });
  if (at == kept.end()) return Fail(i18n::SayError(i18n::text::kBotPairingNoRequestFmt, wanted));
  // Copied because erase below destroys the element, while the request is still to be returned.
  PairingRequest req = *at;
  // Runs with the lock held, so other pairing writers wait for as long as it takes. If the save
  // below fails after it succeeded, the request is still in the file, and resolving it again calls
  // grant a second time for the same sender.
  if (grant) TRY(grant(req));
  kept.erase(at);
  TRY(detail::savePairingFile(path, kept));
  return req;
}

std::string PairingReplyText(const PairingOutcome& outcome) {
  const i18n::Text& lead = outcome.created ? i18n::text::kBotPairingNeeded : i18n::text::kBotPairingWaiting;
  // The code is passed twice because the format uses it in two places.
  return i18n::SayF(i18n::text::kBotPairingReplyFmt, std::string(i18n::Say(lead)), outcome.request.code,
                    outcome.request.code, detail::formatPairingExpiry(outcome.request.expires_at));
}

// True means a request exists and a reply was attempted, even if sending failed. False means
// pairing is off or no request could be made, for instance when too many are waiting; the reason
// then goes to the log and not to the chat.
bool BotGateway::OfferPairing(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const InboundMessage& msg) {
  if (!cfg_.pairing_enabled) return false;
  auto outcome = CreateOrRefreshPairingRequest(true, cfg_.pairing_ttl, cfg_.pairing_max_pending, msg, *clock_);
  if (!outcome) {
    log::Warn("bot pairing request failed",
              {{"component", "bot_pairing"}, {"platform", msg.platform}, {"chat_type", msg.chat_type},
               {"err", outcome.error()}});
    return false;
  }
  (void)SendText(ctx, adapter, PairingReplyText(*outcome), msg);
  return true;
}

}  // namespace kestrune::bot
