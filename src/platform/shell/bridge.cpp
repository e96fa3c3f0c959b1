/*
 * Turns the page's calls into replies and the program's events into scripts, all as text. Dispatch
 * has Invoke parse and run a call, then writes its result, or has ErrorReplyOf write its error
 * with the details that the WithReply functions attached. Events take the other way: EncodeEvent
 * makes the payload JSON, and EventScript puts a batch into a call of the function that
 * BridgeScript's script defines, so that script has to run in the document first. The reply's
 * opening characters are a contract between the two sides, since the script tells replies from
 * other rejections by them.
 */
#include "platform/shell/bridge.h"

#include "i18n/said_forms.h"
#include "i18n/shown.h"

namespace kestrune::shell {

// "error" has to stay the first member, written without spaces: the page script recognises a reply
// by the prefix {"error":. An empty kind adds no member.
std::string ErrorReply(std::string_view text, std::string_view kind) {
  std::string out = "{\"error\":";
  AppendJsonString(out, text);
  if (!kind.empty()) {
    out += ",\"kind\":";
    AppendJsonString(out, kind);
  }
  out += '}';
  return out;
}

// Adds a layer on top: the same text, the kind as its detail and err as its cause, so Is still
// finds the original refusal. Layers stack, and a kind, a field and a reason can sit on one error.
Error WithReplyKind(Error err, std::string_view kind) {
  // No error stays no error; wrapping it would turn a success into a refusal.
  if (!err) return err;
  // Read before the call below, whose arguments move err away in an order that is not fixed.
  std::string text = err.Text();
  return Error::WithDetail(std::move(text), ReplyKind{std::string(kind)}, {std::move(err)});
}

Error WithReplyField(Error err, std::string_view field) {
  if (!err) return err;
  std::string text = err.Text();
  return Error::WithDetail(std::move(text), ReplyField{std::string(field)}, {std::move(err)});
}

// An empty reason is attached all the same and reaches the page as "reason":"", unlike an empty
// kind, which ErrorReply leaves out.
Error WithReplyReason(Error err, std::string_view reason) {
  if (!err) return err;
  std::string text = err.Text();
  return Error::WithDetail(std::move(text), ReplyReason{std::string(reason)}, {std::move(err)});
}

// An empty map still marks the error, and the reply then carries "values":{}.
Error WithReplyValues(Error err, std::map<std::string, std::string, std::less<>> values) {
  if (!err) return err;
  std::string text = err.Text();
  return Error::WithDetail(std::move(text), ReplyValues{std::move(values)}, {std::move(err)});
}

// The order of rows matters, as the first match wins and ends the search. Each row needs a refusal
// to point at, while its words may be null.
Error SayRefusal(Error err, std::span<const SaidRefusal> rows) {
  for (const SaidRefusal& row : rows) {
    // Is looks through the causes too, so a wrapped refusal also matches its row.
    if (!err.Is(*row.refusal)) continue;
    // An error with causes keeps the text its wrapper gave it; the row's words replace the text of
    // a bare refusal alone.
    std::string text = err.Causes().empty() && row.words ? std::string(i18n::Say(*row.words)) : err.Text();
    // Keeps err as the cause, so callers can still test for the refusal after it has been
    // reworded.
    Error said = Error::Wrap(std::move(text), {std::move(err)});
    return row.stale ? WithReplyKind(std::move(said), kRejectStaleReply) : said;
  }
  return err;
}

namespace {

// A refusal's reply with its words in each language beside them, when they are an
// entry of the program's filled with its values: the page says the same reason again
// after a change of language. The forms only ever come from the back end's own error
// for this call; the page names no entry and no value.
std::string ErrorReplyOf(const Error& err) {
  // Null when the error's tree carries no kind; the details below are looked up the same way, each
  // on its own.
  const ReplyKind* kind = err.As<ReplyKind>();
  // Every refusal reaches the page here: what the system gave as its cause reads in
  // the interface's language even where no frame of the program's said it, and an
  // error kept in English for the log is said in the reader's language, with its
  // forms; under a frame of other words it is said again where it stands, and the
  // frame's words, which have no other forms, give none.
  std::string text = i18n::SayAgain(err);
  // Gives a complete object, which each step below reopens by taking off its last brace and closes
  // again. So {"error":"x"} becomes {"error":"x","field":"model"}, and any step may be skipped
  // with the text still valid JSON. A new member must keep to this, or the next pop_back takes off
  // the wrong character.
  std::string out = ErrorReply(text, kind ? std::string_view(kind->kind) : std::string_view());
  if (const ReplyField* field = err.As<ReplyField>()) {
    out.pop_back();
    out += ",\"field\":";
    AppendJsonString(out, field->field);
    out += '}';
  }
  if (const ReplyReason* reason = err.As<ReplyReason>()) {
    out.pop_back();
    out += ",\"reason\":";
    AppendJsonString(out, reason->reason);
    out += '}';
  }
  if (const ReplyValues* values = err.As<ReplyValues>()) {
    out.pop_back();
    out += ",\"values\":{";
    bool first = true;
    for (const auto& [name, value] : values->values) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, name);
      out += ':';
      AppendJsonString(out, value);
    }
    // Closes the values object and then the reply, whose brace was taken off above.
    out += "}}";
  }
  // Compared with the text just written into the reply, so this has to be the same string that
  // "error" carries.
  std::optional<i18n::SaidForms> forms = i18n::KeptForms(err, text);
  if (!forms) return out;
  out.pop_back();
  out += ",\"forms\":{\"en\":";
  AppendJsonString(out, forms->en);
  out += ",\"zh\":";
  AppendJsonString(out, forms->zh);
  out += ",\"zh-TW\":";
  AppendJsonString(out, forms->tw);
  out += "}}";
  return out;
}

// Checks the message step by step and returns at the first failure, so a method runs only with a
// known name and an array of arguments.
Result<Json> Invoke(const Methods& methods, const Context& ctx, std::string_view message) {
  Json call = TRY(ParseJson(message));
  if (!call.is_object()) return Fail(i18n::SayError(i18n::text::kErrCallNotObject));
  std::string name;
  TRY(GetString(call, "name", &name));
  auto args_it = call.find("args");
  // A call without "args" counts as one with no arguments; "args":null is present but not an
  // array, and is refused below.
  Json args = args_it == call.end() ? Json::array() : *args_it;
  if (!args.is_array()) return Fail(i18n::SayError(i18n::text::kErrCallArgsNotArray));
  auto method = methods.find(name);
  if (method == methods.end()) return Fail(i18n::SayError(i18n::text::kErrUnknownMethodFmt, name));
  // Whatever a method throws becomes an ordinary error here, so the caller sees one kind of
  // failure.
  try {
    return method->second(ctx, args);
  } catch (...) {
    return Fail(ErrorFromCurrentException());
  }
}

}  // namespace

std::string Dispatch(const Methods& methods, const Context& ctx, std::string_view message) {
  Result<Json> result = Invoke(methods, ctx, message);
  if (!result) return ErrorReplyOf(result.error());
  std::string out = "{\"result\":";
  // The encoder may fail after part of the result has been written, so out is dropped and a fresh
  // reply is made: a NaN result gives {"error":"json: unsupported value: NaN"}.
  if (Error err = MarshalAppend(out, *result)) return ErrorReply(err.Text());
  out += '}';
  return out;
}

// Encoding happens here, ahead of the script, so a payload that cannot be encoded fails by itself
// and does not spoil a batch.
Result<EncodedEvent> EncodeEvent(std::string_view name, const Json& payload) {
  EncodedEvent event{std::string(name), {}};
  TRY(MarshalAppend(event.payload, payload));
  return event;
}

// Two events a and b with payloads 1 and 2 become the argument [["a",1],["b",2]], one name and
// payload pair for each. An empty batch still makes a valid script, which hands over nothing.
std::string EventScript(std::span<const EncodedEvent> events) {
  std::string out = "window.__kestruneDispatch?(window.__kestruneDispatch([";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    AppendJsonString(out, events[i].name);
    out += ',';
    // Pasted in as it is, so the payload must already be JSON text, as EncodeEvent leaves it; the
    // name is still plain and is escaped above.
    out += events[i].payload;
    out += ']';
  }
  // The comma expression drops what the dispatch returns and yields true; without the function,
  // the conditional yields false.
  out += "]),true):false;";
  return out;
}

// The script may run more than once in a document: it stops at once when window.kestrune exists,
// so handlers and held events are not reset. Both transports meet in post, which takes a call's
// text and resolves to the reply's text, so call need not know which one is in use. An event from
// the loopback source goes through dispatch as a batch of one.
std::string_view BridgeScript() {
  // In the script, dispatch looks at held before the listeners; otherwise an event arriving before
  // a handover would overtake older ones. The 513th held event of a kind pushes out the first, but
  // not during a handover, where a shift would move the list under the loop's index and skip an
  // event. after can run twice, from "kestrune:drawn" and from the timer, so said and sent let
  // each message go once. The js delimiter keeps a )" within the script from ending the literal.
  static constexpr std::string_view kScript = R"js((() => {
  if (window.kestrune) return;
  const handlers = new Map();
  const native = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.kestrune;
  let post;
  if (native) {
    // The window answers with the reply's text as the message of a rejection (the
    // one way a reply carries text alone); a rejection that is not a reply of the
    // bridge's, {"result": ...} or {"error": ...}, is WebKit's own and stays one.
    const replied = (e) => {
      const text = e && typeof e.message === "string" ? e.message : "";
      if (text.startsWith("{\"result\":") || text.startsWith("{\"error\":")) return text;
      throw e;
    };
    post = (text) => native.postMessage(text).then((r) => r, replied);
  } else {
    // The loopback transport: calls are POSTed, events arrive as server-sent events.
    const base = window.__kestruneLoopback;
    post = (text) => fetch(base + "/call", {method: "POST", body: text}).then((r) => r.text());
    if (base) {
      const source = new EventSource(base + "/events");
      source.onmessage = (m) => dispatch([JSON.parse(m.data)]);
    }
  }
  const call = (name, ...args) =>
    Promise.resolve()
      .then(() => post(JSON.stringify({name, args})))
      .then((reply) => {
        const r = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(r, "error")) {
          const e = new Error(r.error);
          if (typeof r.kind === "string") e.kind = r.kind;
          if (typeof r.field === "string") e.field = r.field;
          // The other side's own words, said by the page as text, never as markup.
          if (typeof r.reason === "string") e.reason = r.reason;
          // What the refusal names: its own texts, nothing else, on an object with no
          // prototype, so no name of the reply's can reach one.
          const v = r.values;
          if (v && typeof v === "object" && !Array.isArray(v)) {
            const named = Object.create(null);
            for (const k of Object.keys(v)) if (typeof v[k] === "string") named[k] = v[k];
            e.values = Object.freeze(named);
          }
          // The same reason in each language, taken only as three texts.
          const f = r.forms;
          if (f && typeof f === "object" && typeof f.en === "string" && typeof f.zh === "string" &&
              typeof f["zh-TW"] === "string") {
            e.forms = Object.freeze({en: f.en, zh: f.zh, "zh-TW": f["zh-TW"]});
          }
          throw e;
        }
        return r.result;
      });
  // Events of a kind no one has listened to yet are held, in order, and handed to the
  // listeners of that kind once the first is there: the page's listeners come only
  // once its scripts have run, and what the window sent meanwhile (a restored tab's
  // turn, a notice, a menu's command) would otherwise be lost. A kind that is never
  // listened to keeps only its newest HELD_PER_KIND. Once a kind had a listener, an
  // event that finds none is not kept: its listeners chose to stop.
  const HELD_PER_KIND = 512;
  const held = new Map();
  const heard = new Set();
  const deliver = (set, payload) => {
    for (const handler of [...set]) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  };
  const hold = (name, payload) => {
    let list = held.get(name);
    if (!list) held.set(name, (list = {events: [], dropped: 0, flushing: false}));
    list.events.push(payload);
    if (!list.flushing && list.events.length > HELD_PER_KIND) {
      list.events.shift();
      if (list.dropped++ === 0) console.warn(`kestrune: no listener for "${name}"; its oldest events are dropped`);
    }
  };
  // Handed over after the call that added the listener returns, so that listeners of
  // the same kind added beside it hear them too; events that arrive meanwhile queue
  // behind the held ones.
  const flush = (name) => {
    const list = held.get(name);
    if (!list || list.flushing) return;
    list.flushing = true;
    queueMicrotask(() => {
      const set = handlers.get(name);
      // Every listener went before the handover: they stay held for the next.
      if (!set || set.size === 0) {
        list.flushing = false;
        return;
      }
      // What a handler's own work dispatches meanwhile joins the end of the list.
      for (let i = 0; i < list.events.length; i++) deliver(set, list.events[i]);
      held.delete(name);
    });
  };
  const on = (event, handler) => {
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    heard.add(event);
    if (held.has(event)) flush(event);
    return () => set.delete(entry);
  };
  const dispatch = (batch) => {
    for (const [name, payload] of batch) {
      const set = handlers.get(name);
      if (held.has(name)) hold(name, payload);
      else if (set && set.size > 0) deliver(set, payload);
      else if (!heard.has(name)) hold(name, payload);
    }
  };
  Object.defineProperty(window, "__kestruneDispatch", {value: dispatch});
  Object.defineProperty(window, "kestrune", {value: Object.freeze({call, on})});
  // The window covers the view until the loaded page's first frame is on screen: the
  // frame after the one that first ran once the page had loaded. A page that draws
  // itself only after its load (its settings read first) sets __kestruneDrawnLater
  // while it loads and sends "kestrune:drawn" once it is drawn, so the cover stays
  // until then rather than showing an empty page between the two; should that word
  // never come, the page is shown as it is after a while. The word that the page is
  // drawn goes at once too: a window waiting to show until its page is drawn maps on
  // it, and its frames (and so the two below) come only once it is on screen.
  const painted = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.kestrunePainted;
  if (painted) {
    let sent = false, said = false;
    const after = () => {
      if (!said) painted.postMessage("drawn");
      said = true;
      requestAnimationFrame(() => requestAnimationFrame(() => {
        if (sent) return;
        sent = true;
        painted.postMessage("");
      }));
    };
    const loaded = () => {
      if (!window.__kestruneDrawnLater) return after();
      window.addEventListener("kestrune:drawn", after, {once: true});
      setTimeout(after, 15000);
    };
    if (document.readyState === "complete") loaded();
    else window.addEventListener("load", loaded, {once: true});
  }
})();
)js";
  // The view points at a literal, which lasts as long as the program, so callers may keep it.
  return kScript;
}

}  // namespace kestrune::shell
