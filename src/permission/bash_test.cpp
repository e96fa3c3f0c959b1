#include "permission/bash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::permission {
namespace {

TEST(ClassifyBashCommand, Kinds) {
  struct Case {
    const char* text;
    BashCommandKind kind;
    std::vector<std::string> segments;
  } cases[] = {
      {"ls", BashCommandKind::kAtomic, {}},
      {"  ls -la 2>/dev/null ", BashCommandKind::kAtomic, {}},
      {"ls; pwd", BashCommandKind::kCompound, {"ls", "pwd"}},
      {"ls | grep x", BashCommandKind::kCompound, {"ls", "grep x"}},
      {"ls 2>&1 | grep x && echo ok", BashCommandKind::kCompound, {"ls 2>&1", "grep x", "echo ok"}},
      {"ls &", BashCommandKind::kUnsafe, {}},
      {"echo $HOME", BashCommandKind::kUnsafe, {}},
      {"FOO=1 ls", BashCommandKind::kUnsafe, {}},
      {"", BashCommandKind::kUnsafe, {}},
      {"ls > out.txt", BashCommandKind::kUnsafe, {}},
      {"ls && echo $(rm x)", BashCommandKind::kUnsafe, {}},
      {"(ls)", BashCommandKind::kUnsafe, {}},
      {"cat <<EOF\nx\nEOF", BashCommandKind::kUnsafe, {}},
      {"ls 'x", BashCommandKind::kUnsafe, {}},
  };
  for (const auto& c : cases) {
    BashClassification got = ClassifyBashCommand(c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.segments, c.segments) << c.text;
  }
}

TEST(IsReadOnlyBashSubject, TablesAndArguments) {
  struct Case {
    const char* text;
    bool read_only;
  } cases[] = {
      {"ls -la 2>/dev/null", true},
      {"ls > out.txt", false},
      {"cat f 2>&1", true},
      {"CAT README", true},
      {"/bin/cat README", false},
      {"git LOG -n 3", true},
      {"git log --output=x", false},
      {"git push", false},
      {"find . -name x -delete", false},
      {"find . -name x", true},
      {"sort -o out in", false},
      {"sort -r in", true},
      {"go env GOPATH", true},
      {"go env -w GOFLAGS=x", false},
      {"npm run build", false},
      {"python3 -V", true},
      {"echo $HOME", false},
      // Arguments that make a read-only command run a program or write.
      {"rg --pre ./evil pattern", false},
      {"rg --pre=./evil pattern", false},
      {"rg --pre-glob '*.pdf' x", false},
      {"rg -n pattern src", true},
      {"sort --compress-program=sh in", false},
      {"sort --compress sh in", false},
      {"sort --output=o in", false},
      {"sort -ro out in", false},
      {"sort -t o -k 2 in", true},
      {"git grep -O vim pattern", false},
      {"git grep -Ovim pattern", false},
      {"git grep --open-files-in-pager=vim x", false},
      {"git grep --open x", false},
      {"git grep -n x", true},
      {"git diff --ext-diff", false},
      {"uniq in out", false},
      {"uniq -c in", true},
      {"uniq -f 2 in", true},
      {"npm audit fix", false},
      {"npm audit", true},
      {"cargo check", false},
      {"cargo doc --open", false},
      {"cargo search serde", true},
      {"man -P 'sh -c x' ls", false},
      {"man --pager=x ls", false},
      {"man -H ls", false},
      {"man ls", true},
      {"date -s 2020-01-01", false},
      {"date --set=2020-01-01", false},
      {"date -us x", false},
      {"date 010203042020", false},
      {"date +%s", true},
      {"date -Iseconds", true},
      {"date -d yesterday +%F", true},
      {"hostname newname", false},
      {"hostname -F file", false},
      {"hostname -f", true},
      {"hostname", true},
      {"find . -execdir rm {} +", false},
      {"find . -ok rm {} ;", false},
      {"find . -fprint out", false},
      {"find . -fprintf out %p", false},
      {"printf -v PATH /tmp", false},
      {"printf %s x", true},
      {"less +!sh f", false},
      {"less -o log f", false},
      {"less -N f", true},
      {"info -o out ls", false},
      {"file -C -m magic", false},
      {"file x", true},
      {"git tag v1", false},
      {"git tag -d v1", false},
      {"git tag", true},
      {"git tag -l 'v*'", true},
      {"git tag --contains HEAD", true},
      {"git reflog expire --all", false},
      {"git reflog", true},
      {"go vet -vettool=./x ./...", false},
      {"go list -mod=mod ./...", false},
      {"go list ./...", true},
      {"python3 -v script.py", false},
      {"node -v", true},
      {"node --version app.js", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::IsReadOnlyBashSubject(c.text), c.read_only) << c.text;
}

}  // namespace
}  // namespace kestrune::permission
