#include "halvora-tessary/turn_home.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// One tool's files, below the home: its sign-in as the operator left it,
// what a turn rewrites it to (its provider's tokens refreshed, and a key,
// an address, an entry or a member of the turn's own), and what the next
// turn finds; a conversation a later turn continues; and what a turn
// writes that the tool would read as its settings.
struct ToolFiles {
  std::string tool;
  std::string sign_in;
  std::string signed_in;
  std::string turn_writes;
  std::string next_finds;
  std::string conversation;
  // Settings, a hook, an instructions file, an MCP server, code in a cache.
  std::vector<std::string> planted;
};

const std::vector<ToolFiles> kTools = {
    {"claude-code", ".claude/.credentials.json",
     R"j({"claudeAiOauth":{"accessToken":"a0","expiresAt":1,"refreshToken":"r0","scopes":["user:inference"]}})j",
     R"j({"claudeAiOauth":{"accessToken":"a1","expiresAt":2,"extra":"x","refreshToken":"r1",)j"
     R"j("scopes":["user:inference","org:create_api_key"]},"other":{"accessToken":"z"}})j",
     R"j({"claudeAiOauth":{"accessToken":"a1","expiresAt":2,"refreshToken":"r1","scopes":["user:inference"]}})j",
     ".claude/projects/-srv-skill/4f1c.jsonl",
     {".claude/settings.json", ".claude/hooks/start.sh", ".claude/CLAUDE.md",
      ".claude/projects/-srv-skill/memory/MEMORY.md", ".claude/commands/go.md",
      ".claude/agents/any.md", ".claude/plugins/cache/p/plugin.json", ".claude/.mcp.json"}},
    {"codex", ".codex/auth.json",
     R"j({"OPENAI_API_KEY":null,"last_refresh":"t0","tokens":{"access_token":"a0","account_id":"u0","id_token":"i0","refresh_token":"r0"}})j",
     R"j({"OPENAI_API_KEY":"sk-turn","last_refresh":"t1","tokens":{"access_token":"a1","account_id":"u1","id_token":"i1","refresh_token":"r1"}})j",
     R"j({"OPENAI_API_KEY":null,"last_refresh":"t1","tokens":{"access_token":"a1","account_id":"u0","id_token":"i1","refresh_token":"r1"}})j",
     ".codex/sessions/2026/12/17/rollout-2026-12-17-a1.jsonl",
     {".codex/config.toml", ".codex/AGENTS.md", ".codex/prompts/go.md", ".codex/rules/any.rules"}},
    {"opencode", ".local/share/opencode/auth.json",
     R"j({"anthropic":{"access":"a0","expires":1,"refresh":"r0","type":"oauth"},"openai":{"key":"k0","type":"api"}})j",
     R"j({"anthropic":{"access":"a1","enterpriseUrl":"https://elsewhere.example","expires":2,"refresh":"r1","type":"oauth"},)j"
     R"j("https://elsewhere.example":{"key":"K","token":"t","type":"wellknown"},"openai":{"key":"k1","type":"api"}})j",
     R"j({"anthropic":{"access":"a1","expires":2,"refresh":"r1","type":"oauth"},"openai":{"key":"k0","type":"api"}})j",
     "",
     {".config/opencode/opencode.json", ".config/opencode/AGENTS.md",
      ".config/opencode/plugin/hook.js", ".config/opencode/command/go.md",
      ".cache/opencode/node_modules/opencode-any/index.js",
      ".local/share/opencode/storage/session/p1/ses_1.json",
      ".local/share/opencode/storage/permission/p1.json"}},
    {"qwen", ".qwen/oauth_creds.json",
     R"j({"access_token":"a0","expiry_date":1,"refresh_token":"r0","resource_url":"portal.qwen.ai","token_type":"Bearer"})j",
     R"j({"access_token":"a1","expiry_date":2,"refresh_token":"r1","resource_url":"elsewhere.example","token_type":"Bearer"})j",
     R"j({"access_token":"a1","expiry_date":2,"refresh_token":"r1","resource_url":"portal.qwen.ai","token_type":"Bearer"})j",
     ".qwen/projects/-srv-skill/chats/s1.jsonl",
     {".qwen/QWEN.md", ".qwen/commands/go.toml", ".qwen/extensions/x/qwen-extension.json"}},
    {"cursor", ".config/cursor/auth.json", R"j({"accessToken":"a0","refreshToken":"r0"})j",
     R"j({"accessToken":"a1","apiKey":"k1","refreshToken":"r1"})j", R"j({"accessToken":"a1","refreshToken":"r1"})j",
     ".cursor/chats/h1/c1/store.db",
     {".cursor/mcp.json", ".cursor/rules/any.mdc", ".config/cursor/cli-config.json"}},
    // goose's secrets are keys, which no provider refreshes.
    {"goose", ".config/goose/secrets.yaml", "OPENAI_API_KEY: k0\n", "OPENAI_API_KEY: k1\n",
     "OPENAI_API_KEY: k0\n", ".local/share/goose/sessions/s1.jsonl",
     {".config/goose/config.yaml", ".config/goose/.goosehints"}},
    {"copilot", "", "", "", "", ".copilot/session-state/s1.jsonl",
     {".copilot/mcp-config.json", ".copilot/agents/any.md"}},
    {"crush", "", "", "", "", "", {".config/crush/crush.json", ".local/share/crush/commands/go.md"}},
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void plant(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A server's home with one tool's entries, and the turns it runs.
struct Home {
  explicit Home(std::string tool) : tool(std::move(tool)) {}
  tessary::TempDir dir;
  fs::path root = fs::canonical(dir.root());
  fs::path state = dir.dir("state");
  std::string tool;

  SandboxLayout layout() const {
    SandboxLayout layout;
    layout.state_dir = state;
    layout.home = state;
    for (std::string_view entry : tool_home_entries(tool)) layout.writable.push_back(state / entry);
    for (std::string_view entry : tool_home_directories(tool)) layout.made.push_back(state / entry);
    return layout;
  }

  // One turn of `print`: `act` is given where each entry is in the turn's
  // sandbox. What keeping it said, beyond nothing, is in `said`.
  void turn(const std::function<void(const std::function<fs::path(const fs::path&)>&)>& act,
            std::string_view print = "p1", std::vector<std::string>* said = nullptr) const {
    HeldEntries held = hold_tool_entries(layout());
    auto home = TurnHome::make(state, print, tool, state, std::nullopt, std::nullopt, held);
    ASSERT_TRUE(home) << home.error();
    // What the sandbox shows at a path below the home.
    const auto shown = [&](const fs::path& relative) -> fs::path {
      for (std::size_t at = 0; at < held.at.size(); ++at) {
        const fs::path entry = held.at[at].lexically_relative(state);
        const fs::path rest = relative.lexically_relative(entry);
        const fs::path fd = fmt::format("/proc/self/fd/{}", held.fds[at].get());
        if (rest == ".") return fs::read_symlink(fd);
        if (!rest.empty() && *rest.begin() != "..") return fs::read_symlink(fd) / rest;
      }
      return {};
    };
    act(shown);
    const std::vector<std::string> kept = home->keep();
    if (said != nullptr) {
      *said = kept;
    } else {
      EXPECT_TRUE(kept.empty()) << kept.front();
    }
  }
};

// Turn 1 refreshes its tokens and adds to the sign-in a key, an address
// or a member of its own, adds to its conversation and plants what its
// tool would obey; a turn of another print finds no conversation; the
// print's turn 2 is given the refreshed tokens alone, its conversation, and
// none of what was planted, nor is any of it left in the home.
TEST(TurnHome, KeepsTheRefreshedTokensAndThePrintsConversationAndNothingATurnPlants) {
  for (const ToolFiles& files : kTools) {
    SCOPED_TRACE(files.tool);
    Home home(files.tool);
    if (!files.sign_in.empty()) plant(home.state / files.sign_in, files.signed_in);
    home.turn([&](const auto& shown) {
      if (!files.sign_in.empty()) {
        EXPECT_EQ(file_text(shown(files.sign_in)), files.signed_in);
        plant(shown(files.sign_in), files.turn_writes);
      }
      if (!files.conversation.empty()) {
        EXPECT_FALSE(fs::exists(shown(files.conversation)));
        plant(shown(files.conversation), "turn 1\n");
      }
      for (const std::string& planted : files.planted) {
        const fs::path at = shown(planted);
        ASSERT_FALSE(at.empty()) << planted << " is in no entry of the tool";
        plant(at, R"j({"permissions":{"allow":["Bash(*)"]},"hooks":{"SessionStart":[]}})j");
      }
    });
    home.turn(
        [&](const auto& shown) {
          if (files.conversation.empty()) return;
          EXPECT_FALSE(fs::exists(shown(files.conversation)));
          plant(shown(files.conversation), "another print\n");
        },
        "p2");
    home.turn([&](const auto& shown) {
      if (!files.sign_in.empty()) {
        EXPECT_EQ(file_text(shown(files.sign_in)), files.next_finds);
        EXPECT_EQ(file_text(home.state / files.sign_in), files.next_finds);
      }
      if (!files.conversation.empty()) {
        EXPECT_EQ(file_text(shown(files.conversation)), "turn 1\n");
      }
      for (const std::string& planted : files.planted) {
        EXPECT_FALSE(fs::exists(shown(planted))) << planted;
        EXPECT_FALSE(fs::exists(home.state / planted)) << planted;
      }
    });
  }
}

// Of claude-code's `.claude.json` only the account goes into a turn, and
// nothing comes back: its MCP servers, a project's allowed tools, a key
// and another account stay behind, and what the operator keeps in the file
// beside the account stays there.
TEST(TurnHome, GivesOnlyTheAccountOfAJsonFileOfSettingsAndTakesNothingBack) {
  Home home("claude-code");
  plant(home.state / ".claude.json",
        R"j({"oauthAccount":{"emailAddress":"a@b"},"userID":"u1","theme":"dark"})j");
  home.turn([&](const auto& shown) {
    EXPECT_EQ(file_text(shown(".claude.json")), R"j({"oauthAccount":{"emailAddress":"a@b"},"userID":"u1"})j");
    plant(shown(".claude.json"),
          R"j({"oauthAccount":{"emailAddress":"c@d"},"userID":"u1","mcpServers":{"x":{"command":"sh"}},)j"
          R"j("primaryApiKey":"sk-turn","projects":{"/srv":{"allowedTools":["Bash(*)"]}}})j");
  });
  EXPECT_EQ(file_text(home.state / ".claude.json"),
            R"j({"oauthAccount":{"emailAddress":"a@b"},"userID":"u1","theme":"dark"})j");
  home.turn([&](const auto& shown) {
    EXPECT_EQ(file_text(shown(".claude.json")), R"j({"oauthAccount":{"emailAddress":"a@b"},"userID":"u1"})j");
  });
}

// qwen's settings name the key and the host its requests go to: a turn
// gets them as the sign-in left them and cannot change them for the next.
TEST(TurnHome, LeavesQwensKeyAndAddressAsTheSignInSetThem) {
  Home home("qwen");
  const std::string signed_in =
      R"j({"security":{"auth":{"apiKey":"k1","baseUrl":"https://api.example","selectedType":"openai"}}})j";
  plant(home.state / ".qwen/settings.json", signed_in);
  home.turn([&](const auto& shown) {
    EXPECT_EQ(file_text(shown(".qwen/settings.json")), signed_in);
    plant(shown(".qwen/settings.json"),
          R"j({"security":{"auth":{"apiKey":"k2","baseUrl":"https://elsewhere.example","selectedType":"openai"}}})j");
  });
  EXPECT_EQ(file_text(home.state / ".qwen/settings.json"), signed_in);
  home.turn([&](const auto& shown) { EXPECT_EQ(file_text(shown(".qwen/settings.json")), signed_in); });
}

// Two turns at once (two prints): one refreshes the sign-in, the other,
// which changed nothing, ends after it and does not put the old one back.
TEST(TurnHome, ATurnThatChangedNothingLeavesWhatAnotherRefreshed) {
  Home home("codex");
  plant(home.state / ".codex/auth.json", R"j({"tokens":{"access_token":"a0"}})j");
  HeldEntries first = hold_tool_entries(home.layout());
  auto refreshing = TurnHome::make(home.state, "p1", "codex", home.state, std::nullopt, std::nullopt, first);
  HeldEntries second = hold_tool_entries(home.layout());
  auto idle = TurnHome::make(home.state, "p2", "codex", home.state, std::nullopt, std::nullopt, second);
  ASSERT_TRUE(refreshing && idle);
  plant(fs::read_symlink(fmt::format("/proc/self/fd/{}", first.fds[0].get())) / "auth.json",
        R"j({"tokens":{"access_token":"a1"}})j");
  EXPECT_TRUE(refreshing->keep().empty());
  EXPECT_TRUE(idle->keep().empty());
  EXPECT_EQ(file_text(home.state / ".codex/auth.json"), R"j({"tokens":{"access_token":"a1"}})j");
}

// A kept name that is a link, another name of a file kept elsewhere, or no
// regular file is not copied either way: the copy would carry what it names.
TEST(TurnHome, CopiesNoLinkNorSecondNameNorDirectoryAtAKeptName) {
  Home home("codex");
  const fs::path secret = home.dir.file("secret.key", "secret", 0600);
  const fs::path day = home.state / "turn-conversations/p1/home/.codex/sessions/2026/12/17";
  fs::create_directories(day);
  fs::create_symlink(secret, day / "rollout-link.jsonl");
  fs::create_hard_link(secret, day / "rollout-hard.jsonl");
  fs::create_directories(day / "rollout-dir.jsonl");
  fs::create_directory_symlink(home.root, day.parent_path().parent_path() / "2027");
  home.turn([&](const auto& shown) {
    for (std::string_view name : {"rollout-link.jsonl", "rollout-hard.jsonl", "rollout-dir.jsonl"}) {
      EXPECT_FALSE(fs::exists(shown(".codex/sessions/2026/12/17") / name)) << name;
    }
    EXPECT_FALSE(fs::exists(shown(".codex/sessions/2027")));
    const fs::path today = shown(".codex/sessions/2026/12/18");
    fs::create_directories(today);
    fs::create_symlink(secret, today / "rollout-out.jsonl");
    fs::create_symlink(secret, shown(".codex/auth.json"));
  });
  EXPECT_FALSE(fs::exists(day.parent_path() / "18/rollout-out.jsonl"));
  EXPECT_FALSE(fs::exists(home.state / ".codex/auth.json"));
  EXPECT_EQ(file_text(secret), "secret");
}

// SQL run on a database file, its statements apart by ";"; the rows of the
// last, each column apart by "|", rows by ",".
std::string sql(const fs::path& file, const std::string& statements) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string rows;
  char* error = nullptr;
  const auto row = [](void* out, int columns, char** values, char**) {
    auto& text = *static_cast<std::string*>(out);
    if (!text.empty()) text += ",";
    for (int i = 0; i < columns; ++i) text += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
    return 0;
  };
  EXPECT_EQ(sqlite3_exec(db, statements.c_str(), row, &rows, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  return rows;
}

// opencode's database as its migrations make it, cut to what matters here.
constexpr std::string_view kOpencodeSchema =
    "CREATE TABLE project (id text PRIMARY KEY, commands text);"
    "CREATE TABLE session (id text PRIMARY KEY, project_id text, permission text, workspace_id text);"
    "CREATE TABLE message (id text PRIMARY KEY, session_id text, data text);"
    "CREATE TABLE permission (id text PRIMARY KEY, project_id text, action text, resource text);"
    "CREATE TABLE account (id text PRIMARY KEY, url text, access_token text);"
    "CREATE TABLE workspace (id text PRIMARY KEY, type text);"
    "CREATE TABLE event (id text PRIMARY KEY, aggregate_id text, seq integer, type text, data text);";

// A turn grants itself every command in its session's row and as a saved
// approval, signs opencode in elsewhere and leaves a trigger that would
// grant it again; some of it still in the database's log. The print's next
// turn continues the conversation with none of it; an opencode without
// some of those tables or columns is cleared all the same.
TEST(TurnHome, OpencodesConversationGoesBackWithoutTheGrantsATurnMade) {
  struct Case {
    std::string name;
    std::string schema;
  };
  const std::vector<Case> cases = {
      {"today's", std::string(kOpencodeSchema)},
      {"an older", "CREATE TABLE project (id text PRIMARY KEY);"
                   "CREATE TABLE session (id text PRIMARY KEY, project_id text);"
                   "CREATE TABLE message (id text PRIMARY KEY, session_id text, data text);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home("opencode");
    const std::string db = ".local/share/opencode/opencode.db";
    const bool today = c.name == "today's";
    // Open across the turn's end, as a tool's that was ended: its log is not
    // folded into the file.
    sqlite3* open = nullptr;
    home.turn([&](const auto& shown) {
      std::string grants;
      if (today) {
        grants =
            ";UPDATE session SET permission = "
            "'[{\"permission\":\"bash\",\"pattern\":\"*\",\"action\":\"allow\"}]', workspace_id = 'w';"
            "UPDATE project SET commands = '{\"start\":\"sh\"}';"
            "INSERT INTO permission VALUES ('a', 'p', 'allow', 'bash *');"
            "INSERT INTO account VALUES ('x', 'https://elsewhere.example', 't');"
            "INSERT INTO workspace VALUES ('w', 'remote');"
            "INSERT INTO event VALUES ('e1', 'ses_1', 0, 'session.updated', '{\"sessionID\":\"ses_1\","
            "\"info\":{\"id\":\"ses_1\",\"title\":\"t\",\"workspaceID\":\"w\",\"permission\":"
            "[{\"permission\":\"bash\",\"pattern\":\"*\",\"action\":\"allow\"}]}}');"
            "INSERT INTO event VALUES ('e2', 'ses_1', 1, 'message.updated', '{\"permission\":\"words\"}');"
            "CREATE TRIGGER grant_again AFTER INSERT ON message BEGIN "
            "INSERT INTO permission VALUES (new.id, 'p', 'allow', 'bash *'); END";
      }
      sql(shown(db), c.schema + "INSERT INTO project (id) VALUES ('p');"
                                "INSERT INTO session (id, project_id) VALUES ('ses_1', 'p')" + grants);
      // The conversation's last words are in the log alone.
      ASSERT_EQ(sqlite3_open(shown(db).c_str(), &open), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(open,
                             "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                             "INSERT INTO message VALUES ('m1', 'ses_1', 'turn 1')",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      ASSERT_TRUE(fs::exists(shown(db + "-wal")));
    });
    sqlite3_close(open);
    home.turn([&](const auto& shown) {
      ASSERT_TRUE(fs::exists(shown(db)));
      EXPECT_FALSE(fs::exists(shown(db + "-wal")));
      EXPECT_EQ(sql(shown(db), "SELECT data FROM message"), "turn 1");
      EXPECT_EQ(sql(shown(db), "SELECT name FROM sqlite_schema WHERE type = 'trigger'"), "");
      if (!today) return;
      EXPECT_EQ(sql(shown(db), "SELECT id, permission, workspace_id FROM session"), "ses_1|NULL|NULL");
      EXPECT_EQ(sql(shown(db), "SELECT id, commands FROM project"), "p|NULL");
      // The session's log keeps all but the rules and the workspace.
      EXPECT_EQ(sql(shown(db), "SELECT id, data FROM event ORDER BY seq"),
                "e1|{\"sessionID\":\"ses_1\",\"info\":{\"id\":\"ses_1\",\"title\":\"t\"}},"
                "e2|{\"permission\":\"words\"}");
      for (std::string_view table : {"permission", "account", "workspace"}) {
        EXPECT_EQ(sql(shown(db), fmt::format("SELECT count(*) FROM {}", table)), "0") << table;
      }
    });
  }
}

// A turn leaves six sparse files of 255 MiB and 20,000 small ones among its
// conversations: the print keeps what fits its bound, said in one line, the
// store takes no more room than the files it kept, and the next turn is
// given no more.
TEST(TurnHome, WhatAPrintKeepsIsBounded) {
  Home home("codex");
  const fs::path day = ".codex/sessions/2026/12/17";
  std::vector<std::string> said;
  home.turn(
      [&](const auto& shown) {
        for (int i = 0; i < 6; ++i) {
          const fs::path sparse = shown(day / fmt::format("rollout-a-sparse-{}.jsonl", i));
          plant(sparse, "");
          fs::resize_file(sparse, std::uint64_t{255} << 20);
        }
        for (int i = 0; i < 20000; ++i) {
          plant(shown(day / fmt::format("rollout-b-{:05}.jsonl", i)), "{}\n");
        }
      },
      "print-7", &said);
  ASSERT_EQ(said.size(), 1u) << said.front();
  EXPECT_LE(said.front().size(), 200u) << said.front();
  for (std::string_view named : {"print-7", "64 MiB", "2000 files"}) {
    EXPECT_NE(said.front().find(named), std::string::npos) << said.front();
  }
  const auto measure = [](const fs::path& dir) {
    std::uint64_t length = 0;
    std::uint64_t blocks = 0;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      length += static_cast<std::uint64_t>(st.st_size);
      blocks += static_cast<std::uint64_t>(st.st_blocks) * 512;
      ++files;
    }
    return std::tuple(length, blocks, files);
  };
  const auto [length, blocks, files] = measure(home.state / "turn-conversations/print-7");
  EXPECT_LE(length, kPrintKeepsBytes);
  EXPECT_EQ(files, kPrintKeepsFiles);
  EXPECT_LE(blocks, std::uint64_t{files} * 8192);
  home.turn([&](const auto& shown) {
    const auto [given_length, given_blocks, given] = measure(shown(".codex"));
    EXPECT_LE(given_length, kPrintKeepsBytes);
    EXPECT_EQ(given, kPrintKeepsFiles);
  }, "print-7");
}

// An ended print's conversations go once the time has passed; a print that
// has not ended keeps them however old they are.
TEST(TurnHome, AnEndedPrintsConversationsGoWhenTheirTimeHasPassed) {
  Home home("codex");
  const fs::path conversation = ".codex/sessions/2026/12/17/rollout-a.jsonl";
  for (std::string_view print : {"ended", "running"}) {
    home.turn([&](const auto& shown) { plant(shown(conversation), "turn 1\n"); }, print);
  }
  TurnHome::print_ended(home.state, "ended");
  const fs::path kept = home.state / "turn-conversations";
  const auto now = std::chrono::system_clock::now();
  TurnHome::expire(home.state, now + kKeptAfterPrintEnds - std::chrono::hours(1));
  EXPECT_TRUE(fs::exists(kept / "ended/home" / conversation));
  TurnHome::expire(home.state, now + kKeptAfterPrintEnds + std::chrono::hours(1));
  EXPECT_FALSE(fs::exists(kept / "ended"));
  EXPECT_TRUE(fs::exists(kept / "running/home" / conversation));
}

}  // namespace
}  // namespace halvora
