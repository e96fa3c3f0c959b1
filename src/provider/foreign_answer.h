// An answer of a model service's address that came with success but is not the API:
// a web page (the provider's website where its API was meant, a proxy's or a captive
// portal's page) or other text that is neither the event stream nor the JSON the API
// speaks. A person is told what came and what to check, instead of reading it as a
// connection that broke.
//
//   ForeignAnswerWatch watch(resp.headers().Get("Content-Type"));
//   for (each line) watch.Line(trimmed);
//   if (ended unfinished && watch.Foreign()) err = NotServiceAPIError(err, {name, url, watch.WebPage()});
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::provider {

// A web page by its "Content-Type" (text/html, application/xhtml+xml) or, whatever
// the type says, by a doctype or an <html> tag among its first 512 bytes.
bool LooksLikeWebPage(std::string_view content_type, std::string_view body);

// Whether a whole answer is no API's: a web page, or text that is not blank and does
// not begin as JSON does. JSON that is cut short or of another shape is the API's.
bool ForeignBody(std::string_view content_type, std::string_view body);

// Watches the lines of a streamed answer: Foreign once the answer came as a web page,
// or held text that is neither an event nor JSON. An event stream that broke before
// its first event (nothing, or only comments and event names) is not foreign.
class ForeignAnswerWatch {
 public:
  explicit ForeignAnswerWatch(std::string content_type);
  void Line(std::string_view trimmed);
  bool Foreign() const;
  bool WebPage() const;

 private:
  std::string content_type_;
  std::string head_;  // the first bytes of the lines that are no part of an event stream
  bool events_ = false;
};

// The detail of such a failure. provider is the client's name (empty for a model
// list), address the one asked, its secrets redacted; status the one a web page came
// with where it was no success (a model list's 404 page), else 0.
struct NotServiceAPI {
  enum class Step { kChat, kModelList };
  Step step = Step::kChat;
  std::string provider;
  std::string address;
  bool web_page = false;
  int status = 0;
};

// err as it stands, for the log and for Is and As, carrying what: a person (SayAgain)
// reads that the address answered with a web page or something other than the
// service's API, and to check the base URL, in their language.
Error NotServiceAPIError(const Error& err, NotServiceAPI what);

// The words a person reads for what, in the active language.
std::string SayNotServiceAPI(const NotServiceAPI& what);

}  // namespace kestrune::provider
