// One web page added to the knowledge. The fetch can only reach public internet
// addresses: the address is judged when entered, at every redirect, and at every
// connection against the address actually dialled (the resolver's answer is pinned,
// so a name that resolves anew cannot lead elsewhere). The fetched page is hostile
// text: bounded, parsed by a tree builder, never run.
//
//   auto snap = TRY(FetchKnowledgeWebSnapshot(ctx, seams, "https://example.org/a"));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_sources.h"
#include "netclient/url.h"

namespace kestrune::desktop {

struct KnowledgeWebSnapshot {
  std::string title;
  std::string text;
  std::string final_url;
  std::string media_type;
  std::vector<knowledge::capture::EvidenceAnchor> anchors;
};

// The address when it may be fetched: http or https, no user information, and not
// a literal non-public address (rule judges literals; names are not resolved here).
Result<netclient::URL> ValidateKnowledgeWebURL(std::string_view raw, const netclient::AddressRule& rule);

Result<KnowledgeWebSnapshot> FetchKnowledgeWebSnapshot(const Context& ctx, const KnowledgeSourceSeams& seams,
                                                       std::string_view url);

// The page's "add web page": the tab first, then the fetch and one capture within 25
// seconds; "web_imported" with the new item's id.
Result<knowledge::capture::CaptureResult> KnowledgeImportWeb(KnowledgeDesktop& bridge,
                                                             const DesktopKnowledgeWebImportRequest& request);

}  // namespace kestrune::desktop
