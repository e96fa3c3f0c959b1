// GitHub repository addresses as the installer reads them: a repository page taken
// apart into owner, repository, branch and folder, the listing entries of the
// contents API, and the folders a skill walk never enters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installsource/names.h"

namespace kestrune::installsource::detail {

struct GitHubRepoSource {
  std::string owner;
  std::string repo;
  std::string branch;  // may be empty
  std::string path;    // a folder in the repository, may be empty

  // The branch alone when one is named, else "main" then "master".
  std::vector<std::string> branches() const;
};

// One element of a contents listing; only "dir" and "file" entries are acted upon.
struct GitHubContentEntry {
  std::string name;
  std::string path;
  std::string type;
  std::string download_url;
};

// An address on the web host with at least owner and repository; "tree/<branch>"
// and a folder may follow.
std::optional<GitHubRepoSource> parseGitHubRepoSource(std::string_view source, const GitHubHosts& hosts);

// ".git", ".github", "assets", "scripts", "references", "node_modules" and blank
// names, in any case and with surrounding blanks.
bool skipSkillRepoDir(std::string_view name);

// The raw file host's address of file (a path in the repository) on branch.
std::string githubRawAddress(const GitHubHosts& hosts, const GitHubRepoSource& repo,
                             const std::string& branch, const std::string& file);

// The pieces without their surrounding "/", empty ones dropped, joined with "/".
std::string joinURLPath(const std::vector<std::string>& pieces);

}  // namespace kestrune::installsource::detail
