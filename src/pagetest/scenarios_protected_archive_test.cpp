// The sealed archives of protected knowledge in the knowledge library, in Chromium
// against the started App, whose vault opened with its key in a real keyring of the
// test's own and whose device-owner check is the scripted authenticator: each button
// asks the program's own confirmation (the recording window's answer) for its purpose,
// the file is the one the system's dialog chose, the passphrase the person typed
// reaches the vault and leaves the page's fields, and the library says what happened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "pagetest/page_scenarios.h"
#include "i18n/testing.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_archive.h"
#include "platform/keychain/test_keyring.h"
#include "platform/ownerauth/scripted.h"
#include "platform/shell/bridge.h"

namespace kestrune::frontend {
namespace {

// The back end's dialogs and messages read as the Simplified Chinese interface writes
// them, the bytes these cases press and compare.
const ::testing::Environment* const kChineseTextsScenariosProtectedArchive =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using namespace testing;  // NOLINT: the rows read as steps

// 23 bytes long, so it passes the 8 to 4096 byte rule the page states, while "short" with its 5
// bytes does not.
const std::string kSealPass = "a tide-table passphrase";
// Prefix for the selectors below, so that a step acts on the archive section inside the library
// and not on a like-named element elsewhere on the page.
const std::string kArchiveSel = "#knowledge-library .knowledge-protected-archive";

// Finds the field by its English aria-label, so it works while the page is in English; the cases
// that run in other languages fill by class name instead. The label stands between single quotes
// in the selector and must not hold one itself.
Json SealFill(const std::string& label, const std::string& value) {
  return Json{{"fill", {kArchiveSel + " [aria-label='" + label + "']", value}}};
}
// Waits until the outcome line holds these words, which may be a part of the sentence. A sentence
// left from an earlier step satisfies the wait at once if it holds the words too, so steps that
// follow each other in one run need different words, or the line emptied between them.
Json SealSaid(const std::string& words) {
  return WaitText(kArchiveSel + " .knowledge-protected-archive-outcome", words);
}

// What the section shows and what is left in its fields.
constexpr const char* kSealShown = R"js(() => {
  const s = document.querySelector("#knowledge-library .knowledge-protected-archive");
  const outcome = s.querySelector(".knowledge-protected-archive-outcome");
  return {
    title: s.querySelector("h3")?.textContent ?? "",
    last: s === [...document.querySelectorAll("#knowledge-library section")].at(-1),
    outcome: outcome.textContent,
    level: outcome.dataset.level ?? "",
    fields: [...s.querySelectorAll("input")].map((e) => e.value),
    stored: localStorage.length + sessionStorage.length,
  };
})js";

// The control and the summary are named in English, so this suits the cases that keep the page's
// English. The summary is awaited before the click, and the section is awaited inside a library no
// longer hidden, so the next step acts on fields a person could see.
Json LibraryOpen() {
  return Json::array({Control("Knowledge"), WaitText(".knowledge-library-summary", "The knowledge library holds"),
                      Click(".knowledge-library-open"),
                      WaitFor("#knowledge-library:not([hidden]) .knowledge-protected-archive")});
}

// Shared ground of the cases: a started app whose vault holds one item, a scripted device owner
// and a folder for the chosen files. The setup is in Open() rather than SetUp(), so a case can
// hand in its own seams and a derived fixture can edit the configuration before the app starts.
class ProtectedArchivePage : public LiveApp {
 protected:
  // Prepares the keyring and the seams, starts the app, then saves one item. The order matters:
  // the keyring is emptied and the seams are replaced before Start(), so the started app meets
  // both. ASSERT_ and GTEST_SKIP leave only this function, so a caller wraps it in
  // ASSERT_NO_FATAL_FAILURE and then asks IsSkipped().
  void Open(desktop::KnowledgeDesktopSeams seams = {}) {
    keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
    if (keyring.error()) GTEST_SKIP() << "no keyring for the test: " << keyring.error().Text();
    ASSERT_FALSE(keyring.Reset());
    // Set after the caller's seams came in, so the scripted owner replaces an authenticator given
    // there; the other seams stay as the caller set them.
    seams.protected_authenticator = desktop::NewPlatformProtectedAuthenticator(owner_);
    ASSERT_FALSE(app_.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
    // Passing answers in stock for the cases that do not script the owner. Answers are taken in
    // the order pushed, so a case that wants a refusal calls owner_->Clear() first; otherwise its
    // refusal would wait behind these eight.
    for (int i = 0; i < 8; ++i) owner_->Push(ownerauth::kAuthenticated);
    ASSERT_NO_FATAL_FAILURE(Start());
    // The vault of the running app, taken after the start. Through it the cases save, delete,
    // export and count directly, without the page's confirmations, and see the same items the page
    // does.
    auto vault = app_.knowledge()->protected_knowledge().ProtectedVaultForBridge();
    ASSERT_TRUE(vault) << vault.error().Text();
    vault_ = *vault;
    knowledge::SaveProtectedRequest save;
    save.category = "api_key";
    save.service = "Tides";
    save.secret = "sk-tide-secret";
    auto access = desktop::NewDesktopProtectedAccess("save", false);
    ASSERT_TRUE(access);
    // An Error converts to true when something failed, so ASSERT_FALSE means the save succeeded.
    // item_ receives the saved item, whose id a case later needs to delete it.
    ASSERT_FALSE(vault_->SaveProtected(Context::Background(), *access, save, &item_));
  }
  // Counts in the vault itself and not on the page, so an expectation holds for what is stored,
  // whatever the page says. After Open() the count is 1, and with a strict item added it is 2. A
  // search that fails is reported here by EXPECT_FALSE, and the count is then of whatever was
  // returned.
  size_t Items() {
    std::vector<knowledge::vault::ProtectedItem> items;
    auto access = desktop::NewDesktopProtectedAccess("metadata_search", false);
    EXPECT_FALSE(vault_->SearchProtected(Context::Background(), *access, "", &items));
    return items.size();
  }
  // The first line of each confirmation, in the order asked. A message without a line break is
  // taken whole, since find() then gives npos and substr(0, npos) is the full string. The list
  // grows over the page runs of one test and is not cut at the start of a run.
  std::vector<std::string> Confirmations() {
    std::vector<std::string> titles;
    for (const auto& d : window_.MessageDialogs()) titles.push_back(d.message.substr(0, d.message.find('\n')));
    return titles;
  }

  // Shared with the app's authenticator, so a case can clear and push answers, and read the
  // reasons asked, after the app has started.
  std::shared_ptr<ownerauth::testing::ScriptedAuthenticator> owner_ =
      std::make_shared<ownerauth::testing::ScriptedAuthenticator>();
  // Null until Open() has got through the start. A case that went on after a skipped Open() would
  // call through this null pointer, which is why each one checks IsSkipped() first.
  std::shared_ptr<knowledge::vault::ProtectedVault> vault_;
  knowledge::vault::ProtectedItem item_;
  // Holds the archives and stray files the dialogs name. Paths that must stay unwritten are also
  // put here, so their absence can be tested.
  fileutil::testing::TempDir out_;
};

// A short passphrase and two that differ ask nothing; then the export writes a
// private archive of the item where the dialog chose, the item is removed, and the
// import brings it back; an import under the wrong passphrase adds nothing.
TEST_F(ProtectedArchivePage, AnExportedArchiveComesBackThroughTheLibrary) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  // The save dialog answers with a path that has no ending, and the export is expected to add
  // ".kestrune-protected" itself: "sealed" chosen, "sealed.kestrune-protected" written.
  const std::string chosen = out_.Join("sealed");
  const std::string file = chosen + ".kestrune-protected";
  // getenv gives null when HOME is unset, and a std::string must not be built from null, so this
  // is asserted before it is used. The folder is made when it does not exist yet, because the save
  // dialog is expected to start there.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  std::filesystem::create_directories(home);
  // The button is pressed by its Chinese caption although the page is in English: the back end
  // writes its dialogs in the interface language that the test environment at the top sets.
  window_.SetAnswers({.save_path = chosen, .pressed_button = "继续"});
  // Three tries in one run: too short, two that differ, then a matching pair. A refusal empties
  // both fields, so the passphrase is typed again before each click. Each wait looks for words the
  // sentence before it does not hold. The second try is not evaluated, so results[0] is the short
  // passphrase and results[1] the finished export.
  auto exported = page_.Run(Steps({LibraryOpen(),
                                   SealFill("Archive passphrase", "short"),
                                   Click(kArchiveSel + " .knowledge-protected-export"),
                                   SealSaid("must be 8 to 4096 bytes"),
                                   Eval(kSealShown),
                                   SealFill("Archive passphrase", kSealPass),
                                   SealFill("Repeat the passphrase (for an export)", kSealPass + "!"),
                                   Click(kArchiveSel + " .knowledge-protected-export"),
                                   SealSaid("differ"),
                                   SealFill("Archive passphrase", kSealPass),
                                   SealFill("Repeat the passphrase (for an export)", kSealPass),
                                   Click(kArchiveSel + " .knowledge-protected-export"),
                                   SealSaid("sealed into the archive"),
                                   Eval(kSealShown)}),
                            0, OutputPath("knowledge-protected-export.png"));
  ASSERT_TRUE(exported) << exported.error().Text();
  ExpectOnlyBoundCalls(*exported);
  const Json& e = exported->results;
  EXPECT_EQ(e[0]["outcome"], "The passphrase must be 8 to 4096 bytes long. Nothing was done.");
  EXPECT_EQ(e[0]["fields"], Json::array({"", ""})) << "a refused passphrase leaves the fields too";
  EXPECT_EQ(e[1]["title"], "Protected knowledge");
  EXPECT_TRUE(e[1]["last"].get<bool>()) << "the library's last section";
  EXPECT_EQ(e[1]["outcome"], "1 protected item sealed into the archive.");
  EXPECT_EQ(e[1]["level"], "ok");
  EXPECT_EQ(e[1]["fields"], Json::array({"", ""}));
  EXPECT_EQ(e[1]["stored"], 0);
  // Confirmations() covers the whole run with its three clicks, so one entry means that the first
  // two clicks stopped before the confirmation.
  EXPECT_EQ(Confirmations().size(), 1u) << "the refused passphrases asked nothing";
  EXPECT_EQ(owner_->Reasons(), (std::vector<std::string>{"验证后导出受保护知识"}));
  ASSERT_EQ(window_.SaveDialogs().size(), 1u);
  EXPECT_EQ(window_.SaveDialogs()[0].default_directory, std::string(home))
      << "the save dialog opens in the home folder, not where the program was started";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 keeps the set-user, set-group and sticky bits as well as the nine permission
  // bits, so the comparison also fails if one of those is set. 0600 is read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Reads the written file with the archive code directly, apart from the page. It opens under
  // kSealPass, so what was typed last reached the vault unchanged, not the "short" or the variant
  // with "!" typed before it.
  auto records = knowledge::vault::openProtectedArchive(kSealPass, fileutil::testing::ReadFileOrDie(file), nullptr);
  ASSERT_TRUE(records) << "sealed under the passphrase typed";
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].secret.secret, "sk-tide-secret");

  // The item has to go before the import, because an archive whose item is still in the vault is
  // refused as a conflict. Deleting through the vault asks no confirmation in the window, so the
  // count of confirmations further down stays that of the page's own clicks.
  auto deleting = desktop::NewDesktopProtectedAccess("delete", true);
  ASSERT_TRUE(deleting);
  ASSERT_FALSE(vault_->DeleteProtected(Context::Background(), *deleting, item_.id));
  ASSERT_EQ(Items(), 0u);
  // New answers for the second run: the open dialog now names the archive the first run wrote. The
  // dialogs recorded so far are kept, which the counts at the end rely on.
  window_.SetAnswers({.pressed_button = "继续", .open_paths = {file}});
  // The second wait is for "imported." with its full stop. The refusal still on the page reads
  // "Nothing was imported: ..." and so does not hold those words; waiting for "imported" alone
  // would be met by the old sentence before the second import had answered.
  auto imported = page_.Run(Steps({LibraryOpen(),
                                   SealFill("Archive passphrase", "not the archive's passphrase"),
                                   Click(kArchiveSel + " .knowledge-protected-import"),
                                   SealSaid("Nothing was imported"),
                                   Eval(kSealShown),
                                   SealFill("Archive passphrase", kSealPass),
                                   Click(kArchiveSel + " .knowledge-protected-import"),
                                   SealSaid("imported."),
                                   Eval(kSealShown)}),
                            0, OutputPath("knowledge-protected-import.png"));
  ASSERT_TRUE(imported) << imported.error().Text();
  ExpectOnlyBoundCalls(*imported);
  const Json& i = imported->results;
  EXPECT_EQ(i[0]["outcome"],
            "Nothing was imported: the archive does not open with this passphrase. Type the passphrase it was "
            "sealed with and try again.");
  EXPECT_EQ(i[0]["level"], "failed");
  EXPECT_EQ(i[0]["fields"], Json::array({"", ""}));
  EXPECT_EQ(i[1]["outcome"], "1 protected item imported.");
  EXPECT_EQ(i[1]["fields"], Json::array({"", ""}));
  EXPECT_EQ(Items(), 1u);
  const std::vector<std::string> asked = Confirmations();
  // One confirmation from the export and two from the imports. The import under the wrong
  // passphrase is confirmed as well, and it also opens the file dialog, since a passphrase can be
  // judged only against a chosen archive.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(window_.OpenDialogs().size(), 2u);
  EXPECT_EQ(window_.OpenDialogs()[0].title, "导入加密受保护知识");
}

// A refused import names its one cause: a file that is no sealed archive, an archive
// whose item is already here (no item is added by either); an export under a refused
// device-owner password says it was the password and writes nothing.
TEST_F(ProtectedArchivePage, ARefusedImportSaysItsOneCause) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  const std::string not_archive = out_.Join("notes.kestrune-protected");
  // A file with the right ending and the wrong content, so the refusal has to come from reading it
  // and not from its name.
  fileutil::testing::WriteFileOrDie(not_archive, "these are my notes, not a sealed archive\n");
  auto access = desktop::NewDesktopProtectedAccess("export", true);
  ASSERT_TRUE(access);
  knowledge::vault::ProtectedArchiveExportResult sealed;
  // Makes an archive through the vault, without the page. The item it holds stays in the vault,
  // and that is what turns the later import of this file into a conflict.
  ASSERT_FALSE(vault_->ExportProtectedArchive(Context::Background(), kSealPass, *access, &sealed));
  const std::string here = out_.Join("here.kestrune-protected");
  fileutil::testing::WriteFileOrDie(here, sealed.Archive, 0600);
  // Checks that the archive on disk opens under the passphrase before the page is given it.
  // Without this, a later refusal might come from a damaged file instead of from the item already
  // present.
  ASSERT_TRUE(knowledge::vault::openProtectedArchive(kSealPass, fileutil::testing::ReadFileOrDie(here), nullptr));
  // The vault's export has two steps: the first gives the bytes and a receipt, and this one hands
  // the receipt back with the result. It follows the writing and reading of the file, so
  // "published" is reported once the archive really exists.
  ASSERT_FALSE(vault_->FinalizeProtectedArchiveExport(Context::Background(), *access, sealed.Receipt, "published"));
  // The export asks the device owner, who types a wrong password.
  owner_->Clear();
  // One answer is enough although two imports come before the export: an import does not ask the
  // device owner, so this failure is still waiting when the export asks.
  owner_->Push(ownerauth::kFailed);
  // The open dialog answers with the one file each run names.
  window_.SetAnswers({.pressed_button = "继续", .open_paths = {not_archive}});
  auto first = page_.Run(Steps({LibraryOpen(),
                                SealFill("Archive passphrase", kSealPass),
                                Click(kArchiveSel + " .knowledge-protected-import"),
                                SealSaid("Nothing was imported"),
                                Eval(kSealShown)}),
                         0, OutputPath("knowledge-protected-import-not-archive.png"));
  ASSERT_TRUE(first) << first.error().Text();
  // A save path is given although no archive may be written: should the export go on in spite of
  // the refusal, the file would appear at a known place and the check at the end would find it.
  window_.SetAnswers({.save_path = out_.Join("never"), .pressed_button = "继续", .open_paths = {here}});
  // The conflict first, then the export, in one run. The passphrase is filled again for the
  // export, since the refused import has emptied the fields.
  auto imported = page_.Run(Steps({LibraryOpen(),
                                   SealFill("Archive passphrase", kSealPass),
                                   Click(kArchiveSel + " .knowledge-protected-import"),
                                   SealSaid("already in your protected knowledge"),
                                   Eval(kSealShown),
                                   SealFill("Archive passphrase", kSealPass),
                                   SealFill("Repeat the passphrase (for an export)", kSealPass),
                                   Click(kArchiveSel + " .knowledge-protected-export"),
                                   SealSaid("password"),
                                   Eval(kSealShown)}),
                            0, OutputPath("knowledge-protected-import-refused.png"));
  ASSERT_TRUE(imported) << imported.error().Text();
  // Puts the results of both runs in one row: the file that is no archive, the conflict, then the
  // refused export.
  Json i = Json::array({first->results[0], imported->results[0], imported->results[1]});
  EXPECT_EQ(i[0]["outcome"], "Nothing was imported: the chosen file is not a sealed archive this program can read.");
  EXPECT_EQ(i[1]["outcome"],
            "Nothing was imported: an item of the archive is already in your protected knowledge, so none of its "
            "items were added.");
  EXPECT_EQ(i[2]["outcome"],
            "No archive was written: the password you typed was not accepted. It must be the password you log in to "
            "this computer with; try again to be asked once more.");
  for (const Json& r : {i[0], i[1], i[2]}) EXPECT_EQ(r["level"], "failed");
  EXPECT_EQ(Items(), 1u);
  struct stat st {};
  EXPECT_NE(::stat(out_.Join("never.kestrune-protected").c_str(), &st), 0) << "no archive under a refused password";
}

// An export the system would not check the password for: with the system's own words
// of why, the page shows them inside its sentence; without, it says what that means.
TEST_F(ProtectedArchivePage, AnExportTheSystemWouldNotCheckSaysWhatTheSystemSaid) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  owner_->Clear();
  // The first answer carries the system's words and the second has none. The two runs below take
  // them in this order, so exchanging the pushes would exchange the expected sentences.
  owner_->PushRefusal("The account is locked due to 3 failed logins.");
  owner_->Push(ownerauth::kRefused);
  window_.SetAnswers({.save_path = out_.Join("never"), .pressed_button = "继续"});
  // The same export twice: the first refusal comes with the system's words, the second without.
  auto run = [&](const char* shot) {
    // Both sentences hold "would not check". Each call is a page run of its own that opens the
    // library anew, so the wait in the second run is not met by the sentence of the first.
    return page_.Run(Steps({LibraryOpen(), SealFill("Archive passphrase", kSealPass),
                            SealFill("Repeat the passphrase (for an export)", kSealPass),
                            Click(kArchiveSel + " .knowledge-protected-export"), SealSaid("would not check"),
                            Eval(kSealShown)}),
                     0, OutputPath(shot));
  };
  auto said = run("knowledge-protected-export-system-said.png");
  ASSERT_TRUE(said) << said.error().Text();
  auto plain = run("knowledge-protected-export-system-refused.png");
  ASSERT_TRUE(plain) << plain.error().Text();
  // The system's words stand between curly quotes with their own full stop inside, and the page's
  // advice follows after the closing quote.
  EXPECT_EQ(said->results[0]["outcome"],
            "No archive was written: this computer would not check your password now. It said: \u201cThe account is "
            "locked due to 3 failed logins.\u201d Wait a while and try again.");
  EXPECT_EQ(plain->results[0]["outcome"],
            "No archive was written: this computer would not check your password now, as it does after too many "
            "wrong passwords or while your account may not sign in. Wait a while and try again.");
  for (const Json& r : {said->results[0], plain->results[0]}) EXPECT_EQ(r["level"], "failed");
  struct stat st {};
  EXPECT_NE(::stat(out_.Join("never.kestrune-protected").c_str(), &st), 0) << "no archive under a refused check";
}

// The system would start no thread for a call (the person's user has as many
// processes as it may): the window refuses it before it runs, with the words and kind
// its bridge gives (here in place of the window, since root has no such limit). The
// export's confirmation, then the export itself, then the import are refused so: each
// says, in the interface's language, that this computer would not start another
// thread and what to do, as the protected panel says it, not that protected knowledge
// is unavailable; nothing is asked, written or imported.
struct NoThreadWords {
  const char* language;  // the desktop's language setting
  const char* knowledge, *holds;  // the control that opens the panel, the library's summary
  const char* pressed;  // the confirmation's button that goes on
  // The whole sentence expected, the same for the refused confirmation, export and import; it
  // serves both as the words to wait for and as the text to compare.
  const char* said;
};

// Runs the case once for each language row. The language has to be in the configuration before the
// app reads it, so SetUp() writes it after the base fixture has made the file and before the test
// body calls Open().
class ProtectedArchiveNoThread : public ProtectedArchivePage, public ::testing::WithParamInterface<NoThreadWords> {
 protected:
  void SetUp() override {
    ProtectedArchivePage::SetUp();
    const std::string path = dir_.Join("config") + "/config.toml";
    std::string text = fileutil::testing::ReadFileOrDie(path);
    const auto at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    // "[desktop]\n" is 10 characters long, so at + 10 is the start of the next line and the
    // setting lands directly under its table's heading. In TOML a key belongs to the table opened
    // last, so added at the end of the file it could fall into another table.
    text.insert(at + 10, std::string("language = \"") + GetParam().language + "\"\n");
    fileutil::testing::WriteFileOrDie(path, text);
  }
  // The program's start takes the setting's language; the file's other cases read the
  // back end in Simplified Chinese.
  i18n::testing::ScopedInterface restored_{i18n::SimplifiedChinese()};
};

TEST_P(ProtectedArchiveNoThread, ACallTheSystemHasNoThreadForIsSaidSo) {
  REQUIRE_BROWSER();
  const NoThreadWords& w = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  // No file is written at this path. The import is refused before it runs, so the open dialog that
  // would name it is not shown.
  const std::string here = out_.Join("here.kestrune-protected");
  window_.SetAnswers({.save_path = out_.Join("never"), .pressed_button = w.pressed, .open_paths = {here}});
  // Built after Open(), because the start sets the interface language from the configuration and
  // Say() words its text in the current language.
  const std::string refusal = shell::ErrorReply(i18n::Say(i18n::text::kErrCallNoThread), shell::kNoThreadReply);
  // The window's refusal, as its bridge answers it, for the export's first
  // confirmation, then the export, then the import.
  page_.SetInitScript("(() => {\n"
                      "  const refusal = " + Json(refusal).dump() + ";\n"
                      "  const refuse = ['KnowledgeConfirmProtectedAction', 'KnowledgeExportProtected',\n"
                      "                  'KnowledgeImportProtected'];\n"
                      "  const fetched = window.fetch.bind(window);\n"
                      "  window.fetch = (url, init) => {\n"
                      "    if (refuse.length && init && typeof init.body === 'string' && String(url).endsWith('/call') &&\n"
                      "        JSON.parse(init.body).name === refuse[0]) {\n"
                      "      refuse.shift();\n"
                      "      return Promise.resolve(new Response(refusal));\n"
                      "    }\n"
                      "    return fetched(url, init);\n"
                      "  };\n"
                      "})();\n");
  // Finds the fields by class name, for example "passphrase" or "repeat" at the end, because their
  // aria-labels turn with the language.
  auto fill = [](const char* field, const std::string& value) {
    return Json{{"fill", {kArchiveSel + " .knowledge-protected-archive-" + field, value}}};
  };
  const std::string outcome = kArchiveSel + " .knowledge-protected-archive-outcome";
  // Empties the outcome line between the refusals. All three give the same sentence, so without
  // this the next wait would be met by the sentence before it. The step returns true, which takes
  // a place of its own in the run's results.
  const Json forget =
      Eval("() => { document.querySelector('#knowledge-library .knowledge-protected-archive-outcome').textContent = '';"
           " return true; }");
  const Json exporting = Steps({fill("passphrase", kSealPass), fill("repeat", kSealPass),
                                Click(kArchiveSel + " .knowledge-protected-export"), WaitText(outcome, w.said),
                                Eval(kSealShown), forget});
  // The script refuses a call only when its name is the first still on its list. The first export
  // has its confirmation refused. The second passes its confirmation, since the export is now
  // first on the list, and has the export refused. The import passes its confirmation and has the
  // import refused. Changing the order of these steps means changing the list too.
  auto run = page_.Run(Steps({Control(w.knowledge), WaitText(".knowledge-library-summary", w.holds),
                              Click(".knowledge-library-open"),
                              WaitFor("#knowledge-library:not([hidden]) .knowledge-protected-archive"), exporting,
                              exporting, fill("passphrase", kSealPass),
                              Click(kArchiveSel + " .knowledge-protected-import"), WaitText(outcome, w.said),
                              Eval(kSealShown)}),
                       0, OutputPath(std::string("knowledge-protected-no-thread-") + w.language + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  // Each of the two exports leaves two results, what was shown and the true of the emptying step,
  // and the import leaves one: 2 + 2 + 1 = 5. The states shown are therefore at 0, 2 and 4.
  ASSERT_EQ(run->results.size(), 5u) << run->results.dump();
  for (const Json& r : {run->results[0], run->results[2], run->results[4]}) {
    EXPECT_EQ(r["outcome"], w.said);
    EXPECT_EQ(r["level"], "failed");
    // The passphrase leaves the fields even when the call behind the button did not run.
    EXPECT_EQ(r["fields"], Json::array({"", ""}));
  }
  int confirmations = 0, exports = 0, imports = 0;
  // Counts the calls by name; a comparison that holds adds 1. The refused calls were answered
  // inside the page by the replaced fetch and so do not appear here.
  for (const Json& e : run->sent) {
    confirmations += e["name"] == "KnowledgeConfirmProtectedAction";
    exports += e["name"] == "KnowledgeExportProtected";
    imports += e["name"] == "KnowledgeImportProtected";
  }
  // What reached the back end: the two confirmations the window let pass, and
  // neither refused call.
  EXPECT_EQ(confirmations, 2);
  EXPECT_EQ(exports, 0);
  EXPECT_EQ(imports, 0);
  EXPECT_EQ(Confirmations().size(), 2u) << "the refused confirmation asked nothing";
  EXPECT_TRUE(owner_->Reasons().empty()) << "the refused export asked for no password";
  EXPECT_TRUE(window_.SaveDialogs().empty());
  EXPECT_TRUE(window_.OpenDialogs().empty());
  EXPECT_FALSE(std::filesystem::exists(out_.Join("never.kestrune-protected")));
  EXPECT_EQ(Items(), 1u);
}

// Each row gives the words of one language for the page and for the confirmation's button alike,
// because the configured language turns both.
INSTANTIATE_TEST_SUITE_P(
    Languages, ProtectedArchiveNoThread,
    ::testing::Values(
        NoThreadWords{"en", "Knowledge", "The knowledge library holds", "Continue",
                      "Not carried out: this computer would not start another thread for Kestrune now: too many "
                      "programs are running, or memory is short. Nothing was shown or changed; close some programs "
                      "and try again."},
        NoThreadWords{"zh", "知识", "知识库包含", "继续",
                      "未执行：这台电脑现在不允许 Kestrune 再启动一个线程：运行的程序太多，或内存不足。没有显示或更改任何"
                      "内容；请关闭一些程序后重试。"},
        NoThreadWords{"zh-TW", "知識", "知識庫包含", "繼續",
                      "未執行：這台電腦現在不允許 Kestrune 再啟動一個執行緒：執行的程式太多，或記憶體不足。沒有顯示或變更任何"
                      "內容；請關閉一些程式後重試。"}),
    [](const ::testing::TestParamInfo<NoThreadWords>& info) {
      // GoogleTest allows letters, digits and underscores in these names, so "zh-TW" with its
      // hyphen cannot serve as one. One side of each comparison is a std::string because ==
      // between two char pointers would compare addresses and not text.
      return std::string(info.param.language == std::string("zh-TW") ? "TraditionalChinese"
                         : info.param.language == std::string("zh")  ? "SimplifiedChinese"
                                                                      : "English");
    });

// A strict item beside the fixture's: each reveal of it asks the device owner.
std::string SaveStrictItem(knowledge::vault::ProtectedVault& vault, const std::string& secret) {
  // Strict is set through the policy's local mode. With the fixture's item the vault then holds
  // two, the count the cases wait for in the panel.
  knowledge::SaveProtectedRequest save;
  save.category = "password";
  save.service = "Harbour";
  save.secret = secret;
  save.policy.local_mode = "strict";
  auto access = desktop::NewDesktopProtectedAccess("save", true);
  EXPECT_TRUE(access);
  knowledge::vault::ProtectedItem item;
  // ASSERT_ macros need a function that returns void, so this one records its failures with
  // EXPECT_ and returns early instead of using a missing access. The caller asserts that the id is
  // not empty before it builds a selector from it.
  if (!access) return "";
  Error err = vault.SaveProtected(Context::Background(), *access, save, &item);
  EXPECT_FALSE(err) << err.Text();
  return item.id;
}

// The language chosen on the general settings page, the window closed again once its
// header says it in that language.
Json SwitchLanguage(const std::string& language, const std::string& settings) {
  // Waits until the settings are no longer pending before it selects, so the choice is not made
  // while the page is still busy with them. The header in the new language shows that the change
  // has arrived, and the last wait makes sure the window no longer covers the panel underneath.
  return Steps({Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
                Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
                WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", language}}},
                WaitText("#settings .settings-header h1", settings), Click(".settings-back"), WaitFor("#settings[hidden]")});
}

// What the archive's outcome and the protected panel's line say, whether anything of
// what they said became markup or ran, and whether a value was shown; the line read is
// then emptied when asked, so the next answer is waited for, not this one.
constexpr const char* kRefusalShown = R"js((forget) => {
  const outcome = document.querySelector("#knowledge-library .knowledge-protected-archive-outcome");
  const panel = document.querySelector(".protected-panel");
  const said = panel?.querySelector(".protected-said");
  const out = {
    outcome: outcome ? outcome.textContent : null,
    outcomeNodes: outcome ? [...outcome.childNodes].filter((n) => n.nodeType !== Node.TEXT_NODE).length : 0,
    said: said ? said.textContent : null,
    saidMarkup: said ? said.querySelectorAll("img, b, script").length : 0,
    ran: window.__shown ?? null,
    revealed: panel ? panel.querySelectorAll(".protected-revealed").length : 0,
    values: [...document.querySelectorAll("input")].map((e) => e.value).filter((v) => v.startsWith("sk-")),
  };
  if (forget === "outcome" && outcome) outcome.textContent = "";
  if (forget === "said" && said) said.textContent = "";
  return out;
})js";

// The system's own words of why it would not check the password reach the person as
// text inside the page's sentence, byte for byte, whatever they hold; no words of
// theirs pass for another refusal, become markup or run, and nothing refused is shown
// or written. The last line said then turns with each change of language while
// shown, the system's words kept as they came.
TEST_F(ProtectedArchivePage, ASystemsOwnWordsAreSaidAsTextAndTheLineTurnsWithTheLanguage) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  // Begins with "sk-" on purpose: kRefusalShown collects the input values with that beginning, so
  // this secret would be caught if it showed up in a field.
  const std::string secret = "sk-harbour-strict-secret";
  const std::string strict = SaveStrictItem(*vault_, secret);
  ASSERT_FALSE(strict.empty());
  // Rows that would go wrong in different ways if they were not handled as plain text: script and
  // image markup, both kinds of quotes, the line separator U+2028, words that read like another
  // refusal or like the name of a kind, and text that is not ASCII. Expected texts are built from
  // the same rows, so a new row needs no other change.
  const std::vector<std::string> reasons = {
      "</script><script>window.__shown = 1</script>",
      "<img src=x onerror=\"window.__shown = 1\"><b>bold</b>",
      "\"double\" and 'single' quotes",
      "one line\u2028and another",
      "vault is locked",
      "It said: \u201cprotected knowledge: the device owner's password was not accepted\u201d",
      "protected-password-refused",
      "账户已锁定",
      "",
  };
  owner_->Clear();
  // Each export, then each reveal, is refused with the words of its row; the markup
  // row's are said once more for the last export and the last reveal.
  for (int twice = 0; twice < 2; ++twice) {
    // Nine rows and the repeated one make 10 answers a round, 20 in all: the first 10 are taken by
    // the exports, the next 10 by the reveals. The page's steps must ask in exactly this order;
    // one check more or less would move the words of every later row by one.
    for (const std::string& r : reasons) owner_->PushRefusal(r);
    owner_->PushRefusal(reasons[1]);
  }
  // Every confirmation is asked before the interface turns, in the back end's Chinese.
  window_.SetAnswers({.save_path = out_.Join("never"), .pressed_button = "继续"});
  const std::string outcome = kArchiveSel + " .knowledge-protected-archive-outcome";
  // Picks the strict item by its id, because the panel also lists the fixture's item, which is
  // saved without the strict mode.
  const std::string reveal = ".protected-item[data-id='" + strict + "'] .protected-reveal";
  Json steps = Steps({LibraryOpen()});
  // Appends the steps one by one. Pushing the array itself would put it in as a single nested
  // element.
  const auto add = [&steps](const Json& more) {
    for (const Json& step : more) steps.push_back(step);
  };
  // Waits for words that both forms of the sentence share, with and without the system's own, so
  // the same steps serve each row.
  const Json exporting = Steps({SealFill("Archive passphrase", kSealPass),
                                SealFill("Repeat the passphrase (for an export)", kSealPass),
                                Click(kArchiveSel + " .knowledge-protected-export"), WaitText(outcome, "would not check")});
  // One result a row, at 0 to 8. The script empties the outcome after reading it, since the next
  // sentence holds the awaited words as well.
  for (size_t i = 0; i < reasons.size(); ++i) add(Steps({exporting, Eval(kRefusalShown, "outcome")}));
  // The tenth export leaves no result. Its sentence stays in the outcome line while the library is
  // hidden and the panel opens, so that it can be read again when the language turns; "bold"
  // occurs in the repeated markup row and shows that this is the answer on the page.
  add(Steps({exporting, WaitText(outcome, "bold"), Click(".knowledge-library-back"), WaitFor("#knowledge-library[hidden]"),
             Control("Protected"), WaitFor(".protected-panel .protected-unlock"), Click(".protected-unlock"),
             WaitCount(".protected-item", 2)}));
  // The reveals in the same order as the rows, with their results at 9 to 17.
  for (size_t i = 0; i < reasons.size(); ++i)
    add(Steps({Click(reveal), WaitText(".protected-said", "would not check"), Eval(kRefusalShown, "said")}));
  // The last lines said, the archive's and the panel's, while the interface turns.
  // Each switch is read once the window itself speaks the new language.
  const auto turnTo = [](const std::string& language, const std::string& settings, const std::string& title) {
    // Reads without emptying, so the same two lines are still there for the next change of
    // language.
    return Steps({SwitchLanguage(language, settings), WaitText(".protected-panel .card-title", title),
                  Eval(kRefusalShown, "")});
  };
  // Results 18 to 21: the lines in English first, then after each of the three switches. The
  // sequence ends in English again, so the last reading also shows that the system's words came
  // through two other languages unchanged.
  add(Steps({Click(reveal), WaitText(".protected-said", "bold"), Eval(kRefusalShown, ""),
             turnTo("zh", "设置", "受保护知识"), turnTo("zh-TW", "設定", "受保護知識"),
             turnTo("en", "Settings", "Protected knowledge")}));
  auto run = page_.Run(steps, 0, OutputPath("knowledge-protected-system-words.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  const size_t n = reasons.size();
  // With nine rows this is 2 * 9 + 4 = 22. It is asserted before the indexing below, which trusts
  // that each step left its result in its place.
  ASSERT_EQ(r.size(), 2 * n + 4) << r.dump(1);
  // The sentence expected for an export: the general one when the system gave no words, otherwise
  // the one that quotes them. The quoted words are joined in as they are, without escaping,
  // because textContent gives back the plain characters.
  const auto exportSaid = [](const std::string& said) {
    return said.empty() ? std::string("No archive was written: this computer would not check your password now, as it "
                                      "does after too many wrong passwords or while your account may not sign in. "
                                      "Wait a while and try again.")
                        : "No archive was written: this computer would not check your password now. It said: \u201c" +
                              said + "\u201d Wait a while and try again.";
  };
  const auto revealSaid = [](const std::string& said) {
    return said.empty() ? std::string("Revealing the value did not happen: this computer would not check your "
                                      "password now, as it does after too many wrong passwords or while your account "
                                      "may not sign in. Nothing was shown or changed; wait a while and try again.")
                        : "Revealing the value did not happen: this computer would not check your password now. It "
                          "said: \u201c" + said + "\u201d Nothing was shown or changed; wait a while and try again.";
  };
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("said: " + reasons[i]);
    // For row 1, for example, the export is at 1 and the reveal at 9 + 1 = 10.
    const Json& exported = r[i];
    const Json& revealed = r[n + i];
    EXPECT_EQ(revealed["said"], revealSaid(reasons[i]));
    EXPECT_EQ(revealed["saidMarkup"], 0);
    EXPECT_EQ(exported["outcome"], exportSaid(reasons[i]));
    // Counts child nodes that are not text, so a single element made from the system's words would
    // be noticed even if the text read the same.
    EXPECT_EQ(exported["outcomeNodes"], 0);
    for (const Json& shown : {exported, revealed}) {
      // The markup rows would set window.__shown to 1 if they ran; null means that it was not set.
      EXPECT_EQ(shown["ran"], nullptr);
      EXPECT_EQ(shown["revealed"], 0);
      EXPECT_EQ(shown["values"], Json::array());
    }
  }
  const std::string& markup = reasons[1];
  // In the order of the readings: English, Simplified Chinese, Traditional Chinese, English. The
  // quotation marks belong to the page's sentence and change with the language, while the markup
  // between them stays the same.
  const std::string reveals[] = {
      revealSaid(markup),
      "显示值 未执行：这台电脑现在不肯检查你的密码。它说：“" + markup + "” 没有显示或更改任何内容；请稍等一会儿再试。",
      "顯示值 未執行：這台電腦現在不肯檢查你的密碼。它說：「" + markup + "」 沒有顯示或變更任何內容；請稍等一會兒再試。",
      revealSaid(markup)};
  const std::string exports[] = {
      exportSaid(markup), "未写入归档：这台电脑现在不肯检查你的密码。它说：“" + markup + "” 请稍等一会儿再试。",
      "未寫入封存檔：這台電腦現在不肯檢查你的密碼。它說：「" + markup + "」 請稍等一會兒再試。", exportSaid(markup)};
  for (size_t i = 0; i < 4; ++i) {
    // The last four results start at 2 * 9 = 18, so i = 2 is result 20, read in Traditional
    // Chinese.
    const Json& shown = r[2 * n + i];
    SCOPED_TRACE(shown.dump());
    EXPECT_EQ(shown["said"], reveals[i]);
    EXPECT_EQ(shown["outcome"], exports[i]);
    EXPECT_EQ(shown["outcomeNodes"], 0);
    EXPECT_EQ(shown["saidMarkup"], 0);
    EXPECT_EQ(shown["ran"], nullptr);
    EXPECT_EQ(shown["revealed"], 0);
  }
  EXPECT_FALSE(std::filesystem::exists(out_.Join("never.kestrune-protected"))) << "no archive under a refused check";
  // The fixture's item and the strict one; the refused exports and reveals changed nothing in the
  // vault.
  EXPECT_EQ(Items(), 2u);
}

// Each refusal the page says otherwise than as "unavailable", met through the real
// back end in each interface language: the page tells it by its kind alone and says it
// in that language, the system's words inside as they came; nothing is imported,
// written or shown.
struct KindWords {
  const char* language;
  const char* knowledge, *protectedPanel, *holds;
  const char* go, *cancel;  // the confirmation's buttons
  // All plain char pointers filled by position, so two sentences exchanged in a row still compile
  // and are noticed only when the case fails. systemSaid holds the mark {said}, which the test
  // replaces with the system's words.
  const char* notArchive, *passphrase, *conflict, *password, *systemSaid, *systemPlain, *cancelled;
  // In this order: a wrong password, the password window closed without one, and the confirmation
  // cancelled before a password was asked for.
  const char* revealPassword, *revealClosed, *revealCancelled;
};

// Like the other language fixture it edits the configuration between the base SetUp() and the
// start made by Open(), so the app comes up in the language of the row.
class ProtectedRefusalKinds : public ProtectedArchivePage, public ::testing::WithParamInterface<KindWords> {
 protected:
  void SetUp() override {
    ProtectedArchivePage::SetUp();
    const std::string path = dir_.Join("config") + "/config.toml";
    std::string text = fileutil::testing::ReadFileOrDie(path);
    const auto at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + 10, std::string("language = \"") + GetParam().language + "\"\n");
    fileutil::testing::WriteFileOrDie(path, text);
  }
  // A member, so it lasts as long as the test does and gives the interface language back when the
  // fixture is destroyed, whatever the app's start had set.
  i18n::testing::ScopedInterface restored_{i18n::SimplifiedChinese()};
};

// Words of the system that read like the page's own English and a kind's name.
const std::string kKindSaid = "vault is locked <b>protected-import-conflict</b>";

TEST_P(ProtectedRefusalKinds, EachRefusalIsSaidByItsKindInTheInterfacesLanguage) {
  REQUIRE_BROWSER();
  const KindWords& w = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  const std::string secret = "sk-harbour-strict-secret";
  const std::string strict = SaveStrictItem(*vault_, secret);
  ASSERT_FALSE(strict.empty());
  const std::string not_archive = out_.Join("notes.kestrune-protected");
  fileutil::testing::WriteFileOrDie(not_archive, "these are my notes, not a sealed archive\n");
  auto access = desktop::NewDesktopProtectedAccess("export", true);
  ASSERT_TRUE(access);
  knowledge::vault::ProtectedArchiveExportResult sealed;
  ASSERT_FALSE(vault_->ExportProtectedArchive(Context::Background(), kSealPass, *access, &sealed));
  const std::string here = out_.Join("here.kestrune-protected");
  fileutil::testing::WriteFileOrDie(here, sealed.Archive, 0600);
  ASSERT_FALSE(vault_->FinalizeProtectedArchiveExport(Context::Background(), *access, sealed.Receipt, "published"));

  const std::string outcome = kArchiveSel + " .knowledge-protected-archive-outcome";
  auto fill = [](const char* field, const std::string& value) {
    return Json{{"fill", {kArchiveSel + " .knowledge-protected-archive-" + field, value}}};
  };
  // The outcome of each step, emptied after it is read so the next is waited for.
  auto read = [&](Json act) {
    // Waits for any text and not for the expected words, so a wrong sentence is read and shown by
    // the comparison at the end instead of ending the run at a wait. This works because the line
    // is empty when the library opens and is emptied again after each reading.
    return Steps({std::move(act), WaitFor(outcome + ":not(:empty)"), Eval(kRefusalShown, "outcome")});
  };
  const Json open = Steps({Control(w.knowledge), WaitText(".knowledge-library-summary", w.holds),
                           Click(".knowledge-library-open"),
                           WaitFor("#knowledge-library:not([hidden]) .knowledge-protected-archive")});
  const Json importing = Click(kArchiveSel + " .knowledge-protected-import");
  // Fills both fields every time it is used, because each answer leaves them empty.
  const Json exporting = Steps({fill("passphrase", kSealPass), fill("repeat", kSealPass),
                                Click(kArchiveSel + " .knowledge-protected-export")});

  // A run of its own, since the open dialog's answer is one file for the whole run; the next run
  // names the real archive.
  window_.SetAnswers({.pressed_button = w.go, .open_paths = {not_archive}});
  auto first = page_.Run(Steps({open, fill("passphrase", kSealPass), read(importing)}), 0,
                         OutputPath(std::string("knowledge-protected-kinds-not-archive-") + w.language + ".png"));
  ASSERT_TRUE(first) << first.error().Text();
  ExpectOnlyBoundCalls(*first);

  owner_->Clear();
  // Three answers for four exports. The first three exports take a wrong password, a refusal with
  // words and a refusal without; the fourth is cancelled in the confirmation and takes none.
  owner_->Push(ownerauth::kFailed);
  owner_->PushRefusal(kKindSaid);
  owner_->Push(ownerauth::kRefused);
  // One button for each confirmation, in the order of the steps: two imports, three exports that
  // go on to the password, and a last export that is cancelled. A step added to the run needs its
  // button added here at the same place.
  window_.SetAnswers({.save_path = out_.Join("never"),
                      .pressed_button = w.go,
                      .open_paths = {here},
                      .pressed_buttons = {w.go, w.go, w.go, w.go, w.go, w.cancel}});
  // The wrong passphrase comes before the right one. Under the right one the same file gets
  // further and is refused for the item already in the vault, so one archive gives two different
  // causes.
  auto second = page_.Run(
      Steps({open, fill("passphrase", "not the archive's passphrase"), read(importing), fill("passphrase", kSealPass),
             read(importing), read(exporting), read(exporting), read(exporting), read(exporting)}),
      0, OutputPath(std::string("knowledge-protected-kinds-archive-") + w.language + ".png"));
  ASSERT_TRUE(second) << second.error().Text();
  ExpectOnlyBoundCalls(*second);

  owner_->Clear();
  owner_->Push(ownerauth::kFailed);
  owner_->Push(ownerauth::kCancelled);
  // Four buttons for three reveals: the first goes to the confirmation of the unlock. The first
  // two reveals then meet the wrong password and the closed password window, and the third is
  // cancelled before the owner is asked.
  window_.SetAnswers({.pressed_button = w.go, .pressed_buttons = {w.go, w.go, w.go, w.cancel}});
  const std::string reveal = ".protected-item[data-id='" + strict + "'] .protected-reveal";
  auto said = [&](Json act) {
    return Steps({std::move(act), WaitFor(".protected-said:not(:empty)"), Eval(kRefusalShown, "said")});
  };
  // The panel's line is emptied after the unlock, so the first reveal's wait is not met by
  // something said earlier. That step returns 0 and so takes result 0; the reveals are at 1 to 3.
  auto third = page_.Run(Steps({Control(w.protectedPanel), WaitFor(".protected-panel .protected-unlock"),
                                Click(".protected-unlock"), WaitCount(".protected-item", 2),
                                Eval("() => { document.querySelector('.protected-said').textContent = ''; return 0; }"),
                                said(Click(reveal)), said(Click(reveal)), said(Click(reveal))}),
                         0, OutputPath(std::string("knowledge-protected-kinds-reveal-") + w.language + ".png"));
  ASSERT_TRUE(third) << third.error().Text();
  ExpectOnlyBoundCalls(*third);

  ASSERT_EQ(first->results.size(), 1u);
  ASSERT_EQ(second->results.size(), 6u) << second->results.dump(1);
  ASSERT_EQ(third->results.size(), 4u) << third->results.dump(1);
  // {said} is six characters long, so the text after it starts at its position + 6. The expected
  // sentence is the part before the mark, then kKindSaid, then that rest.
  const std::string system = std::string(w.systemSaid);
  const std::pair<Json, std::string> archive[] = {
      {first->results[0], w.notArchive},  {second->results[0], w.passphrase}, {second->results[1], w.conflict},
      {second->results[2], w.password},   {second->results[3], system.substr(0, system.find("{said}")) + kKindSaid +
                                                                   system.substr(system.find("{said}") + 6)},
      {second->results[4], w.systemPlain}, {second->results[5], w.cancelled},
  };
  // Compares the whole sentence, so a kind taken for another fails here even where both begin
  // alike. kKindSaid contains a <b> element, and no child element shows that it stayed text.
  for (const auto& [shown, words] : archive) {
    EXPECT_EQ(shown["outcome"], words) << shown;
    EXPECT_EQ(shown["outcomeNodes"], 0) << shown;
  }
  const std::pair<Json, std::string> panel[] = {
      {third->results[1], w.revealPassword}, {third->results[2], w.revealClosed}, {third->results[3], w.revealCancelled}};
  for (const auto& [shown, words] : panel) {
    EXPECT_EQ(shown["said"], words) << shown;
    EXPECT_EQ(shown["revealed"], 0) << shown;
    EXPECT_EQ(shown["values"], Json::array()) << shown;
  }
  EXPECT_EQ(Items(), 2u) << "no refused import added an item";
  EXPECT_FALSE(std::filesystem::exists(out_.Join("never.kestrune-protected")));
  // Counts over both runs, so Clear() drops the waiting answers but keeps the reasons already
  // asked. The imports and the unlock add none.
  EXPECT_EQ(owner_->Reasons().size(), 5u) << "three exports and two reveals asked; the cancelled ones did not";
}

// One row for each language. The words must match the page's exactly, down to the spaces around a
// label put into the sentence, because they are compared whole.
INSTANTIATE_TEST_SUITE_P(
    Languages, ProtectedRefusalKinds,
    ::testing::Values(
        KindWords{"en", "Knowledge", "Protected", "The knowledge library holds", "Continue", "Cancel",
                  "Nothing was imported: the chosen file is not a sealed archive this program can read.",
                  "Nothing was imported: the archive does not open with this passphrase. Type the passphrase it was "
                  "sealed with and try again.",
                  "Nothing was imported: an item of the archive is already in your protected knowledge, so none of "
                  "its items were added.",
                  "No archive was written: the password you typed was not accepted. It must be the password you log "
                  "in to this computer with; try again to be asked once more.",
                  "No archive was written: this computer would not check your password now. It said: \u201c{said}\u201d "
                  "Wait a while and try again.",
                  "No archive was written: this computer would not check your password now, as it does after too "
                  "many wrong passwords or while your account may not sign in. Wait a while and try again.",
                  "Not carried out: you cancelled it in the confirmation window. Nothing was shown or changed.",
                  "Revealing the value did not happen: the password you typed was not accepted. It must be the "
                  "password you log in to this computer with. Nothing was changed; try again to be asked once more.",
                  "Revealing the value did not happen: the password window was closed without a password. Nothing "
                  "was shown or changed.",
                  "Revealing the value was not carried out: you cancelled it in the confirmation window. Nothing was "
                  "shown or changed."},
        KindWords{"zh", "知识", "受保护", "知识库包含", "继续", "取消",
                  "未导入任何内容：所选文件不是本程序能读取的加密归档。",
                  "未导入任何内容：此口令无法打开该归档。请输入封存它时使用的口令后重试。",
                  "未导入任何内容：归档中的某一项已在你的受保护知识中，因此其中的项目都没有添加。",
                  "未写入归档：你输入的密码未被接受。它必须是你登录这台电脑时使用的密码；再试一次即可重新输入。",
                  "未写入归档：这台电脑现在不肯检查你的密码。它说：“{said}” 请稍等一会儿再试。",
                  "未写入归档：这台电脑现在不肯检查你的密码；密码输错次数过多，或你的账户此时不能登录时，就会这样。请稍等一会儿再试。",
                  "未执行：你在确认窗口中取消了它。没有显示或更改任何内容。",
                  "显示值 未执行：你输入的密码未被接受。它必须是你登录这台电脑时使用的密码。没有做任何更改；再试一次即可重新输入。",
                  "显示值未执行：密码窗口未输入密码就关闭了。没有显示或更改任何内容。",
                  "显示值 未执行：你在确认窗口中取消了它。没有显示或更改任何内容。"},
        KindWords{"zh-TW", "知識", "受保護", "知識庫包含", "繼續", "取消",
                  "未匯入任何內容：所選檔案不是本程式能讀取的加密封存檔。",
                  "未匯入任何內容：此通行詞無法開啟該封存檔。請輸入封存它時使用的通行詞後重試。",
                  "未匯入任何內容：封存檔中的某一項已在你的受保護知識中，因此其中的項目都沒有加入。",
                  "未寫入封存檔：你輸入的密碼未被接受。它必須是你登入這台電腦時使用的密碼；再試一次即可重新輸入。",
                  "未寫入封存檔：這台電腦現在不肯檢查你的密碼。它說：「{said}」 請稍等一會兒再試。",
                  "未寫入封存檔：這台電腦現在不肯檢查你的密碼；密碼輸錯次數過多，或你的帳戶此時不能登入時，就會這樣。請稍等一會兒再試。",
                  "未執行：你在確認視窗中取消了它。沒有顯示或變更任何內容。",
                  "顯示值 未執行：你輸入的密碼未被接受。它必須是你登入這台電腦時使用的密碼。沒有做任何變更；再試一次即可重新輸入。",
                  "顯示值未執行：密碼視窗未輸入密碼就關閉了。沒有顯示或變更任何內容。",
                  "顯示值 未執行：你在確認視窗中取消了它。沒有顯示或變更任何內容。"}),
    [](const ::testing::TestParamInfo<KindWords>& info) {
      return std::string(info.param.language == std::string("zh-TW") ? "TraditionalChinese"
                         : info.param.language == std::string("zh")  ? "SimplifiedChinese"
                                                                      : "English");
    });

// "取消" in the confirmation: no password asked, nothing written, and the page says so.
TEST_F(ProtectedArchivePage, ACancelledConfirmationDoesNothing) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  // The save path is set although it should not be used, so an export that went on after the
  // cancel would leave a file where the last check looks.
  window_.SetAnswers({.save_path = out_.Join("never"), .pressed_button = "取消"});
  auto run = page_.Run(Steps({LibraryOpen(),
                              SealFill("Archive passphrase", kSealPass),
                              SealFill("Repeat the passphrase (for an export)", kSealPass),
                              Click(kArchiveSel + " .knowledge-protected-export"),
                              SealSaid("Not carried out"),
                              Eval(kSealShown)}),
                       0, OutputPath("knowledge-protected-cancelled.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results[0]["level"], "failed");
  EXPECT_EQ(run->results[0]["fields"], Json::array({"", ""}));
  // The confirmation was shown once and stopped the export. The owner's passing answers from
  // Open() were still in stock, so the empty list of reasons below means that the password was not
  // asked for, not that it was refused.
  EXPECT_EQ(window_.MessageDialogs().size(), 1u);
  EXPECT_TRUE(owner_->Reasons().empty());
  EXPECT_FALSE(std::filesystem::exists(out_.Join("never.kestrune-protected")));
}

// The vault recorded the export's first step without its final check: no file is
// written, and the page says so and what to do, never that an archive was made.
TEST_F(ProtectedArchivePage, AnUnconfirmedFirstStepSaysNoFileWasWritten) {
  REQUIRE_BROWSER();
  desktop::KnowledgeDesktopSeams seams;
  // Stands in for the exporter but does the vault's real first step, so the vault is left as it
  // would be after that step. An error from the real export is passed on unchanged; only a success
  // is turned into the unverified one. The archive's bytes are cleared and the rest of the result
  // is kept.
  seams.protected_archive_exporter = [](const Context& ctx, knowledge::vault::ProtectedVault& v,
                                        const knowledge::ProtectedAccessContext& access, std::string_view pass) {
    knowledge::vault::ProtectedArchiveExportResult result;
    Error err = v.ExportProtectedArchive(ctx, pass, access, &result);
    if (!err) err = knowledge::vault::protectedCommittedUnverified();
    result.Archive.clear();
    return std::pair{std::move(result), err};
  };
  // Open() puts its own authenticator into these seams and leaves the exporter as set here. The
  // seams are moved, so they must not be used again afterwards.
  ASSERT_NO_FATAL_FAILURE(Open(std::move(seams)));
  if (IsSkipped()) return;
  window_.SetAnswers({.save_path = out_.Join("unconfirmed"), .pressed_button = "继续"});
  auto run = page_.Run(Steps({LibraryOpen(),
                              SealFill("Archive passphrase", kSealPass),
                              SealFill("Repeat the passphrase (for an export)", kSealPass),
                              Click(kArchiveSel + " .knowledge-protected-export"),
                              SealSaid("No file was written"),
                              Eval(kSealShown)}),
                       0, OutputPath("knowledge-protected-unconfirmed.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  // The sentence tells three things apart: no file exists, the items are unchanged, and the export
  // can be repeated. The checks below hold the first two against the disk and the vault.
  EXPECT_EQ(run->results[0]["outcome"],
            "No file was written: the vault began sealing 1 protected item but could not confirm that step. Your "
            "items are unchanged; export again to make the archive.");
  EXPECT_EQ(run->results[0]["level"], "failed");
  EXPECT_FALSE(std::filesystem::exists(out_.Join("unconfirmed.kestrune-protected")));
  EXPECT_EQ(Items(), 1u);
}

}  // namespace
}  // namespace kestrune::frontend
