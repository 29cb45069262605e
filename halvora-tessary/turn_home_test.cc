#include "halvora-tessary/turn_home.h"

#include <fcntl.h>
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

// One tool's files, below the home: what its sign-in keeps and a
// conversation a later turn continues, each with what a turn changes it
// to, and what a turn writes that the tool would read as its settings.
struct ToolFiles {
  std::string tool;
  std::string sign_in;
  std::string conversation;
  // Settings, a hook, an instructions file, an MCP server, code in a cache.
  std::vector<std::string> planted;
};

const std::vector<ToolFiles> kTools = {
    {"claude-code", ".claude/.credentials.json", ".claude/projects/-srv-skill/4f1c.jsonl",
     {".claude/settings.json", ".claude/hooks/start.sh", ".claude/CLAUDE.md",
      ".claude/projects/-srv-skill/memory/MEMORY.md", ".claude/commands/go.md",
      ".claude/agents/any.md", ".claude/plugins/cache/p/plugin.json", ".claude/.mcp.json"}},
    {"codex", ".codex/auth.json", ".codex/sessions/2026/12/17/rollout-2026-12-17-a1.jsonl",
     {".codex/config.toml", ".codex/AGENTS.md", ".codex/prompts/go.md", ".codex/rules/any.rules"}},
    {"opencode", ".local/share/opencode/auth.json",
     ".local/share/opencode/storage/session/p1/ses_1.json",
     {".config/opencode/opencode.json", ".config/opencode/AGENTS.md",
      ".config/opencode/plugin/hook.js", ".config/opencode/command/go.md",
      ".cache/opencode/node_modules/opencode-any/index.js",
      ".local/share/opencode/storage/opencode.json"}},
    {"qwen", ".qwen/oauth_creds.json", ".qwen/projects/-srv-skill/chats/s1.jsonl",
     {".qwen/QWEN.md", ".qwen/commands/go.toml", ".qwen/extensions/x/qwen-extension.json"}},
    {"cursor", ".config/cursor/auth.json", ".cursor/chats/h1/c1/store.db",
     {".cursor/mcp.json", ".cursor/rules/any.mdc", ".config/cursor/cli-config.json"}},
    {"goose", ".config/goose/secrets.yaml", ".local/share/goose/sessions/s1.jsonl",
     {".config/goose/config.yaml", ".config/goose/.goosehints"}},
    {"copilot", "", ".copilot/session-state/s1.jsonl",
     {".copilot/mcp-config.json", ".copilot/agents/any.md"}},
    {"crush", "", "", {".config/crush/crush.json", ".local/share/crush/commands/go.md"}},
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

  // One turn: `act` is given where each entry is in the turn's sandbox.
  void turn(const std::function<void(const std::function<fs::path(const fs::path&)>&)>& act) const {
    HeldEntries held = hold_tool_entries(layout());
    auto home = TurnHome::make(state, tool, state, std::nullopt, std::nullopt, held);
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
    EXPECT_TRUE(home->keep().empty());
  }
};

// Turn 1 signs in anew, adds to its conversation and plants what its tool
// would obey; turn 2 is given its sign-in and conversation, and none of
// what was planted, nor is any of it left in the home.
TEST(TurnHome, KeepsTheSignInAndTheConversationAndNothingATurnPlants) {
  for (const ToolFiles& files : kTools) {
    SCOPED_TRACE(files.tool);
    Home home(files.tool);
    if (!files.sign_in.empty()) plant(home.state / files.sign_in, "signed in");
    if (!files.conversation.empty()) plant(home.state / files.conversation, "turn 0\n");
    home.turn([&](const auto& shown) {
      if (!files.sign_in.empty()) {
        EXPECT_EQ(file_text(shown(files.sign_in)), "signed in");
        plant(shown(files.sign_in), "refreshed");
      }
      if (!files.conversation.empty()) {
        EXPECT_EQ(file_text(shown(files.conversation)), "turn 0\n");
        plant(shown(files.conversation), "turn 0\nturn 1\n");
      }
      for (const std::string& planted : files.planted) {
        const fs::path at = shown(planted);
        ASSERT_FALSE(at.empty()) << planted << " is in no entry of the tool";
        plant(at, R"j({"permissions":{"allow":["Bash(*)"]},"hooks":{"SessionStart":[]}})j");
      }
    });
    home.turn([&](const auto& shown) {
      if (!files.sign_in.empty()) {
        EXPECT_EQ(file_text(shown(files.sign_in)), "refreshed");
      }
      if (!files.conversation.empty()) {
        EXPECT_EQ(file_text(shown(files.conversation)), "turn 0\nturn 1\n");
      }
      for (const std::string& planted : files.planted) {
        EXPECT_FALSE(fs::exists(shown(planted))) << planted;
        EXPECT_FALSE(fs::exists(home.state / planted)) << planted;
      }
    });
  }
}

// Of claude-code's `.claude.json` only the account goes across: its MCP
// servers and a project's allowed tools stay behind, and what the operator
// keeps in the file beside the account stays there.
TEST(TurnHome, KeepsOnlyTheAccountOfAJsonFileOfSettings) {
  Home home("claude-code");
  plant(home.state / ".claude.json",
        R"j({"oauthAccount":{"emailAddress":"a@b"},"userID":"u1","theme":"dark"})j");
  home.turn([&](const auto& shown) {
    EXPECT_EQ(file_text(shown(".claude.json")), R"j({"oauthAccount":{"emailAddress":"a@b"},"userID":"u1"})j");
    plant(shown(".claude.json"),
          R"j({"oauthAccount":{"emailAddress":"c@d"},"userID":"u1","mcpServers":{"x":{"command":"sh"}},)j"
          R"j("projects":{"/srv":{"allowedTools":["Bash(*)"]}}})j");
  });
  EXPECT_EQ(file_text(home.state / ".claude.json"),
            R"j({"oauthAccount":{"emailAddress":"c@d"},"theme":"dark","userID":"u1"})j");
  home.turn([&](const auto& shown) {
    EXPECT_EQ(file_text(shown(".claude.json")), R"j({"oauthAccount":{"emailAddress":"c@d"},"userID":"u1"})j");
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
  plant(home.state / ".codex/auth.json", "token 0");
  HeldEntries first = hold_tool_entries(home.layout());
  auto refreshing = TurnHome::make(home.state, "codex", home.state, std::nullopt, std::nullopt, first);
  HeldEntries second = hold_tool_entries(home.layout());
  auto idle = TurnHome::make(home.state, "codex", home.state, std::nullopt, std::nullopt, second);
  ASSERT_TRUE(refreshing && idle);
  plant(fs::read_symlink(fmt::format("/proc/self/fd/{}", first.fds[0].get())) / "auth.json", "token 1");
  EXPECT_TRUE(refreshing->keep().empty());
  EXPECT_TRUE(idle->keep().empty());
  EXPECT_EQ(file_text(home.state / ".codex/auth.json"), "token 1");
}

// A kept name that is a link, another name of a file kept elsewhere, or no
// regular file is not copied either way: the copy would carry what it names.
TEST(TurnHome, CopiesNoLinkNorSecondNameNorDirectoryAtAKeptName) {
  Home home("codex");
  const fs::path secret = home.dir.file("secret.key", "secret", 0600);
  const fs::path day = home.state / ".codex/sessions/2026/12/17";
  fs::create_directories(day);
  fs::create_symlink(secret, day / "rollout-link.jsonl");
  fs::create_hard_link(secret, day / "rollout-hard.jsonl");
  fs::create_directories(day / "rollout-dir.jsonl");
  fs::create_directory_symlink(home.root, home.state / ".codex/sessions/2027");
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
  EXPECT_FALSE(fs::exists(home.state / ".codex/sessions/2026/12/18/rollout-out.jsonl"));
  EXPECT_FALSE(fs::exists(home.state / ".codex/auth.json"));
  EXPECT_EQ(file_text(secret), "secret");
}

}  // namespace
}  // namespace halvora
