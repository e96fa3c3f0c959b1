/*
 * Tests the notebook editing from the bottom up: first the raw JSON helpers, then the splitting of
 * source text, then whole calls on files in a temporary root. The calls mostly go through the
 * fixture's Run, which previews before it executes and requires both to agree, so a test of a
 * result or an error covers the preview as well. Expected files and messages are compared
 * literally, because unchanged values must keep their spelling and the error texts follow those of
 * Go's JSON package.
 */
#include "tool/builtin/notebook_edit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fileutil/test_util.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/notebook.h"
#include "tool/builtin/raw_json.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

// Truncated input is reported as an unexpected end, a wrong byte by the character and the place
// where it stood. "01" reads as the complete number 0 followed by a stray 1, hence "after
// top-level value". A byte order mark is named by its first byte alone, 0xEF, shown as the
// character with that code. The raw 0xFF inside a string is accepted, so validation does not
// demand well-formed UTF-8.
TEST(RawJsonTest, ValidationSpeaksLikeGo) {
  struct Case {
    std::string_view text;
    std::string want;  // empty: valid
  } cases[] = {
      {R"( {"a": [1, -0.5e+3, true, null, "x\u00e9\/"], "b": {}} )", ""},
      {"\"\xff raw bytes\"", ""},
      {"", "unexpected end of JSON input"},
      {R"({"a": 1)", "unexpected end of JSON input"},
      {"[1, 2", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a": 1 "b": 2})", "invalid character '\"' after object key:value pair"},
      {R"({"a": 1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({1: 2})", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"[1ex]", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Error err = ValidateRawJson(c.text);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.text;
  }
  // Nesting is accepted up to exactly 10000 levels; one more is refused.
  EXPECT_EQ(ValidateRawJson(std::string(10000, '[') + std::string(10000, ']')).Text(), "");
  EXPECT_EQ(ValidateRawJson(std::string(10001, '[') + std::string(10001, ']')).Text(), "exceeded max depth");
}

TEST(RawJsonTest, MembersCompactAndIndentKeepTheSourceText) {
  // Each value here would change if it were decoded and written again: 1.50 would lose its zero,
  // 12345678901234567890 exceeds a signed 64-bit integer and has too many digits for a double, and
  // "z" before "a" would not survive sorting.
  const std::string_view doc = R"( { "k\u00e9y" : [ 1.50 , 1e5, {"z": 0, "a": "<&\" >"} ] , "n" : 12345678901234567890 } )";
  ASSERT_FALSE(ValidateRawJson(doc));
  auto members = RawObjectMembers(doc);
  ASSERT_EQ(members.size(), 2u);
  // The key arrives decoded while the value stays source text: blanks around it are cut off,
  // blanks within it remain.
  EXPECT_EQ(members[0].key, "kéy");
  EXPECT_EQ(members[0].value, R"([ 1.50 , 1e5, {"z": 0, "a": "<&\" >"} ])");
  EXPECT_EQ(members[1].value, "12345678901234567890");
  // The elements are 1.50, 1e5 and the object; the comma inside the object separates nothing at
  // this level.
  EXPECT_EQ(RawArrayElements(members[0].value).size(), 3u);

  std::string compact;
  AppendCompactRaw(compact, doc);
  EXPECT_EQ(compact, R"({"k\u00e9y":[1.50,1e5,{"z":0,"a":"\u003c\u0026\" \u003e"}],"n":12345678901234567890})");
  EXPECT_EQ(IndentRaw(compact, " "),
            "{\n \"k\\u00e9y\": [\n  1.50,\n  1e5,\n  {\n   \"z\": 0,\n   \"a\": \"\\u003c\\u0026\\\" \\u003e\"\n  }\n ],\n"
            " \"n\": 12345678901234567890\n}");
  // Empty arrays and objects stay on one line, and brackets, commas and colons inside a string are
  // not taken for structure.
  EXPECT_EQ(IndentRaw(R"({"a":[],"b":{},"c":"[,:]"})", " "), "{\n \"a\": [],\n \"b\": {},\n \"c\": \"[,:]\"\n}");
  std::string separators;
  // The bytes are U+2028 and U+2029 in UTF-8, which come out escaped like < and &. The literal is
  // split before the b because b is a hexadecimal digit and would otherwise be read as part of
  // \xA8.
  AppendCompactRaw(separators, "\"a\xE2\x80\xA8" "b\xE2\x80\xA9\"");
  EXPECT_EQ(separators, R"("a\u2028b\u2029")");
}

TEST(NotebookTest, SourceLines) {
  EXPECT_EQ(sourceLines(""), "[]");
  EXPECT_EQ(sourceLines("one"), R"(["one"])");
  // A final line feed ends the second piece and does not start an empty third one.
  EXPECT_EQ(sourceLines("a\nb\n"), R"(["a\n","b\n"])");
  EXPECT_EQ(sourceLines("a\n\nb"), R"(["a\n","\n","b"])");
}

class NotebookEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *realPath(tmp_.path());
    work_ = base_ + "/w";
    fs::create_directories(work_ + "/secret");
    // work_ is both the working directory and the writable root. Its subdirectory secret is named
    // in the third member, and the confinement test below expects files there to be refused.
    tool_ = NewNotebookEdit({work_, {work_}, {work_ + "/secret"}});
  }

  // Preview, then the call; a successful preview shows exactly what the call wrote
  // and both fail alike.
  ExecuteResult Run(const std::string& args, const std::string& file = "nb.ipynb") {
    // The preview has to run first: after Execute it would plan from the edited file, and a delete
    // would then show the loss of a second cell.
    auto change = As<Previewer>(*tool_)->Preview(args);
    ExecuteResult got = tool_->Execute(Context::Background(), args);
    // The message is built when the two disagree. If the call reported no error then, the preview
    // must have failed, so reading its error is valid.
    EXPECT_EQ(change.has_value(), !got.err) << (got.err ? got.err.Text() : change.error().Text());
    if (change && !got.err) {
      // The file is read back here, so a test that edits something other than nb.ipynb
      // successfully must pass its name.
      EXPECT_EQ(change->new_text, ReadFileOrDie(work_ + "/" + file));
      EXPECT_EQ(change->kind, "modify");
    }
    if (!change && got.err) {
      EXPECT_EQ(change.error().Text(), got.err.Text());
    }
    return got;
  }

  fileutil::testing::TempDir tmp_;
  std::string base_, work_;
  ToolPtr tool_;
};

// Numbers, escapes and nested key order as a notebook writer other than ours may
// leave them; a cell with outputs, a raw cell and a cell with an id.
const std::string kNotebook = R"({"nbformat": 4, "nbformat_minor": 5,
  "metadata": {"kernelspec": {"name": "python3", "display_name": "Py"}, "ratio": 1.50, "big": 12345678901234567890},
  "cells": [
    {"cell_type": "code", "id": "c1", "execution_count": 7, "metadata": {"z": 1, "a": 2e3},
     "outputs": [{"output_type": "stream", "text": ["caf\u00e9 \/ ok\n"]}], "source": ["x = 1\n", "y"]},
    {"cell_type": "markdown", "id": "m1", "metadata": {}, "source": "# <b>Title</b>"},
    {"cell_type": "raw", "metadata": {}, "source": []}
  ]})";

TEST_F(NotebookEditTest, ReplaceClearsOutputsAndKeepsEverythingElse) {
  WriteFileOrDie(work_ + "/nb.ipynb", kNotebook);
  ExecuteResult got = Run(R"({"path":"nb.ipynb","cell_number":0,"new_source":"print(1 < 2)\n"})");
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.text, "replaced cell source in " + work_ + "/nb.ipynb (cell 0; 3 cells total)");
  EXPECT_EQ(ReadFileOrDie(work_ + "/nb.ipynb"), R"({
 "cells": [
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "c1",
   "metadata": {
    "z": 1,
    "a": 2e3
   },
   "outputs": [],
   "source": [
    "print(1 \u003c 2)\n"
   ]
  },
  {
   "cell_type": "markdown",
   "id": "m1",
   "metadata": {},
   "source": "# \u003cb\u003eTitle\u003c/b\u003e"
  },
  {
   "cell_type": "raw",
   "metadata": {},
   "source": []
  }
 ],
 "metadata": {
  "kernelspec": {
   "name": "python3",
   "display_name": "Py"
  },
  "ratio": 1.50,
  "big": 12345678901234567890
 },
 "nbformat": 4,
 "nbformat_minor": 5
}
)");
}

// Covers where a cell lands and what becomes of its outputs. In "insert ignores cell_id" the id
// names cell 1, yet the new cell goes after cell 0 and so gets index 1. The retype to markdown
// passes no source, which empties the cell, hence "markdown::".
TEST_F(NotebookEditTest, CellOperations) {
  struct Case {
    std::string name;
    std::string args;
    std::string want_text;   // after "<action> in <path> "
    std::string want_cells;  // cell_type:first source line:has outputs, per cell
  } cases[] = {
      {"insert at the top", R"("edit_mode":"insert","cell_number":-1,"cell_type":"code","new_source":"a\nb\n")",
       "inserted code cell (cell 0; 4 cells total)", "code:a:o code:x:o markdown:#: raw::"},
      {"insert after the last", R"("edit_mode":"insert","cell_number":2,"cell_type":"markdown","content":"end")",
       "inserted markdown cell (cell 3; 4 cells total)", "code:x:o markdown:#: raw:: markdown:end:"},
      {"insert ignores cell_id", R"("edit_mode":"insert","cell_id":"m1","cell_number":0,"cell_type":"raw")",
       "inserted raw cell (cell 1; 4 cells total)", "code:x:o raw:: markdown:#: raw::"},
      {"delete by id", R"("edit_mode":"delete","cell_id":"m1")", "deleted cell (cell 1; 2 cells total)",
       "code:x:o raw::"},
      {"cell_id wins over cell_number", R"("cell_id":"m1","cell_number":0,"source":"new")",
       "replaced cell source (cell 1; 3 cells total)", "code:x:o markdown:new: raw::"},
      {"retype to markdown drops outputs", R"("cell_number":0,"cell_type":"markdown")",
       "replaced cell source (cell 0; 3 cells total)", "markdown:: markdown:#: raw::"},
      {"a raw cell gets no outputs", R"("cell_number":2,"new_string":"r")",
       "replaced cell source (cell 2; 3 cells total)", "code:x:o markdown:#: raw:r:"},
      {"retype to code adds outputs", R"("cell_number":1,"cell_type":"code","new_source":"z")",
       "replaced cell source (cell 1; 3 cells total)", "code:x:o code:z:o raw::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The notebook is written anew for each case, so the indexes and counts expected do not depend
    // on the cases before.
    WriteFileOrDie(work_ + "/nb.ipynb", kNotebook);
    // The cases hold just the members that differ; the path and the outer braces are added here.
    ExecuteResult got = Run(R"({"path":"nb.ipynb",)" + c.args + "}");
    ASSERT_FALSE(got.err) << got.err.Text();
    const std::string action_end = " in " + work_ + "/nb.ipynb ";
    ASSERT_NE(got.text.find(action_end), std::string::npos) << got.text;
    // Cuts the path out of the result, which leaves "deleted cell (cell 1; 2 cells total)", for
    // instance, so the table needs no temporary directory name.
    EXPECT_EQ(got.text.substr(0, got.text.find(action_end)) + " " +
                  got.text.substr(got.text.find(action_end) + action_end.size()),
              c.want_text);
    Json nb = *ParseJson(ReadFileOrDie(work_ + "/nb.ipynb"));
    std::string cells;
    for (const Json& cell : nb["cells"]) {
      std::string first;
      // An edited cell has its source as an array, while an untouched one may still hold a plain
      // string, so both forms are read.
      if (cell["source"].is_array() && !cell["source"].empty()) first = cell["source"][0];
      if (cell["source"].is_string()) first = cell["source"];
      // Keeps the first word: "x = 1\n" becomes "x" and "# <b>Title</b>" becomes "#". Without a
      // blank or line feed the search gives npos, and substr keeps the whole text.
      first = first.substr(0, first.find_first_of("\n "));
      if (!cells.empty()) cells += " ";
      cells += cell["cell_type"].get<std::string>() + ":" + first + ":" + (cell.contains("outputs") ? "o" : "");
      // The two members belong to code cells and must be present or absent together.
      EXPECT_EQ(cell.contains("outputs"), cell.contains("execution_count"));
    }
    EXPECT_EQ(cells, c.want_cells);
  }
}

TEST_F(NotebookEditTest, EdgeCases) {
  const std::string path = work_ + "/nb.ipynb";
  // An empty notebook takes only an insert at -1.
  WriteFileOrDie(path, R"({"cells": [], "metadata": {}})");
  // With no cells there is none to insert after, so even 0 is out of range.
  EXPECT_EQ(Run(R"({"path":"nb.ipynb","edit_mode":"insert","cell_type":"code","cell_number":0})").err.Text(),
            "cell_number 0 out of range for insert (notebook has 0 cells; use -1 to prepend)");
  ExecuteResult got = Run(R"({"path":"nb.ipynb","edit_mode":"insert","cell_type":"code","cell_number":-1})");
  EXPECT_EQ(got.text, "inserted code cell in " + path + " (cell 0; 1 cells total)");
  // The new cell's keys are sorted like those of a parsed one, and the missing source became an
  // empty array.
  EXPECT_EQ(ReadFileOrDie(path),
            "{\n \"cells\": [\n  {\n   \"cell_type\": \"code\",\n   \"execution_count\": null,\n   \"metadata\": {},\n"
            "   \"outputs\": [],\n   \"source\": []\n  }\n ],\n \"metadata\": {}\n}\n");
  // One cell: no target needed. Two: the count is named.
  EXPECT_FALSE(Run(R"({"path":"nb.ipynb","new_source":"x"})").err);
  // Without a number the insert goes to the front. It also brings the notebook to the 2 cells that
  // the next two messages count.
  EXPECT_FALSE(Run(R"({"path":"nb.ipynb","edit_mode":"insert","cell_type":"code"})").err);
  EXPECT_EQ(Run(R"({"path":"nb.ipynb","new_source":"x"})").err.Text(),
            "cell_number or cell_id is required for replace (notebook has 2 cells; pass the 0-based cell_number)");
  // With 2 cells the highest number an insert accepts is 1, which appends; 2 is already one too
  // many.
  EXPECT_EQ(Run(R"({"path":"nb.ipynb","edit_mode":"insert","cell_type":"code","cell_number":2})").err.Text(),
            "cell_number 2 out of range for insert (notebook has 2 cells; use -1 to prepend)");
  // A null "cells" is empty; a null cell can be deleted but has nothing to replace.
  WriteFileOrDie(path, R"({"cells": null})");
  EXPECT_FALSE(Run(R"({"path":"nb.ipynb","edit_mode":"insert","cell_type":"markdown"})").err);
  WriteFileOrDie(path, R"({"cells": [null, {"cell_type": "code"}]})");
  EXPECT_EQ(Run(R"({"path":"nb.ipynb","cell_number":0})").err.Text(), "cell 0 is null, not a cell; nothing to replace");
  // The null at index 0 counts as a cell, so inserting after it is allowed, and it must be written
  // back as null.
  EXPECT_FALSE(Run(R"({"path":"nb.ipynb","edit_mode":"insert","cell_type":"code","cell_number":0})").err);
  EXPECT_NE(ReadFileOrDie(path).find("\"cells\": [\n  null,\n  {"), std::string::npos);
  // The insert above had made 3 cells of the 2, so 2 remain after the delete.
  EXPECT_EQ(Run(R"({"path":"nb.ipynb","edit_mode":"delete","cell_number":0})").text,
            "deleted cell in " + path + " (cell 0; 2 cells total)");
}

// The cases fail at successive stages: decoding the arguments, parsing the file, applying the
// edit. The last one shows that -1, which an insert accepts, is out of range for a delete.
TEST_F(NotebookEditTest, BadInputIsRefusedAndTheFileUntouched) {
  struct Case {
    std::string name;
    std::string file;
    std::string args;
    std::string want;  // "P" stands for the resolved path
  } cases[] = {
      {"malformed arguments", std::string(kNotebook), "[1]",
       "invalid args: json: cannot unmarshal array into Go value of type object"},
      {"wrong argument type", std::string(kNotebook), R"({"path":"nb.ipynb","cell_number":"1"})",
       "invalid args: json: cannot unmarshal string into field \"cell_number\" of type int64"},
      {"no path", std::string(kNotebook), R"({"cell_number":1})", "path is required"},
      {"edit mode", std::string(kNotebook), R"({"path":"nb.ipynb","edit_mode":"Replace"})",
       "edit_mode must be replace, insert, or delete (got \"Replace\")"},
      {"not JSON", "{\"cells\": [", R"({"path":"nb.ipynb"})", "P: not valid notebook JSON: unexpected end of JSON input"},
      {"not an object", "[]", R"({"path":"nb.ipynb"})",
       "P: not valid notebook JSON: json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"no cells", R"({"metadata": {}})", R"({"path":"nb.ipynb"})", "P: no \"cells\" array — not a notebook"},
      {"cells not an array", R"({"cells": {}})", R"({"path":"nb.ipynb"})",
       "P: cells is not an array of objects: json: cannot unmarshal object into Go value of type "
       "[]map[string]json.RawMessage"},
      {"a cell not an object", R"({"cells": [1]})", R"({"path":"nb.ipynb"})",
       "P: cells is not an array of objects: json: cannot unmarshal number into Go value of type "
       "map[string]json.RawMessage"},
      {"insert without type", std::string(kNotebook), R"({"path":"nb.ipynb","edit_mode":"insert"})",
       "cell_type is required for insert"},
      {"unknown id", std::string(kNotebook), R"({"path":"nb.ipynb","cell_id":"nope"})", "no cell with id \"nope\""},
      {"number out of range", std::string(kNotebook), R"({"path":"nb.ipynb","cell_number":3})",
       "cell_number 3 out of range (notebook has 3 cells)"},
      {"negative number", std::string(kNotebook), R"({"path":"nb.ipynb","edit_mode":"delete","cell_number":-1})",
       "cell_number -1 out of range (notebook has 3 cells)"},
  };
  const std::string path = work_ + "/nb.ipynb";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(path, c.file);
    std::string want = c.want;
    // Errors about the file's contents start with its path, which is known only at run time; the
    // texts without "P:" are compared as they stand.
    if (want.starts_with("P:")) want = path + want.substr(1);
    EXPECT_EQ(Run(c.args).err.Text(), want);
    // Compares the bytes, so even a rewrite that changed nothing but the layout would be noticed.
    EXPECT_EQ(ReadFileOrDie(path), c.file);
  }
  // The path appears twice because the tool's "read" message wraps the error of the failed open.
  EXPECT_EQ(Run(R"({"path":"missing.ipynb"})").err.Text(),
            "read " + work_ + "/missing.ipynb: open " + work_ + "/missing.ipynb: no such file or directory");
}

TEST_F(NotebookEditTest, PreviewIsConfinedLikeTheCall) {
  WriteFileOrDie(base_ + "/out.ipynb", kNotebook);
  WriteFileOrDie(work_ + "/secret/s.ipynb", kNotebook);
  // Three ways to a file the tool may not touch: an absolute path outside the root, a link inside
  // the root that leads out of it, and the secret directory within the root.
  fs::create_symlink(base_ + "/out.ipynb", work_ + "/link.ipynb");
  const std::string args = R"(,"cell_number":0,"new_source":"x"})";
  for (const std::string& path : {base_ + "/out.ipynb", std::string("link.ipynb"), std::string("secret/s.ipynb")}) {
    SCOPED_TRACE(path);
    // The path is marshalled so that it is quoted and escaped as a JSON string; args supplies the
    // rest of the object.
    const std::string raw = R"({"path":)" + MustMarshal(Json(path)) + args;
    auto preview = As<Previewer>(*tool_)->Preview(raw);
    ExecuteResult got = tool_->Execute(Context::Background(), raw);
    // An ASSERT, because the next line reads the preview's error, which exists only if the preview
    // failed.
    ASSERT_FALSE(preview.has_value());
    EXPECT_EQ(preview.error().Text(), got.err.Text());
    // Messages that come from a parsed notebook, such as the one giving its number of cells,
    // contain this word. Its absence indicates that the call was refused before the contents
    // mattered.
    EXPECT_EQ(got.err.Text().find("cells"), std::string::npos) << got.err.Text();
  }
  EXPECT_EQ(ReadFileOrDie(base_ + "/out.ipynb"), kNotebook);
  EXPECT_EQ(ReadFileOrDie(work_ + "/secret/s.ipynb"), kNotebook);
  // The file does exist, as the line above has just read it. The tool reports it as missing, so
  // the answer does not reveal that it is there.
  EXPECT_EQ(tool_->Execute(Context::Background(), R"({"path":"secret/s.ipynb"})").err.Text(),
            "open " + work_ + "/secret/s.ipynb: no such file or directory");
}

}  // namespace
}  // namespace kestrune::tool::builtin
