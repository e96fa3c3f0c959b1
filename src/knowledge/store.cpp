#include "knowledge/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/filepath.h"
#include "base/format.h"
#include "base/free_memory.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_tokens.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "config/lock.h"
#include "fileutil/os_error.h"
#include "fileutil/strict_write.h"
#include "fileutil/temp_file.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/types.h"
#include "knowledge/validation.h"

namespace kestrune::knowledge {

namespace {

// The length of an object hash: the lower-case hex of a SHA-256 digest.
constexpr size_t kHashChars = 2 * kSha256Size;

// The C library's words, as the store has always put them, with the errno they say.
Error KnowledgeStoreErrno(int err) {
  return fileutil::SystemErrnoError(err);
}

// Overwrites bytes that may hold a payload before their buffer is released.
void KnowledgeStoreWipe(std::string& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

// Whether hash is the lower-case hex of data's SHA-256, as hashBytes(data) == hash
// tells, but with no string made for the digest: a load checks every object file so.
bool KnowledgeStoreDigestIs(std::string_view data, std::string_view hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (hash.size() != 2 * kSha256Size) return false;
  const std::array<uint8_t, kSha256Size> digest = Sha256Bytes(data);
  for (size_t i = 0; i < digest.size(); ++i) {
    if (hash[2 * i] != kHex[digest[i] >> 4] || hash[2 * i + 1] != kHex[digest[i] & 15]) return false;
  }
  return true;
}

// Reads name under dirfd whole, at most limit+1 bytes, never following a link at its
// name, so an oversized file is recognised without reading it whole: one open, one
// fstat and one read into a buffer sized from it while the file does not grow. A read
// that returns exactly the size fstat gave ends there, with no second read to see the
// end: bytes appended after the fstat belong to a later state of the file, whose
// stamp (size, times) no longer matches the one given here. Plain calls: io_uring's
// linked open, read and close cost the kernel as much per file, and its statx runs on
// a worker thread, which costs more. path names the file in
// errors; it is made only then. st receives the opened file's status when given.
template <class PathOf>
Result<std::string> KnowledgeStoreReadAtLazy(int dirfd, const char* name, const PathOf& path_of, size_t limit,
                                             bool* absent, struct stat* st = nullptr) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    if (absent) *absent = (e == ENOENT);
    return Fail(Errorf("open %s: %w", path_of(), KnowledgeStoreErrno(e)));
  }
  struct stat local{};
  if (st == nullptr) st = &local;
  if (::fstat(fd, st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Errorf("stat %s: %w", path_of(), KnowledgeStoreErrno(e)));
  }
  size_t expected = S_ISREG(st->st_mode) && st->st_size > 0 ? static_cast<size_t>(st->st_size) : 0;
  std::string out(std::min(expected, limit) + 1, '\0');
  size_t filled = 0;
  while (filled <= limit && (expected == 0 || filled != expected)) {
    if (filled == out.size()) {
      // The file grew since fstat: a larger buffer, the old one wiped.
      std::string bigger(std::min(out.size() * 2, limit + 1), '\0');
      std::memcpy(bigger.data(), out.data(), filled);
      KnowledgeStoreWipe(out);
      out.swap(bigger);
    }
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      KnowledgeStoreWipe(out);
      return Fail(Errorf("read %s: %w", path_of(), KnowledgeStoreErrno(e)));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return out;
}

Result<std::string> KnowledgeStoreReadAt(int dirfd, const char* name, const std::string& path, size_t limit,
                                         bool* absent, struct stat* st = nullptr) {
  return KnowledgeStoreReadAtLazy(dirfd, name, [&]() -> const std::string& { return path; }, limit, absent, st);
}

Result<std::string> KnowledgeStoreReadBounded(const std::string& path, size_t limit, bool* absent) {
  return KnowledgeStoreReadAt(AT_FDCWD, path.c_str(), path, limit, absent);
}

std::string KnowledgeStoreSequenceName(uint64_t seq) { return Sprintf("%020d", seq); }

Json KnowledgeManifestMutationsJson(std::span<const detail::manifestMutation> mutations) {
  Json arr = Json::array();
  for (const auto& m : mutations) {
    Json e = Json::object();
    e["action"] = m.action;
    e["type"] = m.type;
    e["id"] = m.id;
    if (!m.object_hash.empty()) e["objectHash"] = m.object_hash;
    arr.push_back(std::move(e));
  }
  return arr;
}

std::vector<detail::manifestMutation> KnowledgeManifestMutationsOf(std::span<const Mutation> mutations) {
  std::vector<detail::manifestMutation> out;
  out.reserve(mutations.size());
  for (const auto& m : mutations) {
    detail::manifestMutation e{m.action, m.type, m.id, ""};
    if (m.action == kMutationUpsert) e.object_hash = hashBytes(m.value);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

bool isNotFound(const Error& err) { return err.Is(kErrObjectNotFound); }

Json ToJson(const CommitResult& v) {
  Json j = Json::object();
  j["operationId"] = v.operation_id;
  j["sequence"] = v.sequence;
  j["chainHash"] = v.chain_hash;
  if (!v.manifest_hash.empty()) j["manifestHash"] = v.manifest_hash;
  j["committedAt"] = v.committed_at;
  j["duplicate"] = v.duplicate;
  return j;
}

Json ToJson(const StoreStatus& v) {
  Json j = Json::object();
  j["root"] = v.root;
  j["sequence"] = v.sequence;
  j["chainHash"] = v.chain_hash;
  j["readOnly"] = v.read_only;
  if (!v.issue.empty()) j["issue"] = v.issue;
  j["objectCount"] = v.object_count;
  j["operationCount"] = v.operation_count;
  return j;
}

std::string RootForStateDir(std::string_view state_dir) {
  std::string_view dir = strings::TrimSpace(state_dir);
  if (dir.empty()) return "";
  return filepath::Join(filepath::Clean(dir), "knowledge", "v1");
}

std::string chainHash(std::string_view previous, std::string_view manifest_bytes) {
  std::string data;
  data.reserve(previous.size() + 1 + manifest_bytes.size());
  data.append(previous);
  data.push_back('\0');
  data.append(manifest_bytes);
  return hashBytes(data);
}

namespace {

// Texts the compact JSON writer copies as they are: printable ASCII but for the
// quote, the backslash and the three it escapes for HTML.
bool KnowledgeJsonVerbatim(std::string_view s) {
  static constexpr auto kVerbatim = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c <= 0x7e; ++c) {
      t[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
    return t;
  }();
  bool all = true;
  for (char ch : s) all &= kVerbatim[static_cast<unsigned char>(ch)];
  return all;
}

// The compact JSON of the manifest hash, written directly when every text is copied
// verbatim (the bytes are then those of the tree's marshal); nullopt otherwise.
std::optional<std::string> KnowledgeManifestHashText(std::string_view reason,
                                                     std::span<const detail::manifestMutation> mutations) {
  size_t size = reason.size() + 32;
  for (const auto& m : mutations) {
    if (!KnowledgeJsonVerbatim(m.action) || !KnowledgeJsonVerbatim(m.type) || !KnowledgeJsonVerbatim(m.id) ||
        !KnowledgeJsonVerbatim(m.object_hash)) {
      return std::nullopt;
    }
    size += m.action.size() + m.type.size() + m.id.size() + m.object_hash.size() + 56;
  }
  if (!KnowledgeJsonVerbatim(reason)) return std::nullopt;
  std::string out;
  out.reserve(size);
  out.append("{");
  if (!reason.empty()) out.append("\"reason\":\"").append(reason).append("\",");
  out.append("\"mutations\":[");
  for (size_t i = 0; i < mutations.size(); ++i) {
    const auto& m = mutations[i];
    if (i > 0) out.push_back(',');
    out.append("{\"action\":\"").append(m.action).append("\",\"type\":\"").append(m.type);
    out.append("\",\"id\":\"").append(m.id).append("\"");
    if (!m.object_hash.empty()) out.append(",\"objectHash\":\"").append(m.object_hash).append("\"");
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

}  // namespace

std::string detail::manifestMutationHash(std::string_view reason, std::span<const manifestMutation> mutations) {
  // A compacted store's last manifest names every live object: its hash is written
  // without a tree whenever the texts allow.
  if (auto text = KnowledgeManifestHashText(strings::TrimSpace(reason), mutations)) return hashBytes(*text);
  return manifestMutationHashTree(reason, mutations);
}

std::string detail::manifestMutationHashTree(std::string_view reason, std::span<const manifestMutation> mutations) {
  Json j = Json::object();
  std::string_view r = strings::TrimSpace(reason);
  if (!r.empty()) j["reason"] = std::string(r);
  j["mutations"] = KnowledgeManifestMutationsJson(mutations);
  return hashBytes(MustMarshal(j));
}

std::string commitRequestManifestHash(const CommitRequest& request) {
  Json j = Json::object();
  std::string_view r = strings::TrimSpace(request.reason);
  if (!r.empty()) j["reason"] = std::string(r);
  j["mutations"] = KnowledgeManifestMutationsJson(KnowledgeManifestMutationsOf(request.mutations));
  if (!request.preconditions.empty() || request.expected_sequence != 0) {
    if (request.preconditions.empty()) {
      j["preconditions"] = nullptr;
    } else {
      Json arr = Json::array();
      for (const auto& p : request.preconditions) {
        Json e = Json::object();
        e["Type"] = p.type;
        e["ID"] = p.id;
        e["ExpectedHash"] = p.expected_hash;
        e["MustBeAbsent"] = p.must_be_absent;
        arr.push_back(std::move(e));
      }
      j["preconditions"] = std::move(arr);
    }
    if (request.expected_sequence != 0) j["expectedSequence"] = request.expected_sequence;
  }
  return hashBytes(MustMarshal(j));
}

Result<Mutation> NewUpsertPayload(std::string_view type, std::string_view id, std::string payload) {
  if (!IsSupportedObjectType(type)) return Fail(Errorf("knowledge mutation: unsupported object type %q", type));
  TRY(validateIdentifier(id));
  if (payload.empty() || payload.size() > kMaxObjectBytes) {
    return Fail(Errorf("knowledge mutation %s/%s has invalid size %d", type, id, payload.size()));
  }
  TRY(validateObjectPayload(type, id, payload));
  return Mutation{std::string(kMutationUpsert), std::string(type), std::string(id), std::move(payload)};
}

Result<Mutation> NewPurge(std::string_view type, std::string_view id) {
  if (!IsSupportedObjectType(type)) return Fail(Errorf("knowledge purge: unsupported object type %q", type));
  TRY(validateIdentifier(id));
  return Mutation{std::string(kMutationPurge), std::string(type), std::string(id), ""};
}

namespace detail {

KnowledgeStoreFileOps defaultKnowledgeStoreFileOps() {
  KnowledgeStoreFileOps ops;
  ops.atomic_write = [](const std::string& path, std::string_view data, mode_t perm) {
    return fileutil::AtomicWriteFileStrictUnflushedUnswept(path, data, perm).err;
  };
  ops.rewrite = [](const std::string& path, std::string_view data, mode_t perm) -> Error {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd < 0) return Errorf("open %s: %w", path, KnowledgeStoreErrno(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      // Not a plain file of its own (another name shares it): replaced whole instead.
      ::close(fd);
      return fileutil::AtomicWriteFileStrictUnflushedUnswept(path, data, perm).err;
    }
    Error err;
    for (size_t done = 0; !err && done < data.size();) {
      ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Errorf("write %s: %w", path, KnowledgeStoreErrno(errno));
      } else if (n == 0) {
        err = Errorf("write %s: %w", path, fileutil::kErrShortWrite);
      } else {
        done += static_cast<size_t>(n);
      }
    }
    if (!err && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
      err = Errorf("truncate %s: %w", path, KnowledgeStoreErrno(errno));
    }
    if (!err && (st.st_mode & 07777) != perm && ::fchmod(fd, perm) != 0) {
      err = Errorf("chmod %s: %w", path, KnowledgeStoreErrno(errno));
    }
    if (::close(fd) != 0 && !err) err = Errorf("close %s: %w", path, KnowledgeStoreErrno(errno));
    return err;
  };
  ops.mkdir = [](const std::string& path, mode_t mode) -> Error {
    if (::mkdir(path.c_str(), mode) != 0) return Errorf("mkdir %s: %w", path, KnowledgeStoreErrno(errno));
    return {};
  };
  ops.rename = [](const std::string& from, const std::string& to) -> Error {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Errorf("rename %s %s: %w", from, to, KnowledgeStoreErrno(errno));
    }
    return {};
  };
  ops.remove_all = [](const std::string& path) -> Error {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Errorf("remove %s: %w", path, fileutil::SystemErrnoError(ec.value()));
    return {};
  };
  ops.sync_dir = [](const std::string& dir) { return fileutil::SyncDirStrict(dir); };
  ops.create_exclusive = [](const std::string& path, mode_t mode) -> Result<int> {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return Fail(Errorf("open %s: %w", path, KnowledgeStoreErrno(errno)));
    return fd;
  };
  ops.write = [](int fd, std::string_view data) -> Error {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return KnowledgeStoreErrno(errno);
      }
      if (n == 0) return fileutil::kErrShortWrite;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
  ops.fsync = [](int fd) -> Error {
    if (::fsync(fd) != 0) return KnowledgeStoreErrno(errno);
    return {};
  };
  ops.close = [](int fd) -> Error {
    if (::close(fd) != 0) return KnowledgeStoreErrno(errno);
    return {};
  };
  return ops;
}

KnowledgeStoreFileOps& knowledgeStoreFileOps() {
  static KnowledgeStoreFileOps ops = defaultKnowledgeStoreFileOps();
  return ops;
}

size_t& knowledgeManifestWriteBound() {
  static size_t bound = kMaxManifestBytes;
  return bound;
}

size_t& knowledgeVerifiedPayloadBudget() {
  static size_t budget = 0;
  return budget;
}

int64_t& knowledgeStampSettleNanos() {
  static int64_t settle = int64_t{2'000'000'000};
  return settle;
}

Result<std::string> encodeManifest(const commitManifest& m) {
  Json j = Json::object();
  j["schemaVersion"] = m.schema_version;
  j["sequence"] = m.sequence;
  j["previousHash"] = m.previous_hash;
  j["operationId"] = m.operation_id;
  if (!m.reason.empty()) j["reason"] = m.reason;
  if (!m.request_hash.empty()) j["requestHash"] = m.request_hash;
  j["committedAt"] = m.committed_at;
  // A manifest without changes (only compaction writes them) records null.
  j["mutations"] = m.mutations.empty() ? Json(nullptr) : KnowledgeManifestMutationsJson(m.mutations);
  return MarshalIndent(j, "", "  ");
}

namespace {

// A reader of the exact text encodeManifest writes, and of nothing else: the keys in
// their order and indentation, strings of printable ASCII without escapes, numbers
// of plain digits. Whatever it declines is decoded as any JSON is, so for every text
// it reads the result is the one the tree decoder gives, and every error is that
// decoder's.
class KnowledgeManifestReader {
 public:
  explicit KnowledgeManifestReader(std::string_view text) : text_(text) {}

  bool Literal(std::string_view lit) {
    if (text_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  bool String(std::string* out) {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    size_t end = pos_ + 1;
    for (; end < text_.size() && text_[end] != '"'; ++end) {
      const auto c = static_cast<unsigned char>(text_[end]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    if (end >= text_.size()) return false;
    out->assign(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return true;
  }
  bool Unsigned(uint64_t* out) {
    size_t end = pos_;
    uint64_t v = 0;
    for (; end < text_.size() && text_[end] >= '0' && text_[end] <= '9'; ++end) {
      const auto d = static_cast<uint64_t>(text_[end] - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
    // No digits, a leading zero, or a fraction or exponent after them.
    if (end == pos_ || (text_[pos_] == '0' && end - pos_ > 1)) return false;
    if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) return false;
    pos_ = end;
    *out = v;
    return true;
  }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<commitManifest> KnowledgeManifestReadCanonical(std::string_view bytes) {
  KnowledgeManifestReader r(bytes);
  commitManifest m;
  uint64_t schema = 0;
  std::string committed;
  if (!r.Literal("{\n  \"schemaVersion\": ") || !r.Unsigned(&schema) || schema > INT32_MAX ||
      !r.Literal(",\n  \"sequence\": ") || !r.Unsigned(&m.sequence) || !r.Literal(",\n  \"previousHash\": ") ||
      !r.String(&m.previous_hash) || !r.Literal(",\n  \"operationId\": ") || !r.String(&m.operation_id)) {
    return std::nullopt;
  }
  m.schema_version = static_cast<int>(schema);
  if (r.Literal(",\n  \"reason\": ") && !r.String(&m.reason)) return std::nullopt;
  if (r.Literal(",\n  \"requestHash\": ") && !r.String(&m.request_hash)) return std::nullopt;
  if (!r.Literal(",\n  \"committedAt\": ") || !r.String(&committed) || !r.Literal(",\n  \"mutations\": ")) {
    return std::nullopt;
  }
  auto at = ParseRFC3339(committed);
  if (!at) return std::nullopt;
  m.committed_at = *at;
  if (!r.Literal("null") && !r.Literal("[]")) {
    if (!r.Literal("[")) return std::nullopt;
    do {
      manifestMutation& mm = m.mutations.emplace_back();
      if (!r.Literal("\n    {\n      \"action\": ") || !r.String(&mm.action) || !r.Literal(",\n      \"type\": ") ||
          !r.String(&mm.type) || !r.Literal(",\n      \"id\": ") || !r.String(&mm.id)) {
        return std::nullopt;
      }
      if (r.Literal(",\n      \"objectHash\": ") && !r.String(&mm.object_hash)) return std::nullopt;
      if (!r.Literal("\n    }")) return std::nullopt;
    } while (r.Literal(","));
    if (!r.Literal("\n  ]")) return std::nullopt;
  }
  if (!r.Literal("\n}") || !r.AtEnd()) return std::nullopt;
  return m;
}

}  // namespace

Result<commitManifest> decodeManifest(std::string_view bytes) {
  // Nearly every manifest is one this store wrote; a full parse is kept for the rest.
  if (auto m = KnowledgeManifestReadCanonical(bytes)) return std::move(*m);
  return decodeManifestTree(bytes);
}

Result<commitManifest> decodeManifestTree(std::string_view bytes) {
  Json j = TRY(ParseJson(bytes));
  TRY(ExpectType(j, Json::value_t::object, "manifest"));
  commitManifest m;
  m.schema_version = 0;
  TRY(GetInt(j, "schemaVersion", &m.schema_version));
  TRY(GetUint(j, "sequence", &m.sequence));
  TRY(GetString(j, "previousHash", &m.previous_hash));
  TRY(GetString(j, "operationId", &m.operation_id));
  TRY(GetString(j, "reason", &m.reason));
  TRY(GetString(j, "requestHash", &m.request_hash));
  TRY(GetTime(j, "committedAt", &m.committed_at));
  const Json* muts = FindKeyFold(j, "mutations");
  if (muts != nullptr && !muts->is_null()) {
    TRY(ExpectType(*muts, Json::value_t::array, "mutations"));
    for (const Json& e : *muts) {
      TRY(ExpectType(e, Json::value_t::object, "mutations"));
      manifestMutation mm;
      TRY(GetString(e, "action", &mm.action));
      TRY(GetString(e, "type", &mm.type));
      TRY(GetString(e, "id", &mm.id));
      TRY(GetString(e, "objectHash", &mm.object_hash));
      m.mutations.push_back(std::move(mm));
    }
  }
  return m;
}

Error ensurePrivateDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  // Create every missing parent through the replaceable table, outermost first.
  std::vector<std::string> missing;
  for (std::filesystem::path cur = p; !cur.empty(); cur = cur.parent_path()) {
    struct stat st{};
    if (::lstat(cur.c_str(), &st) == 0) break;
    missing.push_back(cur.string());
    if (cur == cur.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Error err = knowledgeStoreFileOps().mkdir(*it, 0700)) {
      struct stat st{};
      if (::lstat(it->c_str(), &st) != 0) return Errorf("knowledge create directory %s: %w", path, err);
    }
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    return Errorf("knowledge inspect directory %s: %w", path, KnowledgeStoreErrno(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("knowledge directory is unsafe: %s", path);
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return Errorf("knowledge protect directory %s: %w", path, KnowledgeStoreErrno(errno));
  }
  return {};
}

std::optional<uint64_t> parseSequence(std::string_view name) {
  if (name.size() != 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

Error validateManifestMutation(std::string_view action, std::string_view type, std::string_view id,
                               std::string_view object_hash) {
  if (!IsSupportedObjectType(type)) return Errorf("unsupported object type %q", type);
  TRY(validateIdentifier(id));
  if (action == kMutationPurge) {
    if (!object_hash.empty()) return Errorf("purge %s/%s must not reference an object", type, id);
    return {};
  }
  if (action == kMutationUpsert) {
    if (!validHash(object_hash)) return Errorf("upsert %s/%s has invalid object hash", type, id);
    return {};
  }
  return Errorf("unsupported mutation action %q", action);
}

// One JSON value whose every number a double holds: what a reader that parses a stored
// payload into a tree accepts, since the tree converts numbers. One pass of the
// tokenizer, not a tree: a tree of a payload of tens of megabytes cost more than the
// rest of a commit, and validateObjectPayload reads it again by the stricter rules.
bool PayloadParsesAsATree(std::string_view payload) {
  json::Tokenizer tok(payload);
  for (;;) {
    Result<json::Token> t = tok.Next();
    if (!t) return false;
    if (t->kind == json::TokenKind::kEnd) return true;
    if (t->kind == json::TokenKind::kNumber && !std::isfinite(std::strtod(std::string(t->text).c_str(), nullptr)))
      return false;
  }
}

Error validateMutation(const Mutation& m) {
  if (!IsSupportedObjectType(m.type)) return Errorf("unsupported object type %q", m.type);
  TRY(validateIdentifier(m.id));
  if (m.action == kMutationPurge) {
    if (!m.value.empty()) return Errorf("purge %s/%s must not include a payload", m.type, m.id);
    return {};
  }
  if (m.action == kMutationUpsert) {
    if (m.value.empty() || m.value.size() > kMaxObjectBytes || !PayloadParsesAsATree(m.value)) {
      return Errorf("upsert %s/%s has invalid JSON payload", m.type, m.id);
    }
    return validateObjectPayload(m.type, m.id, m.value);
  }
  return Errorf("unsupported mutation action %q", m.action);
}

Error validateObjectPrecondition(const ObjectPrecondition& p) {
  if (!IsSupportedObjectType(p.type) || validateIdentifier(p.id)) return Error::New("invalid object identity");
  if (p.must_be_absent) {
    if (!p.expected_hash.empty()) return Error::New("absent object precondition includes a hash");
    return {};
  }
  if (!validHash(p.expected_hash)) return Error::New("object precondition has invalid hash");
  return {};
}

}  // namespace detail

using detail::knowledgeStoreFileOps;

std::string Store::headPath() const { return filepath::Join(root_, "HEAD"); }
std::string Store::commitsDir() const { return filepath::Join(root_, "commits"); }

std::string Store::objectPath(std::string_view hash) const {
  std::string shard = hash.size() < 2 ? std::string("invalid") : std::string(hash.substr(0, 2));
  return filepath::Join(root_, "objects", shard, std::string(hash) + ".json");
}

Result<std::string> Store::readObject(std::string_view hash) const {
  if (!validHash(hash)) return Fail(Error::New("knowledge object has invalid hash"));
  auto data = KnowledgeStoreReadBounded(objectPath(hash), kMaxObjectBytes, nullptr);
  if (!data) return Fail(Errorf("knowledge read object %s: %w", hash, data.error()));
  if (data->size() > kMaxObjectBytes || hashBytes(*data) != hash) {
    KnowledgeStoreWipe(*data);
    return Fail(Errorf("%w: object %s failed verification", kErrStoreCorrupt, hash));
  }
  return data;
}

Error Store::writeObject(std::string_view hash, std::string_view payload,
                         std::vector<std::string>* unflushed) const {
  std::string path = objectPath(hash);
  bool absent = false;
  auto existing = KnowledgeStoreReadBounded(path, kMaxObjectBytes, &absent);
  if (!existing) {
    if (!absent) return Errorf("knowledge inspect object %s: %w", hash, existing.error());
    const std::string shard = filepath::Dir(path);
    struct stat shard_st{};
    // A shard made now is a new name in the objects folder, flushed after the shard's own.
    const bool new_shard = ::lstat(shard.c_str(), &shard_st) != 0;
    if (Error err = detail::ensurePrivateDir(shard)) {
      return Errorf("knowledge write object %s: %w", hash, err);
    }
    if (Error err = knowledgeStoreFileOps().atomic_write(path, payload, 0600)) {
      return Errorf("knowledge write object %s: %w", hash, err);
    }
    unflushed->push_back(shard);
    if (new_shard) unflushed->push_back(filepath::Dir(shard));
    return {};
  }
  const bool same = *existing == payload && hashBytes(*existing) == hash;
  KnowledgeStoreWipe(*existing);
  if (same) return {};
  return Errorf("%w: object hash collision %s", kErrStoreCorrupt, hash);
}

Result<detail::headRecord> Store::readHead() const {
  std::string bytes = TRY(KnowledgeStoreReadBounded(headPath(), kMaxManifestBytes, nullptr));
  Json j = TRY(ParseJson(bytes));
  TRY(ExpectType(j, Json::value_t::object, "HEAD"));
  detail::headRecord h;
  h.schema_version = 0;
  TRY(GetInt(j, "schemaVersion", &h.schema_version));
  TRY(GetUint(j, "sequence", &h.sequence));
  TRY(GetString(j, "chainHash", &h.chain_hash));
  TRY(GetTime(j, "updatedAt", &h.updated_at));
  if (h.schema_version != 1 || (h.sequence != 0 && !validHash(h.chain_hash))) {
    return Fail(Error::New("invalid knowledge HEAD"));
  }
  return h;
}

Error Store::writeHead(uint64_t sequence, std::string_view chain_hash, const Time& updated_at) const {
  Json j = Json::object();
  j["schemaVersion"] = 1;
  j["sequence"] = sequence;
  j["chainHash"] = std::string(chain_hash);
  j["updatedAt"] = updated_at;
  std::string bytes = TRY(MarshalIndent(j, "", "  "));
  return knowledgeStoreFileOps().rewrite(headPath(), bytes, 0600);
}

Error Store::ensureLayout() const {
  TRY(detail::ensurePrivateDir(root_));
  for (const char* name : {"commits", "objects", "quarantine", "jobs", "projections"}) {
    TRY(detail::ensurePrivateDir(filepath::Join(root_, name)));
  }
  return {};
}

namespace {

// The names of dir's entries that are directories (not links to one); a listing error
// is its system text alone.
Result<std::vector<std::string>> KnowledgeStoreListDirectories(const std::string& dir) {
  auto entries = fileutil::ListDirEntries(dir);
  if (!entries) {
    const auto* file = entries.error().As<filepath::FileError>();
    return Fail(file != nullptr ? Error::New(std::generic_category().message(file->errno_value)) : entries.error());
  }
  std::vector<std::string> out;
  for (fileutil::DirEntryInfo& e : *entries) {
    if (e.is_dir) out.push_back(std::move(e.name));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> Store::quarantineTemporaryCommits() const {
  auto listed = KnowledgeStoreListDirectories(commitsDir());
  if (!listed) return Fail(Errorf("knowledge read commits: %w", listed.error()));
  std::vector<std::string> staged;
  std::erase_if(*listed, [&](std::string& name) {
    if (!name.starts_with(".tmp-")) return false;
    staged.push_back(std::move(name));
    return true;
  });
  for (const std::string& name : staged) {
    std::string target = filepath::Join(
        root_, "quarantine", Sprintf("commit-%d-%s", utcNow().UnixNano(), std::string_view(name).substr(5)));
    if (Error err = knowledgeStoreFileOps().rename(filepath::Join(commitsDir(), name), target)) {
      return Fail(Errorf("knowledge quarantine temporary commit: %w", err));
    }
  }
  // Only a move out needs the flush; what was listed is flushed by whoever commits on it.
  if (!staged.empty()) TRY(knowledgeStoreFileOps().sync_dir(commitsDir()));
  return std::move(*listed);
}

namespace {

// What a load's commit holds until its manifest is read: one error for them all, since
// a load of a thousand commits spent a tenth of a millisecond making one for each.
const Error& KnowledgeStoreManifestNotRead() {
  static const Error err = Error::New("knowledge manifest was not read");
  return err;
}

// The manifest of sequence under the commits directory commits_fd (AT_FDCWD: under
// commits_dir), read whole and decoded; st receives the file's status.
Result<Store::manifestRead> KnowledgeStoreReadManifestAt(int commits_fd, const std::string& commits_dir,
                                                         uint64_t sequence, struct stat* st) {
  std::string rel = KnowledgeStoreSequenceName(sequence) + "/manifest.json";
  std::string path = filepath::Join(commits_dir, rel);
  Store::manifestRead out;
  out.bytes = TRY(KnowledgeStoreReadAt(commits_fd, commits_fd == AT_FDCWD ? path.c_str() : rel.c_str(), path,
                                       kMaxManifestBytes, nullptr, st));
  if (out.bytes.size() > kMaxManifestBytes) {
    return Fail(Errorf("knowledge manifest exceeds %d bytes", kMaxManifestBytes));
  }
  out.manifest = TRY(detail::decodeManifest(out.bytes));
  return out;
}

}  // namespace

Result<Store::manifestRead> Store::readManifest(uint64_t sequence) const {
  return KnowledgeStoreReadManifestAt(AT_FDCWD, commitsDir(), sequence, nullptr);
}

namespace {

// applyManifestToState's changes to the live objects, the object hashes copied, or
// moved out of the manifest when it is one a load has no further use for.
template <class Manifest>
void KnowledgeStoreApplyChanges(detail::storeState& state, Manifest& manifest) {
  constexpr bool kMove = !std::is_const_v<Manifest>;
  // A commit's changes mostly run in long stretches of one type: its map is looked up
  // again only when the type changes.
  const std::string* last_type = nullptr;
  LiveIndex::mapped_type* of_type = nullptr;
  for (auto& m : manifest.mutations) {
    if (last_type == nullptr || m.type != *last_type) {
      of_type = &state.objects[m.type];
      last_type = &m.type;
    }
    if (m.action == kMutationUpsert) {
      if constexpr (kMove) {
        (*of_type)[m.id] = detail::recordPointer{std::move(m.object_hash), manifest.sequence};
      } else {
        (*of_type)[m.id] = detail::recordPointer{m.object_hash, manifest.sequence};
      }
    } else {
      of_type->erase(m.id);
    }
  }
}

// applyManifestToState's record of the commit: its operation and the head.
void KnowledgeStoreApplyRecord(detail::storeState& state, const std::string& chain_hash,
                               const detail::commitManifest& manifest) {
  std::string manifest_hash = manifest.request_hash.empty()
                                  ? detail::manifestMutationHash(manifest.reason, manifest.mutations)
                                  : manifest.request_hash;
  state.operations[manifest.operation_id] =
      CommitResult{manifest.operation_id, manifest.sequence, chain_hash, manifest_hash, manifest.committed_at, false};
  state.head = detail::headRecord{1, manifest.sequence, chain_hash, manifest.committed_at};
}

}  // namespace

void Store::applyManifestToState(detail::storeState& state, const std::string& chain_hash,
                                 const detail::commitManifest& manifest) {
  KnowledgeStoreApplyChanges(state, manifest);
  KnowledgeStoreApplyRecord(state, chain_hash, manifest);
}

namespace {

int64_t KnowledgeStoreNanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

bool Store::fileStamp::matches(const struct stat& st) const {
  return settled && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
         KnowledgeStoreNanos(st.st_mtim) == mtime_ns && KnowledgeStoreNanos(st.st_ctim) == ctime_ns;
}

bool Store::fileStamp::same(const struct stat& st) const {
  return ino != 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
         KnowledgeStoreNanos(st.st_mtim) == mtime_ns && KnowledgeStoreNanos(st.st_ctim) == ctime_ns;
}

Store::verifiedObject::~verifiedObject() {
  if (payload) KnowledgeStoreWipe(*payload);
}

// Descriptors of one load: the commits and objects directories, opened once so each
// file is found from them. The objects are found as "<shard>/<name>" rather than from
// a descriptor of each shard: the reading threads find the shard in the kernel's cache
// at less cost than opening and closing 256 directories on this thread every load.
struct Store::loadScratch {
  int commits_fd = -1;
  int objects_fd = -1;
  int64_t started_ns = 0;

  explicit loadScratch(const std::string& root) {
    commits_fd = ::open(filepath::Join(root, "commits").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    objects_fd = ::open(filepath::Join(root, "objects").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    started_ns = KnowledgeStoreNanos(now);
  }
  ~loadScratch() {
    if (commits_fd >= 0) ::close(commits_fd);
    if (objects_fd >= 0) ::close(objects_fd);
  }
  loadScratch(const loadScratch&) = delete;
  loadScratch& operator=(const loadScratch&) = delete;

  // hash's file under the objects directory, "<first two>/<hash>.json", in name;
  // false when it does not fit there (the caller then reads by the whole path, whose
  // error names what is wrong).
  static bool objectName(std::string_view hash, std::array<char, 80>& name) {
    constexpr std::string_view kSuffix = ".json";
    if (hash.size() < 2 || 3 + hash.size() + kSuffix.size() >= name.size()) return false;
    char* at = name.data();
    *at++ = hash[0];
    *at++ = hash[1];
    *at++ = '/';
    at = std::copy(hash.begin(), hash.end(), at);
    at = std::copy(kSuffix.begin(), kSuffix.end(), at);
    *at = '\0';
    return true;
  }
  // hash's file under its shard's directory, "<hash>.json", in name.
  static bool shardName(std::string_view hash, std::array<char, 80>& name) {
    constexpr std::string_view kSuffix = ".json";
    if (hash.size() < 2 || hash.size() + kSuffix.size() >= name.size()) return false;
    char* at = std::copy(hash.begin(), hash.end(), name.data());
    at = std::copy(kSuffix.begin(), kSuffix.end(), at);
    *at = '\0';
    return true;
  }
  fileStamp stampOf(const struct stat& st) const {
    fileStamp s{st.st_dev, st.st_ino, st.st_size, KnowledgeStoreNanos(st.st_mtim), KnowledgeStoreNanos(st.st_ctim),
                false};
    // A change settles once the clock that stamps files has certainly moved past it;
    // a file read before then is read again at the next load, since a rewrite within
    // the same tick could leave every part of its stamp as it was.
    s.settled = std::max(s.mtime_ns, s.ctime_ns) + detail::knowledgeStampSettleNanos() < started_ns;
    return s;
  }
};

namespace {

// The threads that read a store's files: sixteen when each may have a descriptor table
// of its own; else eight, past which threads that open files mostly wait for one
// another on the shared table's lock.
size_t KnowledgeStoreThreads() { return PrivateDescriptorTables() ? 16 : 8; }

// Runs f(0) .. f(n-1) on those threads when n is large enough to repay them; f must
// only touch its own index's results, and close every descriptor it opens.
template <class F>
void KnowledgeStoreParallel(size_t n, size_t batch, const F& f) {
  ParallelForFiles(n, batch, KnowledgeStoreThreads(), f, [] {});
}

// The same while first() runs on the calling thread, which joins the work only once
// first() is done: one thread more keeps as many at the work meanwhile.
template <class F, class G>
void KnowledgeStoreParallel(size_t n, size_t batch, const F& f, const G& first) {
  ParallelForFiles(n, batch, KnowledgeStoreThreads() + 1, f, first);
}

}  // namespace

namespace {

// The largest object file read ahead in one call, and read by a load's check into a
// buffer on the stack.
constexpr size_t kKnowledgeReadAheadBytes = 16 << 10;

// A small object file under dir read whole into buffer, as KnowledgeStoreReadAt reads
// it (one open, one fstat, reads up to the size fstat gave), and its bytes verified
// against hash, with no allocation: the size read, or nothing when the file is not a
// regular file smaller than the buffer, could not be read whole, or does not verify.
// The caller then reads it as every other read does, whose errors are the store's.
std::optional<size_t> KnowledgeStoreReadSmallVerified(int dir, const char* name, std::string_view hash,
                                                      std::array<char, kKnowledgeReadAheadBytes>& buffer,
                                                      struct stat& st) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<size_t>(st.st_size) >= buffer.size()) {
    ::close(fd);
    return std::nullopt;
  }
  const size_t expected = static_cast<size_t>(st.st_size);
  size_t filled = 0;
  while (filled != expected) {
    const ssize_t n = ::read(fd, buffer.data() + filled, expected - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  if (filled == expected && KnowledgeStoreDigestIs(std::string_view(buffer.data(), filled), hash)) return filled;
  explicit_bzero(buffer.data(), filled);
  return std::nullopt;
}

}  // namespace

// The outcome of checking one object file, made on a worker thread and merged into
// verified_objects_ by the load.
struct Store::objectCheck {
  std::string_view hash;
  verifiedObject* cached = nullptr;  // the earlier verification, if any
  Error err;
  bool unchanged = false;  // the cached verification still holds
  fileStamp stamp;
  std::string payload;  // kept when the budget allowed
  bool keep = false;
  // The object's shard, by its hash's first two characters as lower-case hex digits
  // (0 to 255), or 256 when they are not: set by a load's listing.
  uint16_t shard = 256;
};

void Store::checkObject(const loadScratch& scratch, objectCheck& c, std::atomic<size_t>& kept_bytes,
                        size_t budget, int shard_fd) const {
  const std::string_view hash = c.hash;
  if (!validHash(hash)) {
    c.err = Error::New("knowledge object has invalid hash");
    return;
  }
  // A valid hash is 64 characters: its file's name under the objects directory (or
  // under its shard's, when that is held open) fits on the stack.
  std::array<char, 80> name;
  int dir = -1;
  if (shard_fd >= 0 && loadScratch::shardName(hash, name)) {
    dir = shard_fd;
  } else if (scratch.objects_fd >= 0 && loadScratch::objectName(hash, name)) {
    dir = scratch.objects_fd;
  }
  if (c.cached != nullptr && c.cached->stamp.settled && dir >= 0) {
    struct stat st{};
    if (::fstatat(dir, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && c.cached->stamp.matches(st)) {
      c.unchanged = true;
      return;
    }
  }
  const bool kept_before = c.cached != nullptr && c.cached->kept;
  // Keeps a verified payload of size bytes while the budget allows; the check reserves
  // nothing of a budget the payload cannot fit, so that threads do not contend for it.
  auto keep = [&](size_t size) {
    if (kept_before || size > budget) return false;
    if (kept_bytes.fetch_add(size) + size <= budget) return true;
    kept_bytes.fetch_sub(size);
    return false;
  };
  struct stat st{};
  if (dir >= 0) {
    // Most objects are a few hundred bytes: read and hashed on the stack.
    std::array<char, kKnowledgeReadAheadBytes> buffer;
    if (const std::optional<size_t> n = KnowledgeStoreReadSmallVerified(dir, name.data(), hash, buffer, st)) {
      c.stamp = scratch.stampOf(st);
      if (keep(*n)) {
        c.payload.assign(buffer.data(), *n);
        c.keep = true;
      }
      explicit_bzero(buffer.data(), *n);
      return;
    }
  }
  Result<std::string> data = Fail(Error::New("knowledge object was not read"));
  if (dir >= 0) {
    data = KnowledgeStoreReadAtLazy(dir, name.data(), [&] { return objectPath(hash); }, kMaxObjectBytes, nullptr,
                                    &st);
  } else {
    const std::string path = objectPath(hash);
    data = KnowledgeStoreReadAt(AT_FDCWD, path.c_str(), path, kMaxObjectBytes, nullptr, &st);
  }
  if (!data) {
    c.err = Errorf("knowledge read object %s: %w", hash, data.error());
    return;
  }
  if (data->size() > kMaxObjectBytes || !KnowledgeStoreDigestIs(*data, hash)) {
    KnowledgeStoreWipe(*data);
    c.err = Errorf("%w: object %s failed verification", kErrStoreCorrupt, hash);
    return;
  }
  c.stamp = scratch.stampOf(st);
  // The same hash means the same bytes: a payload already kept stays.
  if (keep(data->size())) {
    c.payload = std::move(*data);
    c.keep = true;
  } else {
    KnowledgeStoreWipe(*data);
  }
}

void Store::checkObjects(loadScratch& scratch, std::vector<objectCheck>& checks) {
  for (objectCheck& c : checks) {
    if (auto it = verified_objects_.find(c.hash); it != verified_objects_.end()) c.cached = &it->second;
  }
  std::atomic<size_t> kept_bytes{kept_payload_bytes_};
  const size_t budget = payloadBudget();
  KnowledgeStoreParallel(
      checks.size(), 64, [&](size_t i) { checkObject(scratch, checks[i], kept_bytes, budget); }, [] {});
}

// The bytes of a small object file that verify against hash, for a check alone: no
// stamp is wanted of it, so there is no fstat, and one read that returns less than the
// buffer holds is taken as the whole file, which its hash then confirms. Anything else
// (a larger file, an error, bytes that do not verify) is false, and the file is then
// read as every other read does, whose errors are the ones the store gives.
bool Store::readAheadObject(const loadScratch& scratch, const std::string& hash, std::string& out) const {
  std::array<char, 80> name;
  if (scratch.objects_fd < 0 || !validHash(hash) || !loadScratch::objectName(hash, name)) return false;
  const int fd = ::openat(scratch.objects_fd, name.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::array<char, kKnowledgeReadAheadBytes> buffer;
  ssize_t n;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) == buffer.size()) {
    if (n > 0) explicit_bzero(buffer.data(), buffer.size());
    return false;
  }
  out.assign(buffer.data(), static_cast<size_t>(n));
  explicit_bzero(buffer.data(), static_cast<size_t>(n));
  if (KnowledgeStoreDigestIs(out, hash)) return true;
  KnowledgeStoreWipe(out);
  out.clear();
  return false;
}

// One entry per live object, in the index's order (type, then id): the payload read
// for it and what was decoded of it. Each object is read on its own, even one whose
// bytes another live object shares, so the threads need no table of what was read.
struct Store::liveReadAhead {
  std::vector<objectCheck> checks;
  std::vector<PreparedObject> objects;
  PreparedObjects prepared;  // views of objects by type

  liveReadAhead() = default;
  liveReadAhead(liveReadAhead&&) = default;
  liveReadAhead& operator=(liveReadAhead&&) = delete;
  // The payloads were read for one check alone: wiped and released, with the records
  // decoded of them, on several threads once there are so many that starting threads
  // repays (a store of some ten thousand objects wipes them in a millisecond).
  ~liveReadAhead() {
    ParallelFor(checks.size(), 4096, KnowledgeStoreThreads(), [&](size_t i) {
      KnowledgeStoreWipe(checks[i].payload);
      std::string().swap(checks[i].payload);
      objects[i] = PreparedObject{};
    });
  }
};

Store::liveReadAhead Store::readLiveObjectsLocked() {
  liveReadAhead ahead;
  size_t live = 0;
  for (const auto& [type, objects] : state_.objects) live += objects.size();
  ahead.checks.resize(live);
  ahead.objects.resize(live);
  // The object each entry stands for, and the payload the store already keeps of it.
  struct liveObject {
    std::string_view type;
    std::string_view id;
    const std::string* hash = nullptr;
    const std::string* kept = nullptr;
  };
  std::vector<liveObject> of;
  of.reserve(live);
  for (const auto& [type, objects] : state_.objects) {
    ahead.prepared.emplace(type, std::span<const PreparedObject>(ahead.objects.data() + of.size(), objects.size()));
    for (const auto& [id, object] : objects) {
      ahead.checks[of.size()].hash = object.object_hash;
      const std::string* kept = nullptr;
      if (kept_payload_bytes_ != 0) {
        if (auto it = verified_objects_.find(object.object_hash); it != verified_objects_.end() && it->second.kept) {
          kept = it->second.payload.get();
        }
      }
      of.push_back(liveObject{type, id, &object.object_hash, kept});
    }
  }
  loadScratch scratch(root_);
  // Every payload read is kept: they live only as long as the check that reads them.
  // No earlier verification is consulted, since what is wanted is the bytes.
  std::atomic<size_t> kept_bytes{0};
  KnowledgeStoreParallel(live, 64, [&](size_t i) {
    const liveObject& o = of[i];
    objectCheck& c = ahead.checks[i];
    if (decoded_.Covers(o.type, o.id, c.hash)) return;
    std::string_view payload;
    if (o.kept != nullptr) {
      payload = *o.kept;
    } else if (readAheadObject(scratch, *o.hash, c.payload)) {
      payload = c.payload;
    } else {
      checkObject(scratch, c, kept_bytes, std::numeric_limits<size_t>::max());
      if (c.err || !c.keep) return;
      payload = c.payload;
    }
    PreparedObject& p = ahead.objects[i];
    p.payload = payload;
    PrepareInvariantRecord(o.type, p);
  });
  return ahead;
}

void Store::acceptObject(objectCheck& c, verifiedObject* made) {
  if (c.err) return;
  verifiedObject& entry = c.cached != nullptr ? *c.cached
                          : made != nullptr
                              ? *made
                              : verified_objects_.try_emplace(verifiedKey(c.hash)).first->second;
  c.cached = &entry;
  entry.seen = load_generation_;
  if (c.unchanged) return;
  entry.stamp = c.stamp;
  if (!entry.stamp.settled) unsettled_objects_.emplace_back(c.hash);
  if (c.keep && !entry.kept) {
    kept_payload_bytes_ += c.payload.size();
    entry.payload = std::make_unique<std::string>(std::move(c.payload));
    entry.kept = true;
  }
  c.unchanged = true;  // merged once
}

bool Store::verifiedPrefixUnchanged(loadScratch& scratch, size_t listed_prefix, bool trust_verified,
                                    bool* partial_out) {
  const size_t n = verified_chain_.size();
  if (n == 0 || n != state_.head.sequence || listed_prefix < n || scratch.commits_fd < 0) return false;
  // A commit's reload compares only what was not settled when it was verified, and the
  // newest manifest, while the commits and objects folders are the ones whose every
  // stamp was compared last (a compaction puts new folders in their place); reloads
  // that serve a check (Open, Refresh, VerifyPreconditions) compare every stamp.
  bool partial = false;
  if (trust_verified && compared_whole_ && scratch.objects_fd >= 0) {
    struct stat cst{}, ost{};
    partial = ::fstat(scratch.commits_fd, &cst) == 0 && ::fstat(scratch.objects_fd, &ost) == 0 &&
              folderIdentity{cst.st_dev, cst.st_ino} == compared_commits_dir_ &&
              folderIdentity{ost.st_dev, ost.st_ino} == compared_objects_dir_;
  }
  *partial_out = partial;
  std::vector<size_t> commit_indexes;
  std::vector<std::string> object_hashes;
  if (partial) {
    commit_indexes.swap(unsettled_commits_);
    commit_indexes.push_back(n - 1);
    std::sort(commit_indexes.begin(), commit_indexes.end());
    commit_indexes.erase(std::unique(commit_indexes.begin(), commit_indexes.end()), commit_indexes.end());
    std::erase_if(commit_indexes, [&](size_t i) { return i >= n; });
    object_hashes.swap(unsettled_objects_);
    std::sort(object_hashes.begin(), object_hashes.end());
    object_hashes.erase(std::unique(object_hashes.begin(), object_hashes.end()), object_hashes.end());
  } else {
    unsettled_commits_.clear();
    unsettled_objects_.clear();
  }
  // Every verified manifest's and object's stamp is compared in one pass on a few
  // threads, with no more than a stat each. A manifest whose stamp moved is read
  // again, and kept when it still gives its chain hash (the same chain hash means the
  // same bytes after the same prefix); an object whose stamp differs or was not
  // settled is read and hashed again after the pass.
  struct stampProbe {
    std::string_view hash;
    verifiedObject* entry;
    bool unchanged;
    bool still_unsettled = false;
  };
  // In a commit's reload, a file read back since it was written but not settled yet is
  // trusted while its stamp is the same, and read again once it has settled: each file
  // is read about twice, however fast the commits come.
  auto settling = [&](const fileStamp& stamp) {
    return partial && stamp.ino != 0 && !stamp.settled &&
           std::max(stamp.mtime_ns, stamp.ctime_ns) + detail::knowledgeStampSettleNanos() >= scratch.started_ns;
  };
  std::vector<char> manifest_settling;
  std::vector<stampProbe> probes;
  if (partial) {
    probes.reserve(object_hashes.size());
    for (const std::string& hash : object_hashes) {
      if (auto it = verified_objects_.find(hash); it != verified_objects_.end()) {
        probes.push_back(stampProbe{hash, &it->second, false});
      }
    }
  } else {
    probes.reserve(verified_objects_.size());
    for (auto& [key, entry] : verified_objects_) {
      probes.push_back(stampProbe{key.view(), &entry, false});
    }
  }
  const size_t manifests = partial ? commit_indexes.size() : n;
  std::vector<char> manifest_kept(manifests, 0);
  manifest_settling.assign(manifests, 0);
  KnowledgeStoreParallel(manifests + probes.size(), 256, [&](size_t k) {
    if (k < manifests) {
      const size_t i = partial ? commit_indexes[k] : k;
      verifiedCommit& c = verified_chain_[i];
      const uint64_t seq = i + 1;
      struct stat st{};
      std::string rel = KnowledgeStoreSequenceName(seq) + "/manifest.json";
      const bool stated = ::fstatat(scratch.commits_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (stated && c.stamp.matches(st)) {
        manifest_kept[k] = 1;
        return;
      }
      if (stated && settling(c.stamp) && c.stamp.same(st)) {
        manifest_kept[k] = 1;
        manifest_settling[k] = 1;
        return;
      }
      auto read = KnowledgeStoreReadManifestAt(scratch.commits_fd, commitsDir(), seq, &st);
      if (read && chainHash(i == 0 ? std::string() : verified_chain_[i - 1].chain_hash, read->bytes) == c.chain_hash) {
        c.stamp = scratch.stampOf(st);
        manifest_kept[k] = 1;
      }
      return;
    }
    stampProbe& p = probes[k - manifests];
    std::array<char, 80> name;
    if (scratch.objects_fd < 0 || !loadScratch::objectName(p.hash, name)) return;
    if (settling(p.entry->stamp)) {
      struct stat st{};
      p.unchanged = p.still_unsettled =
          ::fstatat(scratch.objects_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && p.entry->stamp.same(st);
      return;
    }
    if (!p.entry->stamp.settled) return;
    struct stat st{};
    p.unchanged =
        ::fstatat(scratch.objects_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && p.entry->stamp.matches(st);
  });
  if (std::find(manifest_kept.begin(), manifest_kept.end(), 0) != manifest_kept.end()) return false;
  for (size_t k = 0; k < manifests; ++k) {
    const size_t i = partial ? commit_indexes[k] : k;
    if (!verified_chain_[i].stamp.settled || manifest_settling[k]) unsettled_commits_.push_back(i);
  }
  std::vector<objectCheck> checks;
  std::deque<std::string> rechecked;  // the hashes of checks, which name them as strings
  for (const stampProbe& p : probes) {
    if (p.unchanged) {
      p.entry->seen = load_generation_;
      if (p.still_unsettled) unsettled_objects_.emplace_back(p.hash);
    } else {
      checks.emplace_back().hash = rechecked.emplace_back(p.hash);
    }
  }
  checkObjects(scratch, checks);
  bool all = true;
  for (objectCheck& c : checks) {
    if (c.err) all = false;
    acceptObject(c);
  }
  return all;
}

void Store::forgetVerified() {
  verified_chain_.clear();
  verified_objects_.clear();
  kept_payload_bytes_ = 0;
  unsettled_objects_.clear();
  unsettled_commits_.clear();
  compared_whole_ = false;
}

size_t Store::payloadBudget() const { return checked_whole_ ? 0 : detail::knowledgeVerifiedPayloadBudget(); }

void Store::dropKeptPayloads() {
  for (auto& [hash, entry] : verified_objects_) {
    if (!entry.kept) continue;
    KnowledgeStoreWipe(*entry.payload);
    entry.payload.reset();
    entry.kept = false;
  }
  kept_payload_bytes_ = 0;
}

void Store::rememberCommitted(const detail::commitManifest& manifest, const std::string& chain_hash,
                              std::span<const Mutation> mutations) {
  if (verified_chain_.size() + 1 != manifest.sequence) {
    forgetVerified();
    return;
  }
  // Written by this process, not yet read back: the next load reads these files again.
  unsettled_commits_.push_back(verified_chain_.size());
  verified_chain_.push_back(verifiedCommit{fileStamp{}, chain_hash});
  for (size_t i = 0; i < mutations.size(); ++i) {
    if (mutations[i].action != kMutationUpsert) continue;
    auto [it, fresh] = verified_objects_.try_emplace(verifiedKey(manifest.mutations[i].object_hash));
    it->second.stamp = fileStamp{};
    unsettled_objects_.emplace_back(it->first.view());
    if (!it->second.kept &&
        kept_payload_bytes_ + mutations[i].value.size() <= payloadBudget()) {
      kept_payload_bytes_ += mutations[i].value.size();
      it->second.payload = std::make_unique<std::string>(mutations[i].value);
      it->second.kept = true;
    }
  }
}

Error Store::loadStateLocked(const std::vector<uint64_t>& sequences, bool trust_verified) {
  ++load_generation_;
  loadScratch scratch(root_);
  // The sequences listed without a gap from 1.
  size_t listed_prefix = 0;
  while (listed_prefix < sequences.size() && sequences[listed_prefix] == listed_prefix + 1) ++listed_prefix;
  if (std::exchange(reverify_next_load_, false)) {
    for (auto& [hash, entry] : verified_objects_) entry.stamp.settled = false;
    verified_chain_.clear();
    compared_whole_ = false;
  }
  bool partial = false;
  const bool resumed = verifiedPrefixUnchanged(scratch, listed_prefix, trust_verified, &partial);
  if (!resumed) {
    unsettled_commits_.clear();  // the chain is read again whole
    compared_whole_ = false;
  }
  if (!resumed) {
    state_ = detail::storeState{};
    verified_chain_.clear();
  }
  issue_.clear();
  const std::string corrupt = kErrStoreCorrupt.Text();
  const size_t first = verified_chain_.size();

  // The new manifests, read, decoded and their changes checked side by side; the
  // objects they name are then read and hashed on a few threads while this one walks
  // the chain's hashes in order.
  struct pendingCommit {
    Result<manifestRead> read = Fail(KnowledgeStoreManifestNotRead());
    struct stat st{};
    std::string manifest_hash;
    std::string chain_hash;
    // The chain hash over the previous hash the manifest names, made by the thread that
    // read it: the walk only compares that name with the hash it holds, so that it
    // does not hash every manifest of the chain one after the other on one thread.
    std::string linked_hash;
    size_t objects_begin = 0, objects_end = 0;  // its upserts in object_of
    size_t valid_mutations = 0;                 // those before the first invalid one
    bool ordered = false;                       // read, with the schema and sequence expected
    std::string issue;                          // found in the manifest itself
    // Its valid upserts, found by the thread that read it: each one's mutation, the
    // hash code of its object hash and its shard. The loading thread lists them with
    // these alone, not touching the strings that thread made unless two codes agree:
    // reading each object hash there, bytes another core wrote, was most of the time
    // an open's listing took.
    struct listedUpsert {
      size_t code = 0;
      const char* hash = nullptr;  // in hashes
      uint16_t shard = 256;
    };
    std::vector<listedUpsert> upserts;
    // The object hashes of those upserts, 64 characters each in their order: what the
    // checks name the objects by. A load that applies the commits ahead of the checks
    // moves the manifest's own into the state rather than copying them, and puts them
    // back from here in the rare load that must apply its commits again.
    std::string hashes;
  };
  const size_t listed_end = std::max(listed_prefix, first);
  std::vector<pendingCommit> pending(listed_end - first);
  // The object shards an open leaves to sweep are listed by the same threads, after
  // the objects: they hold no file the load reads, and swept while the objects waited
  // for them they put off the first object's check by half a millisecond; swept last,
  // they take up threads that the last objects' checks would leave idle.
  const std::vector<std::string> shards = std::exchange(shards_to_sweep_, {});
  auto shard_of = [](std::string_view hash) -> uint16_t {
    auto digit = [](char ch) {
      return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    };
    const int hi = hash.size() >= 2 ? digit(hash[0]) : -1, lo = hash.size() >= 2 ? digit(hash[1]) : -1;
    return static_cast<uint16_t>(hi < 0 || lo < 0 ? 256 : hi * 16 + lo);
  };
  auto read_manifest = [&](size_t i) {
    pendingCommit& p = pending[i];
    const uint64_t s = first + i + 1;
    p.read = KnowledgeStoreReadManifestAt(scratch.commits_fd >= 0 ? scratch.commits_fd : AT_FDCWD, commitsDir(), s,
                                          &p.st);
    if (!p.read) {
      p.issue = Sprintf("%v: commit %d: %v", corrupt, s, p.read.error().Text());
      return;
    }
    const detail::commitManifest& m = p.read->manifest;
    // A link to the previous commit is checked in the walk; the rest of the chain's
    // order here.
    if (m.schema_version != 1 || m.sequence != s) {
      p.issue = Sprintf("%v: invalid chain at commit %d", corrupt, s);
      return;
    }
    p.ordered = true;
    p.linked_hash = chainHash(m.previous_hash, p.read->bytes);
    // Decoded and hashed, the manifest's bytes are wanted no more: released here
    // rather than with the load's other scratch, as much again as its decoded changes.
    std::string().swap(p.read->bytes);
    for (const auto& mm : m.mutations) {
      if (Error err = detail::validateManifestMutation(mm.action, mm.type, mm.id, mm.object_hash)) {
        p.issue = Sprintf("%v: commit %d: %v", corrupt, s, err.Text());
        break;
      }
      ++p.valid_mutations;
    }
    size_t upserts = 0;
    for (size_t k = 0; k < p.valid_mutations; ++k) upserts += m.mutations[k].action == kMutationUpsert;
    p.upserts.reserve(upserts);
    p.hashes.reserve(kHashChars * upserts);
    for (size_t k = 0; k < p.valid_mutations; ++k) {
      const auto& mm = m.mutations[k];
      if (mm.action != kMutationUpsert) continue;
      p.upserts.push_back(pendingCommit::listedUpsert{std::hash<std::string_view>{}(mm.object_hash),
                                                      p.hashes.data() + p.hashes.size(),
                                                      shard_of(mm.object_hash)});
      p.hashes.append(mm.object_hash);  // valid: kHashChars long, within what was reserved
    }
    if (m.request_hash.empty()) p.manifest_hash = detail::manifestMutationHash(m.reason, m.mutations);
  };
  // The objects of the commits up to the first one with an issue of its own, each
  // once; a commit whose link to the previous one turns out wrong in the walk keeps
  // none. Each upsert of those commits (k, its index in chain order) is placed with
  // the others of its object's shard, in chain order, and each shard's are listed,
  // each hash's check once, by the thread that then checks them: the same hash is
  // always in the same shard. Listed on the loading thread alone, ten thousand objects
  // kept the others waiting a millisecond and a half before the first was read. Too
  // few to fill the shards are placed in chain order and listed on this thread.
  struct placedUpsert {
    const pendingCommit::listedUpsert* upsert = nullptr;
    size_t k = 0;
  };
  std::vector<placedUpsert> placed;
  std::array<size_t, 258> shard_start{};  // shard s's upserts in placed: [s], [s + 1]
  std::vector<objectCheck*> object_of;    // per upsert k: its check
  std::vector<std::vector<objectCheck>> shard_checks;
  std::vector<objectCheck> checks;  // when too few for the shards: every check
  bool by_shard = false;
  bool find_cached = false;  // whether a check looks for an earlier verification
  // Lists placed[begin, end) into out (reserved for them all, so that object_of may
  // point into it), each hash once, through an open-addressed table of the first
  // upsert of each hash (its index in placed, plus one; 0 is a free slot) kept at
  // most half full: a probe compares hashes only when their hash codes agree.
  auto list_placed = [&](size_t begin, size_t end, std::vector<objectCheck>& out) {
    out.reserve(end - begin);
    std::vector<uint32_t> slot(std::bit_ceil(std::max<size_t>(16, 2 * (end - begin))));
    const size_t mask = slot.size() - 1;
    for (size_t e = begin; e < end; ++e) {
      const pendingCommit::listedUpsert& u = *placed[e].upsert;
      const std::string_view hash(u.hash, kHashChars);
      size_t at = u.code & mask;
      for (; slot[at] != 0; at = (at + 1) & mask) {
        const pendingCommit::listedUpsert& other = *placed[slot[at] - 1].upsert;
        if (other.code == u.code && std::string_view(other.hash, kHashChars) == hash) break;
      }
      if (slot[at] != 0) {
        object_of[placed[e].k] = object_of[placed[slot[at] - 1].k];
        continue;
      }
      slot[at] = static_cast<uint32_t>(e + 1);
      objectCheck& c = out.emplace_back();
      c.hash = hash;
      c.shard = u.shard;
      if (find_cached) {
        if (auto it = verified_objects_.find(hash); it != verified_objects_.end()) c.cached = &it->second;
      }
      object_of[placed[e].k] = &c;
    }
  };
  // The manifests are read on the threads (the object shards an open leaves to sweep
  // after them) while this one counts their objects in chain order, each manifest as
  // soon as it is read. A manifest no thread has begun yet is read here; one a thread
  // began is waited for (0: free, 1: being read, 2: read).
  std::vector<std::atomic<uint8_t>> manifest_state(pending.size());
  auto claim = [&](size_t i) {
    uint8_t free = 0;
    return manifest_state[i].compare_exchange_strong(free, 1, std::memory_order_acq_rel);
  };
  auto finish = [&](size_t i) {
    manifest_state[i].store(2, std::memory_order_release);
    manifest_state[i].notify_all();
  };
  // The objects are checked shard by shard: the thread that takes a shard opens its
  // folder once and finds each object there by its name, rather than walking to it
  // through its shard (a lookup more per file, as long as a tenth of its open). A hash
  // whose first two characters are not lower-case hex digits (it cannot verify) is
  // found as before. Too few objects to fill the shards (a commit's reload reads a
  // handful) are listed on this thread and taken 64 at a time in their order, each
  // found through its shard as before.
  auto check_shard = [&](size_t shard, std::atomic<size_t>& kept, size_t budget_of_run) {
    if (shard_start[shard] == shard_start[shard + 1]) return;
    std::vector<objectCheck>& out = shard_checks[shard];
    list_placed(shard_start[shard], shard_start[shard + 1], out);
    int fd = -1;
    if (shard < 256 && scratch.objects_fd >= 0) {
      static constexpr char kDigits[] = "0123456789abcdef";
      const char name[3] = {kDigits[shard >> 4], kDigits[shard & 15], '\0'};
      // Followed as the walk through "<shard>/<name>" follows it; when it cannot be
      // opened, the objects are found that way, and fail as they did.
      fd = ::openat(scratch.objects_fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    struct closer {
      int fd;
      ~closer() {
        if (fd >= 0) ::close(fd);
      }
    } close_fd{fd};
    for (objectCheck& c : out) checkObject(scratch, c, kept, budget_of_run, fd);
  };
  auto check_batch = [&](size_t batch, std::atomic<size_t>& kept, size_t budget_of_run) {
    for (size_t j = 64 * batch; j < std::min(64 * batch + 64, checks.size()); ++j)
      checkObject(scratch, checks[j], kept, budget_of_run);
  };
  std::string previous = resumed ? state_.head.chain_hash : std::string();
  size_t walked = 0;
  // A load with nothing verified before (the first one of a process, or one after the
  // chain changed under it) applies the commits' changes and makes the objects' entries
  // while the other threads read the objects, since a store is almost never damaged;
  // when one turns out to be, the state is applied again up to the commit before the
  // damage. Nothing the workers read is touched: they see no entry (there is none yet)
  // and only their own checks.
  const bool ahead = !resumed && verified_objects_.empty();
  detail::storeState ahead_state;
  size_t ahead_commits = 0;
  std::vector<verifiedObject*> made;  // per upsert k: its object's entry
  std::atomic<size_t> kept_bytes{kept_payload_bytes_};
  const size_t budget = payloadBudget();
  // The objects are then checked by the same threads, which need not be started again
  // (some tens of microseconds a thread, as long as reading a few dozen files): those
  // done with the manifests take them up as soon as every manifest up to the first
  // with an issue has been read and its objects placed here.
  size_t check_tasks = 0;
  ParallelForFilesThen(
      pending.size(), 1, KnowledgeStoreThreads() + 1,
      [&](size_t i) {
        if (!claim(i)) return;
        try {
          read_manifest(i);
        } catch (...) {
          finish(i);  // the load fails; nothing waits for it in vain
          throw;
        }
        finish(i);
      },
      [&] {
        size_t upserts = 0;
        std::array<size_t, 258> in_shard{};
        for (size_t i = 0; i < pending.size(); ++i) {
          if (claim(i)) {
            read_manifest(i);
            manifest_state[i].store(2, std::memory_order_relaxed);
          } else {
            manifest_state[i].wait(1, std::memory_order_acquire);
          }
          pendingCommit& p = pending[i];
          p.objects_begin = upserts;
          if (p.read) {
            upserts += p.upserts.size();
            for (const pendingCommit::listedUpsert& u : p.upserts) ++in_shard[u.shard + 1];
          }
          p.objects_end = upserts;
          if (!p.issue.empty()) break;
        }
        // Looked up before the walk begins beside the checks: only a load that makes no
        // entries while they run has any to find.
        find_cached = !verified_objects_.empty();
        object_of.assign(upserts, nullptr);
        placed.resize(upserts);
        by_shard = upserts >= 16 * 256;
        std::array<size_t, 258> fill{};
        if (by_shard) {
          for (size_t s = 1; s < shard_start.size(); ++s) shard_start[s] = shard_start[s - 1] + in_shard[s];
          std::copy(shard_start.begin(), shard_start.end(), fill.begin());
        }
        for (const pendingCommit& p : pending) {
          if (p.objects_begin == p.objects_end) continue;
          for (size_t u = 0; u < p.upserts.size(); ++u) {
            const size_t k = p.objects_begin + u;
            placed[by_shard ? fill[p.upserts[u].shard]++ : k] = placedUpsert{&p.upserts[u], k};
          }
        }
        if (by_shard) {
          shard_checks.resize(257);
          check_tasks = 257;
        } else {
          list_placed(0, upserts, checks);
          check_tasks = (checks.size() + 63) / 64;
        }
        return check_tasks + shards.size();
      },
      1,
      [&](size_t i) {
        if (i >= check_tasks) {
          fileutil::detail::SweepStaleTempsByName(shards[i - check_tasks]);
        } else if (by_shard) {
          check_shard(i, kept_bytes, budget);
        } else {
          check_batch(i, kept_bytes, budget);
        }
      },
      [&] {
        for (; walked < pending.size(); ++walked) {
          pendingCommit& p = pending[walked];
          if (!p.ordered) break;
          // A broken link is the commit's issue before any of its changes.
          if (p.read->manifest.previous_hash != previous) {
            p.issue = Sprintf("%v: invalid chain at commit %d", corrupt, first + walked + 1);
            p.objects_end = p.objects_begin;
            break;
          }
          if (!p.issue.empty()) break;
          // The name equals the hash held: the hash made over it is this commit's.
          p.chain_hash = std::move(p.linked_hash);
          previous = p.chain_hash;
        }
        if (!ahead) return;
        for (; ahead_commits < walked; ++ahead_commits) {
          pendingCommit& p = pending[ahead_commits];
          detail::commitManifest& m = p.read->manifest;
          if (m.request_hash.empty()) m.request_hash = std::move(p.manifest_hash);
          // The manifest's object hashes go to the state: the checks name the objects by
          // the commit's own copy, and nothing after reads them but a load that meets
          // damage, which puts them back. Their copies, and the freeing of every one at
          // the end of the load, cost the open about as much as its listing.
          KnowledgeStoreApplyRecord(ahead_state, p.chain_hash, m);
          KnowledgeStoreApplyChanges(ahead_state, m);
        }
        // Per upsert, not per check: the checks are listed meanwhile on the other threads.
        verified_objects_.reserve(object_of.size());
        made.resize(object_of.size());
        for (const pendingCommit& p : pending) {
          if (p.objects_begin == p.objects_end) continue;
          for (size_t u = 0; u < p.upserts.size(); ++u) {
            made[p.objects_begin + u] =
                &verified_objects_.try_emplace(verifiedKey(std::string_view(p.upserts[u].hash, kHashChars)))
                     .first->second;
          }
        }
      });
  size_t listed_checks = checks.size();
  for (const std::vector<objectCheck>& of_shard : shard_checks) listed_checks += of_shard.size();
  if (!ahead) verified_objects_.reserve(verified_objects_.size() + listed_checks);
  // In chain order, as one reader would: the first object or manifest that fails is
  // the issue, and the commits before it are the state. Each one's chain hash moves to
  // its verified entry, where a load that meets damage takes it from again. A chain
  // read whole gets its entries at once (one that grows by a commit keeps doubling).
  if (verified_chain_.empty()) verified_chain_.reserve(std::min(pending.size(), walked + 1));
  size_t applied = 0;
  for (size_t i = 0; i < pending.size() && i <= walked; ++i) {
    pendingCommit& p = pending[i];
    const uint64_t s = first + i + 1;
    for (size_t k = p.objects_begin; k < p.objects_end && issue_.empty(); ++k) {
      objectCheck& c = *object_of[k];
      if (c.err) {
        issue_ = Sprintf("%v: commit %d object: %v", corrupt, s, c.err.Text());
      } else {
        acceptObject(c, made.empty() ? nullptr : made[k]);
      }
    }
    if (issue_.empty()) issue_ = std::move(p.issue);
    if (!issue_.empty()) break;
    detail::commitManifest& m = p.read->manifest;
    if (m.request_hash.empty()) m.request_hash = std::move(p.manifest_hash);
    if (i >= ahead_commits) applyManifestToState(ahead ? ahead_state : state_, p.chain_hash, m);
    if (resumed) rememberApplied(m, p.chain_hash);
    verified_chain_.push_back(verifiedCommit{scratch.stampOf(p.st), std::move(p.chain_hash)});
    if (!verified_chain_.back().stamp.settled) unsettled_commits_.push_back(verified_chain_.size() - 1);
    applied = i + 1;
  }
  if (ahead && applied >= ahead_commits) {
    state_ = std::move(ahead_state);
  } else if (ahead) {
    // The damage is in a commit applied ahead: the state is that of the commits before it,
    // whose object hashes are put back first.
    for (size_t i = 0; i < applied; ++i) {
      pendingCommit& p = pending[i];
      size_t u = 0;
      for (detail::manifestMutation& mm : p.read->manifest.mutations) {
        if (mm.action != kMutationUpsert) continue;
        mm.object_hash.assign(p.hashes, kHashChars * u++, kHashChars);
      }
      applyManifestToState(state_, verified_chain_[first + i].chain_hash, p.read->manifest);
    }
  }
  if (issue_.empty() && listed_end < sequences.size()) {
    issue_ = Sprintf("%v: commit sequence gap before %d", corrupt, sequences[listed_end]);
  }
  for (objectCheck& c : checks) KnowledgeStoreWipe(c.payload);  // not kept
  for (std::vector<objectCheck>& of_shard : shard_checks) {
    for (objectCheck& c : of_shard) KnowledgeStoreWipe(c.payload);
  }
  if (!resumed) restartApplied();
  // When every commit was applied over nothing verified before, every entry is one
  // made for an object just accepted: there is nothing to drop.
  if (!resumed && !(ahead && applied == pending.size())) {
    // Objects no verified commit names any more are dropped, their payloads wiped.
    std::erase_if(verified_objects_, [&](auto& e) {
      if (e.second.seen == load_generation_) return false;
      if (e.second.kept) kept_payload_bytes_ -= e.second.payload->size();
      return true;
    });
  }
  read_only_ = !issue_.empty();
  if (read_only_) {
    compared_whole_ = false;
  } else if (!resumed || !partial) {
    // Every file's stamp was compared (or every file read): the folders they are in.
    struct stat cst{}, ost{};
    compared_whole_ = scratch.commits_fd >= 0 && scratch.objects_fd >= 0 && ::fstat(scratch.commits_fd, &cst) == 0 &&
                      ::fstat(scratch.objects_fd, &ost) == 0;
    compared_commits_dir_ = folderIdentity{cst.st_dev, cst.st_ino};
    compared_objects_dir_ = folderIdentity{ost.st_dev, ost.st_ino};
  }
  return {};
}

Error Store::refreshLocked(bool repair_head, bool trust_verified) {
  // A publication that failed in this or another process is finished before the
  // layout check could recreate an empty "commits" or "objects".
  struct stat journal_st{};
  if (::lstat(filepath::Join(root_, "COMPACTION.json").c_str(), &journal_st) == 0) TRY(recoverCompaction());
  TRY(ensureLayout());
  std::vector<uint64_t> sequences;
  const size_t verified = verified_chain_.size();
  struct stat commits_st{};
  // A commit's reload on the chain this process verified, in the commits folder whose
  // every stamp it compared, finds the commits after it by their names: commits land
  // under the write lock with the next sequence, and a listing of every commit would
  // make each commit cost in proportion to the store. Open and Refresh list the folder
  // (moving staging folders aside, finding a gap); a commit whose staging name is taken
  // does too.
  if (trust_verified && compared_whole_ && !read_only_ && !reverify_next_load_ && verified > 0 &&
      verified == state_.head.sequence && ::lstat(commitsDir().c_str(), &commits_st) == 0 &&
      S_ISDIR(commits_st.st_mode) && folderIdentity{commits_st.st_dev, commits_st.st_ino} == compared_commits_dir_) {
    sequences.resize(verified);
    for (size_t i = 0; i < verified; ++i) sequences[i] = i + 1;
    for (uint64_t next = verified + 1;; ++next) {
      struct stat st{};
      const std::string name = filepath::Join(commitsDir(), KnowledgeStoreSequenceName(next));
      if (::lstat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
      sequences.push_back(next);
    }
  } else {
    const std::vector<std::string> listed = TRY(quarantineTemporaryCommits());
    sequences.reserve(listed.size());
    for (const std::string& name : listed) {
      if (auto seq = detail::parseSequence(name)) sequences.push_back(*seq);
    }
    std::sort(sequences.begin(), sequences.end());
  }
  TRY(loadStateLocked(sequences, trust_verified));
  if (repair_head && !read_only_) {
    auto head = readHead();
    if (!head || head->sequence != state_.head.sequence || head->chain_hash != state_.head.chain_hash) {
      if (Error err = writeHead(state_.head.sequence, state_.head.chain_hash, state_.head.updated_at)) {
        return Errorf("knowledge recover HEAD: %w", err);
      }
    }
  }
  return {};
}

Result<std::unique_ptr<Store>> Store::Open(std::string_view root) {
  std::string_view trimmed = strings::TrimSpace(root);
  if (trimmed.empty()) return Fail(Error::New("knowledge store: empty root"));
  auto abs = filepath::Abs(trimmed);
  if (!abs) return Fail(Errorf("knowledge store root: %w", abs.error()));
  std::unique_ptr<Store> store(new Store(filepath::Clean(*abs)));
  TRY(detail::ensurePrivateDir(store->root_));
  TRY(config::WithFileWriteLock(store->headPath(), [&]() -> Error {
    TRY(store->recoverCompaction());
    // No compaction prepares while this lock is held: staging left without a journal
    // belongs to a preparation that stopped.
    store->removeStagingLeftovers();
    store->sweepObjectTemporaries();
    Error err = store->refreshLocked(true);
    // A load that stopped before its manifests left the shards unswept.
    store->sweepShards();
    return err;
  }));
  return store;
}

Result<std::unique_ptr<Store>> OpenForStateDir(std::string_view state_dir) {
  std::string root = RootForStateDir(state_dir);
  if (root.empty()) return Fail(Error::New("knowledge store: Kestrune state directory is unavailable"));
  return Store::Open(root);
}

StoreStatus Store::Status() const {
  std::shared_lock lock(mu_);
  StoreStatus s{root_, state_.head.sequence, state_.head.chain_hash, read_only_, issue_, 0,
                static_cast<int64_t>(state_.operations.size())};
  for (const auto& [type, objects] : state_.objects) s.object_count += static_cast<int64_t>(objects.size());
  return s;
}

std::optional<CommitResult> Store::OperationResult(std::string_view operation_id) const {
  std::shared_lock lock(mu_);
  auto it = state_.operations.find(strings::TrimSpace(operation_id));
  if (it == state_.operations.end()) return std::nullopt;
  return it->second;
}

Error Store::Refresh() {
  std::unique_lock lock(mu_);
  return config::WithFileWriteLock(headPath(), [&]() {
    // A change that left a file's stamp as it was (bytes changed beneath the file
    // system, a write through a mapping) is found here as it is by Open.
    reverify_next_load_ = true;
    return refreshLocked(true);
  });
}

Error Store::validateObjectPreconditionsLocked(std::span<const ObjectPrecondition> preconditions) const {
  for (const auto& p : preconditions) {
    const detail::recordPointer* live = nullptr;
    if (auto t = state_.objects.find(p.type); t != state_.objects.end()) {
      if (auto o = t->second.find(p.id); o != t->second.end()) live = &o->second;
    }
    bool ok = p.must_be_absent ? live == nullptr : (live != nullptr && live->object_hash == p.expected_hash);
    if (!ok) return kErrPreconditionFailed;
  }
  return {};
}

Result<CommitResult> Store::Commit(const Context& ctx, const CommitRequest& request) {
  return commit(ctx, false, request);
}

Result<CommitResult> Store::commitProtectedMigration(const Context& ctx, const CommitRequest& request) {
  return commit(ctx, true, request);
}

Result<CommitResult> Store::commit(const Context& ctx, bool allow_immutable_rewrite, const CommitRequest& request) {
  TRY(ctx.Err());
  std::string operation_id(strings::TrimSpace(request.operation_id));
  if (operation_id.empty()) operation_id = TRY(NewID("op"));
  if (Error err = validateIdentifier(operation_id)) return Fail(Errorf("knowledge operation id: %w", err));
  if (request.mutations.empty()) return Fail(Errorf("knowledge commit %s has no mutations", operation_id));
  for (size_t i = 0; i < request.mutations.size(); ++i) {
    if (Error err = detail::validateMutation(request.mutations[i])) {
      return Fail(Errorf("knowledge commit mutation %d: %w", i, err));
    }
  }
  for (size_t i = 0; i < request.preconditions.size(); ++i) {
    if (Error err = detail::validateObjectPrecondition(request.preconditions[i])) {
      return Fail(Errorf("knowledge commit precondition %d: %w", i, err));
    }
  }
  const std::string request_hash = commitRequestManifestHash(request);

  std::unique_lock lock(mu_);
  Result<CommitResult> result = Fail(Error::New("knowledge commit did not run"));
  Error lock_err = config::WithFileWriteLock(headPath(), [&]() -> Error {
    if (Error err = refreshLocked(true, /*trust_verified=*/true)) {
      result = Fail(err);
      return {};
    }
    if (auto it = state_.operations.find(operation_id); it != state_.operations.end()) {
      if (!it->second.manifest_hash.empty() && it->second.manifest_hash == request_hash) {
        CommitResult dup = it->second;
        dup.duplicate = true;
        result = dup;
      } else {
        result = Fail(Error::WithDetail(
            Sprintf("knowledge operation %s was already committed with a different manifest", operation_id),
            DifferentManifest{std::string(operation_id)}));
      }
      return {};
    }
    auto fail = [&](Error err) {
      result = Fail(std::move(err));
      return Error();
    };
    if (read_only_) return fail(Errorf("%w: %s", kErrStoreReadOnly, issue_));
    if (request.expected_sequence != 0 && request.expected_sequence != state_.head.sequence) {
      return fail(kErrCommitStale);
    }
    if (Error err = validateObjectPreconditionsLocked(request.preconditions)) return fail(err);
    StoreView view;
    view.index = &state_.objects;
    // The payloads the reload just verified are lent rather than read again, and the
    // records earlier checks decoded are not decoded again.
    view.borrow = [this](std::string_view hash) -> std::optional<std::string_view> {
      if (auto it = verified_objects_.find(hash); it != verified_objects_.end() && it->second.kept) {
        return std::string_view(*it->second.payload);
      }
      return std::nullopt;
    };
    view.read = [this](std::string_view, std::string_view, std::string_view hash) { return readObject(hash); };
    view.decoded = &decoded_;
    view.head_sequence = state_.head.sequence;
    const bool on_checked_state = dependents_current_ && dependents_sequence_ == state_.head.sequence &&
                                  dependents_chain_ == state_.head.chain_hash;
    Error verdict;
    if (on_checked_state) {
      verdict = validateProspectiveChange(view, request.mutations, allow_immutable_rewrite, dependents_);
    } else {
      // The whole check reads every live payload: those not kept are read and verified
      // here on several threads, which decode them too, lent to it with their records,
      // and wiped when it ends. One they could not read is read by the check itself,
      // whose error is then the one it always gives.
      InvariantDependents learnt;
      {
        liveReadAhead ahead = readLiveObjectsLocked();
        view.prepared = &ahead.prepared;
        verdict = validateProspectiveState(view, request.mutations, allow_immutable_rewrite, &learnt);
        view.prepared = nullptr;
      }
      // Every live payload was read for it, on several threads whose arenas keep the
      // freed pages: they are given back, or the process would go on holding the
      // store's whole size after its first commit.
      GiveBackFreeMemory();
      if (!verdict) {
        dependents_ = std::move(learnt);
        // The payloads were kept for this check alone.
        checked_whole_ = true;
        dropKeptPayloads();
      }
    }
    if (verdict) return fail(Errorf("knowledge commit violates invariant: %w", verdict));
    // They now describe the state after this commit, until it lands.
    dependents_current_ = false;
    if (Error err = ctx.Err()) return fail(err);
    result = commitLocked(request_hash, operation_id, std::string(strings::TrimSpace(request.reason)), request.mutations);
    if (result) {
      dependents_current_ = true;
      dependents_sequence_ = result->sequence;
      dependents_chain_ = result->chain_hash;
    }
    return {};
  });
  if (lock_err) return Fail(lock_err);
  return result;
}

Result<CommitResult> Store::commitLocked(const std::string& request_hash, const std::string& operation_id,
                                         const std::string& reason, std::span<const Mutation> mutations) {
  detail::commitManifest manifest;
  manifest.committed_at = utcNow();
  manifest.sequence = state_.head.sequence + 1;
  manifest.previous_hash = state_.head.chain_hash;
  manifest.operation_id = operation_id;
  manifest.reason = reason;
  manifest.request_hash = request_hash;
  manifest.mutations = KnowledgeManifestMutationsOf(mutations);
  auto bytes = detail::encodeManifest(manifest);
  if (!bytes) return Fail(Errorf("knowledge manifest encode: %w", bytes.error()));
  // Refused before any file is written: a manifest the loader cannot read would make
  // the store read-only at its next reload.
  if (bytes->size() > detail::knowledgeManifestWriteBound()) {
    return Fail(Errorf("knowledge commit %s manifest exceeds %d bytes", operation_id,
                       detail::knowledgeManifestWriteBound()));
  }
  // Every object is written and synced first, then each folder that got a new name
  // is flushed once, all before the manifest that names them is published.
  std::vector<std::string> unflushed;
  for (size_t i = 0; i < mutations.size(); ++i) {
    if (mutations[i].action != kMutationUpsert) continue;
    TRY(writeObject(manifest.mutations[i].object_hash, mutations[i].value, &unflushed));
  }
  // Shards before the objects folder that names new ones (pushed after their shard).
  for (size_t i = 0; i < unflushed.size(); ++i) {
    if (std::find(unflushed.begin(), unflushed.begin() + static_cast<long>(i), unflushed[i]) !=
        unflushed.begin() + static_cast<long>(i)) {
      continue;
    }
    if (Error err = knowledgeStoreFileOps().sync_dir(unflushed[i])) {
      return Fail(Errorf("knowledge sync objects: %w", err));
    }
  }
  std::string hash = chainHash(state_.head.chain_hash, *bytes);
  CommitResult result{operation_id, manifest.sequence, hash, request_hash, manifest.committed_at, false};
  auto [published, err] = writeCommitDir(manifest.sequence, operation_id, *bytes);
  if (err) {
    if (!published) return Fail(err);
    // Published but not flushed: the commit counts; the error carries its result.
    return Fail(Error::WithDetail(err.Text(), result, {err}));
  }
  if (Error herr = writeHead(manifest.sequence, hash, manifest.committed_at)) {
    Error wrapped =
        Errorf("knowledge commit persisted but HEAD update failed; retry operation %s: %w", operation_id, herr);
    return Fail(Error::WithDetail(wrapped.Text(), result, {wrapped}));
  }
  applyManifestToState(state_, hash, manifest);
  rememberApplied(manifest, hash);
  rememberCommitted(manifest, hash, mutations);
  return result;
}

std::pair<bool, Error> Store::writeCommitDir(uint64_t sequence, const std::string& operation_id,
                                             std::string_view manifest_bytes) {
  auto& ops = knowledgeStoreFileOps();
  std::string staging = filepath::Join(commitsDir(), ".tmp-" + operation_id);
  Error made = ops.mkdir(staging, 0700);
  struct stat staged{};
  if (made && ::lstat(staging.c_str(), &staged) == 0) {
    // A writer of the same operation stopped before publishing: its staging is moved
    // aside as a reload that lists the folder would, and the name used again.
    if (auto moved = quarantineTemporaryCommits(); !moved) return {false, moved.error()};
    made = ops.mkdir(staging, 0700);
  }
  if (made) return {false, Errorf("knowledge create commit staging: %w", made)};
  auto abandon = [&](Error err) {
    ops.remove_all(staging);
    return std::pair<bool, Error>{false, std::move(err)};
  };
  auto fd = ops.create_exclusive(filepath::Join(staging, "manifest.json"), 0600);
  if (!fd) return abandon(Errorf("knowledge create manifest: %w", fd.error()));
  if (Error err = ops.write(*fd, manifest_bytes)) {
    ops.close(*fd);
    return abandon(Errorf("knowledge write manifest: %w", err));
  }
  if (Error err = ops.fsync(*fd)) {
    ops.close(*fd);
    return abandon(Errorf("knowledge sync manifest: %w", err));
  }
  if (Error err = ops.close(*fd)) return abandon(Errorf("knowledge close manifest: %w", err));
  if (Error err = ops.sync_dir(staging)) return abandon(Errorf("knowledge sync staging: %w", err));
  if (Error err = ops.rename(staging, filepath::Join(commitsDir(), KnowledgeStoreSequenceName(sequence)))) {
    return abandon(Errorf("knowledge publish commit: %w", err));
  }
  if (Error err = ops.sync_dir(commitsDir())) return {true, Errorf("knowledge sync commits: %w", err)};
  return {true, Error()};
}

Result<StoreStatus> Store::VerifyPreconditions(const Context& ctx, std::span<const ObjectPrecondition> preconditions) {
  TRY(ctx.Err());
  for (size_t i = 0; i < preconditions.size(); ++i) {
    if (Error err = detail::validateObjectPrecondition(preconditions[i])) {
      return Fail(Errorf("knowledge precondition %d: %w", i, err));
    }
  }
  {
    std::unique_lock lock(mu_);
    TRY(config::WithFileWriteLock(headPath(), [&]() -> Error {
      TRY(refreshLocked(true));
      if (read_only_) return Errorf("%w: %s", kErrStoreReadOnly, issue_);
      return validateObjectPreconditionsLocked(preconditions);
    }));
  }
  return Status();
}

Result<std::string> Store::readObjectRetryingAbsence(std::string_view hash) const {
  auto data = readObject(hash);
  if (data || !validHash(hash)) return data;
  struct stat st{};
  if (::lstat(objectPath(hash).c_str(), &st) == 0 || errno != ENOENT) return data;
  // Another process may be publishing a compaction; its HEAD lock covers the swap.
  Error lock_err = config::WithFileWriteLock(headPath(), [] { return Error(); });
  if (lock_err) return Fail(lock_err);
  return readObject(hash);
}

Result<StoredObject> Store::Get(std::string_view type, std::string_view id) {
  if (!IsSupportedObjectType(type)) return Fail(Errorf("knowledge get: unsupported object type %q", type));
  TRY(validateIdentifier(id));
  std::shared_lock lock(mu_);
  auto t = state_.objects.find(type);
  if (t == state_.objects.end()) return Fail(kErrObjectNotFound);
  auto o = t->second.find(id);
  if (o == t->second.end()) return Fail(kErrObjectNotFound);
  StoredObject out{std::string(type), std::string(id), o->second.sequence, o->second.object_hash, ""};
  out.value = TRY(readObjectRetryingAbsence(out.object_hash));
  return out;
}

Result<ObjectPointer> Store::Pointer(std::string_view type, std::string_view id) {
  if (!IsSupportedObjectType(type)) return Fail(Errorf("knowledge get: unsupported object type %q", type));
  TRY(validateIdentifier(id));
  std::shared_lock lock(mu_);
  auto t = state_.objects.find(type);
  if (t == state_.objects.end()) return Fail(kErrObjectNotFound);
  auto o = t->second.find(id);
  if (o == t->second.end()) return Fail(kErrObjectNotFound);
  return ObjectPointer{std::string(type), std::string(id), o->second.sequence, o->second.object_hash};
}

Result<std::vector<StoredObject>> Store::List(std::string_view type) {
  if (!IsSupportedObjectType(type)) return Fail(Errorf("knowledge list: unsupported object type %q", type));
  std::shared_lock lock(mu_);
  std::vector<StoredObject> out;
  auto t = state_.objects.find(type);
  if (t == state_.objects.end()) return out;
  for (const auto& [id, ptr] : t->second) {  // the map keeps ids in byte order
    StoredObject obj{std::string(type), id, ptr.sequence, ptr.object_hash, ""};
    obj.value = TRY(readObjectRetryingAbsence(ptr.object_hash));
    out.push_back(std::move(obj));
  }
  return out;
}

void Store::rememberApplied(const detail::commitManifest& manifest, const std::string& chain_hash) {
  // Enough for the readers that follow every commit or most of them; one that fell
  // further behind lists the type again.
  constexpr size_t kCommits = 1024, kMutations = 65536;
  applied_mutations_ += manifest.mutations.size();
  applied_.push_back(appliedCommit{manifest.sequence, chain_hash, manifest.mutations});
  while (!applied_.empty() && (applied_.size() > kCommits || applied_mutations_ > kMutations)) {
    appliedCommit& first = applied_.front();
    applied_base_.sequence = first.sequence;
    applied_base_.chain_hash = std::move(first.chain_hash);
    applied_mutations_ -= first.mutations.size();
    applied_.pop_front();
  }
}

void Store::restartApplied() {
  applied_.clear();
  applied_mutations_ = 0;
  applied_base_ = state_.head;
}

Store::PointerChanges Store::PointersSince(std::string_view type, uint64_t sequence,
                                           std::string_view chain_hash) const {
  std::shared_lock lock(mu_);
  PointerChanges out;
  out.sequence = state_.head.sequence;
  out.chain_hash = state_.head.chain_hash;
  auto of_type = state_.objects.find(type);
  size_t from = applied_.size() + 1;  // the first commit the reader has not seen
  if (sequence == state_.head.sequence && chain_hash == state_.head.chain_hash) {
    from = applied_.size();
  } else if (sequence == applied_base_.sequence && chain_hash == applied_base_.chain_hash) {
    from = 0;
  } else {
    for (size_t i = 0; i < applied_.size(); ++i) {
      if (applied_[i].sequence == sequence && applied_[i].chain_hash == chain_hash) {
        from = i + 1;
        break;
      }
    }
  }
  if (from > applied_.size()) {
    if (of_type != state_.objects.end()) {
      out.changed.reserve(of_type->second.size());
      for (const auto& [id, ptr] : of_type->second) {
        out.changed.push_back(ObjectPointer{std::string(type), id, ptr.sequence, ptr.object_hash});
      }
    }
    return out;
  }
  out.whole = false;
  std::vector<std::string_view> ids;
  for (size_t i = from; i < applied_.size(); ++i) {
    for (const auto& m : applied_[i].mutations) {
      if (m.type == type) ids.push_back(m.id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (std::string_view id : ids) {
    const detail::recordPointer* ptr = nullptr;
    if (of_type != state_.objects.end()) {
      if (auto it = of_type->second.find(id); it != of_type->second.end()) ptr = &it->second;
    }
    if (ptr != nullptr) {
      out.changed.push_back(ObjectPointer{std::string(type), std::string(id), ptr->sequence, ptr->object_hash});
    } else {
      out.purged.emplace_back(id);
    }
  }
  return out;
}

Result<std::vector<ObjectPointer>> Store::ListPointers(std::span<const std::string> types) {
  std::vector<std::string> wanted;
  if (types.empty()) {
    for (std::string_view t : kSupportedObjectTypes.values) wanted.emplace_back(t);
  } else {
    wanted.assign(types.begin(), types.end());
  }
  std::sort(wanted.begin(), wanted.end());
  std::shared_lock lock(mu_);
  std::vector<ObjectPointer> out;
  for (const std::string& type : wanted) {
    if (!IsSupportedObjectType(type)) return Fail(Errorf("knowledge pointers: unsupported object type %q", type));
    auto t = state_.objects.find(type);
    if (t == state_.objects.end()) continue;
    for (const auto& [id, ptr] : t->second) out.push_back(ObjectPointer{type, id, ptr.sequence, ptr.object_hash});
  }
  return out;
}

}  // namespace kestrune::knowledge
