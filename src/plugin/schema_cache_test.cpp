/*
 * Checks the schema cache against real files in a test directory: what the fingerprint covers, how
 * names become file names, the exact JSON, and the cases that count as no cache. The fixture's
 * Sample gives the save tests one known record, and Dir tells where its file should appear. The
 * last test runs several writers against a reader to check that a file is replaced whole.
 * SaveCachedSchema returns an Error, which is false on success, hence the many ASSERT_FALSE calls
 * around it.
 */
#include "plugin/schema_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/roots.h"
#include "plugin/plugin_test_util.h"
#include "plugin/startup_stats.h"

namespace kestrune::plugin {
namespace {

using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

class SchemaCacheTest : public testing::PluginTest {
 protected:
  std::string Dir() const { return base_ + "/cache/mcp"; }
  static CachedSchema Sample(std::string hash) {
    CachedSchema s;
    s.spec_hash = std::move(hash);
    // Given out of order on purpose of the map: it sorts its keys, so "prompts" comes first in the
    // file.
    s.capabilities = {{"resources", false}, {"prompts", true}};
    s.tools = {{"echo", "Echoes <it>.", Json::parse(R"({"type":"object","properties":{}})"), true}};
    // The last argument is in nanoseconds: 120000000 is 0.12 s, which the file shows as
    // "05:00:00.12Z".
    s.last_validated = Time::Date(2026, 12, 16, 5, 0, 0, 120000000);
    return s;
  }
};

// Pins one digest to a literal, then changes one field at a time and compares with the base. The
// literal fails when a key, the field order or the separators change, which would also orphan the
// files already saved.
TEST(LaunchFingerprint, WhatChangesTheDigest) {
  ServerLaunch base;
  base.command = "srv";
  base.args = {"a"};
  base.env = {{"B", "2"}, {"A", "1"}};
  base.read_only_tool_names = {"x"};
  // Fields key NUL value 0x01: type, command, url, dir, arg, env.A, env.B, the single
  // empty "headers", read_only_tool.x.
  EXPECT_EQ(LaunchFingerprint(base), "2a5d39a49c04ee9ebda86162bbbb5fac6db6650869506a1d1e376c8fad329610");

  struct Case {
    const char* what;
    void (*change)(ServerLaunch&);
    bool differs;
  } cases[] = {
      {"argument added", [](ServerLaunch& s) { s.args.push_back("b"); }, true},
      {"environment value", [](ServerLaunch& s) { s.env["A"] = "9"; }, true},
      {"header", [](ServerLaunch& s) { s.headers["Authorization"] = "x"; }, true},
      {"type", [](ServerLaunch& s) { s.type = "stdio"; }, true},
      {"model read-only name", [](ServerLaunch& s) { s.read_only_model_tool_names = {"mcp__x__y"}; }, true},
      {"argument split",
       [](ServerLaunch& s) {
         // The extra empty argument still writes a field, "arg" with no value, ahead of the one
         // for "a".
         s.args = {"", "a"};
       },
       true},
      {"renamed", [](ServerLaunch& s) { s.name = "other"; }, false},
      {"time-outs", [](ServerLaunch& s) { s.call_timeout = std::chrono::seconds(9); }, false},
      {"tool time-out", [](ServerLaunch& s) { s.tool_timeouts["t"] = std::chrono::seconds(1); }, false},
      {"priority", [](ServerLaunch& s) { s.low_priority = true; }, false},
      {"stripped prefix", [](ServerLaunch& s) { s.strip_raw_prefix = "p_"; }, false},
  };
  // Each change works on a fresh copy, so the cases do not add up.
  for (const auto& c : cases) {
    ServerLaunch changed = base;
    c.change(changed);
    EXPECT_EQ(LaunchFingerprint(changed) != LaunchFingerprint(base), c.differs) << c.what;
  }
  // An empty environment is one field "env"; an environment holding one empty name is not.
  ServerLaunch empty_env, empty_name;
  // The key hashed here is "env." with the dot, against a bare "env" for the empty map.
  empty_name.env[""] = "";
  EXPECT_NE(LaunchFingerprint(empty_env), LaunchFingerprint(empty_name));
}

TEST_F(SchemaCacheTest, SlugsNameTheFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"My Server", "my-server"},  {"my-server", "my-server"}, {"$$$", "_"},        {"--A__b--", "a__b"},
      {"git  hub/x", "git-hub-x"}, {"\u00dcber", "ber"},       {"\u212a8s", "k8s"},  // the Kelvin sign
                                                                                     // lower-cases to k
  };
  // In the case that ends in "ber", the lower-cased first letter is still not ASCII. Its bytes are
  // dropped, and no dash is written because nothing has been kept yet.
  for (const auto& [name, want] : cases) EXPECT_EQ(slug(name), want) << name;
  EXPECT_EQ(cachePath("My Server"), Dir() + "/my-server.json");

  // Two servers on one file: the fingerprint keeps each from the other's list.
  ServerLaunch mine = Fake("My Server"), theirs = Fake("my-server");
  // Both names slug to "my-server", so the differing arguments make the second fingerprint miss.
  theirs.args = {"--other"};
  ASSERT_FALSE(SaveCachedSchema(mine.name, Sample(LaunchFingerprint(mine))));
  EXPECT_TRUE(LoadCachedSchema(mine.name, LaunchFingerprint(mine)).has_value());
  EXPECT_FALSE(LoadCachedSchema(theirs.name, LaunchFingerprint(theirs)).has_value());
  EXPECT_EQ(ListNames(Dir()), std::vector<std::string>{"my-server.json"});
}

TEST_F(SchemaCacheTest, TheFileAndWhatIsNoCache) {
  ASSERT_FALSE(SaveCachedSchema("srv", Sample("h1")));
  const std::string path = Dir() + "/srv.json";
  // Compares the file byte for byte, so key order, two-space indent, the escaped angle brackets
  // and the missing final newline are all part of the format.
  EXPECT_EQ(ReadFileOrDie(path), R"({
  "version": 1,
  "spec_hash": "h1",
  "capabilities": {
    "prompts": true,
    "resources": false
  },
  "tools": [
    {
      "name": "echo",
      "description": "Echoes \u003cit\u003e.",
      "schema": {
        "type": "object",
        "properties": {}
      },
      "read_only": true
    }
  ],
  "last_validated": "2026-12-16T05:00:00.12Z"
})");
  auto loaded = LoadCachedSchema("srv", "h1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->tools, Sample("h1").tools);
  EXPECT_EQ(loaded->capabilities, Sample("h1").capabilities);
  EXPECT_TRUE(loaded->last_validated.Equal(Sample("h1").last_validated));

  // The first case writes the valid text back and asks with "h2", so the fingerprint alone causes
  // the miss. The others ask with the matching "h1" and fail on the version or the decoding.
  const std::string good = ReadFileOrDie(path);
  const std::pair<const char*, std::string> ignored[] = {
      {"another launch", good},
      {"version 2", R"({"version":2,"spec_hash":"h1","tools":[]})"},
      {"undecodable", "{\"version\":1,"},
      {"wrong type", R"({"version":1,"spec_hash":"h1","tools":{}})"},
  };
  for (const auto& [what, text] : ignored) {
    WriteFileOrDie(path, text);
    EXPECT_FALSE(LoadCachedSchema("srv", std::string(what) == "another launch" ? "h2" : "h1").has_value())
        << what;
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(LoadCachedSchema("srv", "h1").has_value());

  // A new write sets the time itself.
  CachedSchema fresh = Sample("h1");
  // A zero time asks SaveCachedSchema to fill in the clock's time.
  fresh.last_validated = Time();
  ASSERT_FALSE(SaveCachedSchema("srv", fresh));
  EXPECT_FALSE(LoadCachedSchema("srv", "h1")->last_validated.IsZero());
}

// With the variable unset and the user lookup failing, there is no cache root. Saving then
// succeeds without writing, loading finds nothing, and the startup statistics behave alike.
TEST_F(SchemaCacheTest, NoCacheRootNoFiles) {
  ScopedEnv unset("KESTRUNE_CACHE_HOME", std::nullopt);
  config::UserDirLookup old =
      config::SetUserCacheDirLookup([] { return Result<std::string>(Fail(Error::New("no cache"))); });
  EXPECT_EQ(cachePath("srv"), "");
  EXPECT_FALSE(SaveCachedSchema("srv", Sample("h1")));
  EXPECT_FALSE(LoadCachedSchema("srv", "h1").has_value());
  EXPECT_EQ(statsPath("srv"), "");
  EXPECT_FALSE(RecordStartup("srv", std::chrono::seconds(9)));
  EXPECT_FALSE(Recommend("srv", std::chrono::seconds(5)).demote);
  // Puts the earlier lookup back, so the failing one does not stay in place for later tests.
  config::SetUserCacheDirLookup(std::move(old));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/cache"));
}

TEST_F(SchemaCacheTest, WritersRacingAReaderNeverShowATornFile) {
  std::atomic<bool> stop = false;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        CachedSchema s = Sample("h1");
        // Each writer has its own letter and length: writer 2 saves 3000 times "c". A description
        // mixing two writes would therefore show more than one letter.
        s.tools[0].description = std::string(2000 + 500 * w, 'a' + w);
        EXPECT_FALSE(SaveCachedSchema("srv", s));
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      std::error_code ec;
      // The reader may start before the first save. Once the file exists it must load every time,
      // since a replacement leaves no moment without it.
      if (!std::filesystem::exists(Dir() + "/srv.json", ec)) continue;
      auto loaded = LoadCachedSchema("srv", "h1");
      ASSERT_TRUE(loaded.has_value());
      const std::string& d = loaded->tools[0].description;
      EXPECT_EQ(d, std::string(d.size(), d[0]));
    }
  });
  for (auto& t : writers) t.join();
  // Set after the writers are joined, so the reader keeps loading for as long as they run; it must
  // come before the reader's join, which would otherwise wait forever.
  stop = true;
  reader.join();
  // One name in the directory means that 160 saves left no temporary files behind.
  EXPECT_EQ(ListNames(Dir()), std::vector<std::string>{"srv.json"});
  EXPECT_EQ(fileutil::testing::ModeOf(Dir() + "/srv.json") & 0777, 0600);
}

}  // namespace
}  // namespace kestrune::plugin
