#include "halvora-server/start/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "codec/toml.h"
#include "tessary-core/io/test_support.h"

namespace halvora_server {
namespace {

using tessary::TempDir;
using halvora::notify::CommandTarget;
using halvora::notify::NotifyFormat;
using halvora::notify::NotifyTarget;
using halvora::notify::UrlTarget;

class ConfigTest : public testing::Test {
 protected:
  ConfigTest() {
    std::ofstream(skill_) << "---\nname: halvora\n---\nWatch the print.\n";
  }

  // The smallest file the server accepts.
  std::string minimal() const {
    return "state_dir = \"" + state_.string() +
           "\"\n"
           "listen = \"127.0.0.1:8420\"\n"
           "[octoprint]\n"
           "url = \"http://octopi.local\"\n"
           "api_key = \"KEY\"\n"
           "[safety]\n"
           "allowed = { feedrate = { min = 50, max = 150 } }\n"
           "actions = { agent = [\"pause\"] }\n"
           "agent_min_interval_s = 30\n"
           "[supervisor]\n"
           "harness = \"claude-code\"\n"
           "skill_path = \"" +
           skill_.string() +
           "\"\n"
           "[ingress]\n"
           "shared_secret = \"s3cret\"\n";
  }

  // The minimal file with `from` replaced by `to` (which may be empty).
  std::string with(std::string_view from, std::string_view to) const {
    std::string text = minimal();
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
  // The minimal file with `lines` added to the end.
  std::string plus(std::string_view lines) const { return minimal() + std::string(lines); }
  // The minimal file with `lines` added to its `supervisor` table.
  std::string supervisor(std::string_view lines) const {
    return with("[ingress]\n", std::string(lines) + "[ingress]\n");
  }

  std::string refusal(const std::string& text) const {
    auto parsed = ServerConfig::parse(text, dir_.root() / "config.toml");
    if (parsed) return "accepted";
    return parsed.error().message();
  }

  TempDir dir_;
  std::filesystem::path state_ = dir_.root() / "state";
  std::filesystem::path skill_ = dir_.root() / "SKILL.md";
};

std::string field(std::string_view name, std::string_view reason) {
  return "the configuration field `" + std::string(name) + "` cannot be accepted: " +
         std::string(reason);
}

constexpr std::string_view kNoValue = "the configuration file carries no value for it";
constexpr std::string_view kEmpty = "it is empty, and an empty value names nothing";
constexpr std::string_view kMargin =
    "a margin is a figure at or above zero; a negative one asks a spool for less than the print "
    "needs";

TEST_F(ConfigTest, MinimalFileTakesEveryDefault) {
  auto config = ServerConfig::parse(minimal(), "config.toml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->state_dir, std::filesystem::canonical(state_));
  EXPECT_EQ(config->listen.address().to_string(), "127.0.0.1");
  EXPECT_EQ(config->listen.port(), 8420);
  EXPECT_EQ(config->octoprint.endpoint.host, "octopi.local");
  EXPECT_EQ(config->octoprint.api_key, "KEY");
  EXPECT_EQ(config->octoprint.fan, halvora::octoprint::FanMode::kCommandable);
  EXPECT_EQ(config->harness.text(), "claude-code");
  EXPECT_EQ(config->skill_path, skill_);
  EXPECT_EQ(config->observation_interval, std::chrono::seconds(120));
  EXPECT_EQ(config->printer_unread_after, std::chrono::seconds(300));
  EXPECT_EQ(config->sandbox, AgentSandbox::kBubblewrap);
  EXPECT_EQ(config->sandbox_tmp_bytes, 64u << 20);
  EXPECT_EQ(config->turn_limits, (halvora::TurnLimits{.memory_bytes = 1024u << 20, .tasks = 512}));
  EXPECT_EQ(config->answer_bound, std::chrono::milliseconds(1000));
  EXPECT_TRUE(config->shared_secret.matches("s3cret"));
  EXPECT_EQ(config->spools, halvora::SpoolPolicy{});
  EXPECT_EQ(config->spools.analysis_wait_seconds, 300u);
  EXPECT_FALSE(config->model);
  EXPECT_FALSE(config->prompt_template_path);
  EXPECT_FALSE(config->credential);
  EXPECT_FALSE(config->credential_verifier);
  EXPECT_FALSE(config->camera_snapshot_url);
  EXPECT_EQ(config->pictures_max_bytes, 500u << 20);
  EXPECT_FALSE(config->obico);
  EXPECT_EQ(config->spending, halvora::SpendingBound{});
  EXPECT_TRUE(config->spending.alerts_past_the_bound);
}

TEST_F(ConfigTest, TheSpendingBoundAsWritten) {
  auto config = ServerConfig::parse(
      supervisor("max_cost_usd_per_day = 2\nmax_tokens_per_day = 500000\nalerts_past_the_bound = false\n"),
      "config.toml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->spending, (halvora::SpendingBound{.max_cost_usd_per_day = 2.0,
                                                      .max_tokens_per_day = 500000,
                                                      .alerts_past_the_bound = false}));
}

// Every refusal, as the operator reads it; each case breaks one key of a
// file that is otherwise accepted.
constexpr std::string_view kCostBound =
    "a bound on what the turns of a day cost is an amount of US dollars above zero, such as 5.0; "
    "leave the key out to bound nothing";

TEST_F(ConfigTest, RefusalsNameTheKeyAndSayWhy) {
  const std::string skill_path = skill_.string();
  const std::string missing = (dir_.root() / "missing.md").string();
  const std::string hint(config::kSkillHint);
  // Only a regular file is read: a link to a device that never ends, or a
  // FIFO that never opens, stops the start with a sentence, and so does a
  // file beyond what a skill can be.
  const std::string endless = (dir_.root() / "endless.md").string();
  std::filesystem::create_symlink("/dev/zero", endless);
  const std::string fifo = (dir_.root() / "fifo.md").string();
  ::mkfifo(fifo.c_str(), 0600);
  const std::string huge = (dir_.root() / "huge.md").string();
  std::ofstream(huge) << std::string((1 << 20) + 1, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"no state_dir", with("state_dir = \"" + state_.string() + "\"\n", ""),
       field("state_dir", kNoValue)},
      {"empty state_dir", with(state_.string(), ""),
       field("state_dir", "it names no directory, and this server's whole state lives in one")},
      {"state_dir below a file", with(state_.string(), skill_path + "/state"),
       field("state_dir", skill_path + "/state cannot be created: Not a directory")},
      {"no listen", with("listen = \"127.0.0.1:8420\"\n", ""), field("listen", kNoValue)},
      {"listen on a host name", with("127.0.0.1:8420", "localhost:8420"),
       field("listen",
             "\"localhost:8420\" is no address to listen on: invalid socket address syntax")},
      {"listen without a port", with("127.0.0.1:8420", "127.0.0.1"),
       field("listen", "\"127.0.0.1\" is no address to listen on: invalid socket address syntax")},
      {"listen on a port too large", with("127.0.0.1:8420", "127.0.0.1:65536"),
       field("listen",
             "\"127.0.0.1:65536\" is no address to listen on: invalid socket address syntax")},
      {"IPv6 without brackets", with("127.0.0.1:8420", "::1:8420"),
       field("listen", "\"::1:8420\" is no address to listen on: invalid socket address syntax")},
      {"fan with a capital", with("[octoprint]\n", "[octoprint]\nfan = \"Absent\"\n"),
       field("octoprint.fan", "\"Absent\" is not one of commandable or absent")},
      {"fan before url", with("url = \"http://octopi.local\"\n", "fan = \"on\"\n"),
       field("octoprint.fan", "\"on\" is not one of commandable or absent")},
      {"no octoprint table",
       with("[octoprint]\nurl = \"http://octopi.local\"\napi_key = \"KEY\"\n", ""),
       field("octoprint.url", kNoValue)},
      {"blank url", with("http://octopi.local", "  "), field("octoprint.url", kEmpty)},
      {"https url", with("http://octopi.local", "https://octopi.local"),
       field("octoprint.url",
             "the OctoPrint base URL \"https://octopi.local\" is not spelled with http://, which "
             "is the one scheme this adapter speaks")},
      {"url naming no host", with("http://octopi.local", "http://:80"),
       field("octoprint.url", "the OctoPrint base URL \"http://:80\" names no host")},
      {"no api_key", with("api_key = \"KEY\"\n", ""), field("octoprint.api_key", kNoValue)},
      {"blank api_key", with("\"KEY\"", "\"   \""), field("octoprint.api_key", kEmpty)},
      {"no safety table",
       with("[safety]\nallowed = { feedrate = { min = 50, max = 150 } }\nactions = { agent = "
            "[\"pause\"] }\nagent_min_interval_s = 30\n",
            ""),
       field("safety", kNoValue)},
      {"nothing allowed", with("{ feedrate = { min = 50, max = 150 } }", "{}"),
       field("safety", "it allows no adjustable at all, so no adjustment could ever be accepted")},
      {"a range admitting nothing", with("min = 50, max = 150", "min = 5, max = 1"),
       field("safety", "the range allowed for feedrate runs from 5 to 1, which admits no value")},
      {"an infinite bound", with("max = 150", "max = inf"),
       field("safety", "the range allowed for feedrate runs from 50 to inf, which admits no value")},
      {"a negative interval", with("agent_min_interval_s = 30", "agent_min_interval_s = -1"),
       field("safety", "the agent's minimum interval is -1s, and an interval is a count of seconds")},
      {"no harness", with("harness = \"claude-code\"\n", ""), field("supervisor.harness", kNoValue)},
      {"blank harness", with("\"claude-code\"", "\" \""), field("supervisor.harness", kEmpty)},
      {"a tool nobody knows", with("\"claude-code\"", "\"claude\""),
       field("supervisor.harness",
             "`claude` is no agent tool this program can run (a tool's name, or the name, `:` and "
             "a variant of letters, digits, `_` and `-`); the tools that can take supervision "
             "turns are claude-code, codex, opencode, qwen, cursor")},
      {"a tool that keeps no session", with("\"claude-code\"", "\"copilot\""),
       field("supervisor.harness",
             "`copilot` cannot take supervision turns: when it runs without a terminal it reports "
             "no session id, so a print's conversation could not be continued from one turn to "
             "the next; the tools that can take supervision turns are claude-code, codex, "
             "opencode, qwen, cursor")},
      {"empty model", supervisor("model = \"\"\n"), field("supervisor.model", kEmpty)},
      {"no skill", with("skill_path = \"" + skill_path + "\"\n", ""),
       field("supervisor.skill_path",
             std::string(kNoValue) + ", and this program carries no skill of its own: " + hint)},
      {"a missing skill", with(skill_path, missing),
       field("supervisor.skill_path",
             missing + " cannot be read: No such file or directory; " + hint)},
      {"a skill linked to an endless device", with(skill_path, endless),
       field("supervisor.skill_path", endless + " cannot be read: it is not a regular file; " + hint)},
      {"a skill that is a FIFO", with(skill_path, fifo),
       field("supervisor.skill_path", fifo + " cannot be read: it is not a regular file; " + hint)},
      {"a skill beyond any skill's size", with(skill_path, huge),
       field("supervisor.skill_path",
             huge + " cannot be read: it is larger than 1048576 bytes, and a skill or a template "
                    "is a few pages; " + hint)},
      {"a prompt template that is a FIFO", supervisor("prompt_template_path = \"" + fifo + "\"\n"),
       field("supervisor.prompt_template_path", fifo + " cannot be read: it is not a regular file")},
      {"a missing prompt template", supervisor("prompt_template_path = \"" + missing + "\"\n"),
       field("supervisor.prompt_template_path", missing + " cannot be read: No such file or directory")},
      {"an interval of zero", supervisor("observation_interval_s = 0\n"),
       field("supervisor.observation_interval_s",
             "an interval of zero seconds observes a print again the moment its last turn "
             "returns, which is a turn that never ends")},
      {"no time for the printer to go unread", with("api_key = \"KEY\"\n", "api_key = \"KEY\"\nunread_after_s = 0\n"),
       field("octoprint.unread_after_s",
             "0 seconds is no time the printer may go unread before it is recorded and told: "
             "give it between 1 and 86400 (a day)")},
      {"more than a day for the printer to go unread",
       with("api_key = \"KEY\"\n", "api_key = \"KEY\"\nunread_after_s = 86401\n"),
       field("octoprint.unread_after_s",
             "86401 seconds is no time the printer may go unread before it is recorded and told: "
             "give it between 1 and 86400 (a day)")},
      {"a sandbox of another kind", supervisor("sandbox = \"firejail\"\n"),
       field("supervisor.sandbox",
             "\"firejail\" is not one of `bubblewrap` (every turn's agent in a sandbox of its own) "
             "or `none` (the agent unconfined)")},
      {"a sandbox /tmp of no size", supervisor("sandbox_tmp_mib = 0\n"),
       field("supervisor.sandbox_tmp_mib",
             "a size of zero is no bound at all to the file system that a turn's /tmp is, which "
             "would let the agent fill the host's memory")},
      {"a sandbox /tmp beyond counting", supervisor("sandbox_tmp_mib = 17592186044416\n"),
       field("supervisor.sandbox_tmp_mib",
             "17592186044416 MiB is more bytes than this program can count; a turn's /tmp is at "
             "most 17592186044415 MiB")},
      {"a cost bound of nothing", supervisor("max_cost_usd_per_day = 0.0\n"),
       field("supervisor.max_cost_usd_per_day", kCostBound)},
      {"a negative cost bound", supervisor("max_cost_usd_per_day = -5\n"),
       field("supervisor.max_cost_usd_per_day", kCostBound)},
      {"a cost bound of no amount", supervisor("max_cost_usd_per_day = nan\n"),
       field("supervisor.max_cost_usd_per_day", kCostBound)},
      {"an endless cost bound", supervisor("max_cost_usd_per_day = inf\n"),
       field("supervisor.max_cost_usd_per_day", kCostBound)},
      {"a token bound of zero", supervisor("max_tokens_per_day = 0\n"),
       field("supervisor.max_tokens_per_day",
             "a bound of zero tokens a day would start no turn at all; give a number above zero, "
             "or leave the key out to bound nothing")},
      {"a turn's memory too small for any tool", supervisor("turn_memory_mib = 63\n"),
       field("supervisor.turn_memory_mib",
             "63 MiB is no memory bound a turn can run in: give it between 64 and "
             "17592186044415 MiB (an agent tool takes a few hundred)")},
      {"a turn's memory beyond counting", supervisor("turn_memory_mib = 17592186044416\n"),
       field("supervisor.turn_memory_mib",
             "17592186044416 MiB is no memory bound a turn can run in: give it between 64 and "
             "17592186044415 MiB (an agent tool takes a few hundred)")},
      {"a blank agent user", supervisor("agent_user = \"  \"\n"),
       field("supervisor.agent_user", "it is empty, and an empty value names nothing")},
      {"a variable passed with its value", supervisor("pass_environment = [\"HTTPS_PROXY=http://p\"]\n"),
       field("supervisor.pass_environment",
             "\"HTTPS_PROXY=http://p\" is no variable's name: name each variable of the server's "
             "environment a turn's tool gets, such as \"HTTPS_PROXY\", in letters, digits and `_`")},
      {"a variable's name that starts with a digit", supervisor("pass_environment = [\"PROXY\", \"1X\"]\n"),
       field("supervisor.pass_environment",
             "\"1X\" is no variable's name: name each variable of the server's environment a "
             "turn's tool gets, such as \"HTTPS_PROXY\", in letters, digits and `_`")},
      {"an empty variable's name", supervisor("pass_environment = [\"\"]\n"),
       field("supervisor.pass_environment",
             "\"\" is no variable's name: name each variable of the server's environment a "
             "turn's tool gets, such as \"HTTPS_PROXY\", in letters, digits and `_`")},
      {"a turn's tasks too few for a tool's threads", supervisor("turn_tasks = 31\n"),
       field("supervisor.turn_tasks",
             "31 is no bound of tasks a turn can run in: give it between 32 and 4294967295 (an "
             "agent tool's threads count as tasks)")},
      {"an answer bound of zero", with("[ingress]\n", "[ingress]\nanswer_bound_ms = 0\n"),
       field("ingress.answer_bound_ms",
             "a bound of zero is an ingress that has run out of time before it starts")},
      {"an answer bound Obico does not wait for",
       with("[ingress]\n", "[ingress]\nanswer_bound_ms = 5000\n"),
       field("ingress.answer_bound_ms",
             "5000ms is not below the 5000ms Obico posts under, so an alert answered at that bound "
             "is one Obico has already abandoned \u2014 and its posting does not retry")},
      {"no shared secret", with("shared_secret = \"s3cret\"\n", ""),
       field("ingress.shared_secret", kNoValue)},
      {"a blank shared secret", with("\"s3cret\"", "\" \\t \""),
       field("ingress.shared_secret",
             "it is empty, and anything that can post to the ingress can pause a printer")},
      {"a blank credential", plus("[api]\ncredential = \"   \"\n"),
       field("api.credential",
             "it is empty, and anything that can reach this server's API can command a printer")},
      {"a credential with a tab", plus("[api]\ncredential = \"ab\\tcd\"\n"),
       field("api.credential",
             "it carries a control character or a character outside printable ASCII, which no "
             "`Authorization` header carries intact")},
      {"a credential outside ASCII", plus("[api]\ncredential = \"caf\u00e9\"\n"),
       field("api.credential",
             "it carries a control character or a character outside printable ASCII, which no "
             "`Authorization` header carries intact")},
      {"a credential ending in a space", plus("[api]\ncredential = \"abcd \"\n"),
       field("api.credential",
             "it begins or ends with a space, which an `Authorization` header does not carry")},
      {"an upper-case verifier",
       plus("[api]\ncredential_verifier = \"SHA256:" + std::string(64, 'a') + "\"\n"),
       field("api.credential_verifier", kNoVerifier)},
      {"upper-case digits",
       plus("[api]\ncredential_verifier = \"sha256:" + std::string(64, 'A') + "\"\n"),
       field("api.credential_verifier", kNoVerifier)},
      {"63 digits", plus("[api]\ncredential_verifier = \"sha256:" + std::string(63, 'a') + "\"\n"),
       field("api.credential_verifier", kNoVerifier)},
      {"a camera address without a scheme", plus("[camera]\nsnapshot_url = \"camera.local/snap\"\n"),
       field("camera.snapshot_url",
             halvora::WebAddress::make("camera.local/snap").error().message())},
      {"a camera address with a password",
       plus("[camera]\nsnapshot_url = \"http://admin:s3cr3t@192.168.1.20/snap.jpg\"\n"),
       field("camera.snapshot_url",
             "it carries user information (a name or a password before an `@`), which this "
             "system neither keeps nor sends: give the camera's snapshot address without them, "
             "and where the camera needs a login, write its `user:password` in a file only the "
             "server's user may read and name that file in `camera.credentials_file`")},
      {"room for a picture or two", plus("[camera]\npictures_max_mib = 9\n"),
       field("camera.pictures_max_mib",
             "9 is outside 10 to 1048576: give the mebibytes the kept pictures may take in the "
             "state directory")},
      {"obico url alone", plus("[obico]\nurl = \"http://obico.local\"\n"),
       field("obico.access_token", "it is required when obico.url is given")},
      {"obico token alone", plus("[obico]\naccess_token = \"t\"\n"),
       field("obico.url", "it is required when obico.access_token is given")},
      {"a blank obico token", plus("[obico]\nurl = \"http://obico.local\"\naccess_token = \" \"\n"),
       field("obico.access_token", "it is empty, and Obico's API refuses a request carrying no token")},
      {"preflight with a capital", plus("[spools]\npreflight = \"Warn\"\n"),
       field("spools.preflight", "the spool check is one of `refuse`, `warn` or `off`")},
      {"preflight with a space", plus("[spools]\npreflight = \" warn\"\n"),
       field("spools.preflight", "the spool check is one of `refuse`, `warn` or `off`")},
      {"an infinite margin", plus("[spools]\nbuffer_percent = inf\n"),
       field("spools.buffer_percent", kMargin)},
      {"a margin that is no number", plus("[spools]\nbuffer_min_g = nan\n"),
       field("spools.buffer_min_g", kMargin)},
      {"a negative margin", plus("[spools]\nbuffer_min_g = -1\n"),
       field("spools.buffer_min_g", kMargin)},
      {"a negative wait", plus("[spools]\nanalysis_wait_seconds = -1\n"),
       field("spools.analysis_wait_seconds", "a wait is a number of seconds at or above zero")},
      {"the first of several faults", with("[ingress]\n", "[ingress]\nanswer_bound_ms = 0\n") +
                                          "[spools]\npreflight = \"never\"\n",
       field("ingress.answer_bound_ms",
             "a bound of zero is an ingress that has run out of time before it starts")},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.expected) << c.name;
}

// The TOML reading refuses a file that is not this program's shape before any
// key is checked, in its own words: what is wrong and where on the first
// line (a journal's entry), then the line framed.
TEST_F(ConfigTest, ShapeRefusalsComeFromTheReading) {
  struct Case {
    std::string name;
    std::string text;
    std::string ends_with;
  };
  const Case cases[] = {
      {"an envelope without actions", with("actions = { agent = [\"pause\"] }\n", ""),
       "missing field `actions`"},
      {"a negative interval", supervisor("observation_interval_s = -1\n"),
       "invalid value: integer `-1`, expected u64"},
      {"a number for listen", with("\"127.0.0.1:8420\"", "8420"),
       "invalid type: integer `8420`, expected a string"},
      {"a key given twice", supervisor("harness = \"codex\"\n"), "harness"},
      {"not TOML", "state_dir = \n", ""},
  };
  for (const auto& c : cases) {
    const std::string text = refusal(c.text);
    const std::string opening = "the configuration file " + (dir_.root() / "config.toml").string() +
                                " could not be read as this program's configuration: ";
    ASSERT_TRUE(text.starts_with(opening)) << c.name << ": " << text;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << c.name << ": " << text;
    const std::string_view first = std::string_view(lines[0]).substr(opening.size());
    EXPECT_FALSE(first.starts_with("TOML parse error")) << c.name << ": " << text;
    EXPECT_NE(first.find(c.ends_with), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(first.find(", at line "), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(first.find(", column "), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(lines[2].find(" | "), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(lines[3].find('^'), std::string::npos) << c.name << ": " << text;
  }
  // Word for word, where the fault's place is known.
  EXPECT_EQ(refusal("state_dir = \n"),
            "the configuration file " + (dir_.root() / "config.toml").string() +
                " could not be read as this program's configuration: " +
                codec::TomlDocument::parse("state_dir = \n").error().message +
                ", at line 1, column 13\n  |\n1 | state_dir = \n  |             ^");
}

// The refusal reaches the journal: a refused line that holds a secret is
// not shown, nor what the message quotes of its value.
TEST_F(ConfigTest, ARefusedLineThatHoldsASecretIsNotShown) {
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"an unclosed key", with("api_key = \"KEY\"", "api_key = \"TOPSECRET")},
      {"a number for the key", with("api_key = \"KEY\"", "api_key = 8675309")},
      {"a quoted key name", with("api_key = \"KEY\"", "\"api_key\" = [\"TOPSECRET\"]")},
      {"a secret in an inline table",
       with("[ingress]\nshared_secret = \"s3cret\"",
            "ingress = { answer_bound_ms = 5, shared_secret = 8675309 }\n[x]\ny = 1")},
      {"a signed camera address",
       plus("[camera]\nsnapshot_url = 8675309\n")},
  };
  for (const auto& c : cases) {
    const std::string text = refusal(c.text);
    EXPECT_NE(text.find(", at line "), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find("the line is not shown, as it holds a secret"), std::string::npos)
        << c.name << ": " << text;
    for (std::string_view secret : {"TOPSECRET", "8675309"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << text;
    }
  }
  // Other lines are still shown.
  EXPECT_NE(refusal(supervisor("observation_interval_s = -1\n")).find("observation_interval_s = -1"),
            std::string::npos);
}

// A key this program does not know is named, with its line, and the line is
// not shown: a misspelt secret's key (`api_kye`) or another program's
// (`token`) carries a secret all the same.
TEST_F(ConfigTest, AnUnknownKeyIsNamedWithoutItsLine) {
  struct Case {
    std::string name;
    std::string text;
    std::string key;
    std::size_t line;
    std::size_t column = 1;
  };
  const std::size_t after = static_cast<std::size_t>(std::ranges::count(minimal(), '\n')) + 1;
  const Case cases[] = {
      {"a misspelt secret's key", with("api_key = \"KEY\"", "api_kye = \"TOPSECRET\""), "api_kye", 5},
      {"another program's key", "token = \"TOPSECRET\"\n" + minimal(), "token", 1},
      {"a client table", plus("[client]\ncredential = \"TOPSECRET\"\n"), "client", after, 2},
      {"an unknown key in a table", supervisor("skil_path = \"x\"\n"), "skil_path", after - 2},
  };
  const std::string opening = "the configuration file " + (dir_.root() / "config.toml").string() +
                              " could not be read as this program's configuration: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = refusal(c.text);
    EXPECT_TRUE(text.starts_with(opening + "unknown field `" + c.key + "`, expected ")) << text;
    EXPECT_TRUE(text.ends_with(fmt::format(", at line {}, column {} (the line is not shown, as its value may be "
                                           "a secret)",
                                           c.line, c.column)))
        << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
  }
}

// The camera's login comes from a file of its own, which the sandbox hides
// as it hides this file; it is never part of the address.
TEST_F(ConfigTest, TheCamerasLoginIsReadFromItsFile) {
  const auto login_file = [&](std::string_view name, std::string_view text, mode_t mode) {
    const std::filesystem::path path = dir_.root() / name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path.string();
  };
  const std::string good = login_file("camera-login", "admin:s3cr3t\n", 0640);
  const std::string camera = "[camera]\nsnapshot_url = \"http://192.168.1.20/snap.jpg\"\n";
  auto parsed = ServerConfig::parse(plus(camera + "credentials_file = \"" + good + "\"\n"),
                                    dir_.root() / "config.toml");
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_TRUE(parsed->camera_login);
  EXPECT_EQ(parsed->camera_login->secret(), "admin:s3cr3t");
  EXPECT_EQ(parsed->camera_snapshot_url->text(), "http://192.168.1.20/snap.jpg");
  EXPECT_EQ(parsed->secret_files, std::vector<std::filesystem::path>{good});

  const std::string open = login_file("open-login", "admin:s3cr3t\n", 0644);
  const std::string no_colon = login_file("no-colon", "s3cr3t\n", 0600);
  const std::string missing = (dir_.root() / "missing").string();
  constexpr std::string_view kHolds =
      "it holds the camera's user and password alone, as `user:password` on one line";
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;
  };
  const Case cases[] = {
      {"a login for no camera", plus("[camera]\ncredentials_file = \"" + good + "\"\n"),
       field("camera.credentials_file",
             "it is given without `camera.snapshot_url`, the camera's address it is for")},
      {"a file that is not there", plus(camera + "credentials_file = \"" + missing + "\"\n"),
       field("camera.credentials_file",
             "the file " + missing + " cannot be read: No such file or directory; " +
                 std::string(kHolds) + ", readable by the server's user")},
      {"a file every user may read", plus(camera + "credentials_file = \"" + open + "\"\n"),
       field("camera.credentials_file",
             "every user of this host may read the file " + open +
                 "; make it readable by the server's user alone (`chmod 600`) or its group "
                 "(`chmod 640`)")},
      {"a file of a password alone", plus(camera + "credentials_file = \"" + no_colon + "\"\n"),
       field("camera.credentials_file",
             "the file " + no_colon +
                 " cannot be used: it holds no `:`, which stands between the camera's user and "
                 "its password (`user:password`); " + std::string(kHolds))},
  };
  for (const Case& c : cases) {
    const std::string text = refusal(c.text);
    EXPECT_EQ(text, c.refusal) << c.name;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << c.name;
  }
}

TEST_F(ConfigTest, AcceptedEdges) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::string verifier = "sha256:" + std::string(64, 'b');
  const Case cases[] = {
      {"listen with spaces", with("\"127.0.0.1:8420\"", "\"  127.0.0.1:8420 \"")},
      {"IPv6 listen", with("\"127.0.0.1:8420\"", "\"[::1]:0\"")},
      {"fan absent with spaces", with("[octoprint]\n", "[octoprint]\nfan = \" absent \"\n")},
      {"a range of one value", with("min = 50, max = 150", "min = 100, max = 100")},
      {"a bound just below Obico's", with("[ingress]\n", "[ingress]\nanswer_bound_ms = 4999\n")},
      {"a credential with an inner space", plus("[api]\ncredential = \"ab cd\"\n")},
      {"a verifier with spaces", plus("[api]\ncredential_verifier = \"  " + verifier + " \"\n")},
      {"a credential and a verifier",
       plus("[api]\ncredential = \"abc\"\ncredential_verifier = \"" + verifier + "\"\n")},
      {"an empty obico table", plus("[obico]\n")},
      {"the least room for pictures", plus("[camera]\npictures_max_mib = 10\n")},
      {"the agent unconfined", supervisor("sandbox = \" none \"\n")},
      {"the agent sandboxed", supervisor("sandbox = \"bubblewrap\"\n")},
      {"negative zero and no wait",
       plus("[spools]\nbuffer_percent = -0.0\nanalysis_wait_seconds = 0\n")},
      {"dotted keys above the first table",
       "api.credential_verifier = \"" + verifier + "\"\n" + minimal()},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), "accepted") << c.name;
}

TEST_F(ConfigTest, ValuesKeepTheirWrittenForm) {
  std::string text = with("harness = \"claude-code\"\n",
                          "harness = \"claude-code\"\nmodel = \"  opus  \"\nsandbox_tmp_mib = 256\n"
                          "turn_memory_mib = 300\nturn_tasks = 64\nagent_user = \" nobody \"\n"
                          "pass_environment = [\"HTTPS_PROXY\", \"no_proxy\"]\n");
  text.replace(text.find("\"s3cret\""), 8, "\"  s3cret \"");
  auto config = ServerConfig::parse(
      text +
          "[spools]\nbuffer_percent = 12\npreflight = \"off\"\n[api]\ncredential_verifier = "
          "\"sha256:00ff" +
          std::string(60, '1') + "\"\n",
      "config.toml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(config->shared_secret.matches("  s3cret "));
  EXPECT_FALSE(config->shared_secret.matches("s3cret"));
  ASSERT_TRUE(config->model);
  EXPECT_EQ(config->model->text(), "opus");
  EXPECT_EQ(config->sandbox_tmp_bytes, std::uint64_t{256} << 20);
  EXPECT_EQ(config->turn_limits, (halvora::TurnLimits{.memory_bytes = std::uint64_t{300} << 20, .tasks = 64}));
  EXPECT_EQ(config->agent_user, "nobody");
  EXPECT_EQ(config->pass_environment, (std::vector<std::string>{"HTTPS_PROXY", "no_proxy"}));
  EXPECT_EQ(config->spools.buffer_percent, 12.0);
  EXPECT_EQ(config->spools.preflight, halvora::PreflightMode::kOff);
  ASSERT_TRUE(config->credential_verifier);
  EXPECT_EQ(config->credential_verifier->digest()[0], 0x00);
  EXPECT_EQ(config->credential_verifier->digest()[1], 0xff);
  EXPECT_EQ(config->credential_verifier->digest()[2], 0x11);
}

TEST_F(ConfigTest, StateDirectoryIsCreatedOwnerOnlyBeforeALaterRefusal) {
  const auto nested = dir_.root() / "a" / "b";
  auto refused = ServerConfig::parse(
      "state_dir = \"" + nested.string() + "\"\n", "config.toml");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), field("listen", kNoValue));
  struct stat info {};
  ASSERT_EQ(::stat(nested.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ConfigTest, LoadReportsAnUnreadableFile) {
  const auto path = dir_.root() / "absent.toml";
  auto loaded = ServerConfig::load(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "the configuration file " + path.string() +
                                          " could not be read: No such file or directory");

  const auto binary = dir_.root() / "binary.toml";
  std::ofstream(binary) << "state_dir = \"\xff\"\n";
  loaded = ServerConfig::load(binary);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "the configuration file " + binary.string() + " could not be read: it is not UTF-8 text");
}

TEST_F(ConfigTest, LoadRemembersTheFileForTheSignInAdvice) {
  const auto path = dir_.root() / "config.toml";
  std::ofstream(path) << minimal();
  auto loaded = ServerConfig::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->file, path);
  EXPECT_EQ(ServerConfig::parse(minimal(), path)->file, std::nullopt);
}

TEST_F(ConfigTest, SignInViewPassesOverWhatItDoesNotRead) {
  auto view = SignInConfig::parse(plus("[client]\nserver = \"x\"\n[spools]\nbogus = 1\n"),
                                  "config.toml");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->state_dir, std::filesystem::canonical(state_));
  EXPECT_EQ(view->harness.text(), "claude-code");

  auto no_state = SignInConfig::parse("[supervisor]\nharness = \"codex\"\n", "config.toml");
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error().message(), field("state_dir", kNoValue));

  auto no_harness = SignInConfig::parse("state_dir = \"" + state_.string() + "\"\n", "config.toml");
  ASSERT_FALSE(no_harness);
  EXPECT_EQ(no_harness.error().message(), field("supervisor.harness", kNoValue));
}

}  // namespace
}  // namespace halvora_server

namespace halvora_server {
namespace {

class NotifyConfigTest : public ConfigTest {
 protected:
  NotifyConfigTest() {
    std::ofstream(token_) << "tok-3n\n";
    std::ofstream(empty_token_) << "\n";
    std::ofstream(script_) << "#!/bin/sh\nexit 0\n";
    ::chmod(script_.c_str(), 0700);
    std::ofstream(plain_) << "not a program\n";
    ::chmod(plain_.c_str(), 0600);
  }
  std::filesystem::path token_ = dir_.root() / "token";
  std::filesystem::path empty_token_ = dir_.root() / "empty-token";
  std::filesystem::path script_ = dir_.root() / "tell.sh";
  std::filesystem::path plain_ = dir_.root() / "plain.txt";
};

TEST_F(NotifyConfigTest, TargetsAreReadInTheirOrderWithTheirKindsAndTokens) {
  auto parsed = ServerConfig::parse(
      "public_url = \"https://halvora.example.org\"\n" + minimal() +
          "[[notify]]\nname = \"phone\"\nurl = \"https://ntfy.example/halvora\"\nformat = "
          "\"ntfy\"\ntoken_file = \"" +
          token_.string() + "\"\nevents = [\"escalation\", \"print_stopped\", \"escalation\"]\n" +
          "[[notify]]\nname = \"mail\"\ncommand = [\"" + script_.string() +
          "\", \"mailto://x\"]\nremind_after_s = 0\n" + "[[notify]]\nname = \"shell\"\ncommand = [\"sh\", \"-c\"]\n",
      dir_.root() / "config.toml");
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->notify.size(), 3u);
  ASSERT_TRUE(parsed->public_url);
  EXPECT_EQ(parsed->public_url->text(), "https://halvora.example.org");
  const NotifyTarget& phone = parsed->notify[0];
  EXPECT_EQ(phone.name, "phone");
  EXPECT_EQ(phone.events, (std::vector<halvora::NoticeKind>{halvora::NoticeKind::kEscalation,
                                                            halvora::NoticeKind::kPrintStopped}));
  EXPECT_TRUE(phone.takes(halvora::NoticeKind::kEscalation));
  EXPECT_FALSE(phone.takes(halvora::NoticeKind::kTurnFailed));
  EXPECT_TRUE(phone.takes(halvora::NoticeKind::kTest));
  // A wait's reminders and end go with its escalation.
  EXPECT_TRUE(phone.takes(halvora::NoticeKind::kReminder));
  EXPECT_TRUE(phone.takes(halvora::NoticeKind::kWaitEnded));
  EXPECT_FALSE(phone.takes(halvora::NoticeKind::kSpendingBound));
  EXPECT_EQ(phone.remind_after, std::chrono::seconds(3600));
  EXPECT_EQ(parsed->notify[1].remind_after, std::chrono::seconds(0));
  const auto& url = std::get<UrlTarget>(phone.how);
  EXPECT_EQ(url.format, NotifyFormat::kNtfy);
  EXPECT_EQ(url.token, "tok-3n");
  const auto& mail = std::get<CommandTarget>(parsed->notify[1].how);
  EXPECT_EQ(mail.program, script_);
  EXPECT_EQ(mail.args, std::vector<std::string>{"mailto://x"});
  EXPECT_TRUE(parsed->notify[1].takes(halvora::NoticeKind::kTurnFailed));  // every kind
  // A bare name is looked for on the PATH.
  EXPECT_TRUE(std::get<CommandTarget>(parsed->notify[2].how).program.is_absolute());
  // The token's file is kept from the agent as the configuration is.
  EXPECT_EQ(parsed->secret_files, std::vector<std::filesystem::path>{token_});
}

TEST_F(NotifyConfigTest, EachTargetThatCannotWorkRefusesTheStartNamingItsTable) {
  struct Case {
    std::string tables;
    std::string refusal;
  };
  const std::string token = token_.string();
  const std::vector<Case> cases = {
      {"[[notify]]\nurl = \"http://127.0.0.1:9/x\"\n",
       "the 1st `[[notify]]` table has no `name`; each target is named, as the timeline and "
       "`notify-test` name it"},
      {"[[notify]]\nname = \"a\"\n",
       "the `[[notify]]` table named \"a\" gives neither `url` nor `command`; a target is either "
       "an address that is posted to (`url`) or a program that is run (`command`)"},
      {"[[notify]]\nname = \"a\"\nurl = \"http://h/x\"\ncommand = [\"sh\"]\n",
       "the `[[notify]]` table named \"a\" gives both `url` and `command`; a target is either an "
       "address that is posted to (`url`) or a program that is run (`command`)"},
      {"[[notify]]\nname = \"a\"\nurl = \"ftp://h/x\"\n",
       "the `[[notify]]` table named \"a\" gives an address in `url` that this server cannot post "
       "to: "},
      {"[[notify]]\nname = \"a\"\nurl = \"http://h/x\"\nformat = \"slack\"\n",
       "the `[[notify]]` table named \"a\" gives \"slack\" as its `format`, which is `json`"},
      {"[[notify]]\nname = \"a\"\nurl = \"http://h/x\"\ntoken_file = \"" +
           (dir_.root() / "missing").string() + "\"\n",
       "the `[[notify]]` table named \"a\" names the token file " +
           (dir_.root() / "missing").string() + ", which cannot be read: "},
      {"[[notify]]\nname = \"a\"\nurl = \"http://h/x\"\ntoken_file = \"" +
           empty_token_.string() + "\"\n",
       "the `[[notify]]` table named \"a\" names the token file " + empty_token_.string() +
           ", which holds nothing; it must hold the bearer token alone, on one line"},
      {"[[notify]]\nname = \"a\"\ncommand = []\n",
       "the `[[notify]]` table named \"a\" gives an empty `command`"},
      {"[[notify]]\nname = \"a\"\ncommand = [\"no-such-program-anywhere\"]\n",
       "the `[[notify]]` table named \"a\" runs `no-such-program-anywhere`, and no program of that "
       "name is on this server's PATH"},
      {"[[notify]]\nname = \"a\"\ncommand = [\"" + (dir_.root() / "gone").string() + "\"]\n",
       "the `[[notify]]` table named \"a\" runs " + (dir_.root() / "gone").string() +
           ", which does not exist"},
      {"[[notify]]\nname = \"a\"\ncommand = [\"" + plain_.string() + "\"]\n",
       "the `[[notify]]` table named \"a\" runs " + plain_.string() +
           ", which is not an executable file for this server's user"},
      {"[[notify]]\nname = \"a\"\ncommand = [\"sh\"]\ntoken_file = \"" + token + "\"\n",
       "the `[[notify]]` table named \"a\" runs a `command` and gives `token_file`, which only an "
       "address (`url`) takes"},
      {"[[notify]]\nname = \"a\"\ncommand = [\"sh\"]\nevents = [\"escalation\", \"test\"]\n",
       "the `[[notify]]` table named \"a\" names \"test\" among its `events`"},
      {"[[notify]]\nname = \"a\"\ncommand = [\"sh\"]\nevents = [\"reminder\"]\n",
       "the `[[notify]]` table named \"a\" names \"reminder\" among its `events`"},
      {"[[notify]]\nname = \"a\"\ncommand = [\"sh\"]\nremind_after_s = 31622401\n",
       "the `[[notify]]` table named \"a\" gives 31622401 as its `remind_after_s`, more than a year"},
      {"[[notify]]\nname = \"a\"\ncommand = [\"sh\"]\nevents = []\n",
       "the `[[notify]]` table named \"a\" takes no `events`, so it would never be told anything"},
      {"[[notify]]\nname = \"a\"\ncommand = [\"sh\"]\n[[notify]]\nname = \" a \"\ncommand = "
       "[\"sh\"]\n",
       "the `[[notify]]` table named \"a\" has the name of an earlier one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tables);
    const std::string message = refusal(plus(c.tables));
    const std::string expected = field("notify", c.refusal);
    EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
  }
  // A key the table does not know refuses the file.
  const std::string unknown =
      refusal(plus("[[notify]]\nname = \"a\"\ncommand = [\"sh\"]\nshell = true\n"));
  EXPECT_NE(unknown.find("shell"), std::string::npos) << unknown;
  const std::string no_scheme = refusal("public_url = \"halvora.example.org\"\n" + minimal());
  EXPECT_TRUE(no_scheme.starts_with(field("public_url", ""))) << no_scheme;
}

// The sample's placeholders, each where the sample writes it; a value that
// merely contains one, or the same text in another key, is the operator's.
TEST_F(ConfigTest, UntouchedPlaceholdersAreNamedByTheirKeys) {
  struct Case {
    std::string text;
    std::vector<std::string_view> keys;
  };
  const std::string obico = "[obico]\nurl = \"http://127.0.0.1:3334\"\naccess_token = ";
  const Case cases[] = {
      {minimal(), {}},
      {with("api_key = \"KEY\"", "api_key = \"change-me-octoprint-api-key\""), {"octoprint.api_key"}},
      {with("api_key = \"KEY\"", "api_key = \"change-me-octoprint-api-key2\""), {}},
      {with("shared_secret = \"s3cret\"", "shared_secret = \"change-me-webhook-secret\""),
       {"ingress.shared_secret"}},
      {plus("[api]\ncredential = \"change-me-operator-credential\"\n"), {"api.credential"}},
      {plus("[api]\ncredential = \"change-me-webhook-secret\"\n"), {}},
      {plus(obico + "\"change-me-obico-token\"\n"), {"obico.access_token"}},
      {with("api_key = \"KEY\"", "api_key = \"change-me-octoprint-api-key\"") +
           "[api]\ncredential = \"change-me-operator-credential\"\n",
       {"octoprint.api_key", "api.credential"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ServerConfig::parse(c.text, dir_.root() / "config.toml");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(untouched_placeholders(*parsed), c.keys);
  }
}

}  // namespace
}  // namespace halvora_server
