#include "history/term_prefilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "retrieval/tokens.h"

namespace kestrune::history::detail {
namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The prefilter against the general counter: a length exactly where the text is all
// ASCII, every term is and none stands in the text as a token, and then the
// counter's length.
void expectAgrees(const std::vector<std::string>& terms, std::string_view text) {
  TermPrefilter prefilter(terms);
  retrieval::QueryTermCounter counter(terms);
  std::vector<int64_t> counts;
  int64_t length = counter.Count(text, counts);
  bool holds = std::any_of(counts.begin(), counts.end(), [](int64_t n) { return n > 0; });
  bool quick = isASCII(text) && std::all_of(terms.begin(), terms.end(), isASCII) && !holds;
  auto got = prefilter.TokensWithoutTerms(text);
  ASSERT_EQ(got.has_value(), quick) << "[" << text << "] " << terms[0];
  if (got) {
    EXPECT_EQ(*got, length) << "[" << text << "] " << terms[0];
  }
}

TEST(TermPrefilter, AgreesWithTheCounter) {
  const std::vector<std::string> flaky_key = {"flaky", "key"};
  struct Case {
    std::vector<std::string> terms;
    std::string text;
  } cases[] = {
      {flaky_key, ""},
      {flaky_key, " \t\n\r "},
      {flaky_key, "flaky"},
      {flaky_key, "a FLAKY test"},
      {flaky_key, "the Key."},
      {flaky_key, "(kEy)"},
      {flaky_key, "flakyness unflaky flaky_ flaky9 keys ke y"},
      {flaky_key, "fl flak flaKx k e y"},
      {flaky_key, "\"flaky\"\n"},
      {flaky_key, "caf\xC3\xA9 with nothing"},
      {flaky_key, "\x7F\x01 control key"},
      {flaky_key, "\x7F\x01 control only"},
      {{"k"}, "k"},
      {{"k"}, "ok kk Kx"},
      {{"k"}, "a K b"},
      {{"42", "_x"}, "x42 4_2 _xy"},
      {{"42", "_x"}, "it is 42"},
      {{"42", "_x"}, "call _X now"},
      {{"\xC3\xA9"}, "plain words"},
      {{"flaky", "\xE5\xAD\x97"}, "plain words"},
  };
  for (const auto& c : cases) expectAgrees(c.terms, c.text);
}

// Texts are read 64 bytes at a time: a term or a token that starts anywhere, also
// across a block's end or in the last bytes of the text, is found or counted alike.
TEST(TermPrefilter, AnyOffsetAndLength) {
  const std::vector<std::string> terms = {"key", "scheduler"};
  for (size_t offset = 0; offset < 140; ++offset) {
    for (const std::string& filler :
         {std::string(offset, '.'), std::string(offset, 'x'), std::string(offset, ' ')}) {
      for (const char* tail : {"key", "keyx", " key", " Scheduler!", " schedule", "k", "_"}) {
        expectAgrees(terms, filler + tail);
        expectAgrees(terms, filler + tail + " more words after it");
      }
    }
  }
  // Pieces that make and break the terms, joined at random, in texts of every length.
  const std::vector<std::string> pieces = {"key", "KEY", "ke", "y", "sched", "uler", "scheduler", " ",
                                           "  ",  ",",   "\n", "_", "9",     "x",    "words",     "\xC3\xA9"};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    size_t want = rng() % 300;
    while (text.size() < want) text += pieces[rng() % pieces.size()];
    expectAgrees(terms, text);
  }
}

}  // namespace
}  // namespace kestrune::history::detail
