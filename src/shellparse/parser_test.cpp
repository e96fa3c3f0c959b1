/*
 * Feeds short bash texts to ParseBash and checks the syntax tree that comes back: statements,
 * redirections, words, here-documents and source offsets. The tests go down from the parse result
 * through stmts to each statement's cmd and redirs, or let WalkStmts, WalkWords and HasHereDoc
 * visit the tree for them. Offsets are half-open, so end - start is the length of a piece and
 * substr gives back its source text. Tables of accepted and refused texts mark the edge of the
 * grammar, and the last test checks the limits on depth and length, for SplitTopLevel as well. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shellparse/shellparse.h"
#include "shellparse/syntax.h"

namespace kestrune::shellparse {
namespace {

TEST(ParseBash, RedirectionsWithOperatorsAndOffsets) {
  struct Case {
    const char* text;
    const char* op;
    const char* fd;
    const char* target;
    // start takes in the descriptor digits when there are any, and end is one past the target. In
    // "ls 2>/dev/null" the 2 stands at 3 and the text is 14 long, giving 3 and 14.
    Pos start, end;
  } cases[] = {
      {"ls 2>/dev/null", ">", "2", "/dev/null", 3, 14},
      {"ls >out", ">", "", "out", 3, 7},
      {"ls >> out", ">>", "", "out", 3, 9},
      {"ls >|out", ">|", "", "out", 3, 8},
      {"ls 2>&1", ">&", "2", "1", 3, 7},
      {"ls <&-", "<&", "", "-", 3, 6},
      {"ls &>all", "&>", "", "all", 3, 8},
      {"ls &>>all", "&>>", "", "all", 3, 9},
      {"cat <in", "<", "", "in", 4, 7},
      {"cat 10<>f", "<>", "10", "f", 4, 9},
      {"cat <<<word", "<<<", "", "word", 4, 11},
      {"ls >\"/dev/null\"", ">", "", "\"/dev/null\"", 3, 15},
  };
  for (const auto& c : cases) {
    auto f = ParseBash(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful parse.
    ASSERT_TRUE(f.has_value()) << c.text << ": " << f.error().Text();
    ASSERT_EQ(f->stmts.size(), 1u) << c.text;
    ASSERT_EQ(f->stmts[0].redirs.size(), 1u) << c.text;
    const Redirect& r = f->stmts[0].redirs[0];
    EXPECT_EQ(r.op, c.op) << c.text;
    EXPECT_EQ(r.fd, c.fd) << c.text;
    std::string src(c.text);
    // front() and back() below need at least one part.
    ASSERT_FALSE(r.target.parts.empty());
    // The target is compared as it is written in the source, so quotes stay: the last row expects
    // "/dev/null" with its quotes.
    EXPECT_EQ(
        src.substr(r.target.parts.front().start, r.target.parts.back().end - r.target.parts.front().start),
        c.target)
        << c.text;
    EXPECT_EQ(r.start, c.start) << c.text;
    EXPECT_EQ(r.end, c.end) << c.text;
    // A statement reaches to the end of its redirections, not just to its last argument.
    EXPECT_EQ(f->stmts[0].end, static_cast<Pos>(src.size())) << c.text;
  }
}

TEST(ParseBash, StatementsAndTerminators) {
  std::string text = "a && b | c; d &\n e";
  auto f = ParseBash(text);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_EQ(f->stmts.size(), 3u);
  const Stmt& first = f->stmts[0];
  ASSERT_EQ(first.cmd->kind, CommandKind::kBinary);
  EXPECT_EQ(first.cmd->op, "&&");
  EXPECT_EQ(first.cmd->right->cmd->op, "|");  // the pipe binds tighter
  // The ";" is at offset 10, which is also the statement's end: the terminator lies just outside
  // the range. For "d &" the "&" at 14 is the terminator and also sets background.
  EXPECT_EQ(first.terminator, 10);
  EXPECT_EQ(first.start, 0);
  EXPECT_EQ(first.end, 10);
  EXPECT_TRUE(f->stmts[1].background);
  EXPECT_EQ(f->stmts[1].terminator, 14);
  EXPECT_EQ(f->stmts[2].start, 17);
  // The last statement ends with the text, so it has no terminator offset.
  EXPECT_EQ(f->stmts[2].terminator, kNoPos);

  // The same precedence with the pipe on the left: "&&" must still be the root.
  auto left = ParseBash("a | b && c");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->stmts[0].cmd->op, "&&");
  EXPECT_EQ(left->stmts[0].cmd->left->cmd->op, "|");
}

TEST(ParseBash, HereDocumentsAnywhere) {
  // The body starts only after the whole line, so "| wc -l" still belongs to the first statement.
  // The redirection hangs on the left side of the pipe, not on the pipeline.
  auto f = ParseBash("cat <<EOF | wc -l\nline 1\nEOF\necho after");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_EQ(f->stmts.size(), 2u);
  const Stmt& cat = *f->stmts[0].cmd->left;
  ASSERT_EQ(cat.redirs.size(), 1u);
  ASSERT_NE(cat.redirs[0].heredoc, nullptr);
  EXPECT_EQ(cat.redirs[0].heredoc->parts[0].text, "line 1\n");
  EXPECT_TRUE(HasHereDoc(*f));

  // With "<<-" the delimiter may be indented by tabs. If it were not recognised, "ls" would be
  // swallowed by the body.
  auto tabs = ParseBash("cat <<-END\n\tbody\n\tEND\nls");
  ASSERT_TRUE(tabs.has_value()) << tabs.error().Text();
  EXPECT_EQ(tabs->stmts.size(), 2u);

  auto nested = ParseBash("echo $(cat <<X\nhi\nX\n)");
  ASSERT_TRUE(nested.has_value()) << nested.error().Text();
  EXPECT_TRUE(HasHereDoc(*nested));

  // "<<<" takes a word on the same line and has no body, so it must not count as a here-document.
  auto herestring = ParseBash("cat <<<x");
  ASSERT_TRUE(herestring.has_value());
  EXPECT_FALSE(HasHereDoc(*herestring));

  // Where the body ends decides which commands follow it. With an unquoted delimiter
  // bash joins continued lines first; "\\" escapes a backslash; quoting turns that off.
  struct Case {
    const char* text;
    const char* body;
    // Counts the statement with the here-document too. In the first row "EO\" joins "F" to form
    // the delimiter, so "echo hidden" and the later "EOF" are commands: 3 in all.
    size_t stmts;
  } ends[] = {
      {"cat <<EOF\nx\nEO\\\nF\necho hidden\nEOF\n", "x\n", 3},
      {"cat <<EOF\nEOF\\\n\nEOF\n", "", 2},
      {"cat <<EOF\nx\\\nEOF\necho in-body\nEOF\n", "x\\\nEOF\necho in-body\n", 1},
      {"cat <<EOF\nx\\\\\nEOF\necho after\n", "x\\\\\n", 2},
      {"cat <<\"EOF\"\nEO\\\nF\nEOF\necho after\n", "EO\\\nF\n", 2},
      {"cat <<\\EOF\nEO\\\nF\nEOF\n", "EO\\\nF\n", 1},
      {"cat <<-EOF\n\tE\\\n\tOF\nEOF\necho after\n", "\tE\\\n\tOF\n", 2},
      // a newline inside a substitution is not the line's end
      {"cat <<EOF; echo $(\necho x\n)\nbody\nEOF\necho after\n", "body\n", 3},
      {"cat <<EOF; cat <(\necho x\n)\nbody\nEOF\n", "body\n", 2},
  };
  for (const auto& c : ends) {
    auto h = ParseBash(c.text);
    ASSERT_TRUE(h.has_value()) << c.text << ": " << h.error().Text();
    EXPECT_EQ(h->stmts.size(), c.stmts) << c.text;
    ASSERT_NE(h->stmts[0].redirs[0].heredoc, nullptr) << c.text;
    const Word& body = *h->stmts[0].redirs[0].heredoc;
    // An empty body may have no parts at all, so parts[0] is read only after the check. The text
    // keeps backslash-newline pairs as written.
    EXPECT_EQ(body.parts.empty() ? "" : body.parts[0].text, c.body) << c.text;
  }
}

TEST(ParseBash, WalkReachesSubstitutionsAndCompoundBodies) {
  auto f = ParseBash("echo \"$(rm -f a)\" `x` && { for i in 1; do touch b > c; done; }");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  std::vector<std::string> targets;
  int stmts = 0;
  WalkStmts(*f, [&](const Stmt& s) {
    ++stmts;
    for (const auto& r : s.redirs) targets.push_back(r.target.parts[0].text);
  });
  EXPECT_EQ(targets, std::vector<std::string>{"c"});
  EXPECT_GE(stmts, 5);  // the chain, echo, rm inside $(...), the group, for, touch

  int words = 0;
  bool saw_subst = false;
  WalkWords(*f, [&](const Word& w) {
    ++words;
    for (const auto& p : w.parts) {
      // The "$(...)" stands inside double quotes, so it is a child of the quoted part and is
      // looked for one level down.
      for (const auto& in : p.parts) saw_subst = saw_subst || in.kind == PartKind::kCmdSubst;
    }
  });
  EXPECT_TRUE(saw_subst);
  EXPECT_GT(words, 5);
}

TEST(ParseBash, BackquotesAreParsedWithTheirPositions) {
  // Unescaped, this is a backquoted touch with a quoted argument and a second backquoted command
  // in its redirect target, followed by a backquoted cat with a here-document.
  std::string text = "echo \"`touch \\\"a b\\\" > \\`pwd\\`/c`\" `cat <<E\nx\nE\n`";
  auto f = ParseBash(text);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_TRUE(HasHereDoc(*f));
  std::vector<std::string> targets, commands;
  WalkStmts(*f, [&](const Stmt& s) {
    // A statement may lack a command, and a simple command may lack arguments, so both are checked
    // before args[0].
    if (s.cmd && s.cmd->kind == CommandKind::kSimple && !s.cmd->args.empty()) {
      const Word& w = s.cmd->args[0];
      commands.push_back(text.substr(w.start, w.end - w.start));
    }
    for (const auto& r : s.redirs)
      targets.push_back(text.substr(r.target.start, r.target.end - r.target.start));
  });
  // The order shows that a statement is visited before the substitutions in it, and that "pwd" is
  // reached through a redirect target.
  EXPECT_EQ(commands, (std::vector<std::string>{"echo", "touch", "pwd", "cat"}));
  // Offsets point into the outer text, so the backslashes before the inner backquotes are still
  // there. The target of a here-document is its delimiter word, "E".
  EXPECT_EQ(targets, (std::vector<std::string>{"\\`pwd\\`/c", "E"}));
  EXPECT_FALSE(ParseBash("echo `ls )`").has_value());
}

TEST(ParseBash, WordParts) {
  // Nothing separates the pieces, so they all form one argument with eight parts.
  auto f = ParseBash("x'a'\"b$c\"$'d'${e}$(f)$((1))~");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  const auto& parts = f->stmts[0].cmd->args[0].parts;
  std::vector<PartKind> kinds;
  for (const auto& p : parts) kinds.push_back(p.kind);
  EXPECT_EQ(kinds,
            (std::vector<PartKind>{PartKind::kLiteral, PartKind::kSingleQuoted, PartKind::kDoubleQuoted,
                                   PartKind::kSingleQuoted, PartKind::kParamExp, PartKind::kCmdSubst,
                                   PartKind::kArithmExp, PartKind::kLiteral}));
  // $'d' shares its kind with plain single quotes; only this flag tells them apart.
  EXPECT_TRUE(parts[3].dollar);
  EXPECT_EQ(parts[2].parts.size(), 2u);
  EXPECT_EQ(parts[2].parts[1].kind, PartKind::kParamExp);
  EXPECT_EQ(parts[0].start, 0);
  EXPECT_EQ(parts[1].start, 1);
  EXPECT_EQ(parts[1].end, 4);
}

TEST(ParseBash, CompoundCommandsEndWhereBashEndsThem) {
  // Several rows rest on reserved words counting only where a command may start: in "{ echo }; }"
  // the first brace is an argument and the second closes the group.
  const char* accepted[] = {
      "case $x in a|b) ls;; (c) pwd;& *) ;; esac; echo after",
      "if a; then b; elif c; then d; else e; fi > /dev/null",
      "until false; do :; done",
      "for ((i=0; i<3; i++)); do echo $i; done",
      "f() ( ls )",
      "[[ $a == b && ( -f x || $y =~ ^(a|b)$ ) ]] && echo y",
      "{ echo }; }",
      "echo }",
      "echo if then fi",
      "a=(1 2 \"3 4\") ls",
      "select x in a b; do break; done",
      "echo x[a b] c[",
      "x[a]=1 ls",
  };
  for (const char* text : accepted) {
    auto f = ParseBash(text);
    EXPECT_TRUE(f.has_value()) << text << ": " << f.error().Text();
  }
  // The counterpart of that rule: in "{ ls }" the brace is an argument, so the group is never
  // closed.
  const char* refused[] = {
      "if a; then b; fi fi",
      "{ ls }",
      "while a; do b",
      "case x in a) ls",
      "for i in a b; echo x; done",
      "ls; ; pwd",
      "ls & ;",
      "X=1 if true; then :; fi",
      "echo a | ! cat",
      "in x",
      "ls; ]]",
      // bash reads these subscripts across the blank or ";" as one word
      "x[a b]=1 rm -rf /",
      "FOO=1 y[a;b] c",
      "2>/dev/null x[a[b] c]=1 d",
      "x['a]' c]",
  };
  for (const char* text : refused) EXPECT_FALSE(ParseBash(text).has_value()) << text;
}

}  // namespace
}  // namespace kestrune::shellparse

namespace kestrune::shellparse {
namespace {

// Texts from outside may be arbitrarily deep or long; they are refused, not followed
// to the end of the stack.
TEST(ParseBash, DeepAndLongTextsAreRefused) {
  std::string nested;
  // The blank keeps neighbouring parentheses from being read as "((". The text is balanced, so
  // depth is the reason for refusal, and the message must say so.
  for (int i = 0; i < 5000; ++i) nested += "( ";
  nested += "ls";
  for (int i = 0; i < 5000; ++i) nested += " )";
  auto f = ParseBash(nested);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Text().find("nesting"), std::string::npos) << f.error().Text();

  std::string subst;
  // Each round opens a double quote and a substitution within it, so two kinds of nesting grow
  // together.
  for (int i = 0; i < 3000; ++i) subst += "\"$(";
  EXPECT_FALSE(ParseBash(subst).has_value());

  // The text is flat, but every "&&" adds a binary node, so a long chain can make a deep tree.
  // SplitTopLevel reports the refusal through ok.
  std::string chain = "ls";
  for (int i = 0; i < 5000; ++i) chain += " && ls";
  EXPECT_FALSE(ParseBash(chain).has_value());
  EXPECT_FALSE(SplitTopLevel(chain).ok);

  std::string fine = "ls";
  for (int i = 0; i < 100; ++i) fine += " | ls";
  EXPECT_TRUE(ParseBash(fine).has_value());
  // Pipes split segments too: the first "ls" and 100 more make 101.
  EXPECT_EQ(SplitTopLevel(fine).segments.size(), 101u);

  // Separate statements do not nest, so a far longer list is still split. The final ";" adds no
  // empty segment.
  std::string many_statements;
  for (int i = 0; i < 20000; ++i) many_statements += "ls;";
  EXPECT_EQ(SplitTopLevel(many_statements).segments.size(), 20000u);
}

}  // namespace
}  // namespace kestrune::shellparse
