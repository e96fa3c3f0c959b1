// The page's side of the window: methods bound for the page's scripts and named
// events carried to them. The page gets `kestrune.call(name, ...args)`, a promise of
// the method's JSON result (rejected with the error's text), and
// `kestrune.on(event, handler)`, which returns a function that removes the handler.
// This file is the transport-free half: the call messages, their replies, the event
// scripts and the page script that offers the two functions.
//
//   shell::Methods methods;
//   methods["Echo"] = [](const Context&, const Json& args) -> Result<Json> { return args[0]; };
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "i18n/shown.h"

namespace kestrune::shell {

// A bound method: the call's arguments as a JSON array in, a JSON result or an
// Error out. Methods run on worker threads, several at a time.
using Method = std::function<Result<Json>(const Context& ctx, const Json& args)>;
using Methods = std::map<std::string, Method, std::less<>>;

// Runs one call message of the page, the JSON text {"name": text, "args": array},
// and gives the reply text: {"result": value} or {"error": text} (with the kind of
// the refusal where the error carries a ReplyKind, the setting it is about where it
// carries a ReplyField, the other side's words where it carries a ReplyReason, what it
// names where it carries ReplyValues). Malformed
// messages, unknown names, failing and throwing methods all become error replies.
std::string Dispatch(const Methods& methods, const Context& ctx, std::string_view message);

// The reply text {"error": text}, or {"error": text, "kind": kind} for a refusal of
// a kind the page acts on.
std::string ErrorReply(std::string_view text, std::string_view kind = {});

// What a refusal is, for the page to act on without reading its words, which are in
// the interface's language: the error reply of a method carries it as "kind" and the
// page's rejection as the error's `kind`. Found anywhere in the error's tree, so a
// refusal wrapped by its callers keeps it.
struct ReplyKind {
  std::string kind;
};

// The refusal because the session is busy: a turn runs, a prompt waits for its answer
// or background jobs run. The page lets such a notice go when the turn ends.
inline constexpr std::string_view kBusyReply = "busy";

// The refusal of a call the system would not start a thread for (the user has as many
// processes as it may): nothing was done, and the same call may pass once programs
// have been closed. The page says so rather than what the call itself could refuse.
inline constexpr std::string_view kNoThreadReply = "no_thread";

// The header by which a file of the page that was refused carries the refusal's kind,
// as a call's refusal carries it as "kind": a file the system would not start a
// thread for is answered 503 with kNoThreadReply here, its words in the body.
inline constexpr std::string_view kReplyKindHeader = "Kestrune-Kind";

// The refusal of a hunk's reject because what it rested on no longer holds (the change
// list, the hunk, the preview): the page offers to read the changes again.
inline constexpr std::string_view kRejectStaleReply = "stale";

// The refusal of a previewed commit because what its preview rested on no longer holds
// (a file, HEAD, the branch or the push target changed, or the preview expired): the
// page asks for a new preview.
inline constexpr std::string_view kStalePlanReply = "stale-plan";

// The error with its text and causes as they were, marked as a refusal of that kind.
Error WithReplyKind(Error err, std::string_view kind);

// Which setting of a form a refusal is about, by the form's own name for it, so the
// page can say the refusal beside that setting without reading its words (which are
// in the interface's language): the error reply carries it as "field" and the page's
// rejection as the error's `field`. Found anywhere in the error's tree.
struct ReplyField {
  std::string field;
};

// The error with its text and causes as they were, marked as a refusal of that setting.
Error WithReplyField(Error err, std::string_view field);

// The other side's own words of why it refused (the system's, when it would not check
// a password), kept apart from the refusal's words: the page says them as given, as
// text, in whatever language they came, and never reads a kind or a cause out of them.
// The error reply carries them as "reason" and the page's rejection as the error's
// `reason`. Found anywhere in the error's tree.
struct ReplyReason {
  std::string reason;
};

// The error with its text and causes as they were, carrying the other side's reason.
Error WithReplyReason(Error err, std::string_view reason);

// What a refusal names, as named texts (the id of the object it is about, the type of
// the record that stands in its way), so the page says them in its own words without
// cutting them out of the refusal's, which are in the interface's language. The error
// reply carries them as "values" and the page's rejection as the error's `values`, an
// object of texts only. Found anywhere in the error's tree.
struct ReplyValues {
  std::map<std::string, std::string, std::less<>> values;
};

// The error with its text and causes as they were, carrying those values.
Error WithReplyValues(Error err, std::map<std::string, std::string, std::less<>> values);

// A refusal the page knows by what it is: the words to say it in (none: its own text
// kept) and whether the page is to offer a refresh for it.
struct SaidRefusal {
  const Error* refusal;
  const i18n::Text* words;
  bool stale;
};

// err said by the first of rows it is: in that row's words where err is the refusal
// itself rather than a cause another step wrapped in words of its own, and marked
// stale where the row says so; err as it came when it is none of them.
Error SayRefusal(Error err, std::span<const SaidRefusal> rows);

// One named event, its payload already encoded as JSON text.
struct EncodedEvent {
  std::string name;
  std::string payload;
};

// An event encoded for delivery; fails only for payloads JSON cannot hold (NaN).
Result<EncodedEvent> EncodeEvent(std::string_view name, const Json& payload);

// The script that hands events to the page's handlers in the order given. The texts
// are written by the JSON encoder, which escapes what could end a script early. It
// evaluates to true once the page's bridge took them, and to false in a document
// without the bridge (none loaded yet), where nothing ran.
std::string EventScript(std::span<const EncodedEvent> events);

// The page script that defines `kestrune.call` and `kestrune.on`. It posts calls to the
// web view's message handler of this name, and, where the page has no such handler,
// to the loopback transport whose base URL the page's `__kestruneLoopback` names.
inline constexpr std::string_view kMessageHandlerName = "kestrune";
// The handler the bridge posts to once the loaded page's first frame is on screen;
// before that, as soon as the page is drawn (its frame on its way), it posts
// kPageDrawnMessage there.
inline constexpr std::string_view kPaintedHandlerName = "kestrunePainted";
inline constexpr std::string_view kPageDrawnMessage = "drawn";
std::string_view BridgeScript();

}  // namespace kestrune::shell
