#include "knowledge/assembly/assembly.h"

#include "knowledge/capture/hooks.h"
#include "knowledge/search/lint.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/wiki.h"
#include "knowledge/vault/sensitive_classifier.h"

namespace kestrune::knowledge::assembly {

ServiceHooks Hooks() {
  ServiceHooks hooks;
  // Capture's span detector binds the classifier as it is when capture fills its hooks.
  hooks.classify_sensitive_text = vault::ClassifySensitiveText;
  capture::FillServiceHooks(hooks);
  hooks.list_wiki_pages = search::ListWikiPages;
  hooks.latest_wiki_lint_report = search::LatestWikiLintReport;
  hooks.project_usable_wiki = [](const std::map<std::string, Claim, std::less<>>& claims,
                                 std::span<const ClaimConflict> conflicts, const WikiPage& page) {
    return search::projectUsableWiki(page, claims, conflicts).usable_claim_ids;
  };
  hooks.search_projection_watermark = search::searchProjectionWatermark;
  return hooks;
}

Result<std::unique_ptr<Service>> OpenService(std::string_view state_dir) {
  std::unique_ptr<Store> store = TRY(OpenForStateDir(state_dir));
  return OpenService(std::move(store));
}

Result<std::unique_ptr<Service>> OpenService(std::unique_ptr<Store> store) {
  return NewService(std::move(store), Hooks());
}

}  // namespace kestrune::knowledge::assembly
