// Notifications from outside: the server and its peers on loopback, the fake
// agent escalating, and a receiver a target posts to.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/source.h"
#include "e2e/harness.h"
#include "e2e/readme_recipes.h"
#include "halvora-notify/picture_link.h"
#include "halvora-types/timestamp.h"

namespace halvora::e2e {
namespace {

// The demo's first turn: pause, then ask for a person.
constexpr std::string_view kEscalating =
    "context\n"
    "pause --print-id {print_id} --actor {actor} --reason 'loose strands beside the part'\n"
    "@summary loose strands beside the part: the print is failing\n"
    "@confidence high\n"
    "@continue no\n"
    "@why the picture shows spaghetti\n"
    "@escalate yes\n";

std::string alert(const System& system, int n = 1) {
  return failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"},
                            system.obico->url(fmt::format("/images/alert-{}.png", n)));
}

std::string apprise_table(std::string_view name, const std::string& config) {
  return fmt::format("[[notify]]\nname = \"{}\"\ncommand = [\"{}/halvora-apprise\", \"--config\", \"{}\"]\n",
                     name, HALVORA_E2E_CONTRIB_DIR, config);
}

std::string hex_of(std::string_view bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string url_table(std::string_view name, const std::string& url,
                      std::string_view events = "") {
  std::string table = fmt::format("[[notify]]\nname = \"{}\"\nurl = \"{}\"\n", name, url);
  if (!events.empty()) table += fmt::format("events = [{}]\n", events);
  return table;
}

// The JSON documents the receiver was posted, of one kind.
std::vector<codec::Value> told(const Peer& receiver, std::string_view kind) {
  std::vector<codec::Value> documents;
  for (const codec::Value& request : receiver.requests()) {
    const codec::Value* body = request.find("body");
    if (!body || !body->is_string()) continue;
    auto document = codec::parse(body->as_string());
    if (!document || !document->is_object()) continue;
    const codec::Value* said = document->find("kind");
    if (said && said->is_string() && said->as_string() == kind) documents.push_back(*document);
  }
  return documents;
}

// Every JSON document the receiver was posted at `path`.
std::vector<codec::Value> all_told(const Peer& receiver, std::string_view path = "/hook") {
  std::vector<codec::Value> documents;
  for (const codec::Value& request : receiver.requests_to("POST", path)) {
    const codec::Value* body = request.find("body");
    if (!body || !body->is_string()) continue;
    if (auto document = codec::parse(body->as_string()); document && document->is_object()) {
      documents.push_back(std::move(*document));
    }
  }
  return documents;
}

// The words of a message before the print's page it ends with.
std::string before_link(const std::string& message, const std::string& link) {
  const std::string tail = "\n" + link;
  return message.ends_with(tail) ? message.substr(0, message.size() - tail.size()) : message;
}

// The print's events of one kind, newest first, as the API gives them.
std::vector<codec::Value> events(const System& system, const std::string& print,
                                 std::string_view kind) {
  std::vector<codec::Value> found;
  auto answer = system.api("GET", "/v1/prints/" + print + "/history?limit=200");
  if (!answer || answer->status != 200) return found;
  const codec::Value document = answer->json();
  const codec::Value* listed = document.find("events");
  if (!listed || !listed->is_array()) return found;
  for (const codec::Value& event : listed->as_array()) {
    const codec::Value* k = event.find("kind");
    if (k && k->is_string() && k->as_string() == kind) found.push_back(event);
  }
  return found;
}

std::string text_at(const codec::Value& value, std::string_view name) {
  const codec::Value* member = value.find(name);
  return member && member->is_string() ? std::string(member->as_string()) : "";
}

std::uint16_t port_of(const Peer& peer) {
  return static_cast<std::uint16_t>(std::stoi(peer.address.substr(peer.address.find(':') + 1)));
}

class NotifyTest : public ::testing::Test {
 protected:
  void start(std::string_view script, const std::function<void(ServerSettings&)>& adjust,
             Environment server_env = {}) {
    auto started = System::start(
        {.agent_script = std::string(script), .adjust = adjust, .server_env = std::move(server_env)});
    ASSERT_TRUE(started) << started.error();
    system_ = std::move(*started);
    auto active = system_->active_print();
    ASSERT_TRUE(active) << active.error();
    print_ = *active;
  }
  void post(int n = 1) {
    auto posted = system_->post_alert(alert(*system_, n));
    ASSERT_TRUE(posted) << posted.error();
    ASSERT_EQ(posted->status, 202) << posted->body;
  }
  std::string stderr_text() const { return system_->server->child.stderr_text(); }
  // An Apprise configuration file holding `address`, with that mode.
  std::string apprise_config(const std::string& address, unsigned mode) {
    const auto file = receiver_dir_.path() / fmt::format("apprise-{:o}.conf", mode);
    std::ofstream(file) << address << "\n";
    ::chmod(file.c_str(), mode);
    return file.string();
  }
  // The picture of the print's failure alert, `newest` of them counted from the newest.
  std::string alert_image_id(std::size_t newest = 0) const {
    const auto alerts = events(*system_, print_, "obico_failure_alert");
    if (alerts.size() <= newest) return "";
    const codec::Value* image = alerts[newest].find("image");
    return image ? text_at(*image, "id") : "";
  }
  // The server aimed at a receiver's port with none listening there, and
  // the agent's escalation tried there once; `port`, for a receiver to come back on.
  void escalate_to_a_receiver_down(std::uint16_t& port) {
    std::string url;
    {
      auto receiver = start_fake_receiver(receiver_dir_);
      ASSERT_TRUE(receiver) << receiver.error();
      port = port_of(*receiver);
      url = receiver->url("/hook");
    }  // down
    ASSERT_NO_FATAL_FAILURE(start(kEscalating, [&](ServerSettings& s) {
      s.notify_tables = url_table("phone", url, "\"escalation\"");
    }));
    ASSERT_NO_FATAL_FAILURE(post());
    ASSERT_TRUE(eventually([&] { return !events(*system_, print_, "notification_failed").empty(); }, 120s))
        << stderr_text();
  }

  TempDir receiver_dir_;
  std::unique_ptr<System> system_;
  std::string print_;
};

TEST_F(NotifyTest, TheAgentsEscalationReachesTheReceiverWithItsSummaryAndPicture) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_NO_FATAL_FAILURE(start(kEscalating, [&](ServerSettings& s) {
    s.public_url = "https://halvora.example.org/";
    s.notify_tables = url_table("phone", receiver->url("/hook"));
  }));
  ASSERT_NO_FATAL_FAILURE(post());
  ASSERT_TRUE(eventually([&] { return !told(*receiver, "escalation").empty(); }, 120s))
      << stderr_text();
  const codec::Value escalation = told(*receiver, "escalation").front();
  const auto assessments = events(*system_, print_, "agent_assessment");
  ASSERT_EQ(assessments.size(), 1u);
  EXPECT_EQ(text_at(escalation, "event_id"), text_at(assessments[0], "id"));
  EXPECT_EQ(text_at(escalation, "summary"), "loose strands beside the part: the print is failing");
  EXPECT_NE(text_at(escalation, "message").find("(confidence high)"), std::string::npos);
  EXPECT_EQ(text_at(escalation, "print_id"), print_);
  EXPECT_EQ(text_at(escalation, "file_name"), "benchy.gcode");
  EXPECT_EQ(text_at(escalation, "link"),
            "https://halvora.example.org/prints/" + print_);
  const auto alerts = events(*system_, print_, "obico_failure_alert");
  ASSERT_EQ(alerts.size(), 1u);
  const codec::Value* image = alerts[0].find("image");
  ASSERT_TRUE(image && image->is_object());
  EXPECT_EQ(text_at(escalation, "image_id"), text_at(*image, "id"));

  // The agent's pause is told in the same message, to a target that takes
  // every kind: one message for the incident, on the timeline once.
  ASSERT_TRUE(eventually([&] { return events(*system_, print_, "notification_sent").size() == 1; }));
  std::this_thread::sleep_for(1s);  // time enough for a second message, which must not come
  const auto messages = all_told(*receiver);
  ASSERT_EQ(messages.size(), 1u) << codec::compact(messages.back());
  EXPECT_TRUE(told(*receiver, "print_stopped").empty());
  EXPECT_EQ(text_at(escalation, "action"), "pause");
  const std::string link = "https://halvora.example.org/prints/" + print_;
  const std::string message = text_at(escalation, "message");
  ASSERT_TRUE(message.ends_with("\n" + link)) << message;
  EXPECT_EQ(before_link(message, link),
            "Loose strands beside the part: the print is failing (confidence high). The agent read "
            "the print's context, paused the print.");
  // The command lines stay in the document's own member.
  EXPECT_NE(text_at(escalation, "did").find("halvora pause"), std::string::npos)
      << text_at(escalation, "did");
  const codec::Value sent = events(*system_, print_, "notification_sent").front();
  EXPECT_EQ(text_at(*sent.find("payload"), "notice"), "escalation");
  EXPECT_EQ(text_at(*sent.find("payload"), "target"), "phone");
  EXPECT_EQ(text_at(*sent.find("payload"), "about_event_id"), text_at(assessments[0], "id"));
  // Never the receiver's address in a log line of the server.
  EXPECT_EQ(stderr_text().find(receiver->address), std::string::npos) << stderr_text();
}

// The README's Apprise recipe as printed, run by a shell: each form of the
// configuration it shows (YAML, one address a line) written by its own
// commands into a directory standing for /etc/halvora, its addresses the
// receiver's, and its `[[notify]]` table naming the script where it is here.
class AppriseRecipeTest : public NotifyTest {
 protected:
  // The tables of the recipe's forms, each a target named `apprise-<n>` whose
  // addresses are `json://<receiver>/<form n>-<address n>`.
  std::string recipe_tables(const Peer& receiver) {
    const AppriseRecipe recipe = apprise_recipe(read_file(std::filesystem::path(HALVORA_SOURCE_DIR) / "README.md"));
    EXPECT_GE(recipe.files.size(), 2u) << "the README shows the YAML form and the one-a-line form";
    EXPECT_FALSE(recipe.table.empty()) << "no [[notify]] table for the Apprise recipe in the README";
    const std::string etc = (receiver_dir_.path() / "etc-halvora").string() + "/";
    std::filesystem::create_directories(etc);
    std::string tables;
    for (std::size_t form = 0; form < recipe.files.size(); ++form) {
      const std::string& block = recipe.files[form];
      // The file the block writes, as the table names it.
      const std::size_t name_at = block.find("cat > /etc/halvora/");
      EXPECT_NE(name_at, std::string::npos) << block;
      if (name_at == std::string::npos) continue;
      const std::size_t name_from = name_at + 6;
      const std::string file = block.substr(name_from, block.find(' ', name_from) - name_from);
      std::string commands = with_addresses(
          block, fmt::format("json://{}/form{}-", receiver.address, form + 1));
      commands = replaced(replaced(commands, "/etc/halvora/", etc), "chown halvora ", "chown \"$(id -un)\" ");
      auto ran = Child::start({.argv = {"/bin/sh", "-ec", commands}});
      EXPECT_TRUE(ran) << ran.error();
      if (!ran) continue;
      EXPECT_EQ(ran->wait(30s), 0) << commands << "\n" << ran->stderr_text();
      std::string table = replaced(recipe.table, "/usr/libexec/halvora/halvora-apprise",
                                   std::string(HALVORA_E2E_CONTRIB_DIR) + "/halvora-apprise");
      table = replaced(table, "\"/etc/halvora/apprise.yml\"", "\"" + replaced(file, "/etc/halvora/", etc) + "\"");
      tables += replaced(table, "name = \"apprise\"", fmt::format("name = \"apprise-{}\"", form + 1));
      forms_.push_back(fmt::format("/form{}-", form + 1));
    }
    return tables;
  }
  // The receiver's path prefix of each form's addresses.
  std::vector<std::string> forms_;
};

// The picture goes as an image, named with its type; every address of
// every form takes the message once.
TEST_F(AppriseRecipeTest, HandsTheNoticeAndItsPictureToAppriseInEachFormTheReadmeShows) {
  if (::access("/usr/bin/apprise", X_OK) != 0) GTEST_SKIP() << "apprise is not installed";
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  const std::string tables = recipe_tables(*receiver);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(start(kEscalating, [&](ServerSettings& s) {
    s.public_url = "https://halvora.example.org/";
    s.notify_tables = tables;  // every kind
  }));
  ASSERT_NO_FATAL_FAILURE(post());
  // The README's three addresses in each form.
  std::vector<std::string> paths;
  for (const std::string& form : forms_) {
    for (int n = 1; n <= 3; ++n) paths.push_back(fmt::format("{}{}", form, n));
  }
  const auto unreached = [&] {
    std::vector<std::string> missing;
    for (const std::string& path : paths) {
      if (receiver->requests_to("POST", path).empty()) missing.push_back(path);
    }
    return missing;
  };
  ASSERT_TRUE(eventually([&] { return unreached().empty(); }, 120s))
      << fmt::format("{}", fmt::join(unreached(), " ")) << "\n"
      << stderr_text() << "\n"
      << codec::compact(events(*system_, print_, "notification_failed").empty()
                            ? codec::Value()
                            : events(*system_, print_, "notification_failed").front());
  for (const std::string& path : paths) {
    const auto posted = receiver->requests_to("POST", path);
    auto document = codec::parse(text_at(posted.front(), "body"));
    ASSERT_TRUE(document) << text_at(posted.front(), "body");
    EXPECT_EQ(text_at(*document, "title"), "halvora: the agent asks a person to look at the print of benchy.gcode");
    // One message for the pause and the escalation, ending with the print's page.
    const std::string link = "https://halvora.example.org/prints/" + print_;
    const std::string message = text_at(*document, "message");
    ASSERT_TRUE(message.ends_with(link)) << message;
    const std::string lead = before_link(message, link);
    EXPECT_LE(lead.size(), 200u) << lead;
    EXPECT_TRUE(lead.starts_with("Loose strands beside the part: the print is failing (confidence high)."))
        << lead;
    EXPECT_NE(lead.find("paused the print"), std::string::npos) << lead;
    const codec::Value* attachments = document->find("attachments");
    ASSERT_TRUE(attachments && attachments->is_array());
    ASSERT_EQ(attachments->as_array().size(), 1u);  // the alert's picture
    const codec::Value& picture = attachments->as_array()[0];
    EXPECT_TRUE(text_at(picture, "mimetype").starts_with("image/")) << codec::compact(picture);
    EXPECT_TRUE(text_at(picture, "filename").ends_with(".png")) << codec::compact(picture);
  }
  ASSERT_TRUE(eventually(
      [&] { return events(*system_, print_, "notification_sent").size() == forms_.size(); }));
  std::this_thread::sleep_for(1s);
  for (const std::string& path : paths) EXPECT_EQ(receiver->requests_to("POST", path).size(), 1u) << path;
}

// Apprise that does not deliver: `notify-test` shows its own reason in a
// few lines, never its usage text nor an address's token.
TEST_F(NotifyTest, AnAppriseThatDoesNotDeliverSaysWhyInAFewLines) {
  if (::access("/usr/bin/apprise", X_OK) != 0) GTEST_SKIP() << "apprise is not installed";
  std::uint16_t closed = 0;
  {
    auto gone = start_fake_receiver(receiver_dir_);
    ASSERT_TRUE(gone) << gone.error();
    closed = port_of(*gone);
  }
  struct Case {
    std::string name;
    std::string file;
    std::string text;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"unreachable", "unreachable.yml", fmt::format("urls:\n  - json://127.0.0.1:{}/x\n", closed),
       {"A Connection error occurred sending JSON notification to 127.0.0.1.",
        "halvora-apprise: Apprise did not deliver to every address of {file} (status 1)"}},
      {"unparseable", "unparseable.yml", "urls:\n  - nosuch://secret-token-123@host/\n",
       {"Unparseable URL nosuch://\u2026",
        "halvora-apprise: Apprise found no address it could use in {file}, read as YAML"}},
      // YAML in a file whose name says one address a line.
      {"misnamed", "misnamed.conf", "urls:\n  - json://127.0.0.1:1/x\n",
       {"Invalid Apprise TEXT configuration format found urls: on line 1.",
        "halvora-apprise: Apprise found no address it could use in {file}, read as one address a "
        "line (its name does not end with .yml or .yaml)"}},
  };
  std::string tables;
  for (const Case& c : cases) {
    const auto file = receiver_dir_.path() / c.file;
    std::ofstream(file) << c.text;
    ::chmod(file.c_str(), 0600);
    tables += fmt::format("[[notify]]\nname = \"{}\"\ncommand = [\"{}/halvora-apprise\", \"--config\", \"{}\"]\n",
                          c.name, HALVORA_E2E_CONTRIB_DIR, file.string());
  }
  ASSERT_NO_FATAL_FAILURE(start("", [&](ServerSettings& s) { s.notify_tables = tables; }));
  auto run = system_->halvora({"notify-test"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, 7);
  const std::string said = run->out + run->err;
  for (const Case& c : cases) {
    const std::string lead = fmt::format("the target `{}` did not take the test message: it exited with status 1: ",
                                         c.name);
    const std::size_t at = said.find(lead);
    ASSERT_NE(at, std::string::npos) << lead << "\n" << said;
    const std::string line = said.substr(at, said.find('\n', at) - at);
    for (const std::string& words : c.said) {
      const std::string expected = replaced(words, "{file}", (receiver_dir_.path() / c.file).string());
      EXPECT_NE(line.find(expected), std::string::npos) << expected << "\n" << line;
    }
    EXPECT_LE(line.size(), 600u) << line;
    EXPECT_EQ(line.find("Usage"), std::string::npos) << line;
    EXPECT_EQ(line.find("/dev/fd"), std::string::npos) << line;
  }
  EXPECT_EQ(said.find("secret-token-123"), std::string::npos) << said;
}

// The script takes no address on its command line, and no configuration
// that others may read: a target so set up fails in words.
TEST_F(NotifyTest, TheAppriseScriptRefusesAddressesOthersCouldRead) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  const std::string address = fmt::format("json://{}/apprise", receiver->address);
  const std::string open = apprise_config(address, 0644);
  // A file of its own, in a directory where another user could put theirs
  // in its place between the check and Apprise's read.
  const auto shared_dir = receiver_dir_.path() / "shared";
  std::filesystem::create_directory(shared_dir);
  ::chmod(shared_dir.c_str(), 01777);
  const std::string shared = (shared_dir / "apprise.conf").string();
  std::ofstream(shared) << address << "\n";
  ::chmod(shared.c_str(), 0600);
  const std::string script = std::string(HALVORA_E2E_CONTRIB_DIR) + "/halvora-apprise";
  ASSERT_NO_FATAL_FAILURE(start("", [&](ServerSettings& s) {
    s.notify_tables = apprise_table("open", open) + apprise_table("shared", shared) +
                      fmt::format("[[notify]]\nname = \"inline\"\ncommand = [\"{}\", \"{}\"]\n",
                                  script, address);
  }));
  auto run = system_->halvora({"notify-test"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, 7);
  const std::string said = run->out + run->err;
  for (const std::string& words :
       {"the target `open` did not take the test message: it exited with status 2: "
        "halvora-apprise: refused the Apprise configuration " + open +
            ": its group or others may read or write it (mode 644)",
        "the target `shared` did not take the test message: it exited with status 2: "
        "halvora-apprise: refused the Apprise configuration " + shared + ": its directory " +
            shared_dir.string() + " may be written by another user",
        std::string("the target `inline` did not take the test message: it exited with status 2: "
                    "halvora-apprise: refused: an Apprise address on the command line is read by "
                    "every local user")}) {
    EXPECT_NE(said.find(words), std::string::npos) << words << "\n" << said;
  }
  EXPECT_TRUE(receiver->requests_to("POST", "/apprise").empty());
}

// ntfy keeps a posted picture as the message's attachment, which a phone
// shows; the words then go in its headers.
TEST_F(NotifyTest, AnNtfyTargetGetsThePicturesBytesWithTheMessageInItsHeaders) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_NO_FATAL_FAILURE(start(kEscalating, [&](ServerSettings& s) {
    s.notify_tables = url_table("phone", receiver->url("/ntfy"), "\"escalation\"") + "format = \"ntfy\"\n";
  }));
  ASSERT_NO_FATAL_FAILURE(post());
  const auto posted = [&] { return receiver->requests_to("POST", "/ntfy"); };
  ASSERT_TRUE(eventually([&] { return !posted().empty(); }, 120s)) << stderr_text();
  const codec::Value request = posted().front();
  const codec::Value* headers = request.find("headers");
  ASSERT_TRUE(headers);
  EXPECT_EQ(text_at(*headers, "title"),
            "halvora: the agent asks a person to look at the print of benchy.gcode");
  EXPECT_TRUE(text_at(*headers, "message").starts_with(
      "Loose strands beside the part: the print is failing (confidence high)."))
      << text_at(*headers, "message");
  EXPECT_EQ(text_at(*headers, "content-type"), "image/png");
  const std::string image = alert_image_id();
  EXPECT_EQ(text_at(*headers, "filename"), image + ".png");
  auto bytes = system_->api("GET", "/v1/images/" + image + "/content");
  ASSERT_TRUE(bytes && bytes->status == 200);
  EXPECT_EQ(text_at(request, "body_hex"), hex_of(bytes->body));
}

// A phone opens the picture from the message without the operator's
// credential, at an address that shows that picture alone, for a day.
TEST_F(NotifyTest, APicturesAddressShowsItWithoutACredentialAndNothingElse) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  constexpr std::string_view kBase = "https://halvora.example.org/printer";
  ASSERT_NO_FATAL_FAILURE(start(kEscalating, [&](ServerSettings& s) {
    s.public_url = std::string(kBase) + "/";
    s.notify_tables = url_table("phone", receiver->url("/hook"), "\"escalation\"");
  }));
  ASSERT_NO_FATAL_FAILURE(post());
  ASSERT_TRUE(eventually([&] { return !told(*receiver, "escalation").empty(); }, 120s))
      << stderr_text();
  const std::string url = text_at(told(*receiver, "escalation").front(), "picture_url");
  // The proxy at `public_url` hands the rest of the address to the server.
  ASSERT_TRUE(url.starts_with(std::string(kBase) + "/pictures/")) << url;
  const std::string target = url.substr(kBase.size());
  const std::string image = alert_image_id();
  EXPECT_TRUE(target.starts_with("/pictures/" + image + "?expires=")) << target;
  const auto get = [&](const std::string& path) {
    auto answer = http(system_->server->address, HttpRequest{.target = path, .content_type = ""});
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : HttpAnswer{};
  };
  const HttpAnswer shown = get(target);
  EXPECT_EQ(shown.status, 200) << shown.body;
  auto bytes = system_->api("GET", "/v1/images/" + image + "/content");
  ASSERT_TRUE(bytes && bytes->status == 200);
  EXPECT_EQ(shown.body, bytes->body);
  ASSERT_TRUE(shown.header("content-type"));
  EXPECT_EQ(*shown.header("content-type"), "image/png");
  // A cache keeps it no longer than the address holds, a day at most.
  ASSERT_TRUE(shown.header("cache-control"));
  const std::string caching = *shown.header("cache-control");
  const std::int64_t expires = std::stoll(target.substr(target.find("expires=") + 8));
  const std::int64_t max_age = std::stoll(caching.substr(caching.find("max-age=") + 8));
  EXPECT_TRUE(caching.starts_with("private, max-age=")) << caching;
  EXPECT_LE(max_age, halvora::notify::kPictureLinkLifetimeS) << caching;
  EXPECT_GE(max_age, expires - halvora::Timestamp::now().unix_seconds() - 1) << caching;

  // Another picture to borrow the signature for: the next alert's.
  ASSERT_NO_FATAL_FAILURE(post(2));
  ASSERT_TRUE(eventually([&] {
    return events(*system_, print_, "obico_failure_alert").size() == 2 && !alert_image_id(0).empty();
  }, 60s));
  const std::string other = alert_image_id(0);
  ASSERT_NE(other, image);
  const std::string key = read_file(system_->settings.state_dir / "picture-link.key");
  ASSERT_EQ(key.size(), halvora::notify::kLinkKeyBytes);
  EXPECT_EQ(mode_of(system_->settings.state_dir / "picture-link.key") & 0777, 0600u);
  const std::int64_t past = halvora::Timestamp::now().unix_seconds() - 60;
  std::string altered = target;
  altered.back() = altered.back() == '0' ? '1' : '0';
  std::string borrowed = target;
  borrowed.replace(borrowed.find(image), image.size(), other);
  struct Case {
    std::string name, path;
    int status;
  };
  const Case cases[] = {
      {"expired", fmt::format("/pictures/{}?expires={}&signature={}", image, past,
                              halvora::notify::picture_signature(key, image, past)), 410},
      {"altered", altered, 403},
      {"borrowed for another picture", borrowed, 403},
      {"without its signature", target.substr(0, target.find('&')), 404},
      {"beyond the picture", "/pictures/" + image + "/../../v1/prints" + target.substr(target.find('?')), 404},
      {"the API without a credential", "/v1/images/" + image + "/content", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer refused = get(c.path);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    EXPECT_NE(refused.body, bytes->body);
  }
}

// The demo's agent pauses and escalates: the print waits for a person, is
// told once, reminded at doubling gaps with the time waited, and its end is
// told at once.
TEST_F(NotifyTest, AWaitingPrintIsRemindedOfAtDoublingGapsAndItsEndIsTold) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_NO_FATAL_FAILURE(start(kEscalating, [&](ServerSettings& s) {
    // No look starts a turn of its own: on a busy machine one began before
    // the alert was handled, paused and escalated, and the alert's turn then
    // ended that wait and found the print paused already.
    s.observation_interval_s = 3600;
    s.notify_tables = url_table("phone", receiver->url("/hook"), "\"escalation\"") +
                      "remind_after_s = 2\n";
  }));
  ASSERT_NO_FATAL_FAILURE(post());
  ASSERT_TRUE(eventually([&] { return !events(*system_, print_, "print_waiting").empty(); }, 60s))
      << stderr_text();
  ASSERT_TRUE(eventually([&] { return told(*receiver, "reminder").size() == 3; }, 60s))
      << stderr_text();
  EXPECT_EQ(told(*receiver, "escalation").size(), 1u);
  const auto reminders = told(*receiver, "reminder");
  const std::uint64_t gaps[] = {2, 6, 14};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t waited = reminders[i].find("waited_s")->as_unsigned();
    EXPECT_GE(waited, gaps[i]);
    EXPECT_LT(waited, gaps[i] + 3);
    EXPECT_TRUE(text_at(reminders[i], "message")
                    .starts_with("Still waiting for a person, less than a minute now. Loose strands beside "
                                 "the part: the print is failing (confidence high). The agent read "
                                 "the print's context, paused the print."))
        << text_at(reminders[i], "message");
    EXPECT_EQ(text_at(reminders[i], "confidence"), "high");
    EXPECT_FALSE(text_at(reminders[i], "image_id").empty());
  }
  auto resumed = system_->halvora({"resume", "--print-id", print_, "--actor", "operator",
                                   "--reason", "looked, all well"});
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_EQ(resumed->status, 0) << resumed->err;
  ASSERT_TRUE(eventually([&] { return !told(*receiver, "wait_ended").empty(); }, 10s))
      << stderr_text();
  // Said as a person says it: "within a minute", or "after 2 minutes" on a slow machine.
  const std::string ended = text_at(told(*receiver, "wait_ended").front(), "message");
  EXPECT_TRUE(ended.starts_with("The operator resumed it within a minute") ||
              ended.starts_with("The operator resumed it after "))
      << ended;
}

TEST_F(NotifyTest, AReceiverDownWhenItHappensIsToldOnceWhenItComesBack) {
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(escalate_to_a_receiver_down(port));
  const codec::Value failed = events(*system_, print_, "notification_failed").back();
  EXPECT_EQ(text_at(*failed.find("payload"), "error").substr(0, 24), "could not be reached: Co");

  auto receiver = start_fake_receiver(receiver_dir_, "receiver-requests", port);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_TRUE(eventually([&] { return events(*system_, print_, "notification_sent").size() == 1; }, 60s))
      << stderr_text();
  EXPECT_EQ(told(*receiver, "escalation").size(), 1u);
  const codec::Value sent = events(*system_, print_, "notification_sent").front();
  EXPECT_GT(sent.find("payload")->find("attempts")->as_unsigned(), 1u);
}

TEST_F(NotifyTest, AKillBetweenTheEventAndItsDeliveryDeliversItOnceAfterTheRestart) {
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(escalate_to_a_receiver_down(port));
  std::optional<Peer> receiver;
  auto restarted = system_->restart(SIGKILL, [&] {
    auto started = start_fake_receiver(receiver_dir_, "receiver-requests", port);
    ASSERT_TRUE(started) << started.error();
    receiver.emplace(std::move(*started));
  });
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(eventually([&] { return events(*system_, print_, "notification_sent").size() == 1; }, 60s))
      << stderr_text();
  EXPECT_EQ(told(*receiver, "escalation").size(), 1u);
}

TEST_F(NotifyTest, ASignedOutToolsFailingTurnsGiveOneMessageAndAreCounted) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_NO_FATAL_FAILURE(start("@replay claude-json 1\n", [&](ServerSettings& s) {
    s.public_url = "https://halvora.example.org/";
    s.notify_tables = url_table("phone", receiver->url("/hook"), "\"turn_failed\"");
  }));
  for (int n = 1; n <= 3; ++n) {
    ASSERT_NO_FATAL_FAILURE(post(n));
    ASSERT_TRUE(eventually([&] { return system_->agent.entries("exit").size() >= static_cast<std::size_t>(n); }, 120s));
    ASSERT_TRUE(eventually([&] {
      std::size_t failures = 0;
      for (const codec::Value& event : events(*system_, print_, "port_failure")) {
        if (text_at(*event.find("payload"), "site") == "supervision_turn") ++failures;
      }
      return failures >= static_cast<std::size_t>(n);
    }, 60s)) << stderr_text();
  }
  ASSERT_TRUE(eventually([&] { return events(*system_, print_, "notification_sent").size() == 1; }, 30s));
  const auto messages = told(*receiver, "turn_failed");
  ASSERT_EQ(messages.size(), 1u);
  // What a phone shows whole: what happened and where to read what to do,
  // the tool's paths and the command that signs it in left to the page.
  const std::string link = "https://halvora.example.org/prints/" + print_;
  const std::string message = text_at(messages[0], "message");
  ASSERT_TRUE(message.ends_with("\n" + link)) << message;
  const std::string lead = before_link(message, link);
  EXPECT_LE(lead.size(), 200u) << lead;
  EXPECT_EQ(lead,
            "A supervision turn of the print of benchy.gcode failed: the agent tool is not signed "
            "in. The page says what to do.");
}

// An alert on a print the operator had paused: the agent's pause is refused
// as the print is paused already, and the escalation says so rather than
// that the pause failed with an exit status.
TEST_F(NotifyTest, AnEscalationOnAPrintAlreadyPausedSaysItWasAlreadyPaused) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_NO_FATAL_FAILURE(start(kEscalating, [&](ServerSettings& s) {
    s.public_url = "https://halvora.example.org/";
    s.notify_tables = url_table("phone", receiver->url("/hook"), "\"escalation\"");
  }));
  auto paused = system_->halvora({"pause", "--print-id", print_, "--actor", "operator", "--reason", "a look"});
  ASSERT_TRUE(paused && paused->status == 0) << (paused ? paused->err : paused.error());
  ASSERT_EQ(settled_state(*system_->octoprint), "Paused");
  ASSERT_NO_FATAL_FAILURE(post());
  ASSERT_TRUE(eventually([&] { return !told(*receiver, "escalation").empty(); }, 120s)) << stderr_text();
  // The agent's own account gives the pause's exit status.
  const auto commands = system_->agent.entries("command");
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(codec::compact(*commands.back().find("status")), "5") << codec::compact(commands.back());
  const std::string link = "https://halvora.example.org/prints/" + print_;
  EXPECT_EQ(before_link(text_at(told(*receiver, "escalation").front(), "message"), link),
            "Loose strands beside the part: the print is failing (confidence high). The agent read "
            "the print's context, found the print was already paused.");
}

// The agent's own pause, then an alert before its interval has passed: its
// second pause finds the print paused, and every message, and `history`,
// say so rather than that the policy refused it.
TEST_F(NotifyTest, APauseSoonAfterTheAgentsOwnIsToldAsFindingThePrintPaused) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_NO_FATAL_FAILURE(start(kEscalating, [&](ServerSettings& s) {
    s.public_url = "https://halvora.example.org/";
    s.agent_min_interval_s = 3600;
    s.notify_tables = url_table("phone", receiver->url("/hook"));
  }));
  ASSERT_NO_FATAL_FAILURE(post(1));
  ASSERT_TRUE(eventually([&] { return !told(*receiver, "escalation").empty(); }, 120s)) << stderr_text();
  ASSERT_EQ(settled_state(*system_->octoprint), "Paused");
  ASSERT_NO_FATAL_FAILURE(post(2));
  ASSERT_TRUE(eventually([&] { return events(*system_, print_, "agent_assessment").size() == 2; }, 120s))
      << stderr_text();
  // A second escalation of the print waits for the minute after the first.
  ASSERT_TRUE(eventually([&] { return told(*receiver, "escalation").size() == 2; }, 120s)) << stderr_text();
  const std::string link = "https://halvora.example.org/prints/" + print_;
  const std::string found =
      "The agent read the print's context, found the print was already paused";
  EXPECT_EQ(before_link(text_at(told(*receiver, "escalation").back(), "message"), link),
            "Loose strands beside the part: the print is failing (confidence high). " + found + ".");
  for (const codec::Value& document : all_told(*receiver)) {
    EXPECT_EQ(text_at(document, "message").find("refused"), std::string::npos) << codec::compact(document);
  }
  auto history = system_->halvora({"history", "--print-id", print_});
  ASSERT_TRUE(history && history->status == 0) << (history ? history->err : history.error());
  EXPECT_NE(history->out.find("payload.assessment.did: " + found + "\n"), std::string::npos) << history->out;
  EXPECT_EQ(history->out.find("exited"), std::string::npos) << history->out;
}

// A policy's reason reads as words in the message and in `history` alike,
// never as its code name or its figures' JSON.
TEST_F(NotifyTest, APolicysReasonReadsAsWordsInTheMessageAndInHistory) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_NO_FATAL_FAILURE(start(
      "set-feedrate-factor --print-id {print_id} --actor {actor} --factor 3 --reason 'faster'\n"
      "@summary the first layers are fine\n@confidence high\n@continue yes\n@why x\n@escalate yes\n",
      [&](ServerSettings& s) {
        s.public_url = "https://halvora.example.org/";
        s.notify_tables = url_table("phone", receiver->url("/hook"), "\"escalation\"");
      }));
  ASSERT_NO_FATAL_FAILURE(post());
  ASSERT_TRUE(eventually([&] { return !told(*receiver, "escalation").empty(); }, 120s)) << stderr_text();
  const std::string link = "https://halvora.example.org/prints/" + print_;
  const std::string message = before_link(text_at(told(*receiver, "escalation").front(), "message"), link);
  const std::string asked = "asked to set the feed rate (3), which the policy refused: 3 is not between ";
  EXPECT_NE(message.find(asked), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with(", as the policy allows.")) << message;
  auto history = system_->halvora({"history", "--print-id", print_});
  ASSERT_TRUE(history && history->status == 0) << (history ? history->err : history.error());
  const std::size_t did = history->out.find("payload.assessment.did: The agent ");
  ASSERT_NE(did, std::string::npos) << history->out;
  const std::string line = history->out.substr(did, history->out.find('\n', did) - did);
  EXPECT_NE(message.find(line.substr(line.find("The agent "))), std::string::npos) << line << "\n" << message;
  for (const std::string_view code : {"out_of_bounds", "{", "exited"}) {
    EXPECT_EQ(message.find(code), std::string::npos) << message;
    EXPECT_EQ(line.find(code), std::string::npos) << line;
  }
}

// A key the service's environment hands the tool comes before any sign-in:
// refused by the provider, it is named with where to mend it, on the turn's
// record, in the log and in the message, and no sign-in is offered.
TEST_F(NotifyTest, ARefusedKeyFromTheServersEnvironmentIsNamedNotSignIn) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_NO_FATAL_FAILURE(start(
      "@error Invalid API key \u00b7 Please run /login\n",
      [&](ServerSettings& s) {
        s.public_url = "https://halvora.example.org/";
        s.notify_tables = url_table("phone", receiver->url("/hook"), "\"turn_failed\"");
      },
      {{"ANTHROPIC_API_KEY", "sk-ant-refused-by-the-provider"}}));
  ASSERT_NO_FATAL_FAILURE(post());
  ASSERT_TRUE(eventually([&] { return !events(*system_, print_, "turn_ended").empty(); }, 120s))
      << stderr_text();
  const std::string advice(kHandedAnthropicKeyAdvice);
  const codec::Value ended = *events(*system_, print_, "turn_ended").front().find("payload");
  const std::string cause = text_at(ended, "cause");
  // What to do, then the tool's words.
  const std::string ending =
      advice + ". `claude-code` exited with status 1; it said: Invalid API key \u00b7 Please run /login";
  EXPECT_TRUE(cause.ends_with(ending)) << cause;
  EXPECT_EQ(cause.find("halvora sign-in"), std::string::npos) << cause;
  std::string warning;
  std::istringstream log(stderr_text());
  for (std::string line; std::getline(log, line);) {
    if (line.find("a supervision turn for print " + print_ + " failed") != std::string::npos) warning = line;
  }
  EXPECT_TRUE(warning.ends_with(ending)) << stderr_text();

  ASSERT_TRUE(eventually([&] { return !told(*receiver, "turn_failed").empty(); }, 30s)) << stderr_text();
  const std::string link = "https://halvora.example.org/prints/" + print_;
  EXPECT_EQ(before_link(text_at(told(*receiver, "turn_failed")[0], "message"), link),
            "A supervision turn of the print of benchy.gcode failed: the provider refused "
            "ANTHROPIC_API_KEY from the server's environment. The page says what to do.");
}

TEST_F(NotifyTest, APrinterUnreadIsToldOnceAndOnceMoreWhenItAnswersAgain) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_NO_FATAL_FAILURE(start("", [&](ServerSettings& s) {
    s.octoprint_unread_after_s = 1;  // read every 200 ms
    s.notify_tables = url_table("phone", receiver->url("/hook"), "\"printer_unread\"");
  }));
  const Peer& octoprint = *system_->octoprint;
  auto failing = octoprint.control(
      "fail", codec::Value::object({{"status", 500}, {"count", 1000000}}));
  ASSERT_TRUE(failing && failing->status < 300) << (failing ? failing->body : failing.error());
  ASSERT_TRUE(eventually([&] { return told(*receiver, "printer_unread").size() == 1; }, 60s))
      << stderr_text();
  // Down for five times as long again: still the one message.
  const auto reads = [&] { return octoprint.requests_to("GET", "/api/printer").size(); };
  const std::size_t then = reads();
  ASSERT_TRUE(eventually([&] { return reads() >= then + 25; }, 60s));
  EXPECT_EQ(told(*receiver, "printer_unread").size(), 1u);

  auto cleared = octoprint.control("clear", codec::Value::object({}));
  ASSERT_TRUE(cleared && cleared->status < 300);
  // Told at once, not held back for the minute since the first message.
  ASSERT_TRUE(eventually([&] { return told(*receiver, "printer_unread").size() == 2; }, 5s))
      << stderr_text();
  const auto messages = told(*receiver, "printer_unread");
  EXPECT_TRUE(text_at(messages[0], "title").starts_with("halvora: the printer could not be read for "))
      << text_at(messages[0], "title");
  EXPECT_NE(text_at(messages[0], "message").find("500"), std::string::npos)
      << text_at(messages[0], "message");
  EXPECT_EQ(text_at(messages[1], "title"), "halvora: the printer answers again");
  EXPECT_EQ(messages[1].find("folded"), nullptr);
  // Both on the printer's history, with their deliveries.
  auto history = system_->halvora({"printer-history", "--kinds", "printer_unread", "--kinds",
                                   "printer_read_again", "--kinds", "notification_sent"});
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->status, 0) << history->err;
  for (std::string_view line : {"kind: printer_unread\n", "kind: printer_read_again\n",
                                "payload.notice: printer_unread\n"}) {
    EXPECT_NE(history->out.find(line), std::string::npos) << line << "\n" << history->out;
  }
}

// The turn that crosses the spending bound has it told as it ends, not at
// the next look two minutes on; an alert the bound then holds back is told at
// once, as itself with its picture; raised in the configuration, which takes
// a restart, the bound frees turns and that is told too.
TEST_F(NotifyTest, TheBoundsCrossingAHeldBackAlertAndTheBoundsRaisingAreEachToldAtOnce) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_NO_FATAL_FAILURE(start("@usage 100 10 0 0 0.0523\n@summary all well\n@continue yes\n",
                                [&](ServerSettings& s) {
                                  s.public_url = "https://halvora.example.org/";
                                  s.max_cost_usd_per_day = 0.05;
                                  s.alerts_past_the_bound = false;
                                  s.observation_interval_s = 600;
                                  s.notify_tables = url_table("phone", receiver->url("/hook"));
                                }));
  const auto bound_told = [&] { return told(*receiver, "spending_bound"); };
  ASSERT_NO_FATAL_FAILURE(post(1));
  ASSERT_TRUE(eventually([&] { return !events(*system_, print_, "turn_ended").empty(); }, 60s))
      << stderr_text();
  ASSERT_TRUE(eventually([&] { return bound_told().size() == 1; }, 10s)) << stderr_text();
  // What a phone shows whole, then the page's account of the turns.
  const std::string page = "https://halvora.example.org/";
  const std::string crossed = text_at(bound_told()[0], "message");
  EXPECT_EQ(text_at(bound_told()[0], "title"), "halvora: the supervision turns reached their spending bound");
  ASSERT_TRUE(crossed.ends_with("\n" + page)) << crossed;
  EXPECT_EQ(before_link(crossed, page),
            "Supervision turns spent US$0.0523 in 24 hours, reaching the daily bound of US$0.05: "
            "looks start no turn, nor do alerts. To go on, raise `supervisor.max_cost_usd_per_day` "
            "and restart the server.");
  EXPECT_LE(before_link(crossed, page).size(), 200u);

  // Held back: told within seconds (a few more allowed for a loaded
  // machine), not at the next look ten minutes on, as the alert itself,
  // with its picture.
  ASSERT_NO_FATAL_FAILURE(post(2));
  const auto held = [&] { return told(*receiver, "not_supervised"); };
  ASSERT_TRUE(eventually([&] { return held().size() == 1; }, 10s)) << stderr_text();
  const auto alerts = events(*system_, print_, "obico_failure_alert");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(text_at(held()[0], "event_id"), text_at(alerts[0], "id"));
  EXPECT_EQ(text_at(held()[0], "image_id"), alert_image_id(0));
  EXPECT_FALSE(alert_image_id(0).empty());
  EXPECT_NE(text_at(held()[0], "message").find("US$0.0523"), std::string::npos)
      << text_at(held()[0], "message");

  // Raised, which takes a restart; the next alert finds turns free.
  auto restarted = system_->restart(SIGTERM, [&] {
    system_->settings.max_cost_usd_per_day = 1.0;
    write_server_config(system_->config, system_->settings);
  });
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_NO_FATAL_FAILURE(post(3));
  ASSERT_TRUE(eventually([&] { return bound_told().size() == 2; }, 10s)) << stderr_text();
  EXPECT_EQ(text_at(bound_told()[1], "title"),
            "halvora: the supervision turns are below their spending bound again");
  EXPECT_NE(text_at(bound_told()[1], "message").find("the daily bound of US$1.00"), std::string::npos)
      << text_at(bound_told()[1], "message");
}

// Each target has a thread of its own: a program that hangs until its bound
// holds back neither another program nor an address.
TEST_F(NotifyTest, ATargetThatHangsDelaysNoOther) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  const auto told_file = receiver_dir_.path() / "told";
  const auto script = receiver_dir_.path() / "tell.sh";
  std::ofstream(script) << "#!/bin/sh\ncat >> " << told_file.string() << "\necho >> "
                        << told_file.string() << "\n";
  ::chmod(script.c_str(), 0700);
  ASSERT_NO_FATAL_FAILURE(start(kEscalating, [&](ServerSettings& s) {
    s.notify_tables = "[[notify]]\nname = \"hangs\"\ncommand = [\"/bin/sleep\", \"600\"]\n" +
                      fmt::format("[[notify]]\nname = \"log\"\ncommand = [\"{}\"]\n", script.string()) +
                      url_table("phone", receiver->url("/hook"));
  }));
  ASSERT_NO_FATAL_FAILURE(post());
  ASSERT_TRUE(eventually([&] { return !events(*system_, print_, "agent_assessment").empty(); }, 60s))
      << stderr_text();
  const auto assessed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    return !told(*receiver, "escalation").empty() &&
           read_file(told_file).find("\"kind\":\"escalation\"") != std::string::npos;
  }, 20s)) << stderr_text();
  // The hanging program is still under way, within its 30 s bound (the
  // others' deliveries may take seconds on a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - assessed, 20s);
}

TEST_F(NotifyTest, NotifyTestSaysEachOutcomeAndItsStatusWhetherAllWereDelivered) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_NO_FATAL_FAILURE(start("", [&](ServerSettings& s) {
    s.notify_tables = url_table("phone", receiver->url("/hook")) +
                      "[[notify]]\nname = \"broken\"\ncommand = [\"false\"]\n";
  }));
  struct Case {
    std::vector<std::string> words;
    int status;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {{"notify-test"}, 7,
       {"the target `phone` took the test message: 200 OK",
        "the target `broken` did not take the test message: it exited with status 1"}},
      {{"notify-test", "--name", "phone"}, 0, {"the target `phone` took the test message: 200 OK"}},
      {{"notify-test", "--name", "nobody"}, 7,
       {"no notification target is named `nobody`; the configuration names `phone`, `broken`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto run = system_->halvora(c.words);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, c.status) << run->out << run->err;
    for (const std::string& said : c.said) {
      EXPECT_NE((run->out + run->err).find(said), std::string::npos) << said << "\n" << run->out << run->err;
    }
  }
  EXPECT_EQ(told(*receiver, "test").size(), 2u);
  auto history = system_->halvora({"printer-history", "--kinds", "notification_failed"});
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->status, 0) << history->err;
  EXPECT_NE(history->out.find("exited with status 1"), std::string::npos) << history->out << history->err;
}

}  // namespace
}  // namespace halvora::e2e
