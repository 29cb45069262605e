/*
 * Runs the OctoPrint client over real HTTP against a TestServer that plays back scripted replies,
 * then checks the requests it received and the values or errors that came back. Replies are used
 * in order, so a server's list also lays out the conversation a test expects. Tables of cases
 * start a new server for each row, which keeps request counts separate. Many error messages are
 * compared in full, so a change of wording in the client or its payload types shows up here.
 */
#include "halvora-octoprint/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "halvora-octoprint/test_server.h"

namespace halvora::octoprint {
namespace {

using testing::answer;
using testing::Reply;
using testing::TestServer;

// The "/op" prefix lets the expected request lines show whether the client put it in front of a
// path. The fan can be commanded by default, so that fan requests get as far as the server.
OctoPrintPrinter printer_at(const TestServer& server, FanMode fan = FanMode::kCommandable) {
  return OctoPrintPrinter(OctoPrintConfig{
      .endpoint = server.endpoint("/op"),
      .api_key = "secret",
      .timeout = std::chrono::seconds(5),
      .fan = fan,
  });
}

// Dereferences the result of make() unchecked, so a test must pass a name that make() accepts.
FileName name(std::string text) { return *FileName::make(std::move(text)); }

// EXPECT_FALSE records a failure without stopping the test, so an unexpected success has to return
// something: a default error instead of reading one that is not there.
PrinterError error_of(const PrinterResult<void>& result) {
  EXPECT_FALSE(result);
  return result ? PrinterError{} : result.error();
}

TEST(LocalFilePathTest, PercentEncodesAllButUnreservedBytes) {
  // The two UTF-8 bytes of "é" are escaped one by one, and "%" itself becomes %25. The four marks
  // "-._~" pass through unchanged.
  EXPECT_EQ(local_file_path(name("a b\xC3\xA9-._~%#?.gcode")),
            "/api/files/local/a%20b%C3%A9-._~%25%23%3F.gcode");
}

TEST(OctoPrintPrinterTest, SendsEachActionsRequest) {
  // Storing the call as a function lets operations with different arguments share one table.
  struct Case {
    std::string name;
    std::function<PrinterResult<void>(OctoPrintPrinter&)> run;
    std::string line;
    std::string body;
  };
  // Bodies are compared as text, so the form of numbers counts: a temperature keeps its fraction
  // as 210.0, a percentage has none. 1.125 times 100 is 112.5 and rounds to 113. A fan at 150
  // percent comes to 382.5 and is held at 255, and one at -5 comes to -12.75 and is held at 0. An
  // infinite factor is sent as 0, while a bed target that is not a number is written as null.
  const Case cases[] = {
      {"pause", [](auto& p) { return p.pause(); }, "POST /op/api/job HTTP/1.1",
       R"({"action":"pause","command":"pause"})"},
      {"resume", [](auto& p) { return p.resume(); }, "POST /op/api/job HTTP/1.1",
       R"({"action":"resume","command":"pause"})"},
      {"cancel", [](auto& p) { return p.cancel(); }, "POST /op/api/job HTTP/1.1",
       R"({"command":"cancel"})"},
      {"feedrate", [](auto& p) { return p.set_feedrate_factor(1.0); },
       "POST /op/api/printer/printhead HTTP/1.1", R"({"command":"feedrate","factor":100})"},
      {"half feedrate", [](auto& p) { return p.set_feedrate_factor(0.5); },
       "POST /op/api/printer/printhead HTTP/1.1", R"({"command":"feedrate","factor":50})"},
      {"feedrate not finite", [](auto& p) { return p.set_feedrate_factor(INFINITY); },
       "POST /op/api/printer/printhead HTTP/1.1", R"({"command":"feedrate","factor":0})"},
      {"flowrate", [](auto& p) { return p.set_flowrate_factor(1.125); },
       "POST /op/api/printer/tool HTTP/1.1", R"({"command":"flowrate","factor":113})"},
      {"tool target", [](auto& p) { return p.set_tool_target_c(1, 210); },
       "POST /op/api/printer/tool HTTP/1.1", R"({"command":"target","targets":{"tool1":210.0}})"},
      {"bed target", [](auto& p) { return p.set_bed_target_c(60.5); },
       "POST /op/api/printer/bed HTTP/1.1", R"({"command":"target","target":60.5})"},
      {"bed target not finite", [](auto& p) { return p.set_bed_target_c(NAN); },
       "POST /op/api/printer/bed HTTP/1.1", R"({"command":"target","target":null})"},
      {"fan half", [](auto& p) { return p.set_fan_percent(50); },
       "POST /op/api/printer/command HTTP/1.1",
       R"({"command":"M106 S%(fan_pwm)s","parameters":{"fan_pwm":128}})"},
      {"fan above", [](auto& p) { return p.set_fan_percent(150); },
       "POST /op/api/printer/command HTTP/1.1",
       R"({"command":"M106 S%(fan_pwm)s","parameters":{"fan_pwm":255}})"},
      {"fan below", [](auto& p) { return p.set_fan_percent(-5); },
       "POST /op/api/printer/command HTTP/1.1",
       R"({"command":"M106 S%(fan_pwm)s","parameters":{"fan_pwm":0}})"},
  };
  for (const Case& c : cases) {
    // One reply is enough, since each of these operations makes a single request.
    TestServer server({answer(204, "")});
    OctoPrintPrinter printer = printer_at(server);
    auto result = c.run(printer);
    // The streamed text is evaluated on failure alone, so error() is not touched when the call
    // succeeded.
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    const auto requests = server.requests();
    // Has to be an ASSERT, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].line(), c.line) << c.name;
    EXPECT_EQ(requests[0].body, c.body) << c.name;
    // The line breaks on both sides make this match a complete header line and not a part of
    // another one.
    EXPECT_NE(requests[0].head.find("\r\nX-Api-Key: secret\r\n"), std::string::npos) << c.name;
  }
}

TEST(OctoPrintPrinterTest, StartSelectsThenStarts) {
  // Two replies for the two requests of a start. Their order matters, as the second acts on what
  // the first selected.
  TestServer server({answer(204, ""), answer(204, "")});
  OctoPrintPrinter printer = printer_at(server);
  ASSERT_TRUE(printer.start(name("my part.gcode")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The selection is posted to the file's own path with its space encoded, the start to the job.
  EXPECT_EQ(requests[0].line(), "POST /op/api/files/local/my%20part.gcode HTTP/1.1");
  EXPECT_EQ(requests[0].body, R"({"command":"select","print":false})");
  EXPECT_EQ(requests[1].line(), "POST /op/api/job HTTP/1.1");
  EXPECT_EQ(requests[1].body, R"({"command":"start"})");
}

TEST(OctoPrintPrinterTest, ARefusedSelectionStartsNothing) {
  // Scripts a reply for the selection alone; the count of one at the end shows that no start
  // followed.
  TestServer server({answer(404, R"({"error": "File not found"})")});
  OctoPrintPrinter printer = printer_at(server);
  EXPECT_EQ(error_of(printer.start(name("a.gcode"))).message(),
            "the printer refused the request with 404: File not found");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OctoPrintPrinterTest, AnAbsentFanIsNeverAsked) {
  // No reply is scripted, because the refusal has to come from the settings without a connection.
  TestServer server({});
  OctoPrintPrinter printer = printer_at(server, FanMode::kAbsent);
  EXPECT_EQ(error_of(printer.set_fan_percent(50)),
            PrinterError{PrinterError::Unsupported{Adjustable::fan()}});
  EXPECT_TRUE(server.requests().empty());
}

TEST(OctoPrintPrinterTest, StatusesBecomeErrors) {
  // 600 characters lie above the client's limit of 512, while the text named exact sits right on
  // it and must come back without an ellipsis.
  const std::string long_text(600, 'x');
  const std::string cut = std::string(512, 'x') + "\u2026";
  const std::string exact(512, 'y');
  struct Case {
    Reply reply;
    PrinterError error;
  };
  // Covers each branch of the status rules. White space around a plain answer is gone from the
  // error, and an "error" that is a number leaves the whole body as the text. In the last row "é"
  // counts as one character though it takes two bytes, so 511 letters fit after it.
  const Case cases[] = {
      {answer(401, long_text), {PrinterError::CredentialsRefused{cut}}},
      {answer(403, exact), {PrinterError::CredentialsRefused{exact}}},
      // OctoPrint's answer to a write under a key it does not know.
      {answer(400, "{\n  \"error\": \"CSRF validation failed\"\n}\n"),
       {PrinterError::CredentialsRefused{"CSRF validation failed"}}},
      {answer(400, R"({"error": "Unknown command: pause"})"),
       {PrinterError::Refused{400, "Unknown command: pause"}}},
      {answer(409, "  Printer is not operational\n"),
       {PrinterError::InvalidState{"Printer is not operational"}}},
      {answer(409, R"({"error": "Printer is not operational"})"),
       {PrinterError::InvalidState{"Printer is not operational"}}},
      {answer(500, ""), {PrinterError::Refused{500, ""}}},
      {answer(302, "", "Location: /login\r\n"), {PrinterError::Refused{302, ""}}},
      {answer(404, R"({"error": 3})"), {PrinterError::Refused{404, R"({"error": 3})"}}},
      {answer(500, "\xC3\xA9" + long_text),
       {PrinterError::Refused{500, "\xC3\xA9" + std::string(511, 'x') + "\u2026"}}},
  };
  for (const Case& c : cases) {
    TestServer server({c.reply});
    OctoPrintPrinter printer = printer_at(server);
    // pause() stands in for the other commands, whose answers go through the same status rules.
    EXPECT_EQ(error_of(printer.pause()), c.error) << c.reply.bytes;
  }
}

TEST(OctoPrintPrinterTest, TransportFailuresKeepTheirKind) {
  Endpoint closed;
  {
    // The server lives just long enough to supply an endpoint. It is gone at the closing brace, so
    // the connection below finds nobody listening.
    TestServer gone({});
    closed = gone.endpoint();
  }
  OctoPrintPrinter printer(OctoPrintConfig{.endpoint = closed, .api_key = "k"});
  const PrinterError unreachable = error_of(printer.cancel());
  EXPECT_TRUE(std::holds_alternative<PrinterError::Unreachable>(unreachable.cause));
  // Only the start of the message is compared, as the rest depends on the endpoint and the system.
  EXPECT_TRUE(
      unreachable.message().starts_with("the printer is unreachable: connecting to http://"))
      << unreachable.message();

  // Here bytes do arrive, but the first line is no HTTP status line. That has to be told apart
  // from a printer that cannot be reached.
  TestServer garbled({Reply{"SPDY/3 200\r\n\r\n"}});
  EXPECT_EQ(error_of(printer_at(garbled).cancel()),
            PrinterError{PrinterError::Unreadable{"\"SPDY/3 200\" is no status line"}});
}

constexpr std::string_view kPrinting = R"({
  "state": {"flags": {"operational": true, "printing": true}, "text": "Printing"},
  "temperature": {"bed": {"actual": 60.1, "offset": 0, "target": 60.0},
                  "tool0": {"actual": 214.8, "offset": 0, "target": 215.0}}
})";

TEST(OctoPrintPrinterTest, SnapshotReadsThePrinter) {
  TestServer server({answer(200, kPrinting)});
  OctoPrintPrinter printer = printer_at(server);
  // Taken before the request, as a lower bound for observed_at, whose exact value a test cannot
  // know.
  const Timestamp before = Timestamp::now();
  auto snapshot = printer.snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // at() throws when no request arrived, where an index would be undefined behaviour.
  EXPECT_EQ(server.requests().at(0).line(), "GET /op/api/printer?history=false HTTP/1.1");
  EXPECT_EQ(snapshot->connection, PrinterState::printing());
  ASSERT_EQ(snapshot->tools.size(), 1u);
  EXPECT_EQ(snapshot->tools[0].actual_c, (Reported{.value = 214.8}));
  EXPECT_GE(snapshot->observed_at, before);
}

TEST(OctoPrintPrinterTest, APrinterOfflineOrInErrorIsAState) {
  struct Case {
    std::string job_state;
    PrinterState state;
  };
  // "Offline after error" must read as offline although it contains the word error; the text after
  // "Error:" plays no part in the last row.
  const Case cases[] = {
      {"Offline", PrinterState::offline()},
      {"Offline after error", PrinterState::offline()},
      {"Error: Serial port closed unexpectedly", PrinterState::error()},
  };
  for (const Case& c : cases) {
    // The 409 makes the client ask for the job document, which the second reply supplies. The
    // state is pasted into the JSON unescaped, so the table must avoid quotes and backslashes.
    TestServer server({answer(409, R"({"error": "Printer is not operational"})"),
                       answer(200, R"({"job": {"file": {"name": null}}, "progress": {},
                                       "state": ")" +
                                       c.job_state + R"("})")});
    OctoPrintPrinter printer = printer_at(server);
    auto snapshot = printer.snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->connection, c.state) << c.job_state;
    // The job document knows no heaters, so tools and bed have to stay empty rather than hold
    // made-up readings.
    EXPECT_TRUE(snapshot->tools.empty());
    EXPECT_FALSE(snapshot->bed);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].line(), "GET /op/api/job HTTP/1.1");
  }
}

TEST(OctoPrintPrinterTest, UnreadableDocumentsNameThePath) {
  // Both bodies are valid JSON of the wrong shape and come with status 200, so the refusal stems
  // from decoding and not from the status. The column in the first message is that of the last
  // letter of null: the word fills columns 17 to 20.
  TestServer server({answer(200, R"({"temperature": null})"), answer(200, "[1, 2, 3, 4, 5]")});
  OctoPrintPrinter printer = printer_at(server);
  auto snapshot = printer.snapshot();
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message(),
            "the printer answered something unreadable: /api/printer?history=false answered "
            "something this port could not read: invalid type: null, expected a map at line 1 "
            "column 20");
  auto job = printer.job();
  ASSERT_FALSE(job);
  // Compares the part the client writes itself and leaves the decoder's own wording open.
  EXPECT_TRUE(job.error().message().starts_with(
      "the printer answered something unreadable: /api/job answered something this port could "
      "not read: "))
      << job.error().message();
}

TEST(OctoPrintPrinterTest, JobReadsTheJob) {
  // The job's fields come from three places: the name from the nested file, the position from
  // progress and the state from the top level.
  TestServer server({answer(200, R"({"job": {"file": {"name": "a.gcode", "origin": "local"}},
    "progress": {"completion": 50.0, "filepos": 10}, "state": "Paused"})")});
  OctoPrintPrinter printer = printer_at(server);
  auto job = printer.job();
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->file_name, "a.gcode");
  EXPECT_EQ(job->state, PrinterState::paused());
  EXPECT_EQ(job->file_position_bytes, 10);
}

TEST(OctoPrintPrinterTest, FileFactsAndTheirRefusals) {
  // The same name is asked for twice. The second answer decodes without trouble and is refused by
  // facts(), because its type is folder.
  TestServer server({answer(200, R"({"name": "a b.gcode", "origin": "local", "size": 10,
                                     "prints": {"success": 2, "failure": 0}})"),
                     answer(200, R"({"name": "a b.gcode", "origin": "local", "type": "folder"})")});
  OctoPrintPrinter printer = printer_at(server);
  auto facts = printer.file_facts(name("a b.gcode"));
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(facts->successes, 2);
  EXPECT_EQ(facts->size_bytes, 10);
  EXPECT_EQ(server.requests().at(0).line(), "GET /op/api/files/local/a%20b.gcode HTTP/1.1");

  auto folder = printer.file_facts(name("a b.gcode"));
  ASSERT_FALSE(folder);
  // The message holds the name in two forms: encoded within the path and plain in the payload's
  // own words.
  EXPECT_EQ(folder.error().message(),
            "the printer answered something unreadable: /api/files/local/a%20b.gcode answered a "
            "b.gcode is a folder rather than a file");
}

TEST(OctoPrintPrinterTest, PrintedFilesListsTheRoot) {
  // The first listing gives b before a and must come back with a first. An empty "prints" object
  // is enough for a file to be listed. In the second listing the negative size makes the whole
  // call fail, and the missing tallies show as 0.
  TestServer server(
      {answer(200, R"({"files": [{"name": "b.gcode", "origin": "local", "prints": {}},
                                 {"name": "a.gcode", "origin": "local", "prints": {}}], "free": 1})"),
       answer(200,
              R"({"files": [{"name": "b.gcode", "origin": "local", "size": -1, "prints": {}}]})")});
  OctoPrintPrinter printer = printer_at(server);
  auto printed = printer.printed_files();
  ASSERT_TRUE(printed) << printed.error().message();
  ASSERT_EQ(printed->size(), 2u);
  EXPECT_EQ((*printed)[0].name.text(), "a.gcode");
  EXPECT_EQ(server.requests().at(0).line(), "GET /op/api/files?recursive=true HTTP/1.1");

  auto refused = printer.printed_files();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the printer answered something unreadable: /api/files?recursive=true answered "
            "b.gcode carries a negative size or tally: size Some(-1), 0 succeeded, 0 failed");
}

// Pastes the link into the JSON unescaped, so it must hold no quotes or backslashes.
std::string file_with_download(std::string_view download) {
  return R"({"name": "a.gcode", "origin": "local", "refs": {"download": ")" +
         std::string(download) + R"("}})";
}

TEST(OctoPrintPrinterTest, ExtrudedToFollowsTheDownloadFromTheEndpoint) {
  // With M82 the E values are absolute, and each tool keeps its own position. Tool 0 goes to 5 and
  // later to 9, so it fed 9; tool 1 goes to 2 and then 3, so it fed 3. With one position shared by
  // both, tool 0 would come to 5 + (9 - 3) = 11.
  const std::string gcode = "G90\nM82\nG92 E0\nG1 X10 E5\nT1\nG1 E2\nG1 E3\nT0\nG1 E9\n";
  struct Case {
    std::uint64_t position;
    std::vector<ToolFilament> fed;
  };
  // The first four lines take 4 + 4 + 7 + 10 = 25 bytes, so position 25 ends right after the first
  // extrusion. 1000 lies past the end of the 49 bytes and counts the whole file.
  const Case cases[] = {
      {0, {}},
      {25, {{.tool = 0, .length_mm = 5}}},  // up to "G1 X10 E5\n"
      {1000, {{.tool = 0, .length_mm = 9}, {.tool = 1, .length_mm = 3}}},
  };
  for (const Case& c : cases) {
    // The link names another host and port, which the client must not contact. The download comes
    // as one chunk, its size in hex, 31 for 49 bytes, followed by the empty chunk that ends the
    // body.
    TestServer server(
        {answer(200, file_with_download("http://elsewhere:81/downloads/files/local/a.gcode")),
         Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
               fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", gcode.size(), gcode)}});
    OctoPrintPrinter printer = printer_at(server);
    auto fed = printer.extruded_to(name("a.gcode"), c.position);
    ASSERT_TRUE(fed) << fed.error().message();
    EXPECT_EQ(*fed, c.fed) << c.position;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].line(), "GET /op/api/files/local/a.gcode HTTP/1.1");
    // The download path is OctoPrint's own, without the prefix, from the configured endpoint.
    EXPECT_EQ(requests[1].line(), "GET /downloads/files/local/a.gcode HTTP/1.1");
  }
}

TEST(OctoPrintPrinterTest, ExtrudedToRefusals) {
  // The request count tells at which stage a case was refused: 1 means before the download was
  // asked for, 2 means by the download's own answer.
  struct Case {
    std::vector<Reply> replies;
    std::string message;
    std::size_t requests;
  };
  // The folder row also carries a link that could not be followed, so its message proves that the
  // file is judged before the link. The row before it is refused for a path without a leading
  // slash.
  const Case cases[] = {
      {{answer(200, R"({"name": "a.gcode", "origin": "local"})")},
       "the printer answered something unreadable: /api/files/local/a.gcode answered no download "
       "link for a.gcode",
       1},
      {{answer(200, file_with_download("downloads/a.gcode"))},
       "the printer answered something unreadable: \"downloads/a.gcode\" is no download link this "
       "port can follow",
       1},
      {{answer(200, R"({"name": "a.gcode", "origin": "local", "type": "folder",
                         "refs": {"download": "x"}})")},
       "the printer answered something unreadable: /api/files/local/a.gcode answered a.gcode is a "
       "folder rather than a file",
       1},
      {{answer(200, file_with_download("/downloads/files/local/a.gcode")),
        answer(404, R"({"error": "File not found"})")},
       "the printer refused the request with 404: File not found",
       2},
  };
  for (const Case& c : cases) {
    TestServer server(c.replies);
    OctoPrintPrinter printer = printer_at(server);
    // Position 100 has no bearing on the outcome, since none of these cases gets as far as reading
    // G-code.
    auto fed = printer.extruded_to(name("a.gcode"), 100);
    ASSERT_FALSE(fed) << c.message;
    EXPECT_EQ(fed.error().message(), c.message);
    EXPECT_EQ(server.requests().size(), c.requests) << c.message;
  }
}

}  // namespace
}  // namespace halvora::octoprint
