/*
 * Cleans, joins, splits, compares and resolves slash-separated paths, and matches names against
 * shell patterns. Most functions work on text alone; Abs may ask for the working directory, and
 * EvalSymlinks reads the file system. Clean is the common base: joining, Abs, Rel, Dir and
 * EvalSymlinks pass through it, and Rel relies on its normal form. Match cuts the pattern at its
 * stars with ScanChunk and tests each piece with MatchChunk.
 */
#include "base/filepath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/env.h"
#include "base/strings.h"

namespace kestrune::filepath {

namespace {

bool IsSep(char c) {
  return c == kSeparator;
}

// The errno's text as Go's syscall package words it ("no such file or directory").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string op, std::string path, int err) {
  // The text is put together first because op and path are moved away on the next line.
  std::string text = op + " " + path + ": " + ErrnoText(err);
  return Error::WithDetail(std::move(text), FileError{std::move(op), std::move(path), err});
}

Error RelError(std::string_view basepath, std::string_view targpath) {
  return Error::New("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
}

// One chunk of a Match pattern: leading stars, then literal text up to the next star
// outside a class.
struct Chunk {
  bool star = false;
  std::string_view chunk;
  // Begins at the next star or is empty. "a*b[*]c" gives "a" with rest "*b[*]c", then a starred
  // "b[*]c" with nothing left.
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\') {
      // A trailing backslash is reported by MatchChunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

struct EscResult {
  char32_t r = 0;
  std::string_view rest;
  bool ok = false;
};

// One possibly escaped rune of a character class; the class must go on after it.
EscResult GetEsc(std::string_view chunk) {
  EscResult e;
  // A bare '-' or ']' cannot stand for itself here; it has to be escaped.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return e;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return e;
  }
  strings::DecodedRune d = strings::DecodeRune(chunk);
  e.r = d.rune;
  e.rest = chunk.substr(d.size);
  // Only an error rune one byte wide means bad encoding. Requiring more text after the rune lets
  // the caller read chunk[0] without checking.
  e.ok = !(d.rune == strings::kRuneError && d.size == 1) && !e.rest.empty();
  return e;
}

struct ChunkMatch {
  std::string_view rest;
  bool ok = false;
  bool bad_pattern = false;
};

// Matches chunk against the start of s. After a mismatch it still walks the whole
// chunk so that a malformed pattern is reported either way.
ChunkMatch MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // From here on s is read only while failed is false, which is what keeps s[0] in range below.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          strings::DecodedRune d = strings::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A ']' closes the class only after at least one entry, so "[]" reaches GetEsc and is
          // reported as malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          EscResult lo = GetEsc(chunk);
          if (!lo.ok) return {{}, false, true};
          chunk = lo.rest;
          char32_t hi = lo.r;
          if (chunk[0] == '-') {
            EscResult h = GetEsc(chunk.substr(1));
            if (!h.ok) return {{}, false, true};
            chunk = h.rest;
            hi = h.r;
          }
          // A reversed range such as "[z-a]" holds no rune and is not an error.
          if (lo.r <= r && r <= hi) match = true;
          ++nrange;
        }
        // For "[^a]", 'a' gives match and negated both true and fails; 'b' leaves them different
        // and passes.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // A '?' takes one whole rune, however many bytes, but not a separator.
          if (s[0] == kSeparator) failed = true;
          s.remove_prefix(strings::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        // Drops the backslash, so the byte after it is compared literally even if it is '*' or
        // '['.
        chunk.remove_prefix(1);
        if (chunk.empty()) return {{}, false, true};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return {};
  return {s, true, false};
}

// The working directory as Go's os.Getwd gives it: $PWD when it names the same
// directory (so a path reached through a link keeps its spelling), else getcwd.
Result<std::string> Getwd() {
  struct stat dot {};
  if (::stat(".", &dot) == 0) {
    std::optional<std::string> pwd = Getenv("PWD");
    struct stat d {};
    // A PWD left stale by a chdir names another device and inode, and is passed over.
    if (pwd && IsAbs(*pwd) && ::stat(pwd->c_str(), &d) == 0 && d.st_dev == dot.st_dev &&
        d.st_ino == dot.st_ino) {
      return *pwd;
    }
  }
  std::string wd(256, '\0');
  for (;;) {
    if (::getcwd(wd.data(), wd.size()) != nullptr) break;
    if (errno != ERANGE) return Fail(Error::New("getwd: " + ErrnoText(errno)));
    wd.resize(wd.size() * 2);
  }
  wd.resize(std::strlen(wd.c_str()));
  return wd;
}

// Most paths handed in are already clean (joined from clean parts, or cleaned
// before): one scan finds that, without rebuilding the path character by character.
bool AlreadyClean(std::string_view path) {
  // The path must not be empty, since path[0] is read below; Clean deals with that case first.
  if (path == "." || path == "/") return true;
  size_t i = IsSep(path[0]) ? 1 : 0;
  while (true) {
    const size_t j = path.find(kSeparator, i);
    const std::string_view elem = path.substr(i, j == std::string_view::npos ? j : j - i);
    // A trailing slash leaves an empty last element, so "a/" goes to the full rebuild. So does
    // "../a", which comes out unchanged.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}
}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  if (AlreadyClean(path)) return std::string(path);
  const bool rooted = IsSep(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back(kSeparator);
    r = 1;
    // Protects the root slash, so ".." at the root has nothing to remove and "/.." becomes "/".
    dotdot = 1;
  }
  while (r < n) {
    if (IsSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSep(path[r + 2]))) {
      r += 2;
      // For "a/b/../c", out is "a/b" here and is cut back to "a"; the next element then makes it
      // "a/c".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        // Leading ".." elements pile up and become untouchable: "../.." moves dotdot to 2 and then
        // 5, while "../a/.." still cuts back to "..".
        if (!out.empty()) out.push_back(kSeparator);
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(kSeparator);
      for (; r < n && !IsSep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
// Go's Join: empty leading elements are dropped, the rest joined and cleaned.
template <class Range>
std::string JoinRange(const Range& elems) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elems) {
    // Keeping a leading empty element would turn {"", "a"} into the rooted "/a". Later empty ones
    // only double a separator, which Clean removes.
    if (!started && e.empty()) continue;
    if (started) joined.push_back(kSeparator);
    joined.append(e);
    started = true;
  }
  // With nothing to join the result stays empty; Clean would make it ".".
  if (!started) return "";
  return Clean(joined);
}
}  // namespace

std::string JoinElems(std::initializer_list<std::string_view> elems) { return JoinRange(elems); }

std::string Join(const std::vector<std::string>& elems) { return JoinRange(elems); }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  Result<std::string> wd = Getwd();
  if (!wd) return Fail(wd.error());
  return JoinElems({*wd, path});
}

std::string AbsOrAsIs(std::string_view path) {
  Result<std::string> abs = Abs(path);
  return abs ? *abs : std::string(path);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // The current directory adds no elements, so the target "a/b" comes back as it is.
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == kSeparator;
  const bool targ_slashed = !targ.empty() && targ[0] == kSeparator;
  if (base_slashed != targ_slashed) return Fail(RelError(basepath, targpath));
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Steps over equal elements in both paths. For "/a/b" and "/a/c/d" it stops at "b" and "c",
  // giving "../c/d". It must end, because equal paths have already returned.
  for (;;) {
    while (bi < bl && base[bi] != kSeparator) ++bi;
    while (ti < tl && targ[ti] != kSeparator) ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Going up out of a ".." would need the name of a directory the text does not give. Cleaned
  // paths hold ".." only at the front, so testing this element is enough.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return Fail(RelError(basepath, targpath));
  if (b0 != bl) {
    // Base elements left: go up before going down.
    size_t seps = strings::Count(std::string_view(base).substr(b0), "/");
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out.append("/..");
    if (t0 != tl) {
      out.push_back(kSeparator);
      out.append(std::string_view(targ).substr(t0));
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  size_t i = path.rfind(kSeparator);
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  // Nothing is left when the path was all separators, as the empty path returned earlier.
  if (path.empty()) return std::string(1, kSeparator);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind(kSeparator);
  // The slash is kept so that "/a" gives "/"; a path without one gives ".".
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string Ext(std::string_view path) {
  // Stops at the last separator, so "a.b/c" has no extension and "x.tar.gz" has ".gz".
  for (size_t i = path.size(); i > 0 && !IsSep(path[i - 1]); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) {
  return !path.empty() && IsSep(path[0]);
}

SplitResult Split(std::string_view path) {
  size_t i = path.rfind(kSeparator);
  size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

std::vector<std::string> SplitList(std::string_view list) {
  if (list.empty()) return {};
  return strings::Split(list, std::string_view(&kListSeparator, 1));
}

Result<std::string> EvalSymlinks(std::string_view original) {
  // Walks the path component by component, as Go does, so that a relative path stays
  // relative and ".." applies to the resolved prefix.
  std::string path(original);
  // Length of the leading slash, the part of dest that ".." and links must not cut into.
  size_t vol_len = (!path.empty() && IsSep(path[0])) ? 1 : 0;
  std::string dest = path.substr(0, vol_len);
  int links_walked = 0;
  for (size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && IsSep(path[start])) ++start;
    end = start;
    while (end < path.size() && !IsSep(path[end])) ++end;
    if (end == start) break;
    std::string_view component = std::string_view(path).substr(start, end - start);
    if (component == ".") continue;
    if (component == "..") {
      // Back up over the last kept component, unless there is none or it is a ".."
      // that had to be kept.
      ptrdiff_t r = static_cast<ptrdiff_t>(dest.size()) - 1;
      for (; r >= static_cast<ptrdiff_t>(vol_len); --r) {
        if (IsSep(dest[static_cast<size_t>(r)])) break;
      }
      // With a single component nothing is cut: "/a" followed by ".." becomes "/a/..", which the
      // closing Clean reduces to "/".
      if (r < static_cast<ptrdiff_t>(vol_len) || dest.substr(static_cast<size_t>(r) + 1) == "..") {
        if (dest.size() > vol_len) dest.push_back(kSeparator);
        dest.append("..");
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      continue;
    }
    if (!dest.empty() && !IsSep(dest.back())) dest.push_back(kSeparator);
    dest.append(component);

    struct stat st {};
    // Uses lstat to see the link itself; stat would follow it and hide it from the walk.
    if (::lstat(dest.c_str(), &st) != 0) return Fail(PathError("lstat", dest, errno));
    if (!S_ISLNK(st.st_mode)) {
      // Any text after a non-directory fails, even just a trailing slash.
      if (!S_ISDIR(st.st_mode) && end < path.size()) {
        return Fail(Error::WithDetail(ErrnoText(ENOTDIR), FileError{"", "", ENOTDIR}));
      }
      continue;
    }
    // Also ends cycles: a link to itself would otherwise be followed forever.
    if (++links_walked > 255) return Fail(Error::New("EvalSymlinks: too many links"));
    std::string link(256, '\0');
    for (;;) {
      ssize_t len = ::readlink(dest.c_str(), link.data(), link.size());
      if (len < 0) return Fail(PathError("readlink", dest, errno));
      // readlink cuts long targets without an error, so only a result shorter than the buffer is
      // known to be complete.
      if (static_cast<size_t>(len) < link.size()) {
        link.resize(static_cast<size_t>(len));
        break;
      }
      link.resize(link.size() * 2);
    }
    // The target goes in front of the part not yet walked, and the walk restarts on it. For
    // "a/l/c" with l pointing to "x", path becomes "x/c" and dest goes back to "a".
    path = link + path.substr(end);
    if (!link.empty() && IsSep(link[0])) {
      dest = "/";
      end = 1;
      vol_len = 1;
    } else {
      // A relative link replaces the last component of dest.
      ptrdiff_t r = static_cast<ptrdiff_t>(dest.size()) - 1;
      for (; r >= static_cast<ptrdiff_t>(vol_len); --r) {
        if (IsSep(dest[static_cast<size_t>(r)])) break;
      }
      if (r < static_cast<ptrdiff_t>(vol_len)) {
        dest.resize(vol_len);
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      end = 0;
    }
  }
  return Clean(dest);
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest unless it has a separator.
      return name.find(kSeparator) == std::string_view::npos;
    }
    ChunkMatch m = MatchChunk(c.chunk, name);
    // The last chunk must use up the name; otherwise the star may still match more.
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    if (m.bad_pattern) return Fail(kErrBadPattern);
    bool matched_later = false;
    if (c.star) {
      // Lets the star take one more byte each time, up to a separator. "*.go" on "a.b.go" succeeds
      // when the star holds "a.b".
      for (size_t i = 0; i < name.size() && name[i] != kSeparator; ++i) {
        ChunkMatch t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t.ok) {
          // The last chunk must reach the end: "*a" on "aba" passes over the first 'a' and settles
          // on the final one.
          if (pattern.empty() && !t.rest.empty()) continue;
          // The earliest fit is kept for good, since any pattern left starts with another star
          // that can take up the slack.
          name = t.rest;
          matched_later = true;
          break;
        }
        if (t.bad_pattern) return Fail(kErrBadPattern);
      }
    }
    if (matched_later) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      // The empty name cannot match a chunk, so this call only checks its syntax.
      if (MatchChunk(rest.chunk, "").bad_pattern) return Fail(kErrBadPattern);
    }
    return false;
  }
  return name.empty();
}

// Paths already use '/', so both conversions are plain copies.
std::string ToSlash(std::string_view path) {
  return std::string(path);
}
std::string FromSlash(std::string_view path) {
  return std::string(path);
}
std::string VolumeName(std::string_view) {
  return "";
}

}  // namespace kestrune::filepath
