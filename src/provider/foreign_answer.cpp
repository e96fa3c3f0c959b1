#include "provider/foreign_answer.h"

#include "base/strings.h"
#include "i18n/shown.h"
#include "netclient/url.h"

namespace kestrune::provider {

namespace {

constexpr size_t kSniffBytes = 512;

// The media type of a Content-Type, before its parameters, in lower case.
std::string MediaType(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  return strings::ToLower(strings::TrimSpace(content_type.substr(0, semi)));
}

// A line an event stream may hold before its first event: a comment (some services
// send them to keep the connection open) or a field other than data.
bool EventStreamLine(std::string_view line) {
  return line.starts_with(':') || line.starts_with("event:") || line.starts_with("id:") ||
         line.starts_with("retry:");
}

bool BeginsAsJSON(std::string_view text) { return text.starts_with('{') || text.starts_with('['); }

}  // namespace

bool LooksLikeWebPage(std::string_view content_type, std::string_view body) {
  const std::string type = MediaType(content_type);
  if (type == "text/html" || type == "application/xhtml+xml") return true;
  const std::string head = strings::ToLower(body.substr(0, kSniffBytes));
  return strings::Contains(head, "<!doctype html") || strings::Contains(head, "<html");
}

bool ForeignBody(std::string_view content_type, std::string_view body) {
  if (LooksLikeWebPage(content_type, body)) return true;
  const std::string_view text = strings::TrimSpace(body);
  return !text.empty() && !BeginsAsJSON(text);
}

ForeignAnswerWatch::ForeignAnswerWatch(std::string content_type) : content_type_(std::move(content_type)) {}

void ForeignAnswerWatch::Line(std::string_view trimmed) {
  if (trimmed.empty()) return;
  if (trimmed.starts_with("data:")) {
    events_ = true;
    return;
  }
  if (EventStreamLine(trimmed) || head_.size() >= kSniffBytes) return;
  head_.append(trimmed.substr(0, kSniffBytes - head_.size()));
  head_ += '\n';
}

bool ForeignAnswerWatch::Foreign() const {
  if (events_) return false;
  if (WebPage()) return true;
  // JSON is the API's own language, answered without streaming (a service that does
  // not stream): not taken for a wrong address.
  if (head_.empty() || BeginsAsJSON(head_)) return false;
  return MediaType(content_type_) != "text/event-stream";
}

bool ForeignAnswerWatch::WebPage() const {
  return !events_ && LooksLikeWebPage(content_type_, head_);
}

std::string SayNotServiceAPI(const NotServiceAPI& what) {
  namespace text = i18n::text;
  if (what.step == NotServiceAPI::Step::kModelList && what.status != 0)
    return i18n::SayF(text::kModelFetchStatusWebPageFmt, what.address, what.status);
  if (what.step == NotServiceAPI::Step::kModelList)
    return i18n::SayF(
        what.web_page ? text::kModelFetchAnsweredWebPageFmt : text::kModelFetchAnsweredNotAPIFmt,
        what.address);
  return i18n::SayF(what.web_page ? text::kProviderAnsweredWebPageFmt : text::kProviderAnsweredNotAPIFmt,
                    what.provider, what.address);
}

Error NotServiceAPIError(const Error& err, NotServiceAPI what) {
  what.address = netclient::RedactURL(what.address);
  i18n::KeptWords words{[what] { return SayNotServiceAPI(what); }};
  Error marked = Error::WithDetail(err.Text(), std::move(what), {err});
  return Error::WithDetail(err.Text(), std::move(words), {std::move(marked)});
}

}  // namespace kestrune::provider
