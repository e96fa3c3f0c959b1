// A whole folder added to the knowledge: the files the import understands, collected
// without ever following a link or leaving the folder, under fixed limits of count and
// size, then each captured as a chosen file is.
//
//   auto files = TRY(CollectKnowledgeFolderFiles("/home/me/notes", true));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_sources.h"

namespace kestrune::desktop {

struct KnowledgeFolderFiles {
  std::vector<std::string> paths;    // accepted, in walk order
  std::vector<std::string> skipped;  // reasons, in walk order
};

bool KnowledgeFolderExtension(std::string_view ext);

// The eligible files below folder (entries in lexical order, depth first; subfolders
// only when recursive). Links are listed as skipped and never followed.
Result<KnowledgeFolderFiles> CollectKnowledgeFolderFiles(std::string_view folder, bool recursive);

// The page's "add folder": the folder dialog, the tab, the walk, then each file;
// "folder_imported" with the count once anything was imported.
Result<DesktopKnowledgeImportResult> KnowledgeImportFolder(KnowledgeDesktop& bridge,
                                                           const DesktopKnowledgeImportRequest& request);

}  // namespace kestrune::desktop
