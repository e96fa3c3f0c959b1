#include "i18n/shown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_table.h"
#include "base/json_text.h"
#include "fileutil/atomic_write.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "fileutil/strict_write.h"
#include "fileutil/test_util.h"
#include "fileutil/without_dac.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"

namespace kestrune::i18n {
namespace {

// True when text holds a character of the Han script (the CJK ideograph blocks).
bool HoldsHan(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) cp = c & 0x07, n = 4;
    else if (c >= 0xE0) cp = c & 0x0F, n = 3;
    else if (c >= 0xC0) cp = c & 0x1F, n = 2;
    for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
        (cp >= 0x20000 && cp <= 0x3134F))
      return true;
  }
  return false;
}

// The format verbs of a text in order ("%d", "%s", ...); "%%" is no verb.
std::vector<std::string> Verbs(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] == '%') {
      ++i;
      continue;
    }
    out.emplace_back(text.substr(i, 2));
    ++i;
  }
  return out;
}

TEST(ShownTexts, EveryEntryHasItsThreeFormsWithTheSameValues) {
  std::set<std::string_view> names;
  for (const Text& t : AllTexts()) {
    SCOPED_TRACE(std::string(t.name));
    EXPECT_TRUE(names.insert(t.name).second) << "named twice";
    EXPECT_FALSE(t.en.empty());
    EXPECT_FALSE(t.zh.empty());
    EXPECT_FALSE(t.tw.empty());
    // An English reader reads no Chinese; the Chinese forms are not left in English.
    EXPECT_FALSE(HoldsHan(t.en)) << t.en;
    // A form of punctuation and values alone (quotes around a name) may be the same.
    const std::string letters = std::regex_replace(std::string(t.en), std::regex("%[-+ #0-9.]*[a-zA-Z]"), "");
    const bool words = std::any_of(letters.begin(), letters.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (words) {
      EXPECT_NE(t.en, t.zh) << "the Chinese form is the English one";
    }
    // A value a form leaves out, or takes as another kind, prints wrong in that language.
    EXPECT_EQ(Verbs(t.en), Verbs(t.zh)) << t.zh;
    EXPECT_EQ(Verbs(t.en), Verbs(t.tw)) << t.tw;
    EXPECT_EQ(t.name.ends_with("Fmt"), !Verbs(t.en).empty()) << "formats, and only they, are named ...Fmt";
  }
}

TEST(ShownTexts, EachTextReadsInTheLanguageChosenAtThatMoment) {
  struct Case {
    std::string_view preference, language;
    std::string_view want;
  } cases[] = {
      {"en", "en", "Add to my knowledge"},
      {"zh", "zh", "添加到我的知识"},
      {"zh-TW", "zh-TW", "新增到我的知識"},
      {"auto", "en", "Add to my knowledge"},
  };
  ScopedEnv env({{"KESTRUNE_LANG", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                 {"LANG", std::nullopt}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preference));
    DetectLanguage(c.preference);
    EXPECT_EQ(ActiveLanguage(), c.language);
    EXPECT_EQ(Say(text::kAddToKnowledgeTitle), c.want);
  }
  DetectLanguage("zh");
  EXPECT_EQ(SayF(text::kLintDoneFmt, 80, 3), "知识健康检查完成：80 分，3 项需要关注");
  DetectLanguage("en");
  EXPECT_EQ(SayF(text::kLintDoneFmt, 80, 3), "Knowledge health check finished: score 80, 3 items need attention");
  // A name filled in is never translated.
  EXPECT_EQ(SayF(text::kSkippedTooLargeFmt, "报告.pdf"), "报告.pdf (larger than 64 MB)");
}

// What SaidCause gives in language.
std::string SaidCauseIn(const Messages& language, const Error& err) {
  testing::ScopedInterface said(language);
  return SaidCause(err);
}

// Each entry for a system cause is the system's own English words for one errno
// (what the errors of fileutil say today), and that errno, and only it, is said with
// the entry's Chinese forms.
TEST(SaidCauses, EachErrnoEntryIsTheSystemsWordsForItsErrno) {
  std::set<std::string_view> met;
  for (int e = 1; e < 200; ++e) {
    const std::string system = fileutil::ErrnoText(e);
    const Text* entry = nullptr;
    for (const Text& t : AllTexts())
      if (t.name.starts_with("kErrno") && t.en == system) entry = &t;
    {
      testing::ScopedInterface said(English());
      EXPECT_EQ(SaidErrno(e), system) << e;
    }
    const std::pair<const Messages*, std::string_view> languages[] = {
        {&SimplifiedChinese(), entry ? entry->zh : system},
        {&TraditionalChinese(), entry ? entry->tw : system}};
    for (const auto& [language, want] : languages) {
      testing::ScopedInterface said(*language);
      EXPECT_EQ(SaidErrno(e), want) << e << " " << system;
      EXPECT_EQ(SaidCause(fileutil::ErrnoError(e)), want) << e << " " << system;
    }
    if (entry) met.insert(entry->name);
  }
  for (const Text& t : AllTexts())
    if (t.name.starts_with("kErrno")) {
      EXPECT_TRUE(met.contains(t.name)) << t.name << " is no errno's words: " << t.en;
    }
}

// Real failures of the file calls, framed as the program frames them: in English
// every text is what Errorf gives byte for byte; in Chinese the system's words (and
// nothing else of the cause) are said, and the said error has the same causes, so Is
// and the errno still reach through it.
// A kept error made in one language reads in whichever language is active when it is
// said again, every kept frame and the system's cause under it, with the chain and
// the words the user named (kept by their own copy) as they were.
TEST(SaidCauses, AKeptErrorIsSaidAgainInTheLanguageOfThen) {
  fileutil::testing::TempDir dir;
  const std::string file = dir.Join("plain");
  fileutil::testing::WriteFileOrDie(file, "x");
  const Error under_file = fileutil::AtomicWriteFile(file + "/settings.json", "{}", 0600);
  ASSERT_EQ(fileutil::ErrnoOf(under_file), ENOTDIR) << under_file.Text();
  Error kept;
  {
    testing::ScopedInterface made(English());
    std::string name = "报告.pdf";
    const Error inner = SayKeptError(text::kErrRewindRecoveryScanFmt, under_file);
    kept = SayKeptError(text::kErrRecoverInterruptedRewindFmt, inner);
    // A text value outlives the view it came as.
    const Error named = SayKeptError(text::kSkippedTooLargeFmt, std::string_view(name));
    name.assign(name.size(), '?');
    testing::ScopedInterface later(SimplifiedChinese());
    EXPECT_EQ(SayAgain(named), "报告.pdf（超过 64 MB）") << SayAgain(named);
  }
  EXPECT_TRUE(kept.Is(under_file));
  const std::string cause_en = under_file.Text();
  const std::pair<const Messages*, std::string> languages[] = {
      {&English(), "recover interrupted workspace rewind: scan workspace rewind recovery: " + cause_en},
      {&SimplifiedChinese(), "恢复中断的回退：查找回退的恢复记录：" + SaidCauseIn(SimplifiedChinese(), under_file)},
      {&TraditionalChinese(), "復原中斷的回退：尋找回退的復原記錄：" + SaidCauseIn(TraditionalChinese(), under_file)}};
  for (const auto& [language, want] : languages) {
    testing::ScopedInterface said(*language);
    EXPECT_EQ(SayAgain(kept), want);
  }
  // Its own text stays the one it was made with; an error that was not kept is said
  // as SaidCause says it, and a frame around a kept one (a library's Errorf, a Join)
  // is not taken for it: its own words stay, the kept one said again where it stands,
  // in English too when it was made in another language.
  EXPECT_TRUE(kept.Text().starts_with("recover interrupted workspace rewind: ")) << kept.Text();
  Error kept_zh;
  {
    testing::ScopedInterface made(SimplifiedChinese());
    kept_zh = SayKeptError(text::kErrRewindRecoveryScanFmt, under_file);
  }
  const Error framed = Errorf("outer: %w", kept);
  const Error joined = Join({Error::New("first"), Errorf("outer: %w", kept_zh)});
  for (const auto& [language, want] : languages) {
    testing::ScopedInterface said(*language);
    EXPECT_EQ(SayAgain(under_file), SaidCause(under_file));
    EXPECT_EQ(SayAgain(framed), "outer: " + want);
    EXPECT_EQ(SayAgain(joined), "first\nouter: " + SayAgain(kept_zh));
  }
  {
    testing::ScopedInterface said(English());
    EXPECT_EQ(SayAgain(joined), "first\nouter: scan workspace rewind recovery: " + cause_en);
  }
}

// An error kept in English for the model and the log, inside a frame said for a
// person: the frame's language throughout, with the forms that turn it later, while
// the kept error itself stays English for whoever reads its own text.
TEST(SaidCauses, AFrameSaysAKeptEnglishCauseInItsOwnLanguage) {
  const Error kept = KeptEnglishError(text::kModelFetchStatusBodyFmt, 401, "bad key");
  const Error chained = Errorf("fetch: %w", kept);
  struct Case {
    const Messages* language;
    std::string framed, twice;
  };
  const Case cases[] = {
      {&English(), "validate: fetch models: status 401: bad key", "validate: fetch: fetch models: status 401: bad key"},
      {&SimplifiedChinese(), "验证失败：获取模型列表失败：服务返回状态码 401：bad key",
       "验证失败：fetch: 获取模型列表失败：服务返回状态码 401：bad key"},
      {&TraditionalChinese(), "驗證失敗：取得模型清單失敗：服務回傳狀態碼 401：bad key",
       "驗證失敗：fetch: 取得模型清單失敗：服務回傳狀態碼 401：bad key"},
  };
  for (const Case& c : cases) {
    testing::ScopedInterface said(*c.language);
    EXPECT_EQ(kept.Text(), "fetch models: status 401: bad key");
    const Error framed = SayError(text::kErrOnboardingValidateFmt, kept);
    EXPECT_EQ(framed.Text(), c.framed);
    EXPECT_EQ(SayF(text::kErrOnboardingValidateFmt, kept), c.framed);
    // A frame of a library's between them is looked through.
    EXPECT_EQ(SayError(text::kErrOnboardingValidateFmt, chained).Text(), c.twice);
    EXPECT_TRUE(framed.Is(kept));
    const std::optional<SaidForms> forms = KeptForms(framed, framed.Text());
    ASSERT_TRUE(forms.has_value()) << framed.Text();
    EXPECT_EQ(forms->en, cases[0].framed);
    EXPECT_EQ(forms->zh, cases[1].framed);
    EXPECT_EQ(forms->tw, cases[2].framed);
  }
}

TEST(SaidCauses, ASaidErrorSaysTheSystemsCauseByItsErrnoAndKeepsItsChain) {
  fileutil::testing::TempDir dir;
  const std::string file = dir.Join("plain");
  fileutil::testing::WriteFileOrDie(file, "x");
  // A folder whose name is the system's words for the cause, which stay as named.
  const std::string named = dir.Join("not a directory");
  ASSERT_FALSE(fileutil::MkdirAllPath(named, 0700));
  fileutil::testing::WriteFileOrDie(named + "/f", "x");

  auto open = [](const std::string& path, int flags) {
    return fileutil::File::Open(path, flags, 0600).error();
  };
  const Error missing = open(dir.Join("gone/x"), O_RDONLY);
  const Error under_file = fileutil::AtomicWriteFile(file + "/settings.json", "{}", 0600);
  const Error in_named = open(named + "/f/x", O_RDONLY);
  const Error exists = open(file, O_WRONLY | O_CREAT | O_EXCL);
  const Error folder = open(named, O_WRONLY);
  ASSERT_EQ(fileutil::ErrnoOf(missing), ENOENT) << missing.Text();
  ASSERT_EQ(fileutil::ErrnoOf(under_file), ENOTDIR) << under_file.Text();
  ASSERT_EQ(fileutil::ErrnoOf(in_named), ENOTDIR) << in_named.Text();
  ASSERT_EQ(fileutil::ErrnoOf(exists), EEXIST) << exists.Text();
  ASSERT_EQ(fileutil::ErrnoOf(folder), EISDIR) << folder.Text();
  // filepath's own errors carry the errno in their detail alone.
  auto looked = filepath::EvalSymlinks(file + "/x");
  ASSERT_FALSE(looked);
  const Error eval = looked.error();
  ASSERT_EQ(fileutil::ErrnoOf(eval), ENOTDIR) << eval.Text();
  ASSERT_TRUE(eval.Causes().empty()) << eval.Text();

  // The C library's own words (a capital first) carry what ErrnoError carries.
  for (int e : {ENOENT, EACCES, ENOTDIR, ECONNREFUSED}) {
    const Error system = fileutil::SystemErrnoError(e);
    EXPECT_EQ(system.Text(), std::strerror(e));
    EXPECT_EQ(fileutil::ErrnoOf(system), e);
    EXPECT_EQ(fileutil::IsNotExist(system), e == ENOENT);
    EXPECT_EQ(fileutil::IsPermission(system), e == EACCES);
  }
  const Error framed = Errorf("write settings: %w", under_file);
  const Error joined = Join({missing, exists});
  struct Case {
    std::string name;
    Error cause;
    std::string zh, tw;
  } cases[] = {
      {"a file missing", missing, "打开 " + dir.Join("gone/x") + "：没有那个文件或目录",
       "開啟 " + dir.Join("gone/x") + "：沒有此一檔案或目錄"},
      // The step of the write that failed, then the call inside it.
      {"a write under a file", under_file,
       "为 " + file + "/settings.json 创建文件夹：创建文件夹 " + file + "：不是目录",
       "為 " + file + "/settings.json 建立資料夾：建立資料夾 " + file + "：不是目錄"},
      {"a path that holds the system's words", in_named, "打开 " + named + "/f/x：不是目录",
       "開啟 " + named + "/f/x：不是目錄"},
      {"a file that exists", exists, "打开 " + file + "：文件已存在", "開啟 " + file + "：檔案已存在"},
      {"a folder opened to write", folder, "打开 " + named + "：是一个目录",
       "開啟 " + named + "：是一個目錄"},
      {"filepath's own error", eval, eval.Text().substr(0, eval.Text().size() - 15) + "不是目录",
       eval.Text().substr(0, eval.Text().size() - 15) + "不是目錄"},
      {"a cause in an English frame", framed,
       "write settings: " + SaidCauseIn(SimplifiedChinese(), under_file),
       "write settings: " + SaidCauseIn(TraditionalChinese(), under_file)},
      {"two causes joined", joined,
       SaidCauseIn(SimplifiedChinese(), missing) + "\n" + SaidCauseIn(SimplifiedChinese(), exists),
       SaidCauseIn(TraditionalChinese(), missing) + "\n" + SaidCauseIn(TraditionalChinese(), exists)},
      {"the C library's own words in a frame",
       Errorf("read %s: %w", file, fileutil::SystemErrnoError(ENOENT)),
       "read " + file + ": 没有那个文件或目录", "read " + file + ": 沒有此一檔案或目錄"},
      {"the C library's own words alone", fileutil::SystemErrnoError(EACCES), "权限不够", "權限不足"},
      {"a disk full", fileutil::ErrnoError(ENOSPC), "设备上没有空间", "裝置上已無空間"},
      {"an errno without an entry", fileutil::ErrnoError(ECONNREFUSED), "connection refused",
       "connection refused"},
      {"an error that carries no errno", Error::New("no such file or directory"), "no such file or directory",
       "no such file or directory"},
  };
  const Text& frame = text::kErrRewindRecoveryBytesFmt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::pair<const Messages*, std::string> languages[] = {
        {&English(), c.cause.Text()}, {&SimplifiedChinese(), c.zh}, {&TraditionalChinese(), c.tw}};
    for (const auto& [language, want] : languages) {
      testing::ScopedInterface said(*language);
      EXPECT_EQ(SaidCause(c.cause), want);
      const Error made = Errorf(Say(frame), "a", c.cause);
      const Error shown = SayError(frame, "a", c.cause);
      EXPECT_EQ(shown.Text(), Sprintf(Say(frame), "a", want));
      if (language == &English()) {
        EXPECT_EQ(shown.Text(), made.Text()) << "English as Errorf gives it";
      }
      ASSERT_EQ(shown.Causes().size(), 1u);
      EXPECT_TRUE(shown.Causes()[0].SameAs(c.cause)) << "the cause is the error itself, not its words";
      EXPECT_EQ(fileutil::ErrnoOf(shown), fileutil::ErrnoOf(c.cause));
      EXPECT_EQ(fileutil::IsNotExist(shown), fileutil::IsNotExist(c.cause));
      EXPECT_EQ(SayF(frame, "a", c.cause), shown.Text()) << "a text with an error in it says it alike";
    }
  }
}

// A failed call on a file says what was being done by its verb, each path as the
// system named it, then the cause: a rename over a folder names both of its paths.
// A call without a verb of its own, a cause without an entry, or a text that is not
// the call's own shape keeps its words; English byte for byte.
TEST(SaidCauses, AFailedCallOnAFileSaysWhatItWasDoing) {
  fileutil::testing::TempDir dir;
  const std::string folder = dir.Join("record.json");
  ASSERT_FALSE(fileutil::MkdirAllPath(folder + "/inner", 0700));
  // The real writer meets a folder where its file goes: its rename is refused.
  const Error over_folder = fileutil::AtomicWriteFile(folder, "{}", 0600);
  const auto* f = over_folder.As<filepath::FileError>();
  ASSERT_NE(f, nullptr) << over_folder.Text();
  ASSERT_EQ(f->op, "rename") << over_folder.Text();
  const std::string temporary = f->path;
  // The safe write's own step that failed, named before the call inside it.
  const Error replaced = fileutil::AtomicWriteFileStrictState(folder, "{}", 0600).err;
  const auto* g = replaced.Causes().empty() ? nullptr : replaced.Causes()[0].As<filepath::FileError>();
  ASSERT_NE(g, nullptr) << replaced.Text();
  const std::string strict_temporary = g->path;
  struct Case {
    std::string name;
    Error err;
    std::string zh, tw;
  } cases[] = {
      {"a rename over a folder", over_folder, "将 " + temporary + " 移到 " + folder + "：是一个目录",
       "將 " + temporary + " 移到 " + folder + "：是一個目錄"},
      {"a step of the safe write", replaced,
       "替换 " + folder + "：将 " + strict_temporary + " 移到 " + folder + "：是一个目录",
       "取代 " + folder + "：將 " + strict_temporary + " 移到 " + folder + "：是一個目錄"},
      {"a call on one path", fileutil::PathError("lstat", "/s/x", ENOENT), "查看 /s/x：没有那个文件或目录",
       "查看 /s/x：沒有此一檔案或目錄"},
      {"a folder that cannot be made", fileutil::PathError("mkdirat", "/s/d", ENOSPC),
       "创建文件夹 /s/d：设备上没有空间", "建立資料夾 /s/d：裝置上已無空間"},
      {"a link on two paths", fileutil::LinkError("symlink", "/s/a", "/s/b", EEXIST),
       "为 /s/a 创建链接 /s/b：文件已存在", "為 /s/a 建立連結 /s/b：檔案已存在"},
      {"a call without a verb of its own", fileutil::PathError("ioctl", "/s/x", ENOENT),
       "ioctl /s/x: 没有那个文件或目录", "ioctl /s/x: 沒有此一檔案或目錄"},
      {"a cause without an entry", fileutil::PathError("open", "/s/x", ECONNREFUSED),
       "open /s/x: connection refused", "open /s/x: connection refused"},
      {"a text of another shape", Error::WithDetail("open of /s/x failed", filepath::FileError{"open", "/s/x", ENOENT}),
       "open of /s/x failed", "open of /s/x failed"},
      {"a call inside a frame", Errorf("save settings: %w", fileutil::PathError("write", "/s/x", EROFS)),
       "save settings: 写入 /s/x：只读文件系统", "save settings: 寫入 /s/x：唯讀檔案系統"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::pair<const Messages*, std::string> languages[] = {
        {&English(), c.err.Text()}, {&SimplifiedChinese(), c.zh}, {&TraditionalChinese(), c.tw}};
    for (const auto& [language, want] : languages) {
      testing::ScopedInterface said(*language);
      EXPECT_EQ(SaidCause(c.err), want);
    }
  }
}

// A file kept inside a folder (a workspace, a vault) refused on the way a person's
// action takes to it: a name or a link that leads out, a link not followed, a file
// where a folder should be, a folder removed or a file changed under its handle, one
// that is no regular file or too large. Each is said in the reader's language with
// only its paths as the system named them; English byte for byte as it always was.
TEST(SaidCauses, ARefusalInsideAFolderIsSaidByWhatWasRefused) {
  fileutil::testing::TempDir dir;
  const std::string ws = dir.Join("ws");
  ASSERT_FALSE(fileutil::MkdirAllPath(ws + "/docs", 0700));
  ASSERT_FALSE(fileutil::MkdirAllPath(ws + "/folder.md", 0700));
  ASSERT_FALSE(fileutil::MkdirAllPath(ws + "/vault", 0700));
  ASSERT_FALSE(fileutil::MkdirAllPath(dir.Join("outside"), 0700));
  fileutil::testing::WriteFileOrDie(dir.Join("outside/secret.md"), "s");
  fileutil::testing::WriteFileOrDie(ws + "/docs/guide.md", "g");
  fileutil::testing::WriteFileOrDie(ws + "/notes.md", "notes");
  fileutil::testing::WriteFileOrDie(ws + "/big.md", "0123456789");
  fileutil::testing::WriteFileOrDie(ws + "/vault/key.md", "k");
  ASSERT_EQ(::symlink("../outside", (ws + "/escape").c_str()), 0);
  ASSERT_EQ(::symlink("docs", (ws + "/inside").c_str()), 0);
  ASSERT_EQ(::symlink("notes.md", (ws + "/link.md").c_str()), 0);
  auto root = fileutil::Root::Open(ws);
  ASSERT_TRUE(root) << root.error().Text();

  const Error escaped = root->OpenFile("escape/secret.md", O_RDONLY).error();
  // Where the kernel cannot keep a link inside, every link on the way is refused.
  const bool confined = !escaped.Is(fileutil::kErrLinkNeedsOpenat2);
  fileutil::detail::ForceNoOpenat2ForTest(true);
  const Error walked = root->OpenFile("inside/guide.md", O_RDONLY).error();
  fileutil::detail::ForceNoOpenat2ForTest(false);
  fileutil::ReauthorizedHooks remove_vault;
  remove_vault.observer = [&] {
    ASSERT_EQ(::unlink((ws + "/vault/key.md").c_str()), 0);
    ASSERT_EQ(::rmdir((ws + "/vault").c_str()), 0);
  };
  // A folder put where the write just installed its file, before it is flushed.
  fileutil::detail::RootStrictAtomicOps swap_in_folder = fileutil::detail::defaultRootStrictAtomicOps();
  swap_in_folder.open_final = [&, open = swap_in_folder.open_final](const fileutil::Root* r,
                                                                    const std::string& name) {
    EXPECT_EQ(::unlink((ws + "/" + name).c_str()), 0);
    EXPECT_EQ(::mkdir((ws + "/" + name).c_str(), 0700), 0);
    return open(r, name);
  };
  // A marker a delete left that cannot be removed from its folder.
  const std::string checkpoints = dir.Join("checkpoints");
  ASSERT_FALSE(fileutil::MkdirAllPath(checkpoints, 0700));
  fileutil::testing::WriteFileOrDie(checkpoints + "/.kestrune.deleted-00", "");
  ASSERT_EQ(::chmod(checkpoints.c_str(), 0500), 0);
  Error scavenged;
  ASSERT_EQ(fileutil::testing::WithoutDACOverride(
                [&] { scavenged = fileutil::ScavengeStrictDeleteTombstones(checkpoints); }),
            "");
  ASSERT_EQ(::chmod(checkpoints.c_str(), 0700), 0);
  const std::string tombstone = checkpoints + "/.kestrune.deleted-00";
  struct Case {
    std::string name;
    Error err;
    std::string en, zh, tw;
    std::vector<std::string> paths;
  } cases[] = {
      {"a delete's marker that cannot be removed",
       scavenged,
       "remove strict delete tombstone .kestrune.deleted-00: remove " + tombstone + ": permission denied",
       "清除标记文件 .kestrune.deleted-00：删除 " + tombstone + "：权限不够",
       "清除標記檔 .kestrune.deleted-00：刪除 " + tombstone + "：權限不足",
       {tombstone, ".kestrune.deleted-00"}},
      {"a name that climbs out",
       root->OpenFile("../outside/secret.md", O_RDONLY).error(),
       "openat ../outside/secret.md: path escapes from parent",
       "打开 ../outside/secret.md：这个路径通向文件夹之外",
       "開啟 ../outside/secret.md：這個路徑通往資料夾之外",
       {"../outside/secret.md"}},
      {"a link that leads out",
       escaped,
       confined ? "openat escape/secret.md: path escapes from parent"
                : "openat escape/secret.md: symbolic link not followed: this kernel has no openat2 to keep "
                  "it inside the root",
       confined ? "打开 escape/secret.md：这个路径通向文件夹之外"
                : "打开 escape/secret.md：未跟随符号链接：这个系统无法确保它停留在文件夹之内",
       confined ? "開啟 escape/secret.md：這個路徑通往資料夾之外"
                : "開啟 escape/secret.md：未跟隨符號連結：這個系統無法確保它停留在資料夾之內",
       {"escape/secret.md"}},
      {"a link the kernel cannot keep inside",
       walked,
       "openat inside/guide.md: symbolic link not followed: this kernel has no openat2 to keep it inside the "
       "root",
       "打开 inside/guide.md：未跟随符号链接：这个系统无法确保它停留在文件夹之内",
       "開啟 inside/guide.md：未跟隨符號連結：這個系統無法確保它停留在資料夾之內",
       {"inside/guide.md"}},
      {"a link at the end of a name",
       root->OpenFile("link.md", O_RDONLY).error(),
       "openat link.md: too many levels of symbolic links",
       "打开 link.md：符号链接的层数过多",
       "開啟 link.md：符號連結的層數過多",
       {"link.md"}},
      {"a file where a folder should be",
       root->MkdirAll("notes.md/sub", 0700),
       "mkdirat notes.md: not a directory",
       "创建文件夹 notes.md：不是目录",
       "建立資料夾 notes.md：不是目錄",
       {"notes.md"}},
      {"a file where a folder should be, in a safe write",
       fileutil::AtomicWriteFileRootStrict(&*root, "notes.md/new.md", "x", 0600).err,
       "strict rooted atomic create dir for notes.md/new.md: mkdirat notes.md: not a directory",
       "为 notes.md/new.md 创建文件夹：创建文件夹 notes.md：不是目录",
       "為 notes.md/new.md 建立資料夾：建立資料夾 notes.md：不是目錄",
       {"notes.md/new.md", "notes.md"}},
      {"a file where a folder should be, in a checked read",
       fileutil::ReadFileRootStrictReauthorized(&*root, "notes.md/x").error(),
       "strict rooted path authority is stale: open observed parent: openat notes.md: not a directory",
       "无法核实所在的文件夹：打开 notes.md：不是目录",
       "無法核實所在的資料夾：開啟 notes.md：不是目錄",
       {"notes.md"}},
      {"a missing file in a checked read",
       fileutil::ReadFileRootStrictReauthorized(&*root, "docs/gone.md").error(),
       "strict rooted path authority is stale: read observed final: openat gone.md: no such file or "
       "directory",
       "无法核实文件：打开 gone.md：没有那个文件或目录",
       "無法核實檔案：開啟 gone.md：沒有此一檔案或目錄",
       {"gone.md"}},
      {"a folder read as a file",
       fileutil::ReadFileRootStrictReauthorized(&*root, "folder.md").error(),
       "strict rooted path authority is stale: read observed final: final target is not a regular file",
       "无法核实文件：这不是普通文件",
       "無法核實檔案：這不是一般檔案",
       {}},
      {"a file beyond its bound",
       fileutil::ReadFileRootStrictReauthorizedBounded(&*root, "big.md", 4).error(),
       "strict rooted path authority is stale: read bounded observed final: final target is not a bounded "
       "regular file",
       "无法核实文件：文件超出了读取的上限",
       "無法核實檔案：檔案超出了讀取的上限",
       {}},
      {"a name outside the folder in a checked read",
       fileutil::ReadFileRootStrictReauthorized(&*root, "../outside/secret.md").error(),
       "strict rooted read: invalid path \"../outside/secret.md\"",
       "\"../outside/secret.md\" 不是文件夹之内的路径",
       "\"../outside/secret.md\" 不是資料夾之內的路徑",
       {"\"../outside/secret.md\""}},
      {"a file where a folder should be, in a checked write",
       fileutil::AtomicWriteFileRootStrictReauthorizedObserved(&*root, "notes.md/x", std::nullopt, "new").err,
       "reauthorized strict rooted atomic open parent: openat notes.md: not a directory",
       "打开 notes.md/x 所在的文件夹：打开 notes.md：不是目录",
       "開啟 notes.md/x 所在的資料夾：開啟 notes.md：不是目錄",
       {"notes.md/x", "notes.md"}},
      {"a folder put in place of the file just written",
       fileutil::detail::atomicWriteFileRootStrict(&*root, "swapped.md", "x", 0600, swap_in_folder).err,
       "strict rooted atomic open final swapped.md: final target is not a regular file",
       "完成 swapped.md 的写入：这不是普通文件",
       "完成 swapped.md 的寫入：這不是一般檔案",
       {"swapped.md"}},
      {"a folder removed under its handle",
       fileutil::AtomicWriteFileRootStrictReauthorizedObserved(&*root, "vault/key.md", std::nullopt, "new",
                                                               remove_vault)
           .err,
       "strict rooted path authority is stale: reauthorize parent: openat vault: no such file or directory",
       "无法核实所在的文件夹：打开 vault：没有那个文件或目录",
       "無法核實所在的資料夾：開啟 vault：沒有此一檔案或目錄",
       {"vault"}},
      {"a file changed since it was read",
       fileutil::AtomicWriteFileRootStrictReauthorizedObserved(&*root, "notes.md", std::string("old notes"),
                                                               "new")
           .err,
       "strict rooted path authority is stale: authorized final bytes changed",
       "文件已被移动或更改",
       "檔案已被移動或變更",
       {}},
      {"a file to create that is there",
       fileutil::AtomicCreateFileRootStrictReauthorizedObservedBounded(&*root, "notes.md", "x", 0600, 1024)
           .err,
       "strict rooted path authority is stale: authorized final already exists",
       "要创建的文件已经存在",
       "要建立的檔案已經存在",
       {}},
  };
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(ws + "/notes.md"), "notes") << "no refusal wrote anything";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Text(), c.en);
    const std::pair<const Messages*, std::string> languages[] = {
        {&English(), c.en}, {&SimplifiedChinese(), c.zh}, {&TraditionalChinese(), c.tw}};
    for (const auto& [language, want] : languages) {
      testing::ScopedInterface said(*language);
      const std::string line = SaidCause(c.err);
      EXPECT_EQ(line, want);
      if (language == &English()) continue;
      std::string words = line;
      for (const std::string& path : c.paths)
        for (size_t at; (at = words.find(path)) != std::string::npos;) words.erase(at, path.size());
      EXPECT_FALSE(std::regex_search(words, std::regex("[A-Za-z]"))) << line;
      // The line a page frame shows with the refusal in it.
      EXPECT_EQ(SayError(text::kErrRewindRecoveryBytesFmt, "a", c.err).Text(),
                Sprintf(Say(text::kErrRewindRecoveryBytesFmt), "a", want));
    }
  }
}

// A record the decoders read straight from JSON text, one member of each kind.
struct Typed {
  std::string name;
  int64_t n = 0;
  double ratio = 0;
  bool on = false;
  std::vector<std::string> tags;
};
constexpr auto kTypedFields = json::Fields(json::Field{"name", &Typed::name}, json::Field{"n", &Typed::n},
                                           json::Field{"ratio", &Typed::ratio}, json::Field{"on", &Typed::on},
                                           json::Field{"tags", &Typed::tags});

// The decoders' refusal of a value of the wrong type, whichever decoder refused it:
// said by what was wanted and what came, as kinds of value a person knows, at the key
// the document gave it, never by the decoder's type names; a number that is a number
// but does not fit is said so; English byte for byte, the log's words.
TEST(SaidCauses, AValueOfTheWrongTypeIsSaidByTheKindsWantedAndGiven) {
  auto refused = [](const char* doc, auto read) {
    const Json j = Json::parse(doc);
    return read(j);
  };
  auto refused_text = [](std::string_view doc) {
    Typed t;
    return json::DecodeText(doc, &t, kTypedFields, "Typed");
  };
  const Error text = refused(R"({"name": 5})", [](const Json& j) {
    std::string s;
    return GetString(j, "name", &s);
  });
  const Error number = refused(R"({"n": 1.5})", [](const Json& j) {
    int64_t v = 0;
    return GetInt(j, "n", &v);
  });
  // A key that holds format verbs, quotes and the decoder's own English.
  const std::string odd = "%s%w\" into field \"x\" of type string";
  const Error named = refused(R"({"%s%w\" into field \"x\" of type string": []})", [&](const Json& j) {
    bool b = false;
    return GetBool(j, odd, &b);
  });
  ASSERT_EQ(text.Text(), R"(json: cannot unmarshal number into field "name" of type string)");
  ASSERT_EQ(number.Text(), R"(json: cannot unmarshal number 1.5 into field "n" of type int64)");
  const std::string quoted = Sprintf("%q", odd);
  ASSERT_EQ(named.Text(), "json: cannot unmarshal array into field " + quoted + " of type bool");
  struct Case {
    std::string name;
    Error err;
    std::string en, zh, tw;
  } cases[] = {
      {"a number for a text", text, text.Text(), R"(JSON 中 "name" 的值应为文本，实际是数字)",
       R"(JSON 中 "name" 的值應為文字，實際是數字)"},
      {"a fraction for a whole number, in a frame", Errorf("settings %s: %w", "/tmp/a b.json", number),
       R"(settings /tmp/a b.json: json: cannot unmarshal number 1.5 into field "n" of type int64)",
       R"(settings /tmp/a b.json: JSON 中 "n" 的数字应为范围内的整数)",
       R"(settings /tmp/a b.json: JSON 中 "n" 的數字應為範圍內的整數)"},
      {"a key of the decoder's own words", named, named.Text(),
       "JSON 中 " + quoted + " 的值应为真假值（true 或 false），实际是列表",
       "JSON 中 " + quoted + " 的值應為真假值（true 或 false），實際是清單"},
      {"a number too large for a whole number",
       refused(R"({"n": 18446744073709551615})",
               [](const Json& j) {
                 int64_t v = 0;
                 return GetInt(j, "n", &v);
               }),
       R"(json: cannot unmarshal number 18446744073709551615 into field "n" of type int64)",
       R"(JSON 中 "n" 的数字应为范围内的整数)", R"(JSON 中 "n" 的數字應為範圍內的整數)"},
      {"a text for a number",
       refused(R"({"r": "x"})",
               [](const Json& j) {
                 double v = 0;
                 return GetDouble(j, "r", &v);
               }),
       R"(json: cannot unmarshal string into field "r" of type float64)",
       R"(JSON 中 "r" 的值应为数字，实际是文本)", R"(JSON 中 "r" 的值應為數字，實際是文字)"},
      {"an object for a list member", ExpectType(Json::parse("{}"), Json::value_t::string, "tags[0]"),
       R"(json: cannot unmarshal object into field "tags[0]" of type string)",
       R"(JSON 中 "tags[0]" 的值应为文本，实际是对象)", R"(JSON 中 "tags[0]" 的值應為文字，實際是物件)"},
      {"null where a list is wanted", ExpectType(Json(), Json::value_t::array, "tags"),
       R"(json: cannot unmarshal null into field "tags" of type array)",
       R"(JSON 中 "tags" 的值应为列表，实际是空值（null）)",
       R"(JSON 中 "tags" 的值應為清單，實際是空值（null）)"},
      {"read from the text: a text for a whole number", refused_text(R"({"n": "7"})"),
       R"(json: cannot unmarshal string into field "n" of type int64)",
       R"(JSON 中 "n" 的值应为整数，实际是文本)", R"(JSON 中 "n" 的值應為整數，實際是文字)"},
      {"read from the text: a fraction for a whole number", refused_text(R"({"n": 2.5})"),
       R"(json: cannot unmarshal number 2.5 into field "n" of type int64)",
       R"(JSON 中 "n" 的数字应为范围内的整数)", R"(JSON 中 "n" 的數字應為範圍內的整數)"},
      {"read from the text: a number past every double", refused_text(R"({"ratio": 1e999})"),
       R"(json: cannot unmarshal number 1e999 into field "ratio" of type float64)",
       R"(JSON 中 "ratio" 的数字应为范围内的数字)", R"(JSON 中 "ratio" 的數字應為範圍內的數字)"},
      {"read from the text: a text for a list", refused_text(R"({"tags": "a"})"),
       R"(json: cannot unmarshal string into field "tags" of type array)",
       R"(JSON 中 "tags" 的值应为列表，实际是文本)", R"(JSON 中 "tags" 的值應為清單，實際是文字)"},
      {"read from the text: true for a text", refused_text(R"({"name": true})"),
       R"(json: cannot unmarshal bool into field "name" of type string)",
       R"(JSON 中 "name" 的值应为文本，实际是真假值（true 或 false）)",
       R"(JSON 中 "name" 的值應為文字，實際是真假值（true 或 false）)"},
      {"the document itself of the wrong type",
       json::UnmarshalError(json::UnmarshalTypeError::Into::kGoValue, "array", "", "config.mcpJSONFile",
                            json::ValueKind::kList, json::ValueKind::kObject),
       "json: cannot unmarshal array into Go value of type config.mcpJSONFile",
       "JSON 中的值应为对象，实际是列表", "JSON 中的值應為物件，實際是清單"},
      // Words made from the refusal's text keep no detail: they stay as they are.
      {"a copy of the words", Error::New(text.Text()), text.Text(), text.Text(), text.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.en);
    EXPECT_EQ(SaidCause(c.err), c.en);
    for (const auto& [lang, want] : {std::pair{&SimplifiedChinese(), c.zh}, {&TraditionalChinese(), c.tw}}) {
      testing::ScopedInterface said(*lang);
      EXPECT_EQ(SaidCause(c.err), want);
      // No word of the decoder's types is left for a person to read.
      if (c.zh != c.en) {
        for (std::string_view word : {"unmarshal", "int64", "float64", "mcpJSONFile", "array", "解码"})
          EXPECT_EQ(SaidCause(c.err).find(word), std::string::npos) << word;
      }
    }
  }
}

// A document that does not parse: the reader's English sentence (and whatever of the
// document it names) gives way to where it stopped; English keeps the reader's words,
// which the log holds too.
TEST(SaidCauses, ADocumentThatDoesNotParseIsSaidByWhereTheReaderStopped) {
  const auto refused = [](std::string_view doc) {
    Result<Json> parsed = ParseJson(doc);
    EXPECT_FALSE(parsed) << doc;
    return parsed ? Error::New("parsed") : parsed.error();
  };
  const Error bad = refused("{\"a\": 1,\n \"b\": nope}");
  ASSERT_TRUE(bad.Text().starts_with("json: parse error at line 2, column 8: ")) << bad.Text();
  const Error deep = refused(std::string(10001, '['));
  ASSERT_EQ(deep.Text(), "json: exceeded max depth");
  struct Case {
    std::string name;
    Error err;
    std::string zh, tw;
  } cases[] = {
      {"a word that is no JSON value", bad, "内容不是有效的 JSON（第 2 行第 8 列）", "內容不是有效的 JSON（第 2 行第 8 欄）"},
      {"a reply cut short, in a frame", Errorf("fetch %s: %w", "http://127.0.0.1:1/x", refused("{\"data\": [")),
       "fetch http://127.0.0.1:1/x: 内容不是有效的 JSON（第 1 行第 11 列）",
       "fetch http://127.0.0.1:1/x: 內容不是有效的 JSON（第 1 行第 11 欄）"},
      {"nothing but white space", refused(" \n"), "内容为空，不是 JSON", "內容為空，不是 JSON"},
      {"nested too deep", deep, "JSON 的嵌套层数过多", "JSON 的巢狀層數過多"},
      {"invalid UTF-8 around the fault", refused("{\"a\": \xff\xfe}"), "内容不是有效的 JSON（第 1 行第 7 列）",
       "內容不是有效的 JSON（第 1 行第 7 欄）"},
      // Words made from the refusal's text keep no detail: they stay as they are.
      {"a copy of the words", Error::New(bad.Text()), bad.Text(), bad.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SaidCause(c.err), c.err.Text());
    for (const auto& [lang, want] : {std::pair{&SimplifiedChinese(), c.zh}, {&TraditionalChinese(), c.tw}}) {
      testing::ScopedInterface said(*lang);
      EXPECT_EQ(SaidCause(c.err), want);
      EXPECT_EQ(SayAgain(c.err), want);
    }
  }
}

// A record read back with a member no field names, or a list where the record was
// wanted: the refusal said by its parts, the member's name as the file wrote it even
// when it holds format verbs or the decoder's own English; English byte for byte.
TEST(SaidCauses, AnUnknownMemberOrANonRecordIsSaidByItsParts) {
  const std::string odd = "%s%w\" unknown field \"x";
  const Json record = Json::parse(R"({"size": 1, "SHA256": "a", "%s%w\" unknown field \"x": 2})");
  const Error unknown = CheckKnownFields(record, {"size", "sha256"});
  const Error list = CheckKnownFields(Json::parse("[1]"), {"size"});
  const std::string quoted = Sprintf("%q", odd);
  ASSERT_EQ(unknown.Text(), "json: unknown field " + quoted) << "a name matched without case is known";
  ASSERT_EQ(list.Text(), "json: cannot unmarshal array into object");
  struct Case {
    std::string name;
    Error err;
    std::string zh, tw;
  } cases[] = {
      {"a member no field names", unknown, "json：未知字段 " + quoted, "json：未知欄位 " + quoted},
      {"a list for a record, in a frame", Errorf("decode selective reject intent: %w", list),
       "decode selective reject intent: JSON 中的值应为对象，实际是列表",
       "decode selective reject intent: JSON 中的值應為物件，實際是清單"},
      {"a copy of the words", Error::New(unknown.Text()), unknown.Text(), unknown.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SaidCause(c.err), c.err.Text());
    {
      testing::ScopedInterface said(SimplifiedChinese());
      EXPECT_EQ(SaidCause(c.err), c.zh);
    }
    {
      testing::ScopedInterface said(TraditionalChinese());
      EXPECT_EQ(SaidCause(c.err), c.tw);
    }
  }
}

}  // namespace
}  // namespace kestrune::i18n
