// The pictures of a print reach whoever may see them, wherever the command
// runs: a turn's agent in its sandbox, which shows no picture but the turn's
// own, gets every other picture of its print through the API and no other
// print's; an operator whose host or user cannot read the state directory gets
// them the same way. What a picture came from is kept and answered without its
// secrets.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "halvora-types/crypto.h"

namespace halvora::e2e {
namespace {

using codec::Value;

constexpr std::string_view kCameraPath = "/webcam/snapshot.png?token=cam-secret#cam-fragment";
constexpr std::string_view kAlertPath = "/images/alert.png?X-Amz-Signature=alert-secret#alert-fragment";
// What no record, answer or log line may show.
constexpr std::string_view kSecrets[] = {"cam-secret", "cam-fragment", "alert-secret",
                                         "alert-fragment", "alert-password"};

std::string text_of(const Value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::string sha256_hex(std::string_view bytes) { return crypto::hex(crypto::sha256(bytes)); }

std::string bytes_of_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The value of the "member: value" line of a command's plain output.
std::string line_value(std::string_view out, std::string_view member) {
  std::istringstream lines{std::string(out)};
  const std::string lead = std::string(member) + ": ";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(lead)) return line.substr(lead.size());
  }
  return "";
}

// Every text the images table keeps, read from the database beside the server.
std::vector<std::string> stored_sources(const System& system) {
  std::vector<std::string> sources;
  sqlite3* db = nullptr;
  const auto database = system.settings.state_dir / "halvora.sqlite3";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT coalesce(source_url, '') FROM images ORDER BY fetched_at", -1,
                           &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        sources.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return sources;
}

class PicturesTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = System::start({.adjust = [](ServerSettings& s) {
      s.camera_snapshot_url = *s.obico_url + std::string(kCameraPath);
    }});
    ASSERT_TRUE(started) << started.error();
    system_ = std::move(*started);
    // A picture of the benchy before, then the cube's print, whose older
    // picture is the camera's.
    auto first = system_->active_print();
    ASSERT_TRUE(first) << first.error();
    ASSERT_NO_FATAL_FAILURE(look(*first, other_image_, other_sha_));
    auto job = system_->octoprint->control("job", Value::object({{"file", "calibration cube.gcode"}}));
    ASSERT_TRUE(job && job->status == 200) << (job ? job->body : job.error());
    auto print = system_->active_print();
    ASSERT_TRUE(print) << print.error();
    print_ = *print;
    ASSERT_NE(print_, *first);
    ASSERT_NO_FATAL_FAILURE(look(print_, older_image_, older_sha_));
  }

  // The operator's look at `print`: the frame's id and digest.
  void look(const std::string& print, std::string& image, std::string& sha256) {
    auto looked = system_->api("GET", fmt::format("/v1/prints/{}/look", print));
    ASSERT_TRUE(looked && looked->status == 200) << (looked ? looked->body : looked.error());
    const Value answer = looked->json();
    image = text_of(answer.find("frame") ? answer.find("frame")->find("id") : nullptr);
    sha256 = text_of(answer.find("frame") ? answer.find("frame")->find("sha256") : nullptr);
    ASSERT_FALSE(image.empty()) << looked->body;
  }

  // Posts an alert about the cube's print and waits for its turn's answer.
  void alert_and_await_turn() {
    auto posted = system_->post_alert(failure_alert_body(
        7, {.id = 43, .filename = "calibration cube.gcode"}, system_->obico->url(kAlertPath)));
    ASSERT_TRUE(posted && posted->status == 202) << (posted ? posted->body : posted.error());
    ASSERT_TRUE(eventually([&] { return !system_->agent.entries("answer").empty(); }, 120s))
        << system_->server->child.stderr_text();
  }

  // The operator's `image` where the state directory cannot be read, checked.
  void image_where_the_state_is_unreadable(bool as_nobody);

  // The operator's command where the state directory cannot be read: as
  // nobody, or in a mount namespace of its own whose state directory is
  // empty, as on another host; its temporary directory `tmp`.
  std::expected<Child, std::string> run_where_the_state_is_unreadable(const std::vector<std::string>& args,
                                                                      const TempDir& tmp, bool as_nobody) {
    std::vector<std::string> argv = {halvora_program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!as_nobody) {
      argv.insert(argv.begin(), {"/usr/bin/bwrap", "--dev-bind", "/", "/", "--tmpfs",
                                 system_->settings.state_dir.string(), "--"});
    }
    return Child::start({.argv = argv,
                         .env = {{"HALVORA_SERVER", system_->server->url()},
                                 {"HALVORA_CREDENTIAL", std::string(System::kOperatorCredential)},
                                 {"HOME", tmp.path().string()},
                                 {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                 {"TMPDIR", tmp.path().string()}},
                         .user = as_nobody ? std::optional(std::pair<uid_t, gid_t>{65534, 65534}) : std::nullopt});
  }

  // The bytes the fake camera serves, fetched straight from it.
  std::string camera_bytes() const {
    auto frame = http_url(system_->obico->url("/webcam/frame.png"), {});
    EXPECT_TRUE(frame && frame->status == 200);
    return frame ? frame->body : "";
  }

  std::unique_ptr<System> system_;
  std::string print_;
  std::string older_image_, older_sha_;
  std::string other_image_, other_sha_;
};

// Inside its sandbox the agent looks and reads an older picture, each a file
// it can open with the stored bytes; another print's picture is refused.
TEST_F(PicturesTest, TheAgentSeesEveryPictureOfItsPrintAndNoOther) {
  system_->agent.write_script(fmt::format(
      "look --print-id {{print_id}}\nimage --image-id {}\nimage --image-id {}\n@summary looked\n",
      older_image_, other_image_));
  ASSERT_NO_FATAL_FAILURE(alert_and_await_turn());
  const auto commands = system_->agent.entries("command");
  ASSERT_EQ(commands.size(), 3u) << system_->server->child.stderr_text();
  const std::string camera = camera_bytes();
  auto alert_picture = http_url(system_->obico->url("/images/alert.png"), {});
  ASSERT_TRUE(alert_picture && alert_picture->status == 200);
  ASSERT_NE(camera, alert_picture->body) << "the fake camera serves a picture of its own";

  const struct {
    std::string name;
    std::string member;  // the path's
    std::string sha256;  // as the answer's record gives it
    std::string expected_sha256;
  } reads[] = {
      {"look", "image_path", line_value(text_of(commands[0].find("stdout")), "frame.sha256"),
       sha256_hex(camera)},
      {"image of an older picture", "path",
       line_value(text_of(commands[1].find("stdout")), "record.sha256"), older_sha_},
  };
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(reads[i].name);
    const Value& command = commands[i];
    ASSERT_EQ(command.find("status")->as_number(), 0) << text_of(command.find("stderr"));
    EXPECT_EQ(reads[i].sha256, reads[i].expected_sha256);
    const Value* files = command.find("files");
    ASSERT_TRUE(files && files->is_array() && files->as_array().size() == 1)
        << text_of(command.find("stdout"));
    const Value& file = files->as_array()[0];
    EXPECT_EQ(text_of(file.find("member")), reads[i].member);
    EXPECT_TRUE(text_of(file.find("path")).starts_with("/tmp/halvora-pictures-")) << text_of(file.find("path"));
    ASSERT_TRUE(file.find("hex")) << text_of(file.find("error"));
    EXPECT_EQ(sha256_hex(bytes_of_hex(text_of(file.find("hex")))), reads[i].expected_sha256);
    EXPECT_EQ(file.find("mode")->as_number(), 0600);
  }
  const Value& refused = commands[2];
  EXPECT_EQ(refused.find("status")->as_number(), 7);
  EXPECT_NE(text_of(refused.find("stderr"))
                .find("the supervisor answered 403: this request authenticated as the agent in session"),
            std::string::npos)
      << text_of(refused.find("stderr"));
  EXPECT_NE(text_of(refused.find("stderr")).find("a supervision turn's credential reaches its own print alone"),
            std::string::npos)
      << text_of(refused.find("stderr"));
  EXPECT_EQ(text_of(refused.find("stdout")), "");
}

// Where the state directory cannot be read, the operator's `image` gets the
// picture's bytes all the same: as another user of the server's host (run as
// `nobody`), and on a host where the state directory is not there at all.
void PicturesTest::image_where_the_state_is_unreadable(bool as_nobody) {
  auto programs = ProgramsForOtherUsers::make();
  ASSERT_TRUE(programs) << programs.error();
  TempDir tmp;
  if (as_nobody) {
    ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
  }
  auto child = run_where_the_state_is_unreadable({"image", "--image-id", older_image_}, tmp, as_nobody);
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(child->wait(60s), 0) << child->stderr_text();
  const std::string path = line_value(child->stdout_text(), "path");
  const uid_t user = as_nobody ? 65534 : ::geteuid();
  EXPECT_EQ(path, fmt::format("{}/halvora-pictures-{}/{}.png", tmp.path().string(), user, older_sha_))
      << child->stdout_text();
  EXPECT_EQ(sha256_hex(read_file(path)), older_sha_);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(child->stderr_text(), "");
}

TEST_F(PicturesTest, TheOperatorsImageGetsTheBytesWhereTheStateIsNotReadable) {
  image_where_the_state_is_unreadable(false);
}

TEST_F(PicturesTest, TheOperatorsImageGetsTheBytesAsAnotherUserOfTheHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may run a command as another user";
  image_where_the_state_is_unreadable(true);
}

// Looking again at a camera whose picture has not changed keeps no second
// file: each look is a picture record of its own, and the command that
// fetches it keeps its bytes once.
TEST_F(PicturesTest, LookingTwiceKeepsOneFile) {
  TempDir tmp;
  std::vector<std::string> frames, paths;
  for (int i = 0; i < 2; ++i) {
    auto child = run_where_the_state_is_unreadable({"look", "--print-id", print_}, tmp, false);
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child->wait(60s), 0) << child->stderr_text();
    frames.push_back(line_value(child->stdout_text(), "frame.id"));
    paths.push_back(line_value(child->stdout_text(), "image_path"));
  }
  EXPECT_NE(frames[0], frames[1]);
  EXPECT_EQ(paths[0], paths[1]);
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path())) {
    if (!entry.is_directory()) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept, std::vector<std::filesystem::path>{paths[0]});
  EXPECT_EQ(read_file(kept[0]), camera_bytes());
}

// A signed alert, a signed camera and an alert whose picture's address holds
// a password: the images keep where each picture came from as the log shows
// it, no answer shows more, and the dropped picture is told once.
TEST_F(PicturesTest, APicturesSourceIsKeptAndAnsweredWithoutItsSecrets) {
  system_->agent.write_script("look --print-id {print_id}\ncontext\n@summary looked\n");
  ASSERT_NO_FATAL_FAILURE(alert_and_await_turn());
  const std::string obico = system_->obico->address;
  const std::string with_password = "http://user:alert-password@" + obico + "/images/secret.png";
  auto posted = system_->post_alert(
      failure_alert_body(7, {.id = 43, .filename = "calibration cube.gcode"}, with_password));
  ASSERT_TRUE(posted && posted->status == 202) << (posted ? posted->body : posted.error());
  const std::string dropped = fmt::format(
      "halvora: warning: an alert's picture is not fetched: its address \"http://{}/images/secret.png\" "
      "will not do, as it carries user information",
      obico);
  Child& server = system_->server->child;
  ASSERT_TRUE(eventually([&] { return server.stderr_text().find(dropped) != std::string::npos; }))
      << server.stderr_text();

  const std::string camera = fmt::format("http://{}/webcam/snapshot.png?\u2026#\u2026", obico);
  const std::string alert = fmt::format("http://{}/images/alert.png?\u2026#\u2026", obico);
  EXPECT_EQ(stored_sources(*system_), (std::vector<std::string>{camera, camera, alert, camera}));

  std::vector<std::string> answers;
  for (const Value& command : system_->agent.entries("command")) {
    answers.push_back(text_of(command.find("stdout")) + text_of(command.find("stderr")));
  }
  for (const std::string& image : {older_image_, other_image_}) {
    auto read = system_->halvora({"image", "--image-id", image});
    ASSERT_TRUE(read && read->status == 0) << (read ? read->err : read.error());
    EXPECT_EQ(line_value(read->out, "record.source_url"), camera);
    answers.push_back(read->out + read->err);
  }
  auto look = system_->halvora({"look", "--print-id", print_});
  ASSERT_TRUE(look && look->status == 0) << (look ? look->err : look.error());
  answers.push_back(look->out + look->err);
  answers.push_back(server.stderr_text());
  std::size_t told = 0;
  for (std::size_t at = server.stderr_text().find(dropped); at != std::string::npos;
       at = server.stderr_text().find(dropped, at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u);
  for (const std::string& answer : answers) {
    for (std::string_view secret : kSecrets) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << secret << " in:\n" << answer;
    }
  }
}

// The operator's page shows the camera live: the pages open at once share
// one fetch of the camera an interval, what the camera shows changes what they
// get, nothing of it is recorded, and a camera that fails is said in words.
TEST_F(PicturesTest, TheLiveCameraIsSharedAndRecordsNothing) {
  const std::string target = fmt::format("/v1/prints/{}/camera", print_);
  const auto recorded = [&] {
    auto history = system_->api("GET", fmt::format("/v1/prints/{}/history?limit=1000", print_));
    EXPECT_TRUE(history && history->status == 200);
    const Value answer = history ? history->json() : Value();
    const Value* events = answer.find("events");
    return std::pair(events ? events->as_array().size() : 0, stored_sources(*system_).size());
  };
  const auto before = recorded();
  const std::string first = camera_bytes();
  const std::size_t fetched = system_->obico->requests_to("GET", "/webcam/").size();

  // Eight pages at once.
  std::vector<std::future<std::expected<HttpAnswer, std::string>>> pages;
  for (int i = 0; i < 8; ++i) {
    pages.push_back(std::async(std::launch::async, [&] { return system_->api("GET", target); }));
  }
  for (auto& page : pages) {
    auto answer = page.get();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_TRUE(answer->body == first) << "the camera's own bytes";
    for (const auto& [name, value] : {std::pair{"content-type", "image/png"}, {"cache-control", "no-store"}}) {
      const std::string* header = answer->header(name);
      EXPECT_EQ(header ? *header : "", value) << name;
    }
  }
  EXPECT_EQ(system_->obico->requests_to("GET", "/webcam/").size(), fetched + 1)
      << "one fetch for all the pages";

  // What the camera sees changes what the pages get, within an interval.
  auto alert_picture = http_url(system_->obico->url("/images/other.png"), {});
  ASSERT_TRUE(alert_picture && alert_picture->status == 200);
  const std::string second = alert_picture->body;
  ASSERT_NE(second, first);
  auto changed = http(system_->obico->address, {.method = "POST", .target = "/_fake/frame",
                                                .body = second, .content_type = "image/png"});
  ASSERT_TRUE(changed && changed->status == 204) << (changed ? changed->body : changed.error());
  EXPECT_TRUE(eventually([&] {
    auto answer = system_->api("GET", target);
    return answer && answer->status == 200 && answer->body == second;
  }, 15s)) << "the new picture is shown";

  // A camera that fails is said in words; it shows again once it answers.
  ASSERT_TRUE(system_->obico->control("fail", Value::object({{"path", "/webcam/"},
                                                             {"status", std::int64_t{503}},
                                                             {"count", std::int64_t{1000}}})));
  std::string said;
  EXPECT_TRUE(eventually([&] {
    auto answer = system_->api("GET", target);
    if (!answer || answer->status != 502) return false;
    said = text_of(answer->json().find("error"));
    return true;
  }, 15s));
  EXPECT_NE(said.find(" gave no picture ("), std::string::npos) << said;
  EXPECT_NE(said.find("the page keeps the last picture it has"), std::string::npos) << said;
  ASSERT_TRUE(system_->obico->control("clear", Value::object({})));
  EXPECT_TRUE(eventually([&] {
    auto answer = system_->api("GET", target);
    return answer && answer->status == 200;
  }, 15s));

  EXPECT_EQ(recorded(), before) << "no event and no picture recorded";
  const std::string log = system_->server->child.stderr_text();
  EXPECT_NE(log.find("the camera gave the operator's page no picture"), std::string::npos) << log;
  EXPECT_NE(log.find("the camera gives the operator's page pictures again"), std::string::npos) << log;
  for (std::string_view secret : kSecrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(said.find(secret), std::string::npos) << secret;
  }
}

// A camera that needs a login gets it from the file the configuration names,
// with its own address alone; no record, answer or log line carries it, and
// a login the camera refuses is told in words that say what to correct.
TEST(CameraLoginTest, TheLoginComesFromItsFileAndIsKeptNowhere) {
  struct Case {
    std::string_view login;
    bool fetched;
  };
  for (const Case& c : {Case{"admin:cam-password", true}, Case{"admin:wrong-password", false}}) {
    SCOPED_TRACE(c.login);
    auto started = System::start(
        {.obico = {.camera_authorization = "Basic YWRtaW46Y2FtLXBhc3N3b3Jk"},
         .adjust = [&](ServerSettings& s) {
           s.camera_snapshot_url = *s.obico_url + std::string(kCameraPath);
           s.camera_credentials_file = s.state_dir.parent_path() / "camera-login";
           std::ofstream(*s.camera_credentials_file) << c.login << "\n";
           ::chmod(s.camera_credentials_file->c_str(), 0600);
         }});
    ASSERT_TRUE(started) << started.error();
    System& system = **started;
    auto print = system.active_print();
    ASSERT_TRUE(print) << print.error();
    auto looked = system.api("GET", fmt::format("/v1/prints/{}/look", *print));
    ASSERT_TRUE(looked && looked->status == 200) << (looked ? looked->body : looked.error());
    const Value answer = looked->json();
    if (c.fetched) {
      EXPECT_NE(answer.find("frame"), nullptr) << looked->body;
      EXPECT_EQ(answer.find("camera_failure"), nullptr) << looked->body;
      EXPECT_EQ(stored_sources(system),
                std::vector<std::string>{fmt::format("http://{}/webcam/snapshot.png?\u2026#\u2026",
                                                     system.obico->address)});
    } else {
      EXPECT_NE(text_of(answer.find("camera_failure"))
                    .find("answered 401 Unauthorized: the camera refused the login in the file "
                          "`camera.credentials_file` names; correct the user and the password "
                          "there (`user:password`) and restart"),
                std::string::npos)
          << looked->body;
      EXPECT_TRUE(stored_sources(system).empty());
    }
    auto image_look = system.halvora({"look", "--print-id", *print});
    ASSERT_TRUE(image_look) << image_look.error();
    for (const std::string& text :
         {looked->body, image_look->out + image_look->err, system.server->child.stderr_text()}) {
      for (std::string_view secret : {"cam-password", "wrong-password", "admin", "YWRtaW4"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
      }
    }
  }
}

}  // namespace
}  // namespace halvora::e2e
