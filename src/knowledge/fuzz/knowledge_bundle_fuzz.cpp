// Arbitrary bytes read as a backup bundle file and restored into a store that already
// holds part of the bundle's world: nothing may crash, a refused restore leaves every
// file of the store as it was, and an accepted one leaves a readable store. Each
// bundle is restored as it is and once more with its checksum sealed afresh, so the
// checks behind the checksum are reached too.
//
// With KESTRUNE_BUNDLE_FUZZ_SEED set to a file path, the first input also writes the
// exported bundle of the whole world there: the seed of the corpus.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "knowledge/bundle.h"
#include "knowledge/bundle_fixtures.h"
#include "knowledge/service.h"

namespace {

namespace kn = kestrune::knowledge;

void BundleFuzzRequire(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::map<std::string, std::string> BundleFuzzFiles(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

std::string BundleFuzzTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-bundle-fuzz-XXXXXX").string();
  BundleFuzzRequire(::mkdtemp(tmpl.data()) != nullptr, "a temporary directory can be made");
  return tmpl;
}

// A service over a fresh store holding the given world values.
std::unique_ptr<kn::Service> BundleFuzzService(const std::string& dir,
                                               std::span<const kn::CommitValue> values) {
  auto store = kn::OpenForStateDir(dir);
  BundleFuzzRequire(store.has_value(), "the store opens");
  if (!values.empty()) {
    BundleFuzzRequire(
        kn::commitValues(kestrune::Context::Background(), **store, "", "seed", values).has_value(),
        "the seed commits");
  }
  auto service = kn::NewService(std::move(*store), kn::testing::BundleHooks());
  BundleFuzzRequire(service.has_value(), "the service opens");
  return std::move(*service);
}

void BundleFuzzWriteSeed(const char* path) {
  const std::string dir = BundleFuzzTempDir();
  {
    auto service = BundleFuzzService(dir, kn::testing::BundleWorldValues());
    auto bundle = service->ExportBundle();
    BundleFuzzRequire(bundle.has_value(), "the world exports");
    auto text = kn::EncodeBundle(*bundle);
    BundleFuzzRequire(text.has_value(), "the bundle encodes");
    std::ofstream(path, std::ios::binary) << *text;
  }
  std::filesystem::remove_all(dir);
}

void BundleFuzzRestore(kn::Service& service, const std::string& root, const kn::KnowledgeBundle& bundle) {
  const auto before = BundleFuzzFiles(root);
  const uint64_t sequence = service.store().Status().sequence;
  auto r = service.ImportBundle(kestrune::Context::Background(), bundle);
  if (!r) {
    BundleFuzzRequire(!r.error().Text().empty(), "a refusal has a message");
    BundleFuzzRequire(BundleFuzzFiles(root) == before, "a refused restore changes no file");
    return;
  }
  const kn::StoreStatus after = service.store().Status();
  BundleFuzzRequire(!after.read_only, "a restored store stays writable");
  BundleFuzzRequire(after.sequence == sequence + (r->imported > 0 ? 1 : 0),
                    "a restore is one commit at most");
  if (r->imported == 0)
    BundleFuzzRequire(BundleFuzzFiles(root) == before, "a restore of nothing writes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool seeded = false;
  if (!seeded) {
    seeded = true;
    if (const char* seed = std::getenv("KESTRUNE_BUNDLE_FUZZ_SEED")) BundleFuzzWriteSeed(seed);
  }
  kn::KnowledgeBundle bundle;
  if (kn::DecodeBundle(std::string_view(reinterpret_cast<const char*>(data), size), &bundle)) return 0;

  // Part of the world is already there: the source's chain, so it is skipped.
  std::vector<kn::CommitValue> world = kn::testing::BundleWorldValues();
  std::vector<kn::CommitValue> present(world.begin(), world.begin() + 3);
  const std::string dir = BundleFuzzTempDir();
  {
    auto service = BundleFuzzService(dir, present);
    const std::string root = kn::RootForStateDir(dir);
    BundleFuzzRestore(*service, root, bundle);
    bundle.bundle_hash = kn::knowledgeBundleHash(bundle);
    BundleFuzzRestore(*service, root, bundle);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
