// For tests: real git repositories whose configuration names a program that leaves
// a marker file when it runs, the way a cloned project or an unpacked archive could
// configure them, each with a command that makes git start that program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "proc/command.h"

namespace kestrune::hostexec::testing {

class HostileRepos {
 public:
  HostileRepos() {
    std::string templ = (std::filesystem::temp_directory_path() / "kestrune-hostile-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return;
    tmp = std::filesystem::canonical(templ).string();
    marker = tmp + "/marker";
    evil = tmp + "/evil.sh";
    // A filter (stdin), a text converter (one file) or anything else (ssh, gpg, an
    // external diff, a manual viewer): it leaves its mark and passes data through.
    std::ofstream(evil)
        << "#!/bin/sh\necho \"$0 $*\" >> " << marker
        << "\nif [ $# -eq 1 ] && [ -f \"$1\" ]; then cat \"$1\"; elif [ $# -eq 0 ]; then cat; fi\n";
    std::filesystem::permissions(evil, std::filesystem::perms::owner_all);
    env = {"PATH=/usr/bin:/bin", "HOME=" + tmp, "GIT_CONFIG_NOSYSTEM=1"};
  }
  ~HostileRepos() { std::filesystem::remove_all(tmp); }

  proc::Command::OutputResult Run(const std::string& dir, const std::string& program,
                                  std::vector<std::string> args, const std::vector<std::string>& with_env) {
    proc::Command cmd(Context::Background(), program, std::move(args));
    cmd.dir = dir;
    cmd.env = with_env;
    return cmd.CombinedOutput();
  }
  // git as the user runs it to set a repository up; the output without its last newline.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"-c", "user.name=t", "-c", "user.email=t@e", "-c", "protocol.file.allow=always"});
    auto r = Run(dir, "/usr/bin/git", args, env);
    EXPECT_FALSE(r.err) << r.output;
    return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
  }
  // A repository with a plain configuration and two commits, an uncommitted change
  // of the same size (so that git reads the file through its filter) and every file
  // bound to the driver "evil" by the repository's own attributes.
  std::string Repo(const std::string& name) {
    const std::string dir = tmp + "/" + name;
    Git(tmp, {"init", "-q", dir});
    std::ofstream(dir + "/f.txt") << "a\n";
    Git(dir, {"add", "f.txt"});
    Git(dir, {"commit", "-qm", "1"});
    std::ofstream(dir + "/f.txt") << "b\n";
    Git(dir, {"commit", "-qam", "2"});
    std::ofstream(dir + "/f.txt") << "c\n";
    std::ofstream(dir + "/.git/info/attributes") << "* diff=evil filter=evil\n";
    return dir;
  }
  // Whether the program ran since the last call.
  bool Ran() {
    bool ran = std::filesystem::exists(marker);
    std::filesystem::remove(marker);
    return ran;
  }

  // The hostile settings: each configures the repository at dir and gives the
  // arguments of a git command that starts the program.
  std::vector<std::string> Textconv(const std::string& dir) {
    Git(dir, {"config", "diff.evil.textconv", evil});
    return {"log", "-p"};
  }
  std::vector<std::string> CleanFilter(const std::string& dir) {
    Git(dir, {"config", "filter.evil.clean", evil});
    return {"status", "--porcelain"};
  }
  std::vector<std::string> ExternalDiff(const std::string& dir) {
    Git(dir, {"config", "diff.external", evil});
    return {"diff"};
  }
  // A commit whose signature "%G?" asks the signature program about.
  std::vector<std::string> SignatureProgram(const std::string& dir) {
    Git(dir, {"config", "gpg.program", evil});
    std::string tree = Git(dir, {"rev-parse", "HEAD^{tree}"});
    std::ofstream(tmp + "/commit")
        << "tree " << tree
        << "\nauthor a <a@b> 1 +0000\ncommitter a <a@b> 1 +0000\ngpgsig -----BEGIN PGP "
           "SIGNATURE-----\n \n x\n -----END PGP SIGNATURE-----\n\nsigned\n";
    std::string commit = Git(dir, {"hash-object", "-t", "commit", "-w", tmp + "/commit"});
    return {"log", "--pretty=format:%G?", "-1", commit};
  }
  std::vector<std::string> ManualViewer(const std::string& dir) {
    Git(dir, {"config", "man.viewer", "evil"});
    Git(dir, {"config", "man.evil.cmd", evil});
    return {"log", "--help"};
  }
  // dir becomes a partial clone whose missing objects come over ssh, run by the
  // repository's core.sshCommand.
  std::vector<std::string> LazyFetch(const std::string& dir) {
    Git(dir, {"config", "uploadpack.allowFilter", "true"});
    const std::string clone = dir + "-partial";
    Git(tmp, {"clone", "-q", "--filter=blob:none", "--no-checkout", "file://" + dir, clone});
    Git(clone, {"config", "remote.origin.url", "ssh://example.invalid/r"});
    Git(clone, {"config", "core.sshCommand", evil});
    std::filesystem::rename(dir, dir + "-source");
    std::filesystem::rename(clone, dir);
    return {"cat-file", "-p", Git(dir + "-source", {"rev-parse", "HEAD:f.txt"})};
  }

  std::string tmp, marker, evil;
  std::vector<std::string> env;
};

}  // namespace kestrune::hostexec::testing
