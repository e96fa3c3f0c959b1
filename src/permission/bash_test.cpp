/*
 * Runs two tables of literal commands through the judgements the permission rules rest on. The
 * first table fixes which kind ClassifyBashCommand gives a line and how it cuts a chain into
 * segments; the second fixes which commands IsReadOnlyBashSubject accepts as only reading. Each
 * test keeps its rows in a local struct and walks them in one loop, so covering a new spelling
 * means adding a row. The checks are EXPECT rather than ASSERT and print the command, so a single
 * run reports each row that disagrees. The tests hand the commands over as text and never start
 * them.
 */
#include "permission/bash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::permission {
namespace {

// One segment that cannot be judged makes the whole chain unsafe: "ls && echo $(rm x)" gives
// kUnsafe, although "ls" alone is atomic. Pipes, ";" and "&&" all separate segments, and a
// harmless redirection stays in the segment's text, so "ls 2>&1 | grep x && echo ok" yields "ls
// 2>&1", "grep x" and "echo ok".
TEST(ClassifyBashCommand, Kinds) {
  struct Case {
    const char* text;
    // Quoted substitution text counts only where bash itself would evaluate it. "test -v 'a[$(rm
    // x)]'" is unsafe because test is a builtin that evaluates the subscript, while
    // "/usr/bin/test" with a like word is a separate program that receives plain text, so that row
    // is atomic.
    BashCommandKind kind;
    // Stays empty for atomic and unsafe rows: a lone "ls" is not repeated here as its own segment.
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
      // What bash itself evaluates in a builtin's words is a substitution too.
      {"test -v 'a[$(rm x)]'", BashCommandKind::kUnsafe, {}},
      {"cd src && read $'a[\\x60rm x\\x60]'", BashCommandKind::kUnsafe, {}},
      {"cat 'a[$(rm x)]'; test -v 'b[_]'", BashCommandKind::kUnsafe, {}},
      {"'let' x=1", BashCommandKind::kUnsafe, {}},
      {"\\declare -i x=1", BashCommandKind::kUnsafe, {}},
      {"test -v 'a[1]'; [ -v 'a[@]' ]", BashCommandKind::kCompound, {"test -v 'a[1]'", "[ -v 'a[@]' ]"}},
      {"grep -n '$(' f", BashCommandKind::kAtomic, {}},
      {"/usr/bin/test -v 'a[$(x)]'", BashCommandKind::kAtomic, {}},
  };
  for (const auto& c : cases) {
    BashClassification got = ClassifyBashCommand(c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    // Compares whole vectors, so the number, order and exact spelling of the segments must all
    // agree.
    EXPECT_EQ(got.segments, c.segments) << c.text;
  }
}

// A row is true only if program, subcommand and arguments all pass: "git log -n 3" does, "git log
// --output=x" and "git push" do not. Options must be found in each form the program accepts, so
// "sort -ro out in" is refused for the -o bundled behind -r, yet "sort -t o -k 2 in" passes
// because that "o" is the value of -t.
TEST(IsReadOnlyBashSubject, TablesAndArguments) {
  struct Case {
    // Operands are counted after option values are taken out: "uniq in out" is false since the
    // second operand is the output file, while "uniq -f 2 in" is true since 2 belongs to -f.
    const char* text;
    // False means the command is not known to only read, not that it writes: "echo $HOME" is false
    // too.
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
      {"npm audit", false},  // the workspace may hold an .npmrc naming another registry
      {"cargo check", false},
      {"cargo doc --open", false},
      {"cargo search serde", false},  // a rust-toolchain file may name any program as cargo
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
      // Globs that bash may expand into options ("--pre=x.c") or, for uniq, into an
      // output file; a glob behind a plain leading byte, quoted or escaped is harmless.
      {"find . *", false},
      {"rg foo *.c", false},
      {"rg foo ''*", false},
      {"sort -r *", false},
      {"uniq src/*", false},
      {"rg foo src/*.c", true},
      {"rg foo '*.c'", true},
      {"rg foo \\*.c", true},
      {"find src/* -name x", true},
      {"cat *.c", true},
      // Every git command that reads revision options opens --output.
      {"git whatchanged --output=x", false},
      {"git shortlog --output=x", false},
      {"git rev-list --output=x HEAD", false},
      {"git blame --output x f", false},
      {"git reflog --output=x", false},
      {"git rev-list HEAD", true},
      // Go flags take one or two dashes and "=value".
      {"go env --w GOFLAGS=x", false},
      {"go env -w=true GOFLAGS=x", false},
      {"go env -json", true},
      {"kubectl get pods --kubeconfig=./k", false},
      {"kubectl get pods --kubeconfig ./k", false},
      {"kubectl get pods --profile=cpu", false},
      {"kubectl get pods -o yaml", true},
      {"man -C man.conf ls", false},
      {"man --config-file=x ls", false},
      {"less --lesskey-src=k f", false},
      {"less -k k f", false},
      {"less -Nk k f", false},
      {"more -o log f", false},
      {"more +!sh f", false},
      {"more f", true},
      {"more *", false},
      {"date --s=@0", false},
  };
  // The words alone: what git's configuration adds is the attack table's.
  detail::ReadOnlyContext words_only;
  // Without this a row such as "git log -n 3" would also depend on the repository the tests happen
  // to run in.
  words_only.text_only = true;
  for (const auto& c : cases)
    EXPECT_EQ(detail::IsReadOnlyBashSubject(c.text, words_only), c.read_only) << c.text;
}

}  // namespace
}  // namespace kestrune::permission
