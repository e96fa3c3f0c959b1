// Pairing: a chat user who is not on the allowlist and writes to the bot directly
// gets a code, and the request is recorded in "bot/pairing.json" of the state home
// for the owner to approve on the machine. A request grants nothing by itself: the
// allowlist stays the only way in, and the owner's approval (ResolvePairingRequest,
// with a grant that adds the sender to it) is what lets the sender through.
//
// The file is read, changed and replaced whole under a lock of its directory, so
// connections (and processes) offering pairing at once keep each other's requests,
// and a crash mid-write leaves the old file or the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "bot/types.h"

namespace kestrune::bot {

struct PairingRequest {
  std::string code;
  Platform platform;
  std::string connection_id;
  std::string domain;
  ChatType chat_type;
  std::string chat_id;
  std::string user_id;
  std::string user_name;
  Time created_at;
  // The zero time: the request never expires.
  Time expires_at;
};

struct PairingOutcome {
  PairingRequest request;
  // Made now, rather than an earlier request of the same sender found again.
  bool created = false;
};

// The characters of a pairing code: capitals without I and O, digits 2 to 9.
inline constexpr std::string_view kPairingCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kPairingCodeLength = 8;

struct PairingLimits {
  std::chrono::nanoseconds ttl;
  int64_t max_pending;
};
// 1 hour for a time to live of 0 or less, 3 for a maximum of 0 or less.
PairingLimits NormalizePairingConfig(std::chrono::nanoseconds ttl, int64_t max_pending);

// state home / "bot" / "pairing.json", or "" when the state home is unknown.
std::string PairingStorePath();

// Records a pairing request for the sender of msg, or finds the live one it already
// has (expired requests leave the file on the way). Fails for a message that is not
// direct or lacks its ids, when too many requests of its connection wait, when the
// file does not decode (it is then left as it is), and when the file cannot be
// written (the request made in memory is then lost with it).
Result<PairingOutcome> CreateOrRefreshPairingRequest(bool enabled, std::chrono::nanoseconds ttl,
                                                     int64_t max_pending, const InboundMessage& msg,
                                                     const Clock& clock = SystemClock());

// The requests still waiting, oldest first; the file is only read (a missing one
// holds none). Fails when the file cannot be read or does not decode.
Result<std::vector<PairingRequest>> ListPairingRequests(const Clock& clock = SystemClock());

// Ends the waiting request with code (any letter case, blanks around it ignored):
// grant, when given, lets its sender in, and only once it succeeded does the request
// leave the file; without grant the request is refused and simply leaves. The file's
// lock is held throughout, so a sender writing again meanwhile waits and then finds
// the request gone. Fails for a code no live request has, naming it, and with
// grant's own error, which leaves the request where it was.
Result<PairingRequest> ResolvePairingRequest(std::string_view code,
                                             const std::function<Error(const PairingRequest&)>& grant,
                                             const Clock& clock = SystemClock());

// The reply a paired stranger reads: the code, how to approve it, and when it
// expires in the local time zone.
std::string PairingReplyText(const PairingOutcome& outcome);

namespace detail {

Result<std::vector<PairingRequest>> loadPairingFile(const std::string& path);
// The whole list, indented by two blanks with a final line feed, replacing path.
Error savePairingFile(const std::string& path, const std::vector<PairingRequest>& requests);
std::vector<PairingRequest> pruneExpiredPairingRequests(std::vector<PairingRequest> requests, const Time& now);
bool pairingRequestMatches(const PairingRequest& req, const InboundMessage& msg);
std::string newPairingCode();
// "2026-01-01 08:00" in the local time zone.
std::string formatPairingExpiry(const Time& t);

}  // namespace detail
}  // namespace kestrune::bot
