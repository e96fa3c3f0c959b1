/*
 * Checks the scan in three settings: temporary folders filled by the session store's and the
 * telemetry's own writers, in-memory folders that report any count or size at little cost, and the
 * program's walker and opener with a change slipped in at a chosen moment. Most tests are tables
 * whose rows build or alter a folder, run a scan, and compare its records, reasons, counts and
 * manifest stamps. The fakes and the races both enter through SettingsOverviewScanOps, where an
 * operation left unset falls back to the program's own. The last test stores a scan's fingerprint,
 * changes the folder and expects the verification to accept or refuse it.
 */
#include "desktop/overview/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "desktop/telemetry/sidecar.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::overview {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Sessions written by the session store's and the telemetry's own writers.
void ScanWriteMeta(const std::string& session, bool recovered = false) {
  agent::BranchMeta meta;
  meta.id = "s";
  meta.parent_id = "p";
  // RecordCarriesKeysAndRecoveryIdentity expects this very number back as created_at, so the two
  // have to change together.
  meta.created_at = Time::UnixMilli(1767225600000);
  meta.recovered = recovered;
  // The digest is set only for a recovered session. Together with the parent ID "p" it goes into
  // the recovery hash that the record test computes by hand; without it the record is expected to
  // have identity_known false.
  meta.recovery_digest = recovered ? "digest" : "";
  meta.schema_version = 1;
  // A fatal assertion in a helper returns from the helper alone. The calling test goes on and will
  // usually fail again further down, so the first message is the one to read.
  ASSERT_TRUE(agent::SaveBranchMeta(session, meta).ok());
}

// Writes the telemetry sidecar that belongs to the given transcript path. The numbers agree with
// each other: the one run has 7 prompt and 3 completion tokens, which make the total of 10, and it
// completes 1000 ms after the creation time that ScanWriteMeta stores.
void ScanWriteTelemetry(const std::string& session) {
  telemetry::TabTelemetrySnapshot snap = telemetry::EmptyUnknownSnapshot();
  snap.generation = 2;
  snap.history_unknown = false;
  snap.usage.total_tokens = 10;
  telemetry::SessionRunUsage run;
  run.completed_at = 1767225601000;
  run.outcome = "completed";
  run.profile = "standard";
  run.usage_known = true;
  run.prompt_tokens = 7;
  run.completion_tokens = 3;
  snap.runs = {run};
  const telemetry::TelemetrySaveResult saved =
      telemetry::DefaultTelemetrySave(telemetry::TelemetrySidecarPath(session), snap);
  ASSERT_TRUE(saved.written) << saved.err.Text();
}

// The records gathered through the callback are kept beside the result, not inside it, so they can
// still be looked at when the scan fails after handing some over.
// ProgramOpenerRefusesWhatReplacedTheListedFile depends on that.
struct ScanOutcome {
  Result<SettingsOverviewScanResult> result;
  std::vector<SettingsOverviewSessionRecord> records;
};

ScanOutcome ScanDirs(const std::vector<std::string>& dirs, const SettingsOverviewScanOps& ops = {}) {
  // Reasons found while making the roots are dropped here, so partial_reasons in the outcome come
  // from the scan alone. Tests of the root reasons call CanonicalSettingsOverviewRoots themselves.
  const auto [roots, reasons] = CanonicalSettingsOverviewRoots(dirs);
  ScanOutcome out{Fail(Error::New("not run")), {}};
  out.result = DiscoverSettingsOverviewSources(
      roots,
      [&](const SettingsOverviewSessionRecord& r) {
        // The record is only lent to the callback by reference, so a copy is kept. The copies stay
        // in the order of delivery, which is the candidate key order.
        out.records.push_back(r);
        return Error{};
      },
      ops);
  return out;
}

// Reduces the stamps to their kinds without sorting them, so an expected list checks order as well
// as content. Within one session metadata comes before telemetry because ".jsonl.meta" sorts
// before ".jsonl.telemetry.json" by bytes.
std::vector<SettingsOverviewArtifactKind> StampKinds(const SettingsOverviewSourceManifest& m) {
  std::vector<SettingsOverviewArtifactKind> kinds;
  for (const auto& s : m.stamps) kinds.push_back(s.kind);
  return kinds;
}

using Kind = SettingsOverviewArtifactKind;

// One row: a setup that fills an empty folder, then everything a scan of it must report. The two
// state fields and source_skipped are compared only when records is 1; in rows that expect no
// record their values have no effect.
struct ScanEdgeCase {
  std::string name;
  std::function<void(const TempDir&)> setup;
  size_t records;
  uint8_t meta_state;  // of the one record, when there is one
  uint8_t telemetry_state;
  bool source_skipped;
  int64_t skipped;
  std::vector<std::string> reasons;
  std::vector<Kind> stamps;
};

// Covers which combinations of sidecars and marker give a record, which count as skipped and which
// files enter the manifest. A file that was tried and failed still gets a stamp, so a later change
// to it changes the fingerprint. A lone telemetry sidecar or a lone marker gets none.
TEST(SettingsOverviewScan, EdgeCasesOverRealFolders) {
  const std::vector<ScanEdgeCase> cases = {
      {"metadata and telemetry give one record",
       [](const TempDir& d) {
         // The empty transcript is there for a natural layout only. The rows for failed metadata
         // and failed telemetry write no s.jsonl themselves and still expect a record.
         WriteFileOrDie(d.Join("s.jsonl"), "");
         ScanWriteMeta(d.Join("s.jsonl"));
         ScanWriteTelemetry(d.Join("s.jsonl"));
       },
       1,
       1,
       1,
       false,
       0,
       {},
       {Kind::kMeta, Kind::kTelemetry}},
      {"three artifacts: no record, the marker contributes",
       [](const TempDir& d) {
         WriteFileOrDie(d.Join("s.jsonl"), "");
         ScanWriteMeta(d.Join("s.jsonl"));
         ScanWriteTelemetry(d.Join("s.jsonl"));
         // A valid marker beside the metadata takes the session out altogether: no record, no
         // skipped count, no reason. The manifest then holds the marker alone, in place of the two
         // sidecars it overrides.
         ASSERT_TRUE(agent::MarkCleanupPending(d.Join("s.jsonl"), "delete").ok());
       },
       0,
       0,
       0,
       false,
       0,
       {},
       {Kind::kCleanup}},
      {"a lone telemetry sidecar: no record, no reason",
       [](const TempDir& d) { ScanWriteTelemetry(d.Join("s.jsonl")); },
       0,
       0,
       0,
       false,
       0,
       {},
       {}},
      {"a lone marker is ignored",
       [](const TempDir& d) { WriteFileOrDie(d.Join("s.cleanup-pending.json"), "not json"); },
       0,
       0,
       0,
       false,
       0,
       {},
       {}},
      {"failed metadata beside valid telemetry",
       [](const TempDir& d) {
         // Well-formed JSON with a creation time one second before the Unix epoch, so the expected
         // reason is invalid_record and not source_corrupt. The telemetry is still read, and the
         // session gives one record with meta_state 2, telemetry_state 1 and source_skipped set.
         WriteFileOrDie(d.Join("s.jsonl.meta"), R"({"created_at":"1969-12-31T23:59:59Z"})");
         ScanWriteTelemetry(d.Join("s.jsonl"));
       },
       1,
       2,
       1,
       true,
       1,
       {"invalid_record"},
       {Kind::kMeta, Kind::kTelemetry}},
      {"failed telemetry beside valid metadata",
       [](const TempDir& d) {
         ScanWriteMeta(d.Join("s.jsonl"));
         // Cut-off JSON has to be written by hand, as the telemetry writer would not produce it.
         // The metadata still gives a record, while the session counts once as skipped with
         // source_corrupt.
         WriteFileOrDie(d.Join("s.jsonl.telemetry.json"), "{");
       },
       1,
       1,
       2,
       true,
       1,
       {"source_corrupt"},
       {Kind::kMeta, Kind::kTelemetry}},
      {"a link named like a metadata sidecar is not followed",
       [](const TempDir& d) {
         // The link's target is real.x.meta, which ends in none of the artifact endings, so the
         // link itself is the only artifact in the folder. Had the target been named like a
         // sidecar, it would give a record of its own and hide the result of the link.
         ScanWriteMeta(d.Join("real.x"));
         ASSERT_EQ(::symlink(d.Join("real.x.meta").c_str(), d.Join("s.jsonl.meta").c_str()), 0);
       },
       0,
       0,
       0,
       false,
       1,
       {"source_unreadable"},
       {Kind::kMeta}},
      {"a directory named like a sidecar",
       [](const TempDir& d) { ASSERT_EQ(::mkdir(d.Join("s.jsonl.meta").c_str(), 0700), 0); },
       0,
       0,
       0,
       false,
       1,
       {"source_unreadable"},
       {Kind::kMeta}},
      {"a pipe named like a sidecar is refused without blocking",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo(d.Join("s.jsonl.meta").c_str(), 0600), 0); },
       0,
       0,
       0,
       false,
       1,
       {"source_unreadable"},
       {Kind::kMeta}},
      {"a broken marker beside metadata is one skipped record",
       [](const TempDir& d) {
         ScanWriteMeta(d.Join("s.jsonl"));
         // An array is valid JSON but no valid marker. The broken marker still keeps the session
         // from giving a record, and the pair counts as one skipped record, not two. Compare the
         // lone marker above, whose content is just as bad and which leaves no reason at all.
         WriteFileOrDie(d.Join("s.cleanup-pending.json"), "[]");
       },
       0,
       0,
       0,
       false,
       1,
       {"source_corrupt"},
       {Kind::kCleanup}},
  };
  for (const ScanEdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so no file left by one row can join the session "s" of the next.
    TempDir dir;
    c.setup(dir);
    const ScanOutcome out = ScanDirs({dir.path()});
    ASSERT_TRUE(out.result) << out.result.error().Text();
    ASSERT_EQ(out.records.size(), c.records);
    // Guards records[0], which does not exist in rows that expect no record.
    if (c.records == 1) {
      EXPECT_EQ(out.records[0].meta_state, c.meta_state);
      EXPECT_EQ(out.records[0].telemetry_state, c.telemetry_state);
      EXPECT_EQ(out.records[0].source_skipped, c.source_skipped);
      // The optional values must follow the states: present exactly when the state is 1 (read),
      // empty for both 0 (absent) and 2 (failed).
      EXPECT_EQ(out.records[0].meta.has_value(), c.meta_state == 1);
      EXPECT_EQ(out.records[0].telemetry.has_value(), c.telemetry_state == 1);
    }
    EXPECT_EQ(out.result->skipped_records, c.skipped);
    EXPECT_EQ(out.result->partial_reasons, c.reasons);
    EXPECT_EQ(StampKinds(out.result->manifest), c.stamps);
  }
}

TEST(SettingsOverviewScan, ClassifiesNamesByTheirEnding) {
  struct Case {
    std::string name;
    bool fold;
    Kind kind;
    std::string base;
  };
  // The base is what ties the three artifacts of one session together, so each ending has to be
  // cut off whole: "a.jsonl.meta" and "a.cleanup-pending.json" both give "a". A name that is
  // nothing but an ending is still an artifact, with an empty base. In the folded rows the base
  // comes out in upper case too, so spellings that differ only in case share one.
  const std::vector<Case> cases = {
      {"a.jsonl.meta", false, Kind::kMeta, "a"},
      {"a.jsonl.telemetry.json", false, Kind::kTelemetry, "a"},
      {"a.cleanup-pending.json", false, Kind::kCleanup, "a"},
      {".jsonl.meta", false, Kind::kMeta, ""},
      {"a.jsonl", false, Kind::kNone, ""},
      {"a.telemetry.json", false, Kind::kNone, ""},
      {"a.jsonl.meta.tmp", false, Kind::kNone, ""},
      {"A.JSONL.META", false, Kind::kNone, ""},  // this platform compares exactly
      {"A.JSONL.META", true, Kind::kMeta, "A"},
      {"a.Jsonl.Telemetry.JSON", true, Kind::kTelemetry, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SettingsOverviewClassifiedName got = ClassifySettingsOverviewEntry(c.name, c.fold);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.base, c.base);
  }
}

TEST(SettingsOverviewScan, RecordCarriesKeysAndRecoveryIdentity) {
  TempDir dir;
  ScanWriteMeta(dir.Join("a.jsonl"), /*recovered=*/true);
  ScanWriteMeta(dir.Join("b.jsonl"));
  const ScanOutcome out = ScanDirs({dir.path()});
  ASSERT_TRUE(out.result) << out.result.error().Text();
  ASSERT_EQ(out.records.size(), 2u);
  // The scan hashes the canonical root, not the path it was given. The temporary folder may itself
  // lie behind a link, so the test resolves it the same way before hashing.
  const std::string root = filepath::Clean(*filepath::EvalSymlinks(dir.path()));
  // The length 8 is needed to keep the NUL after the seven letters of "session"; without it the
  // string would end before the NUL. The hashed bytes are "session", NUL, root, NUL, "a", so equal
  // names in two roots give different keys.
  const std::string key = Sha256(std::string("session\0", 8) + root + std::string(1, '\0') + "a");
  EXPECT_EQ(std::string(out.records[0].session_key.begin(), out.records[0].session_key.end()), key);
  ASSERT_TRUE(out.records[0].meta);
  EXPECT_TRUE(out.records[0].meta->identity_known);
  EXPECT_EQ(out.records[0].meta->created_at, 1767225600000);
  // Here the length 9 keeps the NUL after the eight letters of "recovery". The hash takes the
  // root, the parent ID "p" and the digest, and leaves out the session's own name and ID, so
  // copies recovered from one parent with one digest in the same root share it.
  const std::string recovery = Sha256(std::string("recovery\0", 9) + root + std::string(1, '\0') + "p" +
                                      std::string(1, '\0') + "digest");
  EXPECT_EQ(std::string(out.records[0].meta->recovery_hash.begin(), out.records[0].meta->recovery_hash.end()),
            recovery);
  // Session b was written without recovery, so it has metadata but no recovery identity.
  EXPECT_FALSE(out.records[1].meta->identity_known);
  EXPECT_TRUE(out.result->manifest.persistable);
  EXPECT_EQ(out.result->sessions_admitted, 2);
}

// Separates errors that end the whole scan from faults of a single file, which only add a reason.
// The root is taken away or swapped after the canonical roots were made, because
// CanonicalSettingsOverviewRoots would otherwise leave a vanished folder out without any error.
TEST(SettingsOverviewScan, RootsThatFailAndConsumeErrors) {
  const Error stop = Error::New("job cancelled");
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> change;  // after the roots were made
    Error consume_error;
    Error want;
  };
  const std::vector<Case> cases = {
      {"a consume error ends the scan with it", {}, stop, stop},
      {"a root that is gone cannot be read",
       [](const std::string& r) { ASSERT_GT(std::filesystem::remove_all(r), 0u); },
       {},
       kErrSourceUnreadable},
      {"a root replaced by another folder",
       [](const std::string& r) {
         // The path still leads to a readable folder afterwards, but to a different one. It must
         // be reported as source_changed and not pass as a root with no sessions.
         ASSERT_EQ(::rename(r.c_str(), (r + "-old").c_str()), 0);
         ASSERT_EQ(::mkdir(r.c_str(), 0700), 0);
       },
       {},
       kErrSourceChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.Join("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ScanWriteMeta(root + "/s.jsonl");
    // The roots must be made before the change below, so that they describe the folder as it was.
    const auto [roots, reasons] = CanonicalSettingsOverviewRoots({root});
    if (c.change) c.change(root);
    const auto result = DiscoverSettingsOverviewSources(
        roots, [&](const SettingsOverviewSessionRecord&) { return c.consume_error; });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().SameAs(c.want)) << result.error().Text();
  }
}

TEST(SettingsOverviewScan, CanonicalRootsOneForEachFolder) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("a").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.Join("a").c_str(), dir.Join("link").c_str()), 0);
  WriteFileOrDie(dir.Join("file"), "");
  // Three of the inputs are spellings of folder a: through the link, with a trailing "/." and with
  // spaces around it. They collapse into one root, while the blank entry, the path that does not
  // exist and the plain file add none.
  const auto [roots, reasons] =
      CanonicalSettingsOverviewRoots({dir.Join("link"), "  ", dir.Join("a") + "/.", dir.Join("missing"),
                                      dir.Join("file"), " " + dir.Join("a") + " "});
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].path, filepath::Clean(*filepath::EvalSymlinks(dir.Join("a"))));
  EXPECT_EQ(roots[0].identity, roots[0].path);
  EXPECT_EQ(reasons, std::vector<std::string>{"source_unreadable"});

  // A folder not made yet holds no sessions and is no fault; a link to nothing is.
  const auto [unmade, fine] = CanonicalSettingsOverviewRoots({dir.Join("missing"), dir.Join("a")});
  EXPECT_EQ(unmade.size(), 1u);
  // The streamed fine[0] is evaluated only when the check fails, which means the list has an
  // element then.
  EXPECT_TRUE(fine.empty()) << fine[0];
  ASSERT_EQ(::symlink(dir.Join("gone").c_str(), dir.Join("dangling").c_str()), 0);
  EXPECT_EQ(CanonicalSettingsOverviewRoots({dir.Join("dangling")}).second, std::vector<std::string>{"source_unreadable"});

  // The same folder under two names that do not resolve alike (a bind mount, say)
  // is still one root by the same-file test.
  ASSERT_EQ(::mkdir(dir.Join("b").c_str(), 0700), 0);
  // The comparison passed in answers true for any pair, so a and b count as one folder although
  // their paths and inodes differ. This shows that roots are also compared by file, not just by
  // resolved path.
  const auto [both, none] = CanonicalSettingsOverviewRoots(
      {dir.Join("a"), dir.Join("b")}, [](const struct stat&, const struct stat&) { return true; });
  EXPECT_EQ(both.size(), 1u);
}

// Makes 65 folders and passes them in falling order, r64 first. Keeping r00 to r63 shows that the
// roots are sorted before they are cut to 64; a cut in input order would have lost r00 and kept
// r64.
TEST(SettingsOverviewScan, CanonicalRootsKeepSixtyFour) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 64; i >= 0; --i) {
    // Two digits with a leading zero make the byte order of the names the same as their number
    // order, so the folder that has to go is known to be r64.
    paths.push_back(dir.Join(Sprintf("r%02d", i)));
    ASSERT_EQ(::mkdir(paths.back().c_str(), 0700), 0);
  }
  const auto [roots, reasons] = CanonicalSettingsOverviewRoots(paths);
  ASSERT_EQ(roots.size(), 64u);
  EXPECT_EQ(filepath::Base(roots.back().path), "r63");
  EXPECT_EQ(reasons, std::vector<std::string>{"root_limit"});
}

TEST(SettingsOverviewScan, FingerprintFollowsContributingFilesOnly) {
  TempDir dir;
  ScanWriteMeta(dir.Join("s.jsonl"));
  ScanWriteTelemetry(dir.Join("s.jsonl"));
  // No metadata stands beside this sidecar, so it is listed but does not contribute to the
  // overview.
  ScanWriteTelemetry(dir.Join("lone.jsonl"));
  const auto first = ScanDirs({dir.path()});
  // Two scans of an unchanged folder must agree. Reading the files may move their access times,
  // which are no part of a stamp.
  const auto again = ScanDirs({dir.path()});
  ASSERT_TRUE(first.result && again.result);
  EXPECT_EQ(first.result->manifest.fingerprint, again.result->manifest.fingerprint);

  // UTIME_OMIT leaves the access time alone; only the modification time is set, down to a 5 ns
  // part. The same pair is used on both files, so the one difference between the two touches is
  // whether the file contributes.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join("lone.jsonl.telemetry.json").c_str(), times, 0), 0);
  const auto lone = ScanDirs({dir.path()});
  ASSERT_TRUE(lone.result);
  EXPECT_EQ(lone.result->manifest.fingerprint, first.result->manifest.fingerprint);

  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join("s.jsonl.meta").c_str(), times, 0), 0);
  const auto touched = ScanDirs({dir.path()});
  ASSERT_TRUE(touched.result);
  EXPECT_NE(touched.result->manifest.fingerprint, first.result->manifest.fingerprint);
}

// Pins the exact bytes that are hashed. Stored fingerprints are compared with newly computed ones,
// so a change of field order, width or byte order would make every stored overview look out of
// date.
TEST(SettingsOverviewScan, FingerprintOfStampsIsFixed) {
  EXPECT_EQ(FingerprintSettingsOverviewStamps({}), [] {
    SettingsOverviewFingerprint f{};
    const std::string d = Sha256("");
    std::copy(d.begin(), d.end(), f.begin());
    return f;
  }());
  SettingsOverviewManifestStamp s;
  s.key_hash.fill(0xAB);
  s.kind = Kind::kTelemetry;
  // Two different low bytes show the byte order: little-endian gives 02 01 and then six zero
  // bytes. The time of -1 below shows that negative values are written as two's complement, eight
  // FF bytes.
  s.size = 0x0102;
  s.mod_unix_nano = -1;
  std::string input(32, '\xAB');
  input += '\x02';
  // The file ID is unknown, so a single 0 is written and no ID bytes follow. The whole input is 32
  // + 1 + 1 + 8 + 8 = 50 bytes.
  input += '\x00';
  input += std::string("\x02\x01\0\0\0\0\0\0", 8);
  input += std::string(8, '\xFF');
  SettingsOverviewFingerprint want{};
  const std::string d = Sha256(input);
  std::copy(d.begin(), d.end(), want.begin());
  EXPECT_EQ(FingerprintSettingsOverviewStamps({s}), want);
  // Only the flag changes and the ID keeps its default, yet the hash must differ, because a known
  // ID is written as 1 followed by its bytes. An unknown ID can therefore not be taken for a known
  // one.
  s.file_id_known = true;
  EXPECT_NE(FingerprintSettingsOverviewStamps({s}), want);
}

// Synthetic folders for the limits: names and listed sizes, read through a source
// that reports the listed size and holds a small JSON value.
class ScanFakeSource final : public SettingsOverviewSource {
 public:
  ScanFakeSource(std::string data, const struct stat& st) : data_(std::move(data)), st_(st) {}
  Error Close() override { return {}; }
  Result<size_t> Read(std::span<char> buffer) override {
    // at_ never passes the end of the data, so the subtraction cannot wrap. With "{}" and a large
    // enough buffer the first read gives 2 bytes and the next gives 0, the end of the data.
    const size_t n = std::min(buffer.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }
  Error Recheck() override { return {}; }
  SettingsOverviewSourceSnapshot Snapshot() const override {
    SettingsOverviewSourceSnapshot s;
    s.identity = st_;
    std::tie(s.file_id, s.file_id_known) = SettingsOverviewUnixFileId(st_);
    // The size comes from the listed status, not from the two bytes held. This lets a test claim 8
    // MiB for a file without allocating it, and keeps the opened file in agreement with its
    // listing.
    s.size = st_.st_size;
    // The listed status is zero-initialised, so 0 is also the modification time seen by the
    // listing.
    s.mod_unix_nano = 0;
    return s;
  }

 private:
  std::string data_;
  struct stat st_;
  size_t at_ = 0;
};

// Folders held in memory, with logs of what the scan did to them: opened keeps the paths in
// opening order, walked_roots the roots in walking order. The status handed out while listing is
// kept in by_path for the opener, so the opened file matches the entry that was listed.
struct ScanFakeFolders {
  struct File {
    std::string name;
    // The default of 2 is the length of the "{}" that the fake source holds.
    int64_t size = 2;
    mode_t type = S_IFREG;
  };
  std::map<std::string, std::vector<File>> roots;  // by root identity
  std::unordered_map<std::string, struct stat> by_path;
  std::vector<std::string> opened;
  std::vector<std::string> walked_roots;

  // The three-digit numbers make byte order and number order the same, so a test can tell from the
  // number which root must come first or be dropped.
  static std::vector<SettingsOverviewRoot> Roots(int n) {
    std::vector<SettingsOverviewRoot> out;
    for (int i = 0; i < n; ++i) {
      SettingsOverviewRoot r;
      r.path = Sprintf("/fake/r%03d", i);
      r.identity = r.path;
      out.push_back(r);
    }
    return out;
  }

  // The operations capture this object, so it has to outlive the scan that uses them. same_file
  // stays unset, which leaves the program's comparison by device and inode in force.
  SettingsOverviewScanOps Ops() {
    SettingsOverviewScanOps ops;
    ops.walk = [this](SettingsOverviewScanPhase phase, const std::vector<SettingsOverviewRoot>& rs,
                      const SettingsOverviewEntryVisitor& visit) -> Error {
      // Numbering starts again at 1 in each pass. As the files are walked in the same order both
      // times, every file gets the same inode again, and the confirming pass finds the same files.
      ino_t ino = 1;
      for (const SettingsOverviewRoot& r : rs) {
        // Each scan walks the roots twice; logging the first pass only keeps one line per root.
        if (phase == SettingsOverviewScanPhase::kCollecting) walked_roots.push_back(r.identity);
        for (const File& f : roots[r.identity]) {
          struct stat st {};
          st.st_mode = f.type | 0600;
          st.st_dev = 7;
          st.st_ino = ino++;
          st.st_size = f.size;
          // Transcripts are never opened: only artifacts need their status kept.
          if (phase == SettingsOverviewScanPhase::kCollecting && !strings::HasSuffix(f.name, ".jsonl")) {
            by_path[r.path + "/" + f.name] = st;
          }
          // The status is captured by reference and lives only for this turn of the loop, so it is
          // good only while the visit runs. An error from the visitor ends the walk at once, as
          // the walker's contract asks.
          TRY(visit(
              r, f.name, [&st]() -> Result<struct stat> { return st; }));
        }
      }
      return {};
    };
    ops.open = [this](const std::string& path, int64_t) -> Result<std::unique_ptr<SettingsOverviewSource>> {
      opened.push_back(path);
      // at() throws for a path that was not listed as an artifact, so a wrongly built path shows
      // up as a test failure and not as an empty file.
      return std::unique_ptr<SettingsOverviewSource>(
          std::make_unique<ScanFakeSource>("{}", by_path.at(path)));
    };
    return ops;
  }

  Result<SettingsOverviewScanResult> Scan(const std::vector<SettingsOverviewRoot>& rs, size_t* records) {
    *records = 0;
    return DiscoverSettingsOverviewSources(
        rs,
        [records](const SettingsOverviewSessionRecord&) {
          ++*records;
          return Error{};
        },
        Ops());
  }
};

TEST(SettingsOverviewScanLimits, Roots) {
  for (const int n : {64, 65}) {
    SCOPED_TRACE(n);
    ScanFakeFolders fake;
    // Both counts are run in reverse order with two useless entries added, so 64 real roots arrive
    // as 66. Expecting no root_limit for them shows that repeats and blanks are removed before
    // counting. With 65, the largest identity, r064, is the one dropped.
    std::vector<SettingsOverviewRoot> rs = ScanFakeFolders::Roots(n);
    std::reverse(rs.begin(), rs.end());
    rs.push_back(rs.front());              // a repeat is dropped
    rs.push_back(SettingsOverviewRoot{});  // a blank identity too
    size_t records = 0;
    const auto result = fake.Scan(rs, &records);
    ASSERT_TRUE(result) << result.error().Text();
    ASSERT_EQ(fake.walked_roots.size(), 64u);
    EXPECT_EQ(fake.walked_roots.front(), "/fake/r000");
    EXPECT_EQ(fake.walked_roots.back(), "/fake/r063");
    EXPECT_EQ(result->partial_reasons,
              n == 65 ? std::vector<std::string>{"root_limit"} : std::vector<std::string>{});
  }
}

// Every name in the folder counts towards the entry limit, transcripts included, though they are
// never opened. One metadata sidecar and n - 1 transcripts make n entries.
TEST(SettingsOverviewScanLimits, Entries) {
  for (const int64_t n : {kSettingsOverviewMaxEntries, kSettingsOverviewMaxEntries + 1}) {
    SCOPED_TRACE(n);
    ScanFakeFolders fake;
    auto& files = fake.roots["/fake/r000"];
    files.push_back({"a.jsonl.meta"});
    for (int64_t i = 1; i < n; ++i) files.push_back({Sprintf("t%07d.jsonl", static_cast<int>(i))});
    size_t records = 0;
    const auto result = fake.Scan(ScanFakeFolders::Roots(1), &records);
    ASSERT_TRUE(result) << result.error().Text();
    if (n == kSettingsOverviewMaxEntries) {
      EXPECT_EQ(records, 1u);
      EXPECT_TRUE(result->partial_reasons.empty());
      EXPECT_TRUE(result->manifest.persistable);
      EXPECT_EQ(result->manifest.stamps.size(), 1u);
    } else {
      // One entry too many drops even the sidecar listed first: nothing is opened and no record is
      // given, so the outcome does not depend on where in the listing the limit was crossed.
      EXPECT_EQ(records, 0u);
      EXPECT_TRUE(fake.opened.empty());
      EXPECT_EQ(result->partial_reasons, std::vector<std::string>{"entry_limit"});
      EXPECT_FALSE(result->manifest.persistable);
      EXPECT_TRUE(result->manifest.stamps.empty());
      // The fingerprint is then that of no stamps at all and does not by itself show that a limit
      // was hit. The reason and persistable, which is false, do.
      EXPECT_EQ(result->manifest.fingerprint, FingerprintSettingsOverviewStamps({}));
    }
  }
}

TEST(SettingsOverviewScanLimits, SessionsSmallestKeysFirst) {
  for (const int64_t n : {kSettingsOverviewMaxSessions, kSettingsOverviewMaxSessions + 1}) {
    SCOPED_TRACE(n);
    ScanFakeFolders fake;
    auto& files = fake.roots["/fake/r000"];
    // Listed in reverse. Sessions in between are directories, which are admitted and
    // fail before any open, so only the first and the last two reach the opener.
    for (int64_t i = n - 1; i >= 0; --i) {
      // For 100000 sessions the regular files are s000000 and s099999. One session more adds
      // s100000, which is listed first but has the largest key, so it is the one left out.
      const bool regular = i == 0 || i >= kSettingsOverviewMaxSessions - 1;
      files.push_back({Sprintf("s%06d.jsonl.meta", static_cast<int>(i)), 2,
                       static_cast<mode_t>(regular ? S_IFREG : S_IFDIR)});
    }
    size_t records = 0;
    const auto result = fake.Scan(ScanFakeFolders::Roots(1), &records);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->sessions_admitted, kSettingsOverviewMaxSessions);
    EXPECT_EQ(records, 2u);
    // s100000 is absent in both runs: the limit keeps the smallest keys whatever the listing
    // order.
    EXPECT_EQ(fake.opened,
              (std::vector<std::string>{"/fake/r000/s000000.jsonl.meta", "/fake/r000/s099999.jsonl.meta"}));
    // Each of the 99998 directories between the two regular files was admitted, failed and
    // counted. The session past the limit is not among the skipped records.
    EXPECT_EQ(result->skipped_records, kSettingsOverviewMaxSessions - 2);
    std::vector<std::string> want = {"source_unreadable"};
    if (n > kSettingsOverviewMaxSessions) want.insert(want.begin(), "record_limit");
    EXPECT_EQ(result->partial_reasons, want);
  }
}

// Sessions are read in the byte order of root identity, NUL, name: a root whose
// identity starts another's comes first, and an identity holding a NUL byte orders by
// what follows it.
TEST(SettingsOverviewScan, CandidatesInKeyOrderAcrossRoots) {
  struct Case {
    std::string name;
    // Identity and path are separate here, so the order can be set by the identity while the
    // opened path tells which root a file came from.
    std::vector<std::pair<std::string, std::string>> roots;  // identity, path
    std::map<std::string, std::vector<std::string>> files;   // by identity
    std::vector<std::string> want;
  };
  // Nine bytes: the seven of "/fake/a", a NUL and "b". After the shared "/fake/a" and NUL the keys
  // go on with "0", "b" and "z", so this root's session falls between the two of "/fake/a".
  // Finishing one root before starting the next would therefore give a wrong order.
  const std::string nul_identity("/fake/a\0b", 9);
  // The second row is about plain byte order. "abcdefgh10" comes before "abcdefgh2" because '1' is
  // less than '2', and the name starting with byte C3 comes last, after "z" (7A). Were bytes
  // compared as signed values, it would come first.
  const std::vector<Case> cases = {
      {"a prefix identity first, then names within a root",
       {{"/fake/r-2", "/fake/r-2"}, {"/fake/r", "/fake/r"}},
       {{"/fake/r", {"b.jsonl.meta", "a.jsonl.meta"}}, {"/fake/r-2", {"a.jsonl.meta"}}},
       {"/fake/r/a.jsonl.meta", "/fake/r/b.jsonl.meta", "/fake/r-2/a.jsonl.meta"}},
      {"names alike in their first eight bytes, shorter ones and bytes above 0x7F",
       {{"/fake/r", "/fake/r"}},
       {{"/fake/r",
         {"abcdefgh2.jsonl.meta", "\xC3\xA9.jsonl.meta", "abcdefgh10.jsonl.meta", "abcdefg.jsonl.meta",
          "z.jsonl.meta", "abcdefgh.jsonl.meta"}}},
       {"/fake/r/abcdefg.jsonl.meta", "/fake/r/abcdefgh.jsonl.meta", "/fake/r/abcdefgh10.jsonl.meta",
        "/fake/r/abcdefgh2.jsonl.meta", "/fake/r/z.jsonl.meta", "/fake/r/\xC3\xA9.jsonl.meta"}},
      {"a NUL in an identity",
       {{"/fake/a", "/fake/a"}, {nul_identity, "/fake/ab"}},
       {{"/fake/a", {"z.jsonl.meta", "0.jsonl.meta"}}, {nul_identity, {"c.jsonl.meta"}}},
       {"/fake/a/0.jsonl.meta", "/fake/ab/c.jsonl.meta", "/fake/a/z.jsonl.meta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFakeFolders fake;
    std::vector<SettingsOverviewRoot> rs;
    for (const auto& [identity, path] : c.roots) {
      SettingsOverviewRoot r;
      r.identity = identity;
      r.path = path;
      rs.push_back(r);
      for (const std::string& f : c.files.at(identity)) fake.roots[identity].push_back({f});
    }
    size_t records = 0;
    const auto result = fake.Scan(rs, &records);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(records, c.want.size());
    // The opening order shows the key order directly, as each session here has one file.
    EXPECT_EQ(fake.opened, c.want);
    EXPECT_EQ(result->manifest.stamps.size(), c.want.size());
  }
}

// An artifact is opened by its root's path joined to its name as filepath::Join
// joins them, whether the root is clean or not and whatever the walker named.
TEST(SettingsOverviewScan, OpensTheJoinedPathOfRootAndName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/fake/r", "s.jsonl.meta"},     {"/", "s.jsonl.meta"},         {"/fake/r/", "s.jsonl.meta"},
      {"/fake/./r", "s.jsonl.meta"},   {"/fake//r", "s.jsonl.meta"},  {"/fake/q/../r", "s.jsonl.meta"},
      {"fake/r", "s.jsonl.meta"},      {".", "s.jsonl.meta"},         {"..", "s.jsonl.meta"},
      {"/fake/r", "d/s.jsonl.meta"},   {"/fake/r", "../s.jsonl.meta"}, {"/fake/r", "./s.jsonl.meta"},
      {"/fake/r", "d//s.jsonl.meta"},
  };
  for (const auto& [root_path, name] : cases) {
    SCOPED_TRACE(root_path + " + " + name);
    SettingsOverviewRoot root;
    root.path = root_path;
    // Deliberately unlike every path in the table, so a scan that built the file name from the
    // identity would be caught.
    root.identity = "/fake/identity";
    std::vector<std::string> opened;
    SettingsOverviewScanOps ops;
    // Lists one and the same entry in both passes, so the confirming pass agrees and only the
    // opened path is under test.
    ops.walk = [&](SettingsOverviewScanPhase, const std::vector<SettingsOverviewRoot>& roots,
                   const SettingsOverviewEntryVisitor& visit) -> Error {
      struct stat st {};
      st.st_mode = S_IFREG | 0600;
      st.st_dev = 7;
      st.st_ino = 1;
      st.st_size = 2;
      return visit(roots[0], name, [&st]() -> Result<struct stat> { return st; });
    };
    ops.open = [&](const std::string& path, int64_t) -> Result<std::unique_ptr<SettingsOverviewSource>> {
      opened.push_back(path);
      // The path has been noted, so the open can be refused. source_unreadable counts against this
      // one file and leaves the scan itself successful, which the check below relies on.
      return Fail(kErrSourceUnreadable);
    };
    const auto result = DiscoverSettingsOverviewSources({root}, [](const auto&) { return Error{}; }, ops);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(opened, std::vector<std::string>{filepath::Join(root_path, name)});
  }
}

TEST(SettingsOverviewScanLimits, ByteBudget) {
  constexpr int64_t kFull = kSettingsOverviewMaxSourceBytes;
  struct Case {
    std::string name;
    std::vector<ScanFakeFolders::File> extra;  // after 64 sessions of 8 MiB, the budget
    size_t records;
    int64_t skipped;
    std::string last_opened;
  };
  // The 64 files fill the budget to the last byte, so one more byte is too much. A sidecar that
  // does not fit ends the reading: k065 would need 0 bytes and is still not opened. A marker that
  // does not fit only costs its own session, so k065 is read and makes the 65th record. In the
  // second row k063 keeps its record, since its metadata had already fitted.
  const std::vector<Case> cases = {
      {"a metadata file past the budget stops after its session",
       {{"k064.jsonl.meta", 1}, {"k064.jsonl.telemetry.json", 1}, {"k065.jsonl.meta", 0}},
       64,
       0,
       "/fake/r000/k063.jsonl.meta"},
      {"a telemetry file past the budget stops after its session",
       {{"k063.jsonl.telemetry.json", 1}, {"k065.jsonl.meta", 0}},
       64,
       0,
       "/fake/r000/k063.jsonl.meta"},
      {"a marker past the budget lets processing go on",
       {{"k064.jsonl.meta", 1}, {"k064.cleanup-pending.json", 1}, {"k065.jsonl.meta", 0}},
       65,
       0,
       "/fake/r000/k065.jsonl.meta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFakeFolders fake;
    auto& files = fake.roots["/fake/r000"];
    for (int i = 0; i < 64; ++i) files.push_back({Sprintf("k%03d.jsonl.meta", i), kFull});
    for (const auto& f : c.extra) files.push_back(f);
    size_t records = 0;
    const auto result = fake.Scan(ScanFakeFolders::Roots(1), &records);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(records, c.records);
    // Stopping at the budget is reported by the reason alone; the sessions left unread are not
    // counted as skipped.
    EXPECT_EQ(result->skipped_records, c.skipped);
    EXPECT_EQ(result->partial_reasons, std::vector<std::string>{"byte_limit"});
    // Exactly the full budget: the size of a file that was refused is not added.
    EXPECT_EQ(result->bytes_admitted, kSettingsOverviewMaxScanBytes);
    EXPECT_EQ(fake.opened.back(), c.last_opened);
  }
}

// The real walker and opener, with a step that changes the folder at one point. The
// steps get the root's path.
using ScanStep = std::function<void(const std::string& root)>;
using ScanFileStep = std::function<void(const std::string& path)>;

// A row sets at most one step, and an empty step is not run. When fails is set the error has to be
// source_changed, not just any error.
struct ScanRace {
  std::string name;
  ScanStep between_passes;
  ScanStep during_listing;  // at the first entry of the collecting pass
  ScanFileStep before_open;
  ScanFileStep after_open;
  bool fails;
};

// Changes the modification time and nothing else, so a test using it shows that time alone is
// enough to notice. The time is fixed, so touching a file twice leaves it as after the first.
void ScanTouch(const std::string& path) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SettingsOverviewScan, ChangesDuringTheScanFailIt) {
  // Timing decides what a new transcript means. Between the passes it is harmless, as transcripts
  // are not in the manifest and each listing sees a steady folder; during a listing it alters the
  // root while the walker reads it, and the walker refuses. The lone telemetry sidecar fails the
  // scan although it never contributes, because the confirming pass compares all listed artifacts,
  // not just the contributing ones.
  const std::vector<ScanRace> races = {
      {"nothing changes", {}, {}, {}, {}, false},
      {"a sidecar added between the passes",
       [](const std::string& r) { ScanWriteMeta(r + "/new.jsonl"); },
       {},
       {},
       {},
       true},
      {"a marker added between the passes",
       [](const std::string& r) { WriteFileOrDie(r + "/s.cleanup-pending.json", "{}"); },
       {},
       {},
       {},
       true},
      {"a transcript added between the passes",
       [](const std::string& r) { WriteFileOrDie(r + "/new.jsonl", "{}\n"); },
       {},
       {},
       {},
       false},
      {"a transcript added while the folder is listed",
       {},
       [](const std::string& r) { WriteFileOrDie(r + "/new.jsonl", "{}\n"); },
       {},
       {},
       true},
      {"a lone telemetry sidecar touched between the passes",
       [](const std::string& r) { ScanTouch(r + "/lone.jsonl.telemetry.json"); },
       {},
       {},
       {},
       true},
      {"the root renamed during the listing",
       {},
       [](const std::string& r) { ASSERT_EQ(::rename(r.c_str(), (r + "-moved").c_str()), 0); },
       {},
       {},
       true},
      {"a file replaced between listing and open",
       {},
       {},
       [](const std::string& path) {
         // The new file has the same bytes and size but another inode, so the listed status no
         // longer describes what stands under the name.
         const std::string data = fileutil::testing::ReadFileOrDie(path);
         WriteFileOrDie(path + ".tmp", data);
         ASSERT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
       },
       {},
       true},
      {"a file appended while it is read",
       {},
       {},
       {},
       [](const std::string& path) {
         // This step runs after the opener has returned, so the opener's own check has passed by
         // then. The growth can only be noticed by a later check of the open file or by the
         // confirming listing.
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, " ", 1), 1);
         ::close(fd);
       },
       true},
  };
  for (const ScanRace& race : races) {
    SCOPED_TRACE(race.name);
    TempDir dir;
    const std::string root = dir.Join("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ScanWriteMeta(root + "/s.jsonl");
    ScanWriteTelemetry(root + "/s.jsonl");
    ScanWriteTelemetry(root + "/lone.jsonl");
    // Makes the listing step run once, at the first entry. Run again at the next entry, the rename
    // of the root would fail, as the old name is gone.
    bool listing_changed = false;
    SettingsOverviewScanOps ops;
    ops.walk = [&](SettingsOverviewScanPhase phase, const std::vector<SettingsOverviewRoot>& roots,
                   const SettingsOverviewEntryVisitor& visit) -> Error {
      // The confirming walk has not started yet here, so the change falls strictly between two
      // complete listings.
      if (phase == SettingsOverviewScanPhase::kConfirming && race.between_passes) race.between_passes(root);
      return WalkSettingsOverviewDirectoryEntries(
          phase, roots,
          [&](const SettingsOverviewRoot& r, std::string_view name,
              const SettingsOverviewEntryStat& stat) -> Error {
            if (phase == SettingsOverviewScanPhase::kCollecting && !listing_changed && race.during_listing) {
              listing_changed = true;
              // Called from inside the walker's visit, while the root is being listed and before
              // its check after the listing.
              race.during_listing(root);
            }
            return visit(r, name, stat);
          });
    };
    ops.open = [&](const std::string& path, int64_t max) -> Result<std::unique_ptr<SettingsOverviewSource>> {
      if (race.before_open) race.before_open(path);
      auto opened = OpenSettingsOverviewSource(path, max);
      if (race.after_open) race.after_open(path);
      return opened;
    };
    const ScanOutcome out = ScanDirs({root}, ops);
    if (race.fails) {
      ASSERT_FALSE(out.result);
      EXPECT_TRUE(out.result.error().Is(kErrSourceChanged)) << out.result.error().Text();
    } else {
      ASSERT_TRUE(out.result) << out.result.error().Text();
      // The folder holds two telemetry sidecars, but only s has metadata; the lone one gives no
      // record.
      EXPECT_EQ(out.records.size(), 1u);
    }
  }
}

// The program's own opener takes the collecting listing's status as the file to
// open: whatever stands under the name by the time it is read, unless it is that
// very file unchanged, ends the scan with source_changed, without blocking on a
// pipe or following a link.
TEST(SettingsOverviewScan, ProgramOpenerRefusesWhatReplacedTheListedFile) {
  // Unlike the race table above, these rows leave ops.open unset, so the opener is the one the
  // scan picks by itself, with the listed status to hold the file against.
  struct Replacement {
    std::string name;
    std::function<void(const std::string& path)> change;  // of the metadata sidecar
    bool fails;
  };
  const std::vector<Replacement> replacements = {
      {"nothing changes", {}, false},
      {"the same bytes under another inode",
       [](const std::string& path) {
         // The temporary file is renamed over the sidecar, so name, bytes and size stay the same
         // and the inode differs.
         WriteFileOrDie(path + ".tmp", fileutil::testing::ReadFileOrDie(path));
         ASSERT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
       },
       true},
      {"a symbolic link to a copy",
       [](const std::string& path) {
         // The copy's name ends in ".meta.copy" and is no artifact, so the link is the only thing
         // left under the session's metadata name.
         WriteFileOrDie(path + ".copy", fileutil::testing::ReadFileOrDie(path));
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink((path + ".copy").c_str(), path.c_str()), 0);
       },
       true},
      {"a named pipe",
       [](const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         // Opening a pipe for reading normally waits for a writer, and none ever comes here. An
         // opener that waited would hang the test instead of failing it.
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       true},
      {"a directory",
       [](const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       },
       true},
      {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, true},
      {"appended in place",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, " ", 1), 1);
         ::close(fd);
       },
       true},
      {"emptied in place", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }, true},
  };
  for (const Replacement& r : replacements) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const std::string root = dir.Join("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ScanWriteMeta(root + "/s.jsonl");
    ScanWriteTelemetry(root + "/s.jsonl");
    SettingsOverviewScanOps ops;  // the program's opener
    ops.walk = [&](SettingsOverviewScanPhase phase, const std::vector<SettingsOverviewRoot>& roots,
                   const SettingsOverviewEntryVisitor& visit) -> Error {
      Error err = WalkSettingsOverviewDirectoryEntries(phase, roots, visit);
      // The change is made after the walker has finished, its check of the root included, so that
      // check cannot be what catches it. The sidecar is opened only later.
      if (phase == SettingsOverviewScanPhase::kCollecting && r.change) r.change(root + "/s.jsonl.meta");
      return err;
    };
    const ScanOutcome out = ScanDirs({root}, ops);
    if (r.fails) {
      ASSERT_FALSE(out.result);
      EXPECT_TRUE(out.result.error().Is(kErrSourceChanged)) << out.result.error().Text();
      // Records are handed over before the outcome of the scan is known, so some may have arrived.
      // None may claim that the replaced metadata was read.
      EXPECT_TRUE(out.records.empty() || out.records[0].meta_state != 1);
    } else {
      ASSERT_TRUE(out.result) << out.result.error().Text();
      ASSERT_EQ(out.records.size(), 1u);
      EXPECT_EQ(out.records[0].meta_state, 1);
    }
  }
}

// The confirming listing is first compared with the collected one entry by entry;
// when its order differs it must still confirm an unchanged folder, and a listing
// that lacks or changes an entry must still fail.
TEST(SettingsOverviewScan, ConfirmingListingInAnotherOrder) {
  // One entry of the confirming listing, stored so that the list can be reordered or edited before
  // it is played back. The root is only borrowed and stays valid for the walk. The status is a
  // Result so that a row can put a failure in its place.
  struct Listed {
    const SettingsOverviewRoot* root;
    std::string name;
    Result<struct stat> st;
  };
  struct Case {
    std::string name;
    std::function<void(std::vector<Listed>&)> relist;
    bool ok;
  };
  // Rows that remove, repeat or spoil an entry must pick an artifact: the manifest ignores other
  // names, so changing one of those would prove nothing.
  const auto artifact = [](const Listed& e) {
    return ClassifySettingsOverviewEntry(e.name).kind != SettingsOverviewArtifactKind::kNone;
  };
  // The first three rows hold the same entries in different orders and must pass; the others
  // change what is listed and must fail. To erase the last artifact the search runs backwards, and
  // as base() of a reverse iterator points one past its element, the row steps back by 1.
  const std::vector<Case> cases = {
      {"the same order", [](std::vector<Listed>&) {}, true},
      {"reversed", [](std::vector<Listed>& l) { std::reverse(l.begin(), l.end()); }, true},
      {"the first entry moved last",
       [](std::vector<Listed>& l) { std::rotate(l.begin(), l.begin() + 1, l.end()); }, true},
      {"the last artifact missing",
       [&](std::vector<Listed>& l) { l.erase(std::find_if(l.rbegin(), l.rend(), artifact).base() - 1); },
       false},
      {"the first artifact missing",
       [&](std::vector<Listed>& l) { l.erase(std::find_if(l.begin(), l.end(), artifact)); }, false},
      {"an artifact listed twice",
       [&](std::vector<Listed>& l) { l.push_back(*std::find_if(l.begin(), l.end(), artifact)); }, false},
      {"a size that differs, in another order",
       [](std::vector<Listed>& l) {
         // Reversing first makes the entry-by-entry comparison fail on order alone, so the changed
         // size has to be found by whatever comparison follows it.
         std::reverse(l.begin(), l.end());
         for (Listed& e : l) {
           if (e.st && ClassifySettingsOverviewEntry(e.name).kind == SettingsOverviewArtifactKind::kMeta) {
             e.st->st_size += 1;
             break;
           }
         }
       },
       false},
      {"a status that failed",
       [&](std::vector<Listed>& l) {
         std::find_if(l.begin(), l.end(), artifact)->st = Fail(kErrSourceUnreadable);
       },
       false},
  };
  TempDir dir;
  const std::string root = dir.Join("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  for (const char* s : {"/a.jsonl", "/b.jsonl", "/c.jsonl"}) {
    ScanWriteMeta(root + s);
    ScanWriteTelemetry(root + s);
  }
  // An untouched scan gives the fingerprint that the reordered listings must reproduce.
  const ScanOutcome plain = ScanDirs({root});
  ASSERT_TRUE(plain.result) << plain.result.error().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsOverviewScanOps ops;
    ops.walk = [&](SettingsOverviewScanPhase phase, const std::vector<SettingsOverviewRoot>& roots,
                   const SettingsOverviewEntryVisitor& visit) -> Error {
      if (phase == SettingsOverviewScanPhase::kCollecting) {
        return WalkSettingsOverviewDirectoryEntries(phase, roots, visit);
      }
      std::vector<Listed> listed;
      TRY(WalkSettingsOverviewDirectoryEntries(
          phase, roots,
          [&](const SettingsOverviewRoot& r, std::string_view name, const SettingsOverviewEntryStat& stat) {
            // Name and status are copied out and the status is asked for now, since the list is
            // played back after the walker has returned.
            listed.push_back({&r, std::string(name), stat()});
            return Error{};
          }));
      c.relist(listed);
      for (const Listed& e : listed) {
        TRY(visit(*e.root, e.name, [&e]() { return e.st; }));
      }
      return {};
    };
    const ScanOutcome out = ScanDirs({root}, ops);
    if (c.ok) {
      ASSERT_TRUE(out.result) << out.result.error().Text();
      // The order of the confirming listing must not reach the result: three records and the same
      // fingerprint as the plain scan.
      EXPECT_EQ(out.result->manifest.fingerprint, plain.result->manifest.fingerprint);
      EXPECT_EQ(out.records.size(), 3u);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_TRUE(out.result.error().Is(kErrSourceChanged)) << out.result.error().Text();
    }
  }
}

// One row: change may edit the files under root, fill the other folder or add to dirs, the list
// that is verified. It runs after the fingerprint was taken from root alone.
struct ScanVerifyCase {
  std::string name;
  std::function<void(const std::string& root, const std::string& other, std::vector<std::string>* dirs)>
      change;
  SettingsOverviewScanOps ops;
  bool ok;
};

SettingsOverviewScanOps ScanOverEntryLimit() {
  SettingsOverviewScanOps ops;
  ops.walk = [](SettingsOverviewScanPhase phase, const std::vector<SettingsOverviewRoot>& roots,
                const SettingsOverviewEntryVisitor& visit) -> Error {
    TRY(WalkSettingsOverviewDirectoryEntries(phase, roots, visit));
    // The folder's own entries are visited first, so 300000 more always pass the limit. The status
    // function passed is empty and would throw if called, so this relies on no status being asked
    // for a transcript's name. TRY ends the loop as soon as the visitor returns an error.
    for (int64_t i = 0; i < kSettingsOverviewMaxEntries; ++i) TRY(visit(roots[0], "x.jsonl", {}));
    return {};
  };
  return ops;
}

TEST(SettingsOverviewScan, VerifyStoredFingerprint) {
  const std::vector<ScanVerifyCase> cases = {
      {"unchanged", [](const std::string&, const std::string&, std::vector<std::string>*) {}, {}, true},
      {"a contributing file touched",
       [](const std::string& r, const std::string&, std::vector<std::string>*) {
         ScanTouch(r + "/s.jsonl.meta");
       },
       {},
       false},
      {"a file replaced with equal size and time",
       [](const std::string& r, const std::string&, std::vector<std::string>*) {
         const std::string path = r + "/s.jsonl.meta";
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         WriteFileOrDie(path + ".tmp", fileutil::testing::ReadFileOrDie(path));
         // Both times are carried over to the copy, which leaves the file ID as the only part of
         // the stamp that differs.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".tmp").c_str(), times, 0), 0);
         ASSERT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
       },
       {},
       false},
      {"a lone telemetry sidecar touched: it never contributed",
       [](const std::string& r, const std::string&, std::vector<std::string>*) {
         ScanTouch(r + "/lone.jsonl.telemetry.json");
       },
       {},
       true},
      {"a cleanup marker added: the session no longer contributes, the marker does",
       [](const std::string& r, const std::string&, std::vector<std::string>*) {
         ASSERT_TRUE(agent::MarkCleanupPending(r + "/s.jsonl", "delete").ok());
       },
       {},
       false},
      {"a root added",
       [](const std::string&, const std::string& other, std::vector<std::string>* dirs) {
         // The added root needs a session of its own. The fingerprint covers contributing files
         // only, so an empty folder would leave it unchanged.
         ScanWriteMeta(other + "/t.jsonl");
         dirs->push_back(other);
       },
       {},
       false},
      {"a 65th root",
       [](const std::string&, const std::string& other, std::vector<std::string>* dirs) {
         // With root these make 65. The new folders are empty and add no stamps, so the number of
         // roots is the only thing that can make the verification fail.
         for (int i = 0; i < 64; ++i) {
           dirs->push_back(other + Sprintf("/r%02d", i));
           ASSERT_EQ(::mkdir(dirs->back().c_str(), 0700), 0);
         }
       },
       {},
       false},
      {"a folder over the entry limit",
       [](const std::string&, const std::string&, std::vector<std::string>*) {}, ScanOverEntryLimit(), false},
  };
  for (const ScanVerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.Join("root");
    const std::string other = dir.Join("other");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ScanWriteMeta(root + "/s.jsonl");
    ScanWriteTelemetry(root + "/s.jsonl");
    ScanWriteTelemetry(root + "/lone.jsonl");
    const ScanOutcome scanned = ScanDirs({root});
    ASSERT_TRUE(scanned.result) << scanned.result.error().Text();
    ASSERT_TRUE(scanned.result->manifest.persistable);
    std::vector<std::string> dirs = {root};
    c.change(root, other, &dirs);
    // Roots are passed as given: 65 of them must fail rather than be cut to 64.
    std::vector<SettingsOverviewRoot> roots;
    for (const std::string& d : dirs) {
      // Each directory is made canonical in a call of its own, because one call with all of them
      // would keep 64 and the row with a 65th root would test nothing.
      const auto [one, reasons] = CanonicalSettingsOverviewRoots({d});
      ASSERT_EQ(one.size(), 1u);
      roots.push_back(one[0]);
    }
    const Error err =
        VerifySettingsOverviewManifestFingerprint(roots, scanned.result->manifest.fingerprint, c.ops);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      // Whatever the cause, be it a changed file, too many roots or too many entries, the caller
      // sees the one error source_changed.
      EXPECT_TRUE(err.SameAs(kErrSourceChanged)) << err.Text();
    }
  }
}

}  // namespace
}  // namespace kestrune::desktop::overview
