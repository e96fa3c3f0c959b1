// The text and anchors of an 8 MiB page of nested sections and paragraphs, beside the
// HTML5 parser's own tree building of the same bytes: the extraction's walk, blocks
// and anchors should cost at most as much again as the parse (within 2 times it).
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>

#include "desktop/knowledge/knowledge_sources_text.h"

namespace kestrune::desktop {
namespace {

// Sections three levels deep, each with a heading, paragraphs with inline markup, a
// list and a script that must be left out, until the page is 8 MiB.
const std::string& Page() {
  static const std::string page = [] {
    std::string out = "<!doctype html><html><head><title>Handbook</title><style>p{margin:0}</style></head><body>";
    for (int i = 0; out.size() < (size_t{8} << 20); ++i) {
      out += "<section><h1>Part " + std::to_string(i) + "</h1><p>Intro of the part with <b>bold</b> words.</p>";
      for (int j = 0; j < 4; ++j) {
        out += "<section><h2>Chapter " + std::to_string(j) + "</h2><div><p>Body text of the chapter, <a href='#'>a "
               "link</a> and <em>emphasis</em>.</p><ul><li>one</li><li>two</li></ul></div>";
        out += "<section><h3>Note</h3><p>A note.</p><script>var x = '<p>not text</p>';</script></section></section>";
      }
      out += "</section>";
    }
    return out + "</body></html>";
  }();
  return page;
}

void BM_GumboParseAlone(benchmark::State& state) {
  const std::string& page = Page();
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&options, page.data(), page.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&options, out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}
BENCHMARK(BM_GumboParseAlone)->Unit(benchmark::kMillisecond);

void BM_ExtractKnowledgeHTML(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) benchmark::DoNotOptimize(ExtractKnowledgeHTML(page, "handbook"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}
BENCHMARK(BM_ExtractKnowledgeHTML)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::desktop
