// Which project a workspace's knowledge belongs to. A workspace keeps its identity in
// ".kestrune/knowledge-project-id" (the identity and a line feed), written once from
// the path of its root so that the identity survives a move of the folder; without a
// usable file the path identity itself is used. The state home remembers which root
// each identity belongs to ("knowledge/project-roots.json"), because the file travels
// with a repository: a copied or cloned workspace whose file names an identity that
// another existing workspace still holds becomes a project of its own instead of
// reading that project's knowledge.
//
//   std::string project = DesktopKnowledgeProjectID(&snapshot, request.scope, roots.state_home);
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::desktop {

// Where the identity lives below a workspace root, and the binding file below the
// state home.
inline constexpr std::string_view kKnowledgeProjectIDDir = ".kestrune";
inline constexpr std::string_view kKnowledgeProjectIDFile = ".kestrune/knowledge-project-id";
inline constexpr std::string_view kKnowledgeProjectRootsFile = "knowledge/project-roots.json";
// Identity files larger than this are not read.
inline constexpr int64_t kKnowledgeProjectIDReadBound = 4096;

inline const Error kErrInvalidKnowledgeProjectID = Error::New("Kestrune project knowledge identity is invalid");

// "project-", then lower-case ASCII letters, digits and "-", 24 to 96 bytes in all.
bool ValidKnowledgeProjectID(std::string_view id);
// "project-path-" and the first 12 bytes of the SHA-256 of the cleaned, lower-cased
// path, in hex.
std::string FallbackKnowledgeProjectID(std::string_view path);
// The trimmed root, cleaned, made absolute and with its links resolved (the absolute
// path when they cannot be); "" for a blank root or ".".
Result<std::string> ResolvedKnowledgeProjectRoot(std::string_view root);

// The identity of the workspace at root: the one its file holds (created from the
// path when there is none), subject to the state home's binding; "" for a blank root.
// Wherever the path identity serves, a root whose path identity another existing
// workspace holds (a project moved away from this path) gets one derived from its
// path instead.
// An invalid file gives kErrInvalidKnowledgeProjectID, a failed write of the file or
// of the binding its error: the caller then uses the path identity. A blank state
// home binds nothing.
Result<std::string> ResolveDesktopKnowledgeProjectID(std::string_view root, std::string_view state_home);

// The identity for a workspace root in a scope: "" for the scope "global" (any case)
// or a blank root; the resolved root's own path identity whenever the resolution
// fails.
std::string DesktopKnowledgeProjectIDForRoot(std::string_view root, std::string_view scope,
                                             std::string_view state_home);

// The workspace root each identity is bound to in the state home, by identity; empty
// for a blank state home or when nothing is bound yet.
Result<std::map<std::string, std::string>> KnowledgeProjectRoots(std::string_view state_home);

}  // namespace kestrune::desktop
