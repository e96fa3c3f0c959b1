// The page's methods of the providers page.
#include "desktop/core/page_bind.h"
#include "desktop/settings/provider_view.h"
#include "desktop/settings/providers_page.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// Read by the providers page's own decoder once the row found an object.
Error providerViewArg(const Json* arg, ProviderView* out) {
  *out = TRY(ProviderViewFromJson(*arg));
  return {};
}

using ProviderViewArgOf = page::Judged<ProviderView, providerViewArg>;

// Gives a text result the JSON shape a bound method answers with: the string becomes a JSON
// string, and an error is passed on as it is.
Result<Json> TextResult(const Result<std::string>& r) {
  if (!r) return Fail(r.error());
  return Json(*r);
}

}  // namespace

// The lambdas hold a bare pointer to this page, so the page has to outlive their use through m.
void ProvidersPage::AddMethods(shell::Methods& m) {
  // The object the page sends is decoded by providerViewArg, which hands back a decode error
  // through TRY; the lambda takes the decoded form out of view.value.
  page::Bind<"SaveProvider">(m, [this](ProviderViewArgOf view) { return SaveProvider(view.value); });
  page::Bind<"FetchProviderModels">(
      m, [this](ProviderViewArgOf view) { return FetchProviderModels(view.value); });
  // The method gives text, so the lambda names Result<Json> as its return type and lets TextResult
  // convert; bindings without TextResult return the method's own result.
  page::Bind<"AddOfficialProviderAccess">(m, [this](std::string kind, std::string key) -> Result<Json> {
    return TextResult(AddOfficialProviderAccess(kind, key));
  });
  page::Bind<"AddProviderPresetAccess">(m, [this](std::string id, std::string key) -> Result<Json> {
    return TextResult(AddProviderPresetAccess(id, key));
  });
  page::Bind<"ResetProviderPresetAccess">(m,
                                          [this](std::string id) { return ResetProviderPresetAccess(id); });
  page::Bind<"SetProviderKey">(m, [this](std::string name, std::string key) -> Result<Json> {
    return TextResult(SetProviderKey(name, key));
  });
  page::Bind<"ClearProviderKey">(m, [this](std::string name) { return ClearProviderKey(name); });
  page::Bind<"DeleteProvider">(m, [this](std::string name) { return DeleteProvider(name); });
  page::Bind<"RemoveProviderAccess">(m, [this](std::string name) { return RemoveProviderAccess(name); });
}

}  // namespace kestrune::desktop
