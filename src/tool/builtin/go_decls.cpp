/*
 * Turns Go source into a list of top-level declarations by walking the lexer's tokens with an
 * index. ScanGoDecls lexes the text and gives the tokens to a DeclScanner, whose Run checks the
 * package clause, skips imports and sends the other declarations to function or general. Both take
 * the index of the keyword and return the index just after the closing semicolon, which is where
 * Run goes on. What lies between is stepped over with skipBalanced and endOf, and the first error
 * ends the scan without a partial result.
 */
#include "tool/builtin/go_decls.h"

#include <utility>

namespace kestrune::tool::builtin {
namespace {

bool isOpener(const GoToken& t) { return t.Is("(") || t.Is("[") || t.Is("{"); }
bool isCloser(const GoToken& t) { return t.Is(")") || t.Is("]") || t.Is("}"); }

std::string_view closerOf(std::string_view opener) {
  return opener == "(" ? ")" : opener == "[" ? "]" : "}";
}

std::string shown(const GoToken& t) {
  if (t.kind == GoTok::kEOF) return "EOF";
  if (t.kind == GoTok::kSemicolon && t.text == "\n") return "newline";
  return Sprintf("%q", t.text);
}

// Serves a single Run, which moves the tokens and declarations out. t_ refers into toks_, so a
// copied or moved scanner would read another object's tokens.
class DeclScanner {
 public:
  explicit DeclScanner(GoTokens tokens) : toks_(std::move(tokens)), t_(toks_.tokens) {}

  // The token list ends with kEOF, which Is never matches, so looking one token past a matched one
  // stays within the list.
  Result<GoFile> Run() {
    size_t i = 0;
    if (!t_[i].Is("package")) return Fail(fail(i, "expected 'package'"));
    if (t_[++i].kind != GoTok::kIdent) return Fail(fail(i, "expected package name"));
    TRY(expectSemicolon(++i));
    ++i;
    bool decls_started = false;
    while (t_[i].kind != GoTok::kEOF) {
      const GoToken& tok = t_[i];
      if (tok.Is("import")) {
        if (decls_started) return Fail(fail(i, "imports must appear before other declarations"));
        const size_t semi = TRY(endOfDecl(i + 1));
        i = semi + 1;
        continue;
      }
      decls_started = true;
      if (tok.Is("func")) {
        i = TRY(function(i));
      } else if (tok.Is("const") || tok.Is("var") || tok.Is("type")) {
        i = TRY(general(i));
      } else {
        return Fail(fail(i, Sprintf("expected declaration, found %s", shown(tok))));
      }
    }
    GoFile file;
    file.decls = std::move(decls_);
    file.tokens = std::move(toks_);
    return file;
  }

 private:
  Error fail(size_t i, std::string_view what) const {
    const size_t at = t_[i].begin;
    return Error::New(Sprintf("%d:%d: %s", toks_.Line(at), toks_.Column(at), what));
  }

  Error expectSemicolon(size_t i) const {
    if (t_[i].kind == GoTok::kSemicolon) return {};
    return fail(i, Sprintf("expected ';', found %s", shown(t_[i])));
  }

  // The index just after the closer matching the opener at i.
  Result<size_t> skipBalanced(size_t i) const {
    // Holds the closers still owed, innermost last. The caller passes an opener, and the loop
    // returns as soon as the stack empties, so open.back() has an element whenever a closer is
    // met.
    std::vector<std::string_view> open;
    for (size_t j = i; t_[j].kind != GoTok::kEOF; ++j) {
      if (isOpener(t_[j])) {
        open.push_back(closerOf(t_[j].text));
      } else if (isCloser(t_[j])) {
        if (t_[j].text != open.back()) return Fail(fail(j, Sprintf("expected %q, found %s", open.back(), shown(t_[j]))));
        open.pop_back();
        if (open.empty()) return j + 1;
      }
    }
    return Fail(fail(i, Sprintf("%q is never closed", t_[i].text)));
  }

  // The index of the semicolon (or, in a group, the ")") that ends what starts at
  // i, brackets skipped whole.
  Result<size_t> endOf(size_t i, bool in_group) const {
    while (true) {
      const GoToken& tok = t_[i];
      // Semicolons inside a body or literal are not seen here, since skipBalanced jumps over them.
      // The last entry of a group may have no semicolon, as in "(a = 1)", so the group's own ")"
      // ends it too.
      if (tok.kind == GoTok::kSemicolon || (in_group && tok.Is(")"))) return i;
      if (tok.kind == GoTok::kEOF) return Fail(fail(i, "unexpected EOF"));
      if (isCloser(tok)) return Fail(fail(i, Sprintf("unexpected %s", shown(tok))));
      if (isOpener(tok)) {
        i = TRY(skipBalanced(i));
      } else {
        ++i;
      }
    }
  }
  Result<size_t> endOfDecl(size_t i) const { return endOf(i, false); }

  Result<size_t> function(size_t i) {
    GoDecl d;
    d.kind = GoDeclKind::kFunc;
    d.start = t_[i].begin;
    d.doc = toks_.LeadComment(i);
    size_t j = i + 1;
    if (t_[j].Is("(")) {
      const size_t close = TRY(skipBalanced(j));
      d.receiver = receiver(j + 1, close - 1);
      j = close;
    }
    if (t_[j].kind != GoTok::kIdent) return Fail(fail(j, "expected function name"));
    d.name = {std::string(t_[j].text), t_[j].begin};
    ++j;
    if (t_[j].Is("[")) j = TRY(skipBalanced(j));
    if (!t_[j].Is("(")) return Fail(fail(j, Sprintf("expected '(', found %s", shown(t_[j]))));
    j = TRY(skipBalanced(j));
    // The result types and the body lie before this semicolon. One is inserted after a ")" at a
    // line end, so a "{" on the next line is left to Run, which refuses it.
    const size_t semi = TRY(endOfDecl(j));
    d.end = t_[semi - 1].end;
    decls_.push_back(std::move(d));
    return semi + 1;
  }

  // The first receiver of the list between a and b (exclusive), none for an empty list.
  std::optional<GoReceiver> receiver(size_t a, size_t b) const {
    // Half-open token ranges between top-level commas. Map[K, V] stays whole because its brackets
    // are skipped, and an empty range, as after a trailing comma, is dropped.
    std::vector<std::pair<size_t, size_t>> entries;
    size_t from = a;
    for (size_t j = a; j <= b; ++j) {
      if (j == b || t_[j].Is(",")) {
        if (j > from) entries.emplace_back(from, j);
        from = j + 1;
      } else if (isOpener(t_[j])) {
        auto after = skipBalanced(j);
        if (!after || *after > b) break;
        j = *after - 1;
      }
    }
    if (entries.empty()) return std::nullopt;
    // True for "s T" and "s *T", where a name precedes the type. A "." or "[" in second place
    // means the first identifier belongs to the type itself, as in pkg.T or T[P].
    auto named = [&](std::pair<size_t, size_t> e) {
      return e.second - e.first >= 2 && t_[e.first].kind == GoTok::kIdent && !t_[e.first + 1].Is(".") &&
             !t_[e.first + 1].Is("[");
    };
    auto [first, last] = entries.front();
    if (last - first == 1 && t_[first].kind == GoTok::kIdent) {
      // "a, b T": names sharing the type of a later entry.
      for (size_t k = 1; k < entries.size(); ++k) {
        if (named(entries[k])) return typeName(entries[k].first + 1, entries[k].second);
      }
    }
    if (named(entries.front())) ++first;
    return typeName(first, last);
  }

  // Reads stars, an optional qualifier, the name and type arguments, in that order. The name is
  // kept only if they use up the whole range, so []T leaves it empty.
  GoReceiver typeName(size_t a, size_t b) const {
    GoReceiver r;
    while (a < b && t_[a].Is("*")) {
      ++r.pointers;
      ++a;
    }
    if (a >= b || t_[a].kind != GoTok::kIdent) return r;
    std::string name(t_[a++].text);
    if (a + 1 < b && t_[a].Is(".") && t_[a + 1].kind == GoTok::kIdent) {
      r.qualifier = std::move(name);
      name = std::string(t_[a + 1].text);
      a += 2;
    }
    if (a < b && t_[a].Is("[")) {
      r.instantiated = true;
      auto after = skipBalanced(a);
      a = after ? *after : b + 1;
    }
    if (a == b) r.name = std::move(name);
    return r;
  }

  // A single declaration keeps its comment on the GoDecl and its one entry gets none; in a group
  // each entry looks up its own.
  Result<size_t> general(size_t i) {
    GoDecl d;
    d.kind = t_[i].Is("const") ? GoDeclKind::kConst : t_[i].Is("var") ? GoDeclKind::kVar : GoDeclKind::kType;
    d.start = t_[i].begin;
    d.doc = toks_.LeadComment(i);
    size_t j = i + 1;
    if (!t_[j].Is("(")) {
      const size_t semi = TRY(endOfDecl(j));
      d.entries.push_back(TRY(entry(d.kind, j, semi, std::nullopt)));
      d.end = t_[semi - 1].end;
      decls_.push_back(std::move(d));
      return semi + 1;
    }
    d.grouped = true;
    size_t k = j + 1;
    while (true) {
      while (t_[k].kind == GoTok::kSemicolon) ++k;
      if (t_[k].Is(")")) break;
      const size_t stop = TRY(endOf(k, true));
      d.entries.push_back(TRY(entry(d.kind, k, stop, toks_.LeadComment(k))));
      // stop may be the group's ")" rather than a semicolon, so it is not stepped over here; the
      // top of the loop skips semicolons and then tests for the ")".
      k = stop;
    }
    d.end = t_[k].end;
    TRY(expectSemicolon(k + 1));
    decls_.push_back(std::move(d));
    return k + 2;
  }

  Result<GoDeclEntry> entry(GoDeclKind kind, size_t a, size_t b, std::optional<size_t> doc) const {
    GoDeclEntry s;
    s.doc = doc;
    if (a >= b || t_[a].kind != GoTok::kIdent) {
      return Fail(fail(a, Sprintf("expected name, found %s", shown(t_[a]))));
    }
    s.end = t_[b - 1].end;
    if (kind == GoDeclKind::kType) {
      s.names.push_back({std::string(t_[a].text), t_[a].begin});
      size_t k = a + 1;
      // Type parameters are passed over to reach the type, so G[T any] struct{} gives kStruct. An
      // array's "[" stays in place, so [4]struct{} gives kOther.
      if (k < b && t_[k].Is("[") && typeParams(k)) k = TRY(skipBalanced(k));
      if (k < b && t_[k].Is("=")) ++k;
      if (k >= b) return Fail(fail(b, "expected type"));
      s.form = t_[k].Is("struct") ? GoTypeForm::kStruct : t_[k].Is("interface") ? GoTypeForm::kInterface
                                                                                   : GoTypeForm::kOther;
      return s;
    }
    // For "b, c = 2, 3" k moves from b to c, and the "=" after c ends the list before the values.
    for (size_t k = a; k < b && t_[k].kind == GoTok::kIdent; k += 2) {
      s.names.push_back({std::string(t_[k].text), t_[k].begin});
      if (k + 1 >= b || !t_[k + 1].Is(",")) break;
    }
    return s;
  }

  // Whether the "[" at k opens type parameters ("[T any]") rather than an array
  // length ("[N]", "[N*2]").
  bool typeParams(size_t k) const {
    const GoToken& first = t_[k + 1];
    const GoToken& second = t_[k + 2];
    if (first.kind != GoTok::kIdent) return false;
    if (second.kind == GoTok::kIdent || second.Is(",") || second.Is("~") || second.Is("[") ||
        second.Is("interface") || second.Is("func") || second.Is("map") || second.Is("chan") ||
        second.Is("struct") || second.Is("(")) {
      return true;
    }
    // A literal after the star, as in "[N*2]", marks arithmetic and so an array length; "[P *T]"
    // is taken as a parameter with its constraint.
    return second.Is("*") && t_[k + 3].kind != GoTok::kLiteral;
  }

  GoTokens toks_;
  const std::vector<GoToken>& t_;
  std::vector<GoDecl> decls_;
};

}  // namespace

// The token texts in the result are views into src, which must outlive them; names in the
// declarations are copies.
Result<GoFile> ScanGoDecls(std::string_view src) {
  GoTokens tokens = TRY(LexGo(src));
  return DeclScanner(std::move(tokens)).Run();
}

std::string receiverTypeName(const GoReceiver& r) {
  if (r.instantiated || r.name.empty()) return "";
  return r.qualifier.empty() ? r.name : r.qualifier + "." + r.name;
}

}  // namespace kestrune::tool::builtin
