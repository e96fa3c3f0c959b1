#include "config/save.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "base/env.h"
#include "config/decode.h"
#include "config/edits.h"
#include "config/load.h"
#include "config/plugin_test_util.h"
#include "config/roots.h"
#include "fileutil/test_util.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"

namespace kestrune::config {
namespace {

using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

class SaveTest : public ::testing::Test {
 protected:
  SaveTest()
      : env_({{"HOME", dir_.path()},
              {"KESTRUNE_HOME", dir_.Join("home")},
              {"KESTRUNE_STATE_HOME", std::nullopt},
              {"KESTRUNE_CACHE_HOME", dir_.Join("cache")}}) {
    ::mkdir(dir_.Join("home").c_str(), 0700);
    ::mkdir(dir_.Join("ws").c_str(), 0755);
    ::mkdir(dir_.Join("ws2").c_str(), 0755);
  }

  std::string UserFile() const { return dir_.Join("home/config.toml"); }
  std::string ProjectFile() const { return dir_.Join("ws/kestrune.toml"); }
  static Config Load(const std::string& path) {
    Result<Config> cfg = LoadFileForEdit(path);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return cfg ? *cfg : Default();
  }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(SaveTest, EditorKeepsWhatItDoesNotKnow) {
  const std::string before =
      "# my notes\n"
      "default_model = \"deepseek-pro\"   # old\n"
      "custom_top = 1\n"
      "\n"
      "[unknown_table]\n"
      "x = \"keep\"\n"
      "\n"
      "[sandbox]   # trailing comment on a header\n"
      "allow_write = [\"/old\"]\n";
  WriteFileOrDie(ProjectFile(), before);
  ASSERT_FALSE(EditSettingsFile(ProjectFile(), [](Config& c) {
    c.default_model = "deepseek-flash-2";
    c.sandbox.allow_write = {"/new"};
    return Error();
  }));
  const std::string after = ReadFileOrDie(ProjectFile());
  EXPECT_EQ(after,
            "# my notes\n"
            "default_model = \"deepseek-flash-2\"   # old\n"
            "custom_top = 1\n"
            "\n"
            "[unknown_table]\n"
            "x = \"keep\"\n"
            "\n"
            "[sandbox]   # trailing comment on a header\n"
            "allow_write = [\"/new\"]\n");
  EXPECT_EQ(ModeOf(ProjectFile()), 0644);
}

// A save to a file that exists changes only the lines of the keys it changes: the
// comments, unknown keys and order of the rest stay, in a project file and in the
// user file alike; a key new to the file goes at the end of its table.
TEST_F(SaveTest, SaveChangesOnlyTheLinesOfChangedKeys) {
  const std::string text =
      "# team settings\n"
      "[agent]\n"
      "# how long the agent may run\n"
      "max_steps = 4   # keep it short\n"
      "future_knob = \"x\"\n"
      "\n"
      "[permissions]\n"
      "# reviewed by the team\n"
      "mode = \"ask\"\n"
      "allow = [\"Bash(ls)\"]   # safe ones\n"
      "unknown_rule = 1\n";
  for (const std::string& path : {ProjectFile(), UserFile()}) {
    WriteFileOrDie(path, text);
    ASSERT_FALSE(EditSettingsFile(path, [](Config& c) {
      c.permissions.allow.push_back("Bash(pwd)");
      c.agent.recent_keep = 3;
      return Error();
    })) << path;
    const bool user = path == UserFile();
    const std::string want =
        std::string("# team settings\n") + (user ? "config_version = 4\n" : "") +
        "[agent]\n"
        "# how long the agent may run\n"
        "max_steps = 4   # keep it short\n"
        "future_knob = \"x\"\n" +
        (user ? "recent_keep         = 3   # minimum recent messages kept verbatim\n" : "recent_keep = 3\n") +
        "\n"
        "[permissions]\n"
        "# reviewed by the team\n"
        "mode = \"ask\"\n"
        "allow = [\"Bash(ls)\", \"Bash(pwd)\"]   # safe ones\n"
        "unknown_rule = 1\n";
    EXPECT_EQ(ReadFileOrDie(path), want) << path;
    const Config back = Load(path);
    EXPECT_EQ(back.agent.recent_keep, 3);
    EXPECT_EQ(back.permissions.allow, (std::vector<std::string>{"Bash(ls)", "Bash(pwd)"}));
  }
}

// An entry of a map removed takes its table with it, and only that.
TEST_F(SaveTest, RemovedEntryTakesItsTable) {
  for (const std::string& path : {ProjectFile(), UserFile()}) {
    WriteFileOrDie(
        path,
        "config_version = 4\n# mine\n[lsp.servers.go]\ncommand = \"gopls\"\nlanguage_id = \"go\"\n\n"
        "[agent]\nmax_steps = 4   # short\n");
    ASSERT_FALSE(EditSettingsFile(path, [](Config& c) { return c.lsp.servers.erase("go"), Error(); }))
        << path;
    const std::string text = ReadFileOrDie(path);
    EXPECT_EQ(text.find("lsp.servers.go"), std::string::npos) << text;
    EXPECT_NE(text.find("# mine\n"), std::string::npos) << text;
    EXPECT_NE(text.find("max_steps = 4   # short\n"), std::string::npos) << text;
    EXPECT_TRUE(Load(path).lsp.servers.empty());
  }
}

// Layouts the line editor cannot follow key by key (a table set by dotted keys or
// inline, a quoted key, a value over several lines) still save to a file that reads
// back as the settings, keeping the keys it does not know.
TEST_F(SaveTest, LayoutsTheLineEditorCannotFollowStillSave) {
  const std::string layouts[] = {
      "custom_top = 1\nagent.recent_keep = 4\n",
      "custom_top = 1\nagent = { recent_keep = 4 }\n",
      "custom_top = 1\n[agent]\n\"recent_keep\" = 4\n",
      "custom_top = 1\n[permissions]\nallow = [\n  \"Bash(ls)\",  # a comment\n]\n[agent]\nrecent_keep = 4\n",
  };
  for (const std::string& path : {ProjectFile(), UserFile()}) {
    for (const std::string& text : layouts) {
      WriteFileOrDie(path, text);
      Error err = EditSettingsFile(path, [](Config& c) {
        c.agent.recent_keep = 5;
        c.permissions.allow.push_back("Bash(pwd)");
        return Error();
      });
      ASSERT_FALSE(err) << path << "\n" << text << err.Text();
      const Config back = Load(path);
      EXPECT_EQ(back.agent.recent_keep, 5) << text;
      EXPECT_EQ(back.permissions.allow.back(), "Bash(pwd)") << text;
      if (path == ProjectFile()) {
        EXPECT_NE(ReadFileOrDie(path).find("custom_top = 1"), std::string::npos) << text;
      }
    }
  }
}

TEST_F(SaveTest, MissingOrEmptyProjectFileGetsTheWholeRendering) {
  Config cfg = Default();
  cfg.sandbox.forbid_read = {"secrets"};
  ASSERT_FALSE(SaveTo(cfg, ProjectFile()));
  const std::string text = ReadFileOrDie(ProjectFile());
  EXPECT_EQ(text.rfind("# Kestrune configuration.\n", 0), 0u);
  EXPECT_NE(text.find("forbid_read = [\"secrets\"]"), std::string::npos);
  // Settings equal to the defaults over a file without plugins: nothing is written.
  WriteFileOrDie(ProjectFile(), "# only a comment\n");
  ASSERT_FALSE(SaveTo(Default(), ProjectFile()));
  EXPECT_EQ(ReadFileOrDie(ProjectFile()), "# only a comment\n");
}

TEST_F(SaveTest, FileThatDoesNotParseIsNeverOverwritten) {
  const std::string broken = "default_model = \"x\"\n[sandbox\nallow_write = [\"/keep\"]\n";
  for (const std::string& path : {UserFile(), ProjectFile()}) {
    WriteFileOrDie(path, broken);
    EXPECT_FALSE(LoadFileForEdit(path)) << path;
    EXPECT_TRUE(SaveTo(Default(), path)) << path;
    EXPECT_TRUE(EditSettingsFile(path, [](Config&) { return Error(); })) << path;
    EXPECT_TRUE(SaveToScope(Default(), path, "user")) << path;
    EXPECT_TRUE(WritePermissionsSection(path, {"Bash(ls)"})) << path;
    EXPECT_EQ(ReadFileOrDie(path), broken) << path;
  }
}

TEST_F(SaveTest, UserFileIsRenderedWholeAndPrivate) {
  ASSERT_FALSE(EditSettingsFile(UserFile(), [](Config& c) {
    c.agent.max_steps = 9;
    return Error();
  }));
  EXPECT_EQ(ModeOf(UserFile()), 0600);
  EXPECT_EQ(Load(UserFile()).agent.max_steps, 9);
  // The next edit starts from the file, so the first change stays.
  ASSERT_FALSE(EditSettingsFile(UserFile(), [](Config& c) {
    c.agent.recent_keep = 3;
    return Error();
  }));
  const Config back = Load(UserFile());
  EXPECT_EQ(back.agent.max_steps, 9);
  EXPECT_EQ(back.agent.recent_keep, 3);
}

// A value reset to its default must not leave the file's old value to win on the
// next load.
TEST_F(SaveTest, ResetToDefaultKeepsNoStaleValue) {
  WriteFileOrDie(ProjectFile(),
                 "default_model = \"deepseek-pro\"\nlanguage = \"en\"\nsandbox.network = false\n"
                 "[network]\nproxy_mode = \"custom\"\n[network.proxy]\nserver = \"10.0.0.1\"\n"
                 "[tools]\nbash_timeout_seconds = 0\n[tools.search]\nengine = \"native\"\n"
                 "[lsp.servers.old]\ncommand = \"old-ls\"\n"
                 "[[plugins]]\nname = \"gone\"\ncommand = \"x\"\n");
  ASSERT_FALSE(EditSettingsFile(ProjectFile(), [](Config& c) {
    const Config d = Default();
    c.default_model = d.default_model;
    c.language = "";
    c.sandbox.network = true;
    c.network = d.network;
    c.lsp = d.lsp;
    c.plugins.clear();
    return Error();
  }));
  const Config back = Load(ProjectFile());
  EXPECT_EQ(back.default_model, "deepseek-flash");
  EXPECT_EQ(back.language, "");
  EXPECT_TRUE(back.sandbox.network);
  EXPECT_TRUE(back.network == Default().network);
  EXPECT_TRUE(back.lsp == Default().lsp);
  EXPECT_TRUE(back.plugins.empty());
  EXPECT_EQ(back.tools.bash_timeout_seconds, 0);  // "no cap" survives a save
  EXPECT_EQ(back.tools.search.engine, "native");  // never written, never dropped
}

TEST_F(SaveTest, ProjectMergeEdges) {
  WriteFileOrDie(
      ProjectFile(),
      "config_version = 2\n[[providers]]\nname = \"a\"\nkind = \"openai\"\nbase_url = \"u\"\nmodel = \"m\"\n"
      "[providers.headers]\nX = \"1\"\n[[providers]]\nname = \"b\"\nkind = \"openai\"\nbase_url = \"u\"\n"
      "model = \"m\"\n[statusline]\ncommand = \"s\"\n");
  Config cfg = Load(ProjectFile());
  cfg.config_version = 4;
  cfg.providers.resize(1);
  cfg.providers[0].headers.clear();
  cfg.providers.push_back(cfg.providers[0]);
  cfg.providers[1].name = "c";
  ASSERT_FALSE(SaveTo(cfg, ProjectFile()));
  const std::string text = ReadFileOrDie(ProjectFile());
  EXPECT_EQ(text.rfind("config_version = 4\n", 0), 0u) << text;
  EXPECT_EQ(text.find("[providers.headers]"), std::string::npos);
  EXPECT_EQ(text.find("\"b\""), std::string::npos);
  const Config back = Load(ProjectFile());
  ASSERT_EQ(back.providers.size(), 2u);
  EXPECT_EQ(back.providers[1].name, "c");
  EXPECT_EQ(back.statusline.command, "s");
}

PluginEntry Plugin(std::string type, std::string command, std::string url, StringMap headers, StringMap env) {
  return testing::Server("p", std::move(type), std::move(command), std::move(url), std::move(headers),
                         std::move(env));
}

PluginEntry PluginArgs(std::vector<std::string> args) {
  PluginEntry p = Plugin("", "run", "", {}, {});
  p.args = std::move(args);
  return p;
}

TEST_F(SaveTest, SecretsStayOutOfProjectFiles) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    bool refused;
  } cases[] = {
      {"literal bearer header",
       [](Config& c) {
         c.plugins.push_back(Plugin("http", "", "https://x", {{"Authorization", "Bearer sk-live"}}, {}));
       },
       true},
      {"referenced header",
       [](Config& c) {
         c.plugins.push_back(Plugin("http", "", "https://x", {{"Authorization", "Bearer ${TOKEN}"}}, {}));
       },
       false},
      {"env token",
       [](Config& c) {
         c.plugins.push_back(Plugin("", "x", "", {}, {{"GITHUB_TOKEN", "ghp_123"}}));
       },
       true},
      {"url key",
       [](Config& c) { c.plugins.push_back(Plugin("http", "", "https://x/mcp?api_key=abc", {}, {})); }, true},
      {"proxy password", [](Config& c) { c.network.proxy.password = "hunter2"; }, true},
      {"proxy url password", [](Config& c) { c.network.proxy_url = "http://me:hunter2@proxy:8080"; }, true},
      {"provider header",
       [](Config& c) {
         c.providers[0].headers = {{"X-Api-Key", "k-1"}};
       },
       true},
      {"plain header",
       [](Config& c) {
         c.providers[0].headers = {{"X-Team", "core"}};
       },
       false},
      {"env password",
       [](Config& c) {
         c.plugins.push_back(Plugin("", "x", "", {}, {{"DB_PASSWORD", "hunter2"}}));
       },
       true},
      {"env key",
       [](Config& c) {
         c.plugins.push_back(Plugin("", "x", "", {}, {{"OPENAI_KEY", "abc"}}));
       },
       true},
      {"env url user information",
       [](Config& c) {
         c.plugins.push_back(Plugin("", "x", "", {}, {{"DATABASE_URL", "postgres://u:hunter2@db/x"}}));
       },
       true},
      {"env referenced",
       [](Config& c) {
         c.plugins.push_back(Plugin("", "x", "", {}, {{"DB_PASSWORD", "${PW}"}}));
       },
       false},
      {"arg after a key flag",
       [](Config& c) {
         c.plugins.push_back(PluginArgs({"--api-key", "sk-live-123"}));
       },
       true},
      {"arg with a key flag", [](Config& c) { c.plugins.push_back(PluginArgs({"--token=hunter2"})); }, true},
      {"arg url user information",
       [](Config& c) { c.plugins.push_back(PluginArgs({"postgres://user:hunter2@db:5432/app"})); }, true},
      {"arg shaped like a key",
       [](Config& c) { c.plugins.push_back(PluginArgs({"ghp_abcdefghijklmnopqrstuvwxyz0123"})); }, true},
      {"args referenced or plain",
       [](Config& c) {
         c.plugins.push_back(
             PluginArgs({"--api-key", "${KEY}", "--port", "8080", "postgres://${U}:${P}@db/app"}));
       },
       false},
      {"url user information",
       [](Config& c) { c.plugins.push_back(Plugin("http", "", "https://me:hunter2@host/mcp", {}, {})); },
       true},
      {"url access key",
       [](Config& c) { c.plugins.push_back(Plugin("http", "", "https://h/mcp?access_key=a", {}, {})); },
       true},
      {"subscription key header",
       [](Config& c) {
         c.providers[0].headers = {{"Ocp-Apim-Subscription-Key", "abc"}};
       },
       true},
      {"base url user information",
       [](Config& c) { c.providers[0].base_url = "https://me:hunter2@api.x/v1"; }, true},
      {"extra body key",
       [](Config& c) {
         c.providers[0].extra_body = Json{{"api_key", "abc"}};
       },
       true},
      {"extra body nested token",
       [](Config& c) {
         c.providers[0].extra_body = Json{{"x", Json{{"session", "abc"}}}};
       },
       true},
      {"extra body plain",
       [](Config& c) {
         c.providers[0].extra_body = Json{{"top_k", 5}};
       },
       false},
      {"language server env token",
       [](Config& c) {
         c.lsp.servers["go"] = LSPServerConfig{"gopls", {}, {{"GOPLS_TOKEN", "abc"}}, "go", {}, ""};
       },
       true},
      {"status line bearer",
       [](Config& c) { c.statusline.command = "curl -H 'Authorization: Bearer hunter2' https://s"; }, true},
      {"status line referenced",
       [](Config& c) { c.statusline.command = "curl -H \"Authorization: Bearer ${TOKEN}\" https://s"; },
       false},
  };
  for (Case& c : cases) {
    WriteFileOrDie(ProjectFile(), "# project\n");
    Error err = EditSettingsFile(ProjectFile(), [&](Config& cfg) {
      c.change(cfg);
      return Error();
    });
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.name << ": " << err.Text();
    if (err) {
      EXPECT_EQ(ReadFileOrDie(ProjectFile()), "# project\n") << c.name;
      EXPECT_EQ(err.Text().find("sk-live"), std::string::npos);
      EXPECT_EQ(err.Text().find("hunter2"), std::string::npos);
    }
  }
  // A secret the file already holds is the user's own choice and stays.
  WriteFileOrDie(ProjectFile(), "[network.proxy]\npassword = \"hunter2\"\n");
  ASSERT_FALSE(EditSettingsFile(ProjectFile(), [](Config& c) {
    c.sandbox.forbid_read = {"x"};
    return Error();
  }));
  EXPECT_EQ(Load(ProjectFile()).network.proxy.password, "hunter2");
  // The user file is private and may hold it.
  ASSERT_FALSE(EditSettingsFile(UserFile(), [](Config& c) {
    c.network.proxy.password = "hunter2";
    return Error();
  }));
}

// A refused save reads whole in the reader's language: the frame, where in the
// settings the secret is, and the parser's place in a file that does not parse; the
// error's words in each language are its forms, and English keeps its old bytes.
TEST_F(SaveTest, RefusalsReadInTheReadersLanguage) {
  const std::string file = ProjectFile();
  const std::string provider = Default().providers[0].name;
  struct Case {
    std::string name, existing;
    std::function<void(Config&)> change;
    std::string en, zh, tw;
  } cases[] = {
      // Saved whole, as a settings window saves what it holds: an edit would refuse to
      // load the file first.
      {"a file that does not parse", "default_model = \"x\"\n[sandbox\n", nullptr,
       "", "无法保存 " + file + "：这个文件无法解析，因此保持原样：TOML 第 2 行第 9 列：内容不是有效的 TOML",
       "無法儲存 " + file + "：這個檔案無法解析，因此保持原樣：TOML 第 2 行第 9 欄：內容不是有效的 TOML"},
      {"a provider's header", "# project\n", [](Config& c) { c.providers[0].headers = {{"X-Api-Key", "k-1"}}; },
       "save " + file + ": provider \"" + provider + "\" header \"X-Api-Key\" holds a secret that would be written "
       "into a file the workspace shares; store it as a credential and refer to it as ${NAME}",
       "无法保存 " + file + "：服务商 \"" + provider + "\" 的请求头 \"X-Api-Key\" 含有密钥，保存会把它写进工作区共享的文件；"
       "请把它存为凭据，再以 ${变量名} 引用",
       "無法儲存 " + file + "：服務商 \"" + provider + "\" 的標頭 \"X-Api-Key\" 含有金鑰，儲存會把它寫進工作區共用的檔案；"
       "請把它存為憑證，再以 ${變數名稱} 參照"},
      {"a provider's address", "# project\n", [](Config& c) { c.providers[0].base_url = "https://me:hunter2@api.x/v1"; },
       "", "无法保存 " + file + "：服务商 \"" + provider + "\" 的 base_url 含有密钥，保存会把它写进工作区共享的文件；"
       "请把它存为凭据，再以 ${变量名} 引用",
       "無法儲存 " + file + "：服務商 \"" + provider + "\" 的 base_url 含有金鑰，儲存會把它寫進工作區共用的檔案；"
       "請把它存為憑證，再以 ${變數名稱} 參照"},
      {"an MCP server's environment", "# project\n",
       [](Config& c) { c.plugins.push_back(Plugin("", "x", "", {}, {{"GITHUB_TOKEN", "ghp_123"}})); },
       "save " + file + ": plugin \"p\" env \"GITHUB_TOKEN\" holds a secret that would be written into a file the "
       "workspace shares; store it as a credential and refer to it as ${NAME}",
       "无法保存 " + file + "：MCP 服务器 \"p\" 的环境变量 \"GITHUB_TOKEN\" 含有密钥，保存会把它写进工作区共享的文件；"
       "请把它存为凭据，再以 ${变量名} 引用",
       "無法儲存 " + file + "：MCP 伺服器 \"p\" 的環境變數 \"GITHUB_TOKEN\" 含有金鑰，儲存會把它寫進工作區共用的檔案；"
       "請把它存為憑證，再以 ${變數名稱} 參照"},
      {"an MCP server's arguments", "# project\n", [](Config& c) { c.plugins.push_back(PluginArgs({"--token=hunter2"})); },
       "", "无法保存 " + file + "：MCP 服务器 \"p\" 的参数含有密钥，保存会把它写进工作区共享的文件；请把它存为凭据，再以 ${变量名} 引用",
       "無法儲存 " + file + "：MCP 伺服器 \"p\" 的引數含有金鑰，儲存會把它寫進工作區共用的檔案；請把它存為憑證，再以 ${變數名稱} 參照"},
      {"a language server's command", "# project\n",
       [](Config& c) { c.lsp.servers["go"] = LSPServerConfig{"gopls --token=hunter2", {}, {}, "go", {}, ""}; },
       "", "无法保存 " + file + "：语言服务器 \"go\" 的命令含有密钥，保存会把它写进工作区共享的文件；请把它存为凭据，再以 ${变量名} 引用",
       "無法儲存 " + file + "：語言伺服器 \"go\" 的命令含有金鑰，儲存會把它寫進工作區共用的檔案；請把它存為憑證，再以 ${變數名稱} 參照"},
      {"a key of the file", "# project\n", [](Config& c) { c.network.proxy.password = "hunter2"; },
       "save " + file + ": network.proxy.password holds a secret that would be written into a file the workspace "
       "shares; store it as a credential and refer to it as ${NAME}",
       "无法保存 " + file + "：network.proxy.password 含有密钥，保存会把它写进工作区共享的文件；请把它存为凭据，再以 ${变量名} 引用",
       "無法儲存 " + file + "：network.proxy.password 含有金鑰，儲存會把它寫進工作區共用的檔案；請把它存為憑證，再以 ${變數名稱} 參照"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = [&] {
      WriteFileOrDie(file, c.existing);
      Error err = !c.change ? SaveTo(Default(), file) : EditSettingsFile(file, [&](Config& cfg) {
        c.change(cfg);
        return Error();
      });
      EXPECT_EQ(ReadFileOrDie(file), c.existing);
      return err;
    };
    const Error en = refusal();
    ASSERT_TRUE(en);
    if (!c.en.empty()) {
      EXPECT_EQ(en.Text(), c.en);
    }
    for (const auto& [lang, want] : {std::pair{&i18n::SimplifiedChinese(), c.zh}, {&i18n::TraditionalChinese(), c.tw}}) {
      i18n::testing::ScopedInterface in(*lang);
      const Error err = refusal();
      EXPECT_EQ(i18n::SaidKeptOrCause(err), want);
      const std::optional<i18n::SaidForms> forms = i18n::KeptForms(err, want);
      ASSERT_TRUE(forms);
      EXPECT_EQ(forms->en, en.Text());
      EXPECT_EQ(forms->zh, c.zh);
      EXPECT_EQ(forms->tw, c.tw);
      EXPECT_EQ(want.find("hunter2"), std::string::npos);
    }
  }
}

TEST_F(SaveTest, PermissionsSection) {
  WriteFileOrDie(
      ProjectFile(),
      "top = 1\n[permissions]\n# mine\nmode = \"deny\"\nallow = [\n  \"Bash(a)\",\n  \"Bash(b)\",\n]\n"
      "deny = [\"Bash(rm*)\"]\n[sandbox]\nnetwork = false\n");
  ASSERT_FALSE(WritePermissionsSection(ProjectFile(), {"Bash(go test:*)"}));
  EXPECT_EQ(ReadFileOrDie(ProjectFile()),
            "top = 1\n[permissions]\n# mine\nmode = \"deny\"\nallow = [\"Bash(go test:*)\"]\n"
            "deny = [\"Bash(rm*)\"]\n[sandbox]\nnetwork = false\n");
  const std::string other = dir_.Join("ws2/kestrune.toml");
  ASSERT_FALSE(WritePermissionsSection(other, {"Read"}));
  EXPECT_EQ(ReadFileOrDie(other), "[permissions]\nallow = [\"Read\"]\n");
  WriteFileOrDie(other, "[permissions]\nmode = \"ask\"\n\n[ui]\ntheme = \"dark\"\n");
  ASSERT_FALSE(WritePermissionsSection(other, {"Read"}));
  EXPECT_EQ(ReadFileOrDie(other),
            "[permissions]\nmode = \"ask\"\nallow = [\"Read\"]\n\n[ui]\ntheme = \"dark\"\n");
  EXPECT_EQ(WritePermissionsSection("  ", {}).Text(), "write permissions: empty config path");
}

TEST_F(SaveTest, ResetOfficialPricingOnUpgrade) {
  EXPECT_EQ(ResetOfficialProviderPricingOnUpgrade(UserFile()), false);
  EXPECT_EQ(ResetOfficialProviderPricingOnUpgrade(""), false);
  const std::string current = "config_version = 4\n[desktop]\ntheme_style = \"graphite\"\n";
  WriteFileOrDie(UserFile(), current);
  EXPECT_EQ(ResetOfficialProviderPricingOnUpgrade(UserFile()), false);
  EXPECT_EQ(ReadFileOrDie(UserFile()), current);

  WriteFileOrDie(UserFile(),
                 "[desktop]\ntheme_style = \"Graphite \"\n[[providers]]\nname = \"ds\"\nkind = \"openai\"\n"
                 "base_url = \"https://api.deepseek.com\"\nmodel = \"deepseek-v4-pro\"\n"
                 "price = { cache_hit = 9, input = 9, output = 9 }\n");
  Result<bool> done = ResetOfficialProviderPricingOnUpgrade(UserFile());
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(*done);
  const Config back = Load(UserFile());
  EXPECT_EQ(back.config_version, 4);
  EXPECT_EQ(back.desktop.theme_style, "slate");
  ASSERT_EQ(back.providers.size(), 1u);
  ASSERT_TRUE(back.providers[0].price);
  EXPECT_EQ(back.providers[0].price->input, 3);
  EXPECT_EQ(ResetOfficialProviderPricingOnUpgrade(UserFile()), false);  // once per version step

  WriteFileOrDie(UserFile(), "config_version = [\n");
  EXPECT_FALSE(ResetOfficialProviderPricingOnUpgrade(UserFile()));
  EXPECT_EQ(ReadFileOrDie(UserFile()), "config_version = [\n");
}

TEST_F(SaveTest, SaveForRootPicksTheFileThatHoldsTheSettings) {
  auto forbid = [](std::string dir) {
    return [dir](Config& c) {
      c.sandbox.forbid_read = {dir};
      return Error();
    };
  };
  auto forbidden = [](const Config& c) {
    return c.sandbox.forbid_read.empty() ? "" : c.sandbox.forbid_read[0];
  };
  // No project file: the user file (its directory made private).
  ::rmdir(dir_.Join("home").c_str());
  ASSERT_FALSE(SaveForRoot(dir_.Join("ws"), forbid("a")));
  EXPECT_EQ(ModeOf(dir_.Join("home")), 0700);
  EXPECT_EQ(forbidden(Load(UserFile())), "a");
  EXPECT_FALSE(fileutil::testing::Exists(ProjectFile()));
  // A project file: it takes the change, and the user file keeps its own.
  WriteFileOrDie(ProjectFile(), "# mine\n");
  ASSERT_FALSE(SaveForRoot(dir_.Join("ws") + "/", forbid("b")));
  EXPECT_EQ(forbidden(Load(ProjectFile())), "b");
  EXPECT_EQ(forbidden(Load(UserFile())), "a");
  EXPECT_EQ(ReadFileOrDie(ProjectFile()).rfind("# mine\n", 0), 0u);
  // Without resolvable roots the project file is the only place.
  ScopedEnv no_roots(
      {{"KESTRUNE_HOME", std::nullopt}, {"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  fileutil::testing::TempDir ws;
  UserDirLookup old =
      SetUserConfigDirLookup([]() -> Result<std::string> { return Fail(Error::New("none")); });
  ASSERT_FALSE(SaveForRoot(ws.path(), forbid("c")));
  SetUserConfigDirLookup(old);
  EXPECT_EQ(forbidden(Load(ws.Join("kestrune.toml"))), "c");
}

TEST_F(SaveTest, EditThatChangesNothingWritesNothing) {
  const std::string text = "# hand written\n[agent]\nmax_steps = 4\n";
  WriteFileOrDie(UserFile(), text);
  ASSERT_FALSE(EditSettingsFileIfChanged(UserFile(), [](Config&) -> Result<bool> { return false; }));
  EXPECT_EQ(ReadFileOrDie(UserFile()), text);
  ASSERT_FALSE(EditSettingsFileIfChanged(UserFile(), [](Config& c) -> Result<bool> {
    c.agent.max_steps = 5;
    return true;
  }));
  EXPECT_EQ(Load(UserFile()).agent.max_steps, 5);
}

// A write that fails half-way (the file size limit) leaves the old file whole, for
// the user file rendered whole and for a project file merged line by line.
TEST_F(SaveTest, FailedWriteLeavesTheOldFileWhole) {
  for (const std::string& path : {UserFile(), ProjectFile()}) {
    const std::string text = "[agent]\nmax_steps = 4\n";
    WriteFileOrDie(path, text);
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Error err = EditSettingsFile(path, [](Config& c) {
      c.agent.system_prompt = std::string(2000, 'p');
      return Error();
    });
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(err) << path;
    EXPECT_EQ(ReadFileOrDie(path), text) << path;
  }
}

// Numbers at the far ends of the range are written in a form the reader takes, so
// every writer leaves a file that loads back to the same values.
TEST_F(SaveTest, ExtremeNumbersReadBackThroughEveryWriter) {
  struct Case {
    std::string form;
    double value;
  } cases[] = {{"1e300", 1e300}, {"1e-200", 1e-200}, {"5e-130", 5e-130}, {"-1.5e22", -1.5e22}};
  for (const std::string& path : {UserFile(), ProjectFile()}) {
    for (const Case& c : cases) {
      const std::function<Error()> writers[] = {
          [&] { return EditSettingsFile(path, [](Config& cfg) { return ++cfg.agent.max_steps, Error(); }); },
          [&] { return SaveToScope(Load(path), path, path == UserFile() ? "user" : "project"); },
          [&] { return WritePermissionsSection(path, {"Bash(ls)"}); }};
      for (const auto& write : writers) {
        WriteFileOrDie(path, "[agent]\ntemperature = " + c.form + "\ncompact_ratio = " + c.form + "\n");
        Error err = write();
        ASSERT_FALSE(err) << path << " " << c.form << ": " << err.Text();
        Result<Config> back = LoadFileForEdit(path);
        ASSERT_TRUE(back) << path << " " << c.form << ": " << back.error().Text() << "\n"
                          << ReadFileOrDie(path);
        EXPECT_EQ(back->agent.temperature, c.value) << path;
        EXPECT_EQ(back->agent.compact_ratio, c.value) << path;
        EXPECT_EQ(LoadForEdit(path).agent.temperature, c.value) << path;
      }
    }
  }
}

TEST(TOMLEditor, SectionsAndKeys) {
  detail::tomlSectionHeader h;
  ASSERT_TRUE(detail::tomlEditSectionHeader("  [[ plugins ]]  # c\n", &h));
  EXPECT_EQ(h.name, "plugins");
  EXPECT_TRUE(h.is_array);
  EXPECT_FALSE(detail::tomlEditSectionHeader("# [ui]\n", &h));
  EXPECT_FALSE(detail::tomlEditSectionHeader("[]\n", &h));
  std::string key;
  EXPECT_FALSE(detail::tomlTopLevelKey("a.b = 1\n", &key));
  ASSERT_TRUE(detail::tomlTopLevelKey("lang = \"x\" # c\n", &key));
  EXPECT_EQ(key, "lang");
  EXPECT_EQ(detail::replaceTOMLTopLevelField("a = 1", "b", "b = 2\n"), "a = 1\nb = 2\n");
  EXPECT_EQ(detail::replaceTOMLTopLevelField("a = 1\n[t]\nb = 1\n", "b", "b = 2\n"),
            "a = 1\nb = 2\n[t]\nb = 1\n");
  EXPECT_EQ(
      detail::removeTOMLSection("a = 1\n\n[[plugins]]\nname = \"x\"\n[plugins.env]\nA = \"1\"\n[[plugins]]\n"
                                "name = \"y\"\n[ui]\ntheme = \"dark\"\n",
                                "plugins"),
      "a = 1\n[ui]\ntheme = \"dark\"\n");
  EXPECT_EQ(detail::mergeTOMLDelta("x = 1\n", "[ui]\ntheme = \"dark\"\n"),
            "x = 1\n\n[ui]\ntheme = \"dark\"\n");
}

}  // namespace
}  // namespace kestrune::config
