/*
 * Checks the operator page's answers by calling page_answer and the with_page service directly,
 * with hand-made request heads and no socket. The first tests take page_answer alone: which paths
 * it owns, the headers it sets and the methods it refuses. A later one asks a wrapped service for
 * its plan, to see which requests pass through to the service behind. The last compares the
 * embedded bytes with the source tree, so it needs the sources present when it runs.
 */
#include "halvora-server/page/page.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include "halvora-server/page/embedded.h"
#include "halvora-server/http/routes.h"

namespace halvora_server {
namespace {

namespace http = boost::beast::http;

// Version 11 is HTTP/1.1 in Beast; page_answer copies it into the response.
HttpHead head(http::verb method, std::string_view target) {
  HttpHead head;
  head.method(method);
  head.target(target);
  head.version(11);
  return head;
}

// A missing header reads as an empty string, so a test can expect absence by comparing with "".
std::string header(const HttpResponse& response, std::string_view name) {
  const auto found = response.find(name);
  return found == response.end() ? std::string() : std::string(found->value());
}

// Read as binary so that the icon's bytes arrive unchanged. A file that cannot be opened gives an
// empty string, which then fails the comparison with any non-empty embedded file.
std::string source_file(std::string_view name) {
  std::ifstream in(std::filesystem::path(HALVORA_SOURCE_DIR) / "halvora-server/page" / name,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Page, ServesItsFilesAtItsPathsAndNothingElse) {
  struct Case {
    std::string_view target;
    std::string_view content_type;  // empty: not the page's path
    std::string_view base;          // for the HTML: the base its links resolve against
  };
  // The query is cut off before the path is matched, so "/?from=notice" is still "/". Below
  // "/prints/" exactly one non-empty segment counts: "x" is taken, while "" and "a/b" are left to
  // others.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", R"(<base href="./">)"},
      {"/?from=notice", "text/html; charset=utf-8", R"(<base href="./">)"},
      {"/prints/01a27535-5488-75b4-8fa9-d32e0a940619", "text/html; charset=utf-8",
       R"(<base href="../">)"},
      {"/page.css", "text/css; charset=utf-8", ""},
      {"/page.js", "text/javascript; charset=utf-8", ""},
      {"/favicon.ico", "image/x-icon", ""},
      {"/prints/", "", ""},
      {"/prints", "", ""},
      {"/prints/a/b", "", ""},
      {"/prints/a/page.js", "", ""},
      {"/v1/prints", "", ""},
      {"/obico/webhook", "", ""},
      {"/index.html", "", ""},
      {"/page.js/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = page_answer(head(http::verb::get, c.target));
    if (c.content_type.empty()) {
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::ok);
    EXPECT_EQ(header(*answer, "Content-Type"), c.content_type);
    EXPECT_FALSE(answer->body().empty());
    EXPECT_EQ(header(*answer, "Content-Length"), std::to_string(answer->body().size()));
    // An icon file whose first picture is a PNG, as browsers read it.
    if (c.content_type == "image/x-icon") {
      // The length is given because the literal begins with a NUL: without it the view would be
      // empty and every body would start with it.
      EXPECT_TRUE(answer->body().starts_with(std::string_view("\0\0\1\0", 4)));
      EXPECT_NE(answer->body().find("\x89PNG"), std::string::npos);
    }
    if (!c.base.empty()) {
      EXPECT_NE(answer->body().find(c.base), std::string::npos);
      // First and last match coincide only when there is a single base tag, so the print base must
      // have replaced the original. Browsers heed only the first one.
      EXPECT_EQ(answer->body().find("<base"), answer->body().rfind("<base"));
    }
  }
}

TEST(Page, EveryAnswerCarriesTheGuards) {
  // The list's element type is deduced from the first entry, which is why only that one names
  // std::pair. The POST and DELETE entries cover the refusals, which need the guards too.
  for (const auto& [method, target] :
       {std::pair{http::verb::get, "/"}, {http::verb::get, "/prints/x"},
        {http::verb::get, "/page.js"}, {http::verb::post, "/"}, {http::verb::delete_, "/page.css"}}) {
    SCOPED_TRACE(target);
    const auto answer = page_answer(head(method, target));
    ASSERT_TRUE(answer);
    const std::string policy = header(*answer, "Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    // The closing semicolon pins the whole directive: a further source after 'self' would break
    // the match. frame-ancestors goes without one because it ends the policy.
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("img-src 'self' blob:;"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_EQ(header(*answer, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(*answer, "Referrer-Policy"), "no-referrer");
  }
}

// A wrong method on a page path is refused here with a 405, not passed on as an unknown path would
// be.
TEST(Page, OnlyReadsAreServed) {
  const auto answer = page_answer(head(http::verb::post, "/prints/x"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result(), http::status::method_not_allowed);
  EXPECT_EQ(header(*answer, "Allow"), "GET");
  EXPECT_TRUE(answer->body().empty());
}

// The page's paths are answered before anything else looks at the request;
// every other path reaches the service behind, which answers it as before.
TEST(Page, ThePageStandsBeforeTheRestAndTakesNothingOfIt) {
  const auto service = with_page(nothing_served());
  const struct {
    std::string_view target;
    unsigned status;
    std::string_view content_type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/prints/x", 200, "text/html; charset=utf-8"},
      {"/page.js", 200, "text/javascript; charset=utf-8"},
      {"/favicon.ico", 200, "image/x-icon"},
      {"/v1/prints", 404, "application/json"},
      {"/robots.txt", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const BodyPlan plan = service->plan(head(http::verb::get, c.target));
    ASSERT_EQ(plan.kind, BodyPlan::Kind::answer_after_drain);
    ASSERT_TRUE(plan.answer);
    EXPECT_EQ(plan.answer->result_int(), c.status);
    EXPECT_EQ(header(*plan.answer, "Content-Type"), c.content_type);
    // The policy must be there exactly when the status is 200, which shows that answers from the
    // service behind do not get the page's headers.
    EXPECT_EQ(header(*plan.answer, "Content-Security-Policy").empty(), c.status != 200);
  }
}

// The program serves the files as they are in the repository, and none of
// them turns text into markup or code.
TEST(Page, TheBuiltInFilesAreTheRepositorysAndWriteNoMarkup) {
  // One for each file name that served_at can give; a file added to the page changes this count.
  ASSERT_EQ(embedded_files().size(), 4u);
  for (const EmbeddedFile& file : embedded_files()) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(file.bytes, source_file(file.name));
    // A plain substring search over every file, the icon included, so even a mention in a comment
    // fails. Inline styles and handlers would also be blocked in the browser by the page's own
    // policy.
    for (const std::string_view risky :
         {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
          "new Function", "localStorage", "sessionStorage", "document.cookie", "http://",
          "https://", "style=", "onclick", "onerror", "onload"}) {
      EXPECT_EQ(file.bytes.find(risky), std::string_view::npos) << risky;
    }
  }
}

}  // namespace
}  // namespace halvora_server
