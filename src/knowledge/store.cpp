#include "knowledge/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/lock.h"
#include "fileutil/strict_write.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/types.h"
#include "knowledge/validation.h"

namespace kestrune::knowledge {

namespace {

Error KnowledgeStoreErrno(int err) { return Error::New(std::strerror(err)); }

// Reads at most limit+1 bytes of path, never following a link at its name, so an
// oversized file is recognised without reading it whole.
Result<std::string> KnowledgeStoreReadBounded(const std::string& path, size_t limit, bool* absent) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    if (absent) *absent = (e == ENOENT);
    return Fail(Errorf("open %s: %w", path, KnowledgeStoreErrno(e)));
  }
  std::string out;
  char buf[1 << 16];
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Errorf("read %s: %w", path, KnowledgeStoreErrno(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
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

std::string detail::manifestMutationHash(std::string_view reason, std::span<const manifestMutation> mutations) {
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
    return fileutil::AtomicWriteFileStrict(path, data, perm);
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
    if (ec) return Errorf("remove %s: %s", path, ec.message());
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

Result<commitManifest> decodeManifest(std::string_view bytes) {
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

Error validateMutation(const Mutation& m) {
  if (!IsSupportedObjectType(m.type)) return Errorf("unsupported object type %q", m.type);
  TRY(validateIdentifier(m.id));
  if (m.action == kMutationPurge) {
    if (!m.value.empty()) return Errorf("purge %s/%s must not include a payload", m.type, m.id);
    return {};
  }
  if (m.action == kMutationUpsert) {
    if (m.value.empty() || m.value.size() > kMaxObjectBytes || !ParseJson(m.value)) {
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
    return Fail(Errorf("%w: object %s failed verification", kErrStoreCorrupt, hash));
  }
  return data;
}

Error Store::writeObject(std::string_view hash, std::string_view payload) const {
  std::string path = objectPath(hash);
  bool absent = false;
  auto existing = KnowledgeStoreReadBounded(path, kMaxObjectBytes, &absent);
  if (!existing) {
    if (!absent) return Errorf("knowledge inspect object %s: %w", hash, existing.error());
    if (Error err = detail::ensurePrivateDir(filepath::Dir(path))) {
      return Errorf("knowledge write object %s: %w", hash, err);
    }
    if (Error err = knowledgeStoreFileOps().atomic_write(path, payload, 0600)) {
      return Errorf("knowledge write object %s: %w", hash, err);
    }
    return {};
  }
  if (*existing == payload && hashBytes(*existing) == hash) return {};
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
  return knowledgeStoreFileOps().atomic_write(headPath(), bytes, 0600);
}

Error Store::ensureLayout() const {
  TRY(detail::ensurePrivateDir(root_));
  for (const char* name : {"commits", "objects", "quarantine", "jobs", "projections"}) {
    TRY(detail::ensurePrivateDir(filepath::Join(root_, name)));
  }
  return {};
}

Error Store::quarantineTemporaryCommits() const {
  std::error_code ec;
  std::vector<std::string> staged;
  for (std::filesystem::directory_iterator it(commitsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".tmp-") && it->is_directory(ec) && !it->is_symlink(ec)) staged.push_back(name);
  }
  if (ec) return Errorf("list %s: %s", commitsDir(), ec.message());
  for (const std::string& name : staged) {
    std::string target = filepath::Join(
        root_, "quarantine", Sprintf("commit-%d-%s", utcNow().UnixNano(), std::string_view(name).substr(5)));
    if (Error err = knowledgeStoreFileOps().rename(filepath::Join(commitsDir(), name), target)) {
      return Errorf("knowledge quarantine temporary commit: %w", err);
    }
  }
  return knowledgeStoreFileOps().sync_dir(commitsDir());
}

Result<Store::manifestRead> Store::readManifest(uint64_t sequence) const {
  std::string path = filepath::Join(commitsDir(), KnowledgeStoreSequenceName(sequence), "manifest.json");
  manifestRead out;
  out.bytes = TRY(KnowledgeStoreReadBounded(path, kMaxManifestBytes, nullptr));
  if (out.bytes.size() > kMaxManifestBytes) {
    return Fail(Errorf("knowledge manifest exceeds %d bytes", kMaxManifestBytes));
  }
  out.manifest = TRY(detail::decodeManifest(out.bytes));
  return out;
}

void Store::applyManifestToState(detail::storeState& state, const std::string& chain_hash,
                                 const detail::commitManifest& manifest) {
  for (const auto& m : manifest.mutations) {
    auto& of_type = state.objects[m.type];
    if (m.action == kMutationUpsert) {
      of_type[m.id] = detail::recordPointer{m.object_hash, manifest.sequence};
    } else {
      of_type.erase(m.id);
    }
  }
  std::string manifest_hash = manifest.request_hash.empty()
                                  ? detail::manifestMutationHash(manifest.reason, manifest.mutations)
                                  : manifest.request_hash;
  state.operations[manifest.operation_id] =
      CommitResult{manifest.operation_id, manifest.sequence, chain_hash, manifest_hash, manifest.committed_at, false};
  state.head = detail::headRecord{1, manifest.sequence, chain_hash, manifest.committed_at};
}

Result<Store::loadedState> Store::loadState() const {
  loadedState out;
  std::error_code ec;
  std::vector<uint64_t> sequences;
  for (std::filesystem::directory_iterator it(commitsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    if (auto seq = detail::parseSequence(it->path().filename().string())) sequences.push_back(*seq);
  }
  if (ec) return Fail(Errorf("knowledge read commits: %w", Error::New(ec.message())));
  std::sort(sequences.begin(), sequences.end());
  const std::string corrupt = kErrStoreCorrupt.Text();
  std::string previous;
  uint64_t k = 0;
  for (uint64_t s : sequences) {
    ++k;
    if (s != k) {
      out.issue = Sprintf("%v: commit sequence gap before %d", corrupt, s);
      break;
    }
    auto read = readManifest(s);
    if (!read) {
      out.issue = Sprintf("%v: commit %d: %v", corrupt, s, read.error().Text());
      break;
    }
    const detail::commitManifest& m = read->manifest;
    if (m.schema_version != 1 || m.sequence != s || m.previous_hash != previous) {
      out.issue = Sprintf("%v: invalid chain at commit %d", corrupt, s);
      break;
    }
    for (const auto& mm : m.mutations) {
      if (Error err = detail::validateManifestMutation(mm.action, mm.type, mm.id, mm.object_hash)) {
        out.issue = Sprintf("%v: commit %d: %v", corrupt, s, err.Text());
        break;
      }
      if (mm.action == kMutationUpsert) {
        if (auto obj = readObject(mm.object_hash); !obj) {
          out.issue = Sprintf("%v: commit %d object: %v", corrupt, s, obj.error().Text());
          break;
        }
      }
    }
    if (!out.issue.empty()) break;
    std::string hash = chainHash(previous, read->bytes);
    applyManifestToState(out.state, hash, m);
    previous = std::move(hash);
  }
  return out;
}

Error Store::refreshLocked(bool repair_head) {
  // A publication that failed in this or another process is finished before the
  // layout check could recreate an empty "commits" or "objects".
  struct stat journal_st{};
  if (::lstat(filepath::Join(root_, "COMPACTION.json").c_str(), &journal_st) == 0) TRY(recoverCompaction());
  TRY(ensureLayout());
  TRY(quarantineTemporaryCommits());
  loadedState loaded = TRY(loadState());
  state_ = std::move(loaded.state);
  issue_ = std::move(loaded.issue);
  read_only_ = !issue_.empty();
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
    return store->refreshLocked(true);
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
  return config::WithFileWriteLock(headPath(), [&]() { return refreshLocked(true); });
}

Error Store::validateObjectPreconditionsLocked(std::span<const ObjectPrecondition> preconditions) const {
  for (const auto& p : preconditions) {
    const detail::recordPointer* live = nullptr;
    if (auto t = state_.objects.find(p.type); t != state_.objects.end()) {
      if (auto o = t->second.find(p.id); o != t->second.end()) live = &o->second;
    }
    bool ok = p.must_be_absent ? live == nullptr : (live != nullptr && live->object_hash == p.expected_hash);
    if (!ok) return Error::New("knowledge object precondition failed");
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
    if (Error err = refreshLocked(true)) {
      result = Fail(err);
      return {};
    }
    if (auto it = state_.operations.find(operation_id); it != state_.operations.end()) {
      if (!it->second.manifest_hash.empty() && it->second.manifest_hash == request_hash) {
        CommitResult dup = it->second;
        dup.duplicate = true;
        result = dup;
      } else {
        result = Fail(Errorf("knowledge operation %s was already committed with a different manifest", operation_id));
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
    for (const auto& [type, objects] : state_.objects) {
      auto& of_type = view.live[type];
      for (const auto& [id, ptr] : objects) of_type.emplace(id, ptr.object_hash);
    }
    view.read = [this](std::string_view, std::string_view, std::string_view hash) { return readObject(hash); };
    view.head_sequence = state_.head.sequence;
    if (Error err = validateProspectiveState(view, request.mutations, allow_immutable_rewrite)) {
      return fail(Errorf("knowledge commit violates invariant: %w", err));
    }
    if (Error err = ctx.Err()) return fail(err);
    result = commitLocked(request_hash, operation_id, std::string(strings::TrimSpace(request.reason)), request.mutations);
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
  for (size_t i = 0; i < mutations.size(); ++i) {
    if (mutations[i].action != kMutationUpsert) continue;
    TRY(writeObject(manifest.mutations[i].object_hash, mutations[i].value));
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
  return result;
}

std::pair<bool, Error> Store::writeCommitDir(uint64_t sequence, const std::string& operation_id,
                                             std::string_view manifest_bytes) {
  auto& ops = knowledgeStoreFileOps();
  std::string staging = filepath::Join(commitsDir(), ".tmp-" + operation_id);
  if (Error err = ops.mkdir(staging, 0700)) return {false, Errorf("knowledge create commit staging: %w", err)};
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
