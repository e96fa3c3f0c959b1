#include "billing/balance.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "netclient/http.h"
#include "netclient/url.h"

namespace kestrune::billing {

namespace {

// The text with every occurrence of the key hidden, for error texts a service or a
// transport may have put it into.
std::string Hide(std::string text, std::string_view key) {
  if (key.empty()) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[redacted]");
  }
  return text;
}

Error Hidden(const Error& err, std::string_view key) {
  if (!err || key.empty() || err.Text().find(key) == std::string::npos) return err;
  return Error::New(Hide(err.Text(), key));
}

// What the body holds up to the cap; a read that fails keeps what came before it.
std::string ReadCapped(netclient::Response& resp) {
  std::string body;
  char buf[8192];
  while (body.size() < kMaxAnswerBytes) {
    auto n = resp.Read(buf, std::min(sizeof buf, kMaxAnswerBytes - body.size()));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  resp.Close();
  return body;
}

std::string Text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->get<std::string>();
}

Error DecodeError(std::string_view why) {
  return Errorf("balance: decode: %w", Error::New(std::string(why)));
}

Result<Balance> Decode(std::string_view body) {
  try {
    Json doc = Json::parse(body);
    if (!doc.is_object()) return Fail(DecodeError("the answer is not a JSON object"));
    Balance out;
    if (auto it = doc.find("is_available"); it != doc.end() && !it->is_null())
      out.Available = it->get<bool>();
    if (auto it = doc.find("balance_infos"); it != doc.end() && !it->is_null()) {
      for (const Json& info : it->get<std::vector<Json>>()) {
        if (!info.is_object()) return Fail(DecodeError("a balance entry is not a JSON object"));
        out.Infos.push_back({Text(info, "currency"), Text(info, "total_balance"),
                             Text(info, "granted_balance"), Text(info, "topped_up_balance")});
      }
    }
    return out;
  } catch (const Json::exception& e) {
    return Fail(DecodeError(e.what()));
  }
}

Error RefuseScheme(std::string_view url) {
  auto parsed = netclient::ParseURL(strings::TrimSpace(url));
  if (!parsed) return parsed.error();
  if (parsed->scheme != "https") {
    return Errorf("balance: refusing to send the account key over %q: the balance URL must use https",
                  parsed->scheme);
  }
  return {};
}

}  // namespace

Result<std::optional<Balance>> FetchWithClient(const Context& ctx, const netclient::Client* client,
                                               std::string_view url, std::string_view key) {
  if (strings::TrimSpace(url).empty()) return std::optional<Balance>();
  if (Error refused = RefuseScheme(url)) return Fail(Hidden(refused, key));
  const netclient::Client own(nullptr, kDefaultTimeout);
  if (client == nullptr) client = &own;
  netclient::Request req;
  req.url = std::string(strings::TrimSpace(url));
  req.headers.Set("Accept", "application/json");
  if (!key.empty()) req.headers.Set("Authorization", "Bearer " + std::string(key));
  auto resp = client->Do(ctx, req);
  if (!resp) return Fail(Hidden(resp.error(), key));
  const std::string body = ReadCapped(*resp);
  if (resp->status() != 200) {
    const std::string_view words = strings::TrimSpace(body);
    const std::string hidden = Hide(Sprintf("balance: status %d: %s", resp->status(), words), key);
    // The service's words follow ours as it wrote them, the key hidden in them; ours
    // are said again in the reader's language. Only when hiding the key in the words
    // alone leaves the English as hiding it in the whole text did (a key that is no
    // part of our words) is the refusal kept that way; else it stays as it was.
    Error kept = i18n::KeptEnglishError(i18n::text::kBalanceRefusedFmt, resp->status(), Hide(std::string(words), key));
    if (kept.Text() != hidden) return Fail(Error::New(hidden));
    return Fail(std::move(kept));
  }
  auto balance = Decode(body);
  if (!balance) return Fail(Hidden(balance.error(), key));
  return std::optional<Balance>(std::move(*balance));
}

std::string Balance::Display() const {
  if (Infos.empty()) return "";
  const Info* chosen = &Infos.front();
  for (const auto& info : Infos) {
    if (strings::EqualFold(info.Currency, "CNY")) {
      chosen = &info;
      break;
    }
  }
  return std::string(strings::TrimSpace(symbol(chosen->Currency) + chosen->TotalBalance));
}

std::string symbol(std::string_view currency) {
  const std::string upper = strings::ToUpper(currency);
  if (upper == "CNY" || upper == "RMB") return "¥";
  if (upper == "USD") return "$";
  if (currency.empty()) return "";
  return std::string(currency) + " ";
}

}  // namespace kestrune::billing
