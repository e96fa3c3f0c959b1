// The overview of a generated corpus, for every request, against digests of the JSON
// an earlier, plainer aggregation wrote for it: a faster path that changes any byte
// of any view fails here. The corpus mixes ordinary sessions with every kind of odd
// run, use, recovery and retention, so both the short and the full path are taken.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/hash.h"
#include "desktop/overview/aggregate.h"

namespace kestrune::desktop::overview {
namespace {

// Deterministic on every platform: only the generator's raw output is used.
struct CorpusRng {
  // The corpus follows from this seed and from the order of the draws below. A draw added, removed
  // or moved shifts every value after it, and the digests stored in the first test then no longer
  // match.
  std::mt19937_64 gen{20260617};
  bool messy = false;  // odd values too, that leave much of the view unknown
  // Takes one draw and returns 0 to n - 1. Since n is a divisor it must not be 0, so a list drawn
  // from here needs at least one entry.
  uint64_t Below(uint64_t n) { return gen() % n; }
  bool OneIn(uint64_t n) { return Below(n) == 0; }
  // In a clean corpus the && stops before OneIn, so no draw is taken. The clean and the messy
  // corpus therefore part at the first odd case and hold different sessions: the messy one is not
  // the clean one with faults added.
  bool OddOneIn(uint64_t n) { return messy && OneIn(n); }
  // N comes from the array itself, so a longer list is drawn from in full without a count to keep
  // in step. It suits lists that have no clean part at their front.
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }
};

// A flag of a record that may be known, known the other way, or missing. In a messy corpus 10 of
// 12 draws give the usual value, one gives its opposite and one gives none. A clean corpus returns
// the usual value without a draw.
std::optional<bool> CorpusTriState(CorpusRng& rng, bool usual) {
  if (!rng.messy) return usual;
  switch (rng.Below(12)) {
    case 0:
      return std::nullopt;
    case 1:
      return !usual;
    default:
      return usual;
  }
}

SettingsOverviewRunRecord CorpusRun(CorpusRng& rng, int64_t now, int64_t session_at, const char* currency) {
  // The names differ in length on purpose of the lookup: 7 bytes, 1 byte, 34 bytes and none each
  // take another branch of Finder::SlotOf. The last one is not valid UTF-8 and must stay last,
  // because a clean corpus leaves out exactly the final entry.
  static const char* const kModels[] = {
      "model-a", "model-b", "model-c", "m", "a-model-with-a-longer-name-than-16", "", "model-d", "m\xff"};
  // A repeated entry is a weight. A clean run is standard with chance 1/4 + 3/4 * 2/3 = 3/4, the
  // first quarter coming from the separate OneIn(4) where the profile is set.
  static const char* const kProfiles[] = {"standard", "standard", "student", "", "guest"};
  // Clean runs draw from the first four, so completed comes up with chance 1/4 + 3/4 * 2/4 = 5/8.
  // The empty and the running outcome are left to messy runs.
  static const char* const kOutcomes[] = {"completed", "completed", "cancelled", "failed", "", "running"};
  // For messy runs, which ignore the currency parameter: USD has chance 1/2 + 1/2 * 3/6 = 3/4.
  // USDT begins with the same three bytes as USD, so a comparison that left out the length would
  // take the two for one currency.
  static const char* const kCurrencies[] = {"USD", "USD", "USD", "EUR", "", "USDT"};
  // The first words of each list are the ones a clean corpus uses.
  const uint64_t models = rng.messy ? std::size(kModels) : std::size(kModels) - 1;
  // The 3 and the 4 below count the clean entries at the front of their lists. An entry put in
  // front of that border, or taken from there, needs the number changed with it.
  const uint64_t profiles = rng.messy ? std::size(kProfiles) : 3;
  const uint64_t outcomes = rng.messy ? std::size(kOutcomes) : 4;
  SettingsOverviewRunRecord r;
  // Most runs near their session's moment, a few anywhere in 400 days, in the future or at no time.
  if (rng.OddOneIn(40)) {
    // One in three of these has no time at all. The others lie 1 to 86400000 ms after now; the + 1
    // keeps a draw of 0 from landing on now itself.
    r.completed_at = rng.OneIn(3) ? 0 : now + 1 + static_cast<int64_t>(rng.Below(86400000));
  } else if (rng.OneIn(10)) {
    // The ULL makes the product 64 bits wide: 400 * 86400000 is 34560000000, more than 32 bits
    // hold. At 400 days back some runs are older than a range of 365 days.
    r.completed_at = now - static_cast<int64_t>(rng.Below(400ULL * 86400000));
  } else {
    // Up to four hours after the session's moment, so a session's runs mostly share a day but may
    // cross midnight. The lower bound of 1 keeps the moment from becoming 0, which stands for no
    // time.
    r.completed_at = std::max<int64_t>(1, session_at + static_cast<int64_t>(rng.Below(4ULL * 3600000)));
  }
  // Absence is told by the flag alone: duration_ms on the next line gets a value in either case.
  r.duration_present = !rng.OddOneIn(15);
  r.duration_ms = static_cast<int64_t>(rng.Below(600000));
  // One draw in three settles on the first model before the list is asked, which gives it 1/3 +
  // 2/3 * 1/7 = 3/7 of the clean runs and makes neighbouring runs with the same model common.
  r.model = rng.OneIn(3) ? kModels[0] : kModels[rng.Below(models)];
  r.profile = SettingsOverviewRunProfileOf(rng.OneIn(4) ? kProfiles[0] : kProfiles[rng.Below(profiles)]);
  r.outcome = SettingsOverviewRunOutcomeOf(rng.OneIn(4) ? kOutcomes[0] : kOutcomes[rng.Below(outcomes)]);
  r.request_count = static_cast<int64_t>(rng.Below(6));
  r.usage_known = CorpusTriState(rng, true);
  r.pricing_known = CorpusTriState(rng, true);
  r.mixed_currency = CorpusTriState(rng, false);
  r.prompt_tokens = static_cast<int64_t>(rng.Below(20000));
  r.completion_tokens = static_cast<int64_t>(rng.Below(3000));
  r.cache_hit_tokens = static_cast<int64_t>(rng.Below(15000));
  r.cache_miss_tokens = static_cast<int64_t>(rng.Below(5000));
  // One such run still fits an int64. Three of them add up to the largest int64 less one, so two
  // more tokens beside them make the sum overflow.
  if (rng.OddOneIn(300)) r.prompt_tokens = std::numeric_limits<int64_t>::max() / 3;
  // A negative count is refused by SettingsOverviewCheckedAddInt64, unlike the large prompt above,
  // which is valid by itself and fails in a sum.
  if (rng.OddOneIn(400)) r.cache_hit_tokens = -1;
  // A whole number from 1 to 1000000 scaled by a power of two from 2^-10 to 2^-49, so each cost is
  // an exact double, above 0 and at most 976.5625. The wide spread of exponents is what makes a
  // plain double sum depend on its order.
  r.cost = std::ldexp(static_cast<double>(rng.Below(1000000) + 1), -static_cast<int>(rng.Below(40) + 10));
  // Either a negative cost or one so large that four of them reach the largest double and a fifth
  // takes the sum past it.
  if (rng.OddOneIn(500)) r.cost = rng.OneIn(2) ? -0.5 : std::numeric_limits<double>::max() / 4;
  // A clean session pays in one currency, now and then another than the rest.
  r.currency = !rng.messy ? currency : rng.OneIn(2) ? kCurrencies[0] : rng.Pick(kCurrencies);
  return r;
}

SettingsOverviewCapabilityRecord CorpusUse(CorpusRng& rng, int64_t at) {
  // Clean uses draw from the first four, half of them tools. The last kind has no ranking among
  // the aggregation's own, which are model, tool, skill and mcp.
  static const char* const kKinds[] = {"tool", "tool", "skill", "mcp", "plugin"};
  static const char* const kProfiles[] = {"standard", "student", "", "guest"};
  SettingsOverviewCapabilityRecord c;
  c.kind = kKinds[rng.Below(rng.messy ? 5 : 4)];
  // Thirty names shared by the kinds: more than the 10 of kSettingsOverviewRankShown, and far from
  // the 4096 names at which new ones count as "other".
  c.name = rng.OddOneIn(50) ? std::string() : Sprintf("cap-%d", static_cast<int>(rng.Below(30)));
  c.profile = rng.OneIn(3) ? kProfiles[0] : kProfiles[rng.Below(rng.messy ? 4 : 2)];
  c.used_at = rng.OddOneIn(60) ? 0 : at;
  c.result_known = CorpusTriState(rng, true);
  // Drawn apart from result_known, so a messy use can be failed with its result unknown. AddToSlot
  // counts a failure only under a known result, so the two flags must not be merged.
  c.failed = rng.OneIn(6);
  c.duration_ms = static_cast<int64_t>(rng.Below(5000));
  return c;
}

// Each call starts a generator of its own, so a corpus does not depend on which one was built
// before it.
std::vector<SettingsOverviewSessionRecord> CorpusSessions(int64_t now, bool messy) {
  CorpusRng rng;
  rng.messy = messy;
  std::vector<SettingsOverviewSessionRecord> out;
  for (int s = 0; s < 600; ++s) {
    SettingsOverviewSessionRecord r;
    // Some sessions come twice; a few have no key.
    const int key = rng.OneIn(25) ? s / 2 : s;
    // A halved key repeats that of an earlier session: session 10 may take key 5. The two share
    // only the key, their runs being drawn separately, so the order in which the sessions are
    // consumed matters to the view.
    if (!rng.OddOneIn(200)) {
      // Two bytes are needed because the numbers go past 255: key 599 is stored as 0x57 here and 2
      // in the next byte.
      r.session_key[0] = static_cast<uint8_t>(key & 0xFF);
      r.session_key[1] = static_cast<uint8_t>(key >> 8);
      // Keeps the key of session 0 from being all zero, a digest that SettingsOverviewDigestSet
      // does not store.
      r.session_key[31] = 7;
    }
    r.source_skipped = rng.OddOneIn(50);
    // A range of 380 days leaves some sessions older than 365 days, so the longest limited range
    // has something to leave out too.
    const int64_t session_at = now - static_cast<int64_t>(rng.Below(380ULL * 86400000));
    if (!rng.OddOneIn(20)) {
      SettingsOverviewRecordMeta meta;
      meta.created_at = rng.OddOneIn(50) ? 0 : session_at;
      meta.recovered = rng.OneIn(8);
      meta.identity_known = !rng.OddOneIn(10);
      // Twenty possible hashes for about 600 / 8 = 75 recovered sessions, so many recoveries share
      // one. The + 1 keeps a hash that was set from being all zero.
      if (!rng.OddOneIn(10)) meta.recovery_hash[3] = static_cast<uint8_t>(rng.Below(20) + 1);
      r.meta = meta;
      r.meta_state = 1;
    } else {
      // Both states leave r.meta without a value; state 1 above goes with a filled one.
      r.meta_state = rng.OneIn(2) ? 0 : 2;
    }
    // In the condition inside, the draw stands before the test of meta_state, so it is taken
    // whatever the metadata is. With the two swapped, sessions with readable metadata would skip
    // it and every later session would change.
    if (rng.OddOneIn(15)) {
      // Its usage file absent or unreadable; absent beside readable metadata is an
      // unused session, which counts as empty, so those read as unreadable here to
      // keep the digests of the history they leave unknown.
      r.telemetry_state = rng.OneIn(2) && r.meta_state != 1 ? 0 : 2;
      out.push_back(std::move(r));
      continue;
    }
    SettingsOverviewTelemetryRecord t;
    t.version = rng.OddOneIn(20) ? 3 : 4;
    t.history_unknown = rng.OddOneIn(40);
    t.retention_present = !rng.OddOneIn(30);
    t.retention_complete = !rng.OddOneIn(30);
    // Present in clean sessions too, and drawn without regard to the runs. An average session of
    // 14.5 runs has about 167000 tokens, so a total from 0 to 499999 may lie below or above what
    // its runs add up to.
    t.confirmed_total_tokens_present = rng.OneIn(10);
    t.confirmed_total_tokens = static_cast<int64_t>(rng.Below(500000));
    // From 0 to 29, so a session may have readable usage and no run at all.
    const int runs = static_cast<int>(rng.Below(30));
    int64_t oldest = 0;
    // Keeps the earliest moment in oldest, where 0 means none so far. Runs or uses without a time
    // are passed over: the moments 0, 500 and 300 leave it at 0, then 500, then 300.
    const auto lower = [&oldest](int64_t v) {
      if (v > 0 && (oldest == 0 || v < oldest)) oldest = v;
    };
    // About 4 of the 600 sessions. In a clean corpus this is the one source of a second currency,
    // so periods with mixed costs come from different sessions meeting in them.
    const char* currency = rng.OneIn(150) ? "EUR" : "USD";
    for (int i = 0; i < runs; ++i) {
      t.runs.push_back(CorpusRun(rng, now, session_at, currency));
      lower(t.runs.back().completed_at);
    }
    const int uses = static_cast<int>(rng.Below(8));
    for (int i = 0; i < uses; ++i) {
      t.capability_events.push_back(CorpusUse(rng, session_at + static_cast<int64_t>(rng.Below(3600000))));
      lower(t.capability_events.back().used_at);
    }
    // The odd value contradicts the session's own records, by claiming the oldest kept moment is 1
    // ms later than it is. Without any timed run or use it claims 1 instead of 0.
    t.retention.oldest_retained_at = rng.OddOneIn(30) ? oldest + 1 : oldest;
    if (rng.OddOneIn(12)) {
      t.retention.dropped_runs.standard = static_cast<int64_t>(rng.Below(5));
      t.retention.dropped_runs.student = static_cast<int64_t>(rng.Below(3));
      t.retention.dropped_capability_events.unknown = static_cast<int64_t>(rng.Below(3));
      // What was dropped is older than what was kept, by 1 to 1000 ms: with oldest at 5000 the
      // moment lies from 4000 to 4999. The counts are drawn separately and may all be 0 beside it.
      t.retention.newest_dropped_at = oldest > 1 ? oldest - 1 - static_cast<int64_t>(rng.Below(1000)) : 0;
      t.retention.names_dropped = static_cast<int64_t>(rng.Below(2));
      t.retention.correlations_dropped = static_cast<int64_t>(rng.Below(2));
    }
    r.telemetry = std::move(t);
    r.telemetry_state = 1;
    out.push_back(std::move(r));
  }
  return out;
}

TEST(SettingsOverviewAggregationCorpus, EveryRequestGivesTheViewItGaveBefore) {
  // Has to come before LocalZone::Current() is asked below. Berlin changes its clocks in spring
  // and autumn, so the 400 days of runs include days of 23 and of 25 hours.
  ScopedEnv tz("TZ", "Europe/Berlin");
  // Fixed, since today, the ranges and the streaks are all reckoned from it. With the real clock
  // no stored digest could hold.
  const int64_t now = 1781700000000;  // mid June 2026
  // The order is relied on below, where messy picks index 1 and clean index 0.
  const std::vector<SettingsOverviewSessionRecord> corpora[] = {CorpusSessions(now, false),
                                                                CorpusSessions(now, true)};
  struct Want {
    bool messy;
    const char* range;
    const char* granularity;
    const char* profile;
    const char* digest;  // Sha256Hex of the marshalled view
  };
  // One row for each request on each corpus: 2 corpora * 4 ranges * 3 granularities * 3 profiles =
  // 72.
  const Want wants[] = {
      {false, "30d", "day", "all", "273a1420d154aa781963adee40d199327aeb206f0aece3c3234ed567bd846379"},
      {false, "30d", "day", "standard", "971ce5a58a5518e487217f230ad39d52836950504078892ac5a7302bd8227a55"},
      {false, "30d", "day", "student", "f95a78c0df6f4cd1203b86df6da3f032d63829dbb49e7cc5953770322a5ca37e"},
      {false, "30d", "week", "all", "396cc1fddafe328e97d879ad5f6324915610599b7235ba13fd341973ec1eabd4"},
      {false, "30d", "week", "standard", "e0253e9cd6044c8626e29427bebb26f4eaf637db74c4a06f4e5c49a4a3bad0c1"},
      {false, "30d", "week", "student", "4502348264a41389a60eda25251873e410735e09c2b083dbb0ad333a58131d9d"},
      {false, "30d", "month", "all", "2a741e1ee40113bef519c7efa34b84970061a903bf69f19ee20b623d86685139"},
      {false, "30d", "month", "standard", "2fb9eb9dbeac21b73c0b243b2cfc332ff2ac66f194f8c56f4b35e311d2ceb5c3"},
      {false, "30d", "month", "student", "654f4c552309085bf42ce7c12b8203a40d7d8a19b008c9a116bcaac9408825ac"},
      {false, "90d", "day", "all", "5fa06da8732e8b11479f9bbb012d64c03bfd162308684ba747ed31cb613a8832"},
      {false, "90d", "day", "standard", "91cfbf58dae96fdb5c309cd984044328f15737b2c72716db429dbbdf317fc931"},
      {false, "90d", "day", "student", "064b1d3c7ce259fe880fc2c97c164818c05e3b7c644c07772fdb85b18c1330f6"},
      {false, "90d", "week", "all", "fac67419fb5fec592f4a0ad3ce5b5f1d83bbe0b14b63619720cf788ddfdb1d76"},
      {false, "90d", "week", "standard", "0dce0a696152458fd0133f1b1309bd4355b9fe9347e222bdf2958920077cc699"},
      {false, "90d", "week", "student", "811d5a6272a6aff2ecf0018e613dc34446e1ec72f8f5bd3df9c1e9e9106e38b5"},
      {false, "90d", "month", "all", "5b7cbe98492f9679d291f6ba0f04a78f351e6f696cda96b79410d7f1e1c1c9ca"},
      {false, "90d", "month", "standard", "87b17952d8726665fda3bd7580d588ff5e06506554b01d8f33d0f03d5624218e"},
      {false, "90d", "month", "student", "876bcdc4e337e4415d41db30bc2e94e05cba3450e16ee11a537e85c051d11495"},
      {false, "365d", "day", "all", "00244ed3e85ac0fafa52603bcf8b87a1eb64de2423408ecfbb1bcf8ce46efbd8"},
      {false, "365d", "day", "standard", "fcde6b465970553abfb986729d74aba2e140aa58bdfdac79050f7a6b2cc2ba15"},
      {false, "365d", "day", "student", "bff75e2bab2a20cc44ff7cc83b809b4256d9e0377d6ad6b44dc82820f4a78426"},
      {false, "365d", "week", "all", "d1d4bcd49652af3ad1498487f91cb6e3516dd9710eb54f6ed35d519524ab5a30"},
      {false, "365d", "week", "standard", "dfff0037a80bb908a43c4f31db1fe4821d32d232324c1f349933d94e689b3015"},
      {false, "365d", "week", "student", "03ce7541abb2fc05224800317af9c0a2de8ce38e7bbf836a36c0375d700486e7"},
      {false, "365d", "month", "all", "879f48f6a7a22113a5ebff19d583901b95753dede182c87fc783ed44a226d751"},
      {false, "365d", "month", "standard",
       "72d1b44893cb185f5043bc9f01f164f4babdcc104b742b5f0cb7902923cecde7"},
      {false, "365d", "month", "student", "48c662d98a7185102d6dd38862a14c6e4e91ca4270857fbb1c51917676bc3d94"},
      {false, "all", "day", "all", "13725560dbcf9cbb5e57946d30d75b32a2bbb372c44ff3a5c0b7712acd986d6a"},
      {false, "all", "day", "standard", "2ca5f1944e92703305b24745e6546e515f2ecc8a27b669e5e617217e43a5800a"},
      {false, "all", "day", "student", "ba8c0a4c5688db9bfae2eaa7198864c22f8a24a178a7e191ff09c9a2cd12cdaf"},
      {false, "all", "week", "all", "d24df3cff56320a5857dd0e7e9301d5d6bcf952179532ea3e7e1f7076c378a3a"},
      {false, "all", "week", "standard", "5f38ff91425c4e24af2c66c167a0ea30e3bf6713686de0dc832ec7692c2e5860"},
      {false, "all", "week", "student", "a35689fc79daf38eeee94cdefd7fee146b78fef07e3404fc3fa30425fa4f8fc7"},
      {false, "all", "month", "all", "c5850d36f5775a3c6b2920adc486e3b06f7d9250384be5c71707ceb0996380d5"},
      {false, "all", "month", "standard", "29c7396c02b77e3e7f236787b004569c98b6c0be0cfd0846371929103a8c8210"},
      {false, "all", "month", "student", "66eb1f4fcc0514b4882d64dfd7a2b7b0512275028dce310aa8ae10539a46b8da"},
      {true, "30d", "day", "all", "b97164083e5c1bbc1cb03a0023c6363e3e801bcdce2d3ad66bd3928c6fd1de7b"},
      {true, "30d", "day", "standard", "b4ba523d555aede6bb881f69547bb89ee1ca60b437545dd249797a61cbf3519b"},
      {true, "30d", "day", "student", "d296e1cdc101a9429e2d813f9d0cab60c87f876429a178ecc5a3db9591766c3b"},
      {true, "30d", "week", "all", "bf23f1eb78ccc51e918d702b15227c3a478da411fdeaefd28480e9a1524aa4be"},
      {true, "30d", "week", "standard", "c9505c27ca7f434578339a0e00f8d06da24e8aa09c4c0e3f7b92a081b852058e"},
      {true, "30d", "week", "student", "b482b580447c1e55027808195fe3850b74dbbe7a89b5806e6d4810fdbe2a5f2b"},
      {true, "30d", "month", "all", "b9e591c7d047f21a10503538a90435de9fa6a9d11e44fbf0d25b5ab6f66360f4"},
      {true, "30d", "month", "standard", "d2029e4246aef513e84056024daeb466c77e387d26f3a9599db0a49d466c08f7"},
      {true, "30d", "month", "student", "c19357518569e576bd687f442b176a2e68d5cb8177b292f075256a79a2fdee42"},
      {true, "90d", "day", "all", "f70a31cea5f5cd6dc361fdfffd7ff275eb6d598aee3255d2b335d9f4a4d13770"},
      {true, "90d", "day", "standard", "2d7440ea850b185c34b9cfb0b873c9bb84c530739eab3ae53080049df69efb50"},
      {true, "90d", "day", "student", "f20b767f1de5130c3582d6417a13392a62432da937f0ce7220348d6ccbdbaf94"},
      {true, "90d", "week", "all", "bca07b03f9736d592e9942a22ec3258df8920105ba4385671b55cbe43058eebe"},
      {true, "90d", "week", "standard", "6ca51d6f0f23bbca7fe09a09aa6634fcd1c0d5f7b1277bc052d183e00c1f1427"},
      {true, "90d", "week", "student", "6d831c3d922163c15f8d3e4dc21bab968a77acaec304c15f81aef30b91b6b14f"},
      {true, "90d", "month", "all", "6bb776c6c6853deef2ddd6597ae7a399c1a96ded79eada856ffb5f0ce340194a"},
      {true, "90d", "month", "standard", "3090e148ef0c842f1940c8e6e640f9d7cfc6bd660a092dbb2b4319a5271895b4"},
      {true, "90d", "month", "student", "fffd20299f10c1cfca2d4a1e93e0e8068475a7ecf9026e82381289e67b341e83"},
      {true, "365d", "day", "all", "18cc1cdc10e0251847710da4ba5676a98cabb8a6edc3bb5c540546450ac2d802"},
      {true, "365d", "day", "standard", "2bff6cd8022000427f90b76b223f1eb1020daf1360d84cb1733c6eb5cbfa295d"},
      {true, "365d", "day", "student", "3c6c37742f0e7afb85e12905ab6538a1233aa2114a0a4c1149746a4b36f76ca0"},
      {true, "365d", "week", "all", "e4aff63c9fa9813d2165a530df9abced7a46b3ef89a8cd5964bbd24a3e64683e"},
      {true, "365d", "week", "standard", "8cb8c9b952cf944cd0de243bd0daaa3c1d0d6b6d8472df71a2282c2b8828ea91"},
      {true, "365d", "week", "student", "042f79531e60a456c105f5ac55b9757ae9a924df56cc43e507004ca945ae9cf8"},
      {true, "365d", "month", "all", "5ffb78e68c069cb0729deaf2cfd1226634f07c9b9ce813c6e1db2d3c189b2974"},
      {true, "365d", "month", "standard", "bdc5fb08f35986005415dd1a0198bfe8ad3653c264c76d64a7bb7da0610302d1"},
      {true, "365d", "month", "student", "c2270342b346ae1d855eaa7ae03bb9cef7cf0211fcec56518eb77beaefc96a89"},
      {true, "all", "day", "all", "da7ea10d3e85341e1d0c39edc0d362a8688c87530010a76a9094428130b025e1"},
      {true, "all", "day", "standard", "ba0ef84547a29fde9f619ed0090acc394f366e94a6f3f1ac0f52c338d4077e8e"},
      {true, "all", "day", "student", "fb97d8d7b5d4e390e929120dead206e758600aeb533cf9bd473aa8f211583b8a"},
      {true, "all", "week", "all", "c8a497849746f9e12ae6811e73bfb7057b6df6d2d256eecb1e206061c458162b"},
      {true, "all", "week", "standard", "f4b7af4da14c9d9616638fb391637438627b10f6a9bcc244e9cdbe0afbe38b02"},
      {true, "all", "week", "student", "6048ee079c22e73587d2085767909141b1af13273d32ae6a04013a0076d06bf8"},
      {true, "all", "month", "all", "d036845a66cee20571ff4301329b1743685f44451e27639e687779cb693aef39"},
      {true, "all", "month", "standard", "16e36ef757f283dc06f03c9b01e9dfaa4cb5b39bf5cacdb6241d7f3e3ff8dca1"},
      {true, "all", "month", "student", "392c045db278e789e3a29472baf506564ce10aa22ff0bcbe287b93e7d8de08c2"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(Sprintf("%s %s %s %s", w.messy ? "messy" : "clean", w.range, w.granularity, w.profile));
    NormalizedSettingsOverviewRequest q;
    q.range = w.range;
    q.granularity = w.granularity;
    q.profile = w.profile;
    // Built from the three fields above, so it must follow them.
    q.request_key = SettingsOverviewCanonicalKey(q.range, q.granularity, q.profile);
    auto agg = NewSettingsOverviewAggregation(q, Time::UnixMilli(now), LocalZone::Current());
    // Ends the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(agg);
    for (const SettingsOverviewSessionRecord& r : corpora[w.messy ? 1 : 0]) (*agg)->Consume(r);
    // The messy view also carries what a scan would report, 3 skipped records and one reason,
    // while the clean one is finished with neither.
    const auto marshalled = MarshalSettingsOverviewCachedValue(
        SettingsOverviewCachedValue{w.messy ? (*agg)->Finish(3, {"root_limit"}) : (*agg)->Finish(0, {}), 0});
    ASSERT_TRUE(marshalled);
    // A mismatch does not stop the loop, so one run reports every row that changed. The message is
    // the row with the digest found, in the form it has in the table.
    EXPECT_EQ(Sha256Hex(*marshalled), w.digest)
        << "{" << (w.messy ? "true" : "false") << ", \"" << w.range << "\", \"" << w.granularity << "\", \""
        << w.profile << "\", \"" << Sha256Hex(*marshalled) << "\"},";
  }
}

// The same corpora with the summaries the decoder makes of each session's runs: the
// runs they take together count as they did one by one, for every request.
TEST(SettingsOverviewAggregationCorpus, SummariesOfTheRunsChangeNoView) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  const int64_t now = 1781700000000;
  for (const bool messy : {false, true}) {
    SCOPED_TRACE(messy ? "messy" : "clean");
    const std::vector<SettingsOverviewSessionRecord> plain = CorpusSessions(now, messy);
    // A copy, so both sides hold the same sessions and differ in the summaries alone. The runs
    // stay beside their summary, so the aggregation can still take them one by one.
    std::vector<SettingsOverviewSessionRecord> summarized = plain;
    size_t taken = 0;
    for (SettingsOverviewSessionRecord& r : summarized) {
      if (!r.telemetry) continue;
      r.telemetry->run_summary = SummarizeSettingsOverviewRuns(r.telemetry->runs);
      // Adds 1 for a session whose summary stands for at least one run, and 0 for an empty
      // summary.
      taken += r.telemetry->run_summary.runs != 0;
    }
    // Without this the test would pass even if no summary were ever made, since both sides would
    // then be the same input.
    EXPECT_GT(taken, 0u);
    for (const char* range : {"30d", "90d", "365d", "all"}) {
      for (const char* granularity : {"day", "week", "month"}) {
        for (const char* profile : {"all", "standard", "student"}) {
          SCOPED_TRACE(Sprintf("%s %s %s", range, granularity, profile));
          NormalizedSettingsOverviewRequest q;
          q.range = range;
          q.granularity = granularity;
          q.profile = profile;
          q.request_key = SettingsOverviewCanonicalKey(q.range, q.granularity, q.profile);
          // Gives the view as JSON from a fresh aggregation, so nothing counted for one side or
          // request reaches the next.
          const auto view = [&](const std::vector<SettingsOverviewSessionRecord>& records) {
            auto agg = NewSettingsOverviewAggregation(q, Time::UnixMilli(now), LocalZone::Current());
            EXPECT_TRUE(agg);
            // The lambda returns a string, so an ASSERT, which returns nothing, cannot be used in
            // it. The failure is recorded above and an empty view is returned before agg is
            // dereferenced.
            if (!agg) return std::string();
            for (const SettingsOverviewSessionRecord& r : records) (*agg)->Consume(r);
            const auto marshalled = MarshalSettingsOverviewCachedValue(SettingsOverviewCachedValue{
                messy ? (*agg)->Finish(3, {"root_limit"}) : (*agg)->Finish(0, {}), 0});
            EXPECT_TRUE(marshalled);
            return marshalled ? *marshalled : std::string();
          };
          // The two sides are compared with each other, so this holds for a changed corpus without
          // new digests. Two empty views would be equal here, but the checks in the lambda have
          // failed the test by then.
          EXPECT_EQ(Sha256Hex(view(summarized)), Sha256Hex(view(plain)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::desktop::overview
