/*
 * Tests the G-code interpreter on single lines, then the byte-position tracker on files handed
 * over in pieces, and last the rounding helper from convert.h. The run and track helpers drive a
 * fresh object per call and return its totals, so modes and positions do not carry over between
 * cases.
 */
#include "halvora-octoprint/gcode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "halvora-octoprint/convert.h"

namespace halvora::octoprint {
namespace {

std::map<std::int64_t, double> run(const std::vector<std::string>& lines) {
  Extrusion extrusion;
  for (const auto& line : lines) extrusion.line(line);
  return extrusion.totals();
}

TEST(ExtrusionTest, InterpretsLines) {
  using Totals = std::map<std::int64_t, double>;
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    Totals totals;
  };
  // In absolute mode a move feeds the difference to the last position, so E5 then E7.5 total 7.5,
  // and after G92 E0 another E2 makes 9.5. An empty map means that no E figure was accepted. The
  // bound of 10000000 itself is still allowed.
  const Case cases[] = {
      {"absolute", {"G1 X10 E5", "G1 X20 E7.5"}, {{0, 7.5}}},
      {"reset", {"G1 X10 E5", "G1 X20 E7.5", "G92 E0", "G1 E2"}, {{0, 9.5}}},
      {"bare G92 resets to zero", {"G1 E5", "G92", "G1 E1"}, {{0, 6}}},
      {"G92 without E keeps the position", {"G1 E5", "G92 X0 Y0", "G1 E6"}, {{0, 6}}},
      {"M83 relative", {"M83", "G1 E1", "G1 E1", "G1 E1"}, {{0, 3}}},
      {"G91 relative", {"G91", "G1 E1", "G1 E1", "G1 E1"}, {{0, 3}}},
      {"back to absolute", {"M83", "G1 E1", "M82", "G1 E4"}, {{0, 4}}},
      {"retraction", {"G1 E5", "G1 E3", "G1 E5"}, {{0, 5}}},
      {"tool change", {"G1 E2", "T1", "G1 E4"}, {{0, 2}, {1, 4}}},
      {"tool change alone", {"T1"}, {}},
      {"lowercase", {"g1 e2.5"}, {{0, 2.5}}},
      {"line number and checksum", {"N10 G1 E1*45"}, {{0, 1}}},
      {"inline comment", {"G1 (purge) E3"}, {{0, 3}}},
      {"trailing comment", {"G1 E3 ; comment"}, {{0, 3}}},
      {"space after the letter", {"G1 E 2"}, {{0, 2}}},
      {"two numbers", {"G1 E2 5"}, {}},
      {"leading zeros", {"G01 E2"}, {{0, 2}}},
      {"no decimal command", {"G1.0 E2"}, {}},
      {"implausible", {"G1 E20000000", "G1 Enan", "G1 Einf"}, {}},
      {"at the bound", {"G1 E-10000000"}, {{0, -1e7}}},
      // A letter starts a word, so an exponent splits the figure.
      {"exponent", {"G1 E2e1"}, {{0, 2}}},
      {"arc", {"G2 X1 Y1 I1 J0 E0.5"}, {{0, 0.5}}},
      {"first E wins", {"G1 E1 E5"}, {{0, 1}}},
      {"carriage return", {"G1 E2\r"}, {{0, 2}}},
      {"other commands", {"M104 S200", "G28"}, {}},
  };
  // Exact comparison works because the figures used here are exact in binary.
  for (const Case& c : cases) EXPECT_EQ(run(c.lines), c.totals) << c.name;
}

// Plays the caller: pieces go in until take() asks to stop, and end() follows only if it never
// did. `taken` receives the number of pieces handed in, the stopping one included.
std::vector<ToolFilament> track(std::uint64_t position, const std::vector<std::string>& pieces,
                                bool to_end, std::size_t* taken = nullptr) {
  ExtrudedTo tracker(position);
  std::size_t count = 0;
  bool stopped = false;
  for (const auto& piece : pieces) {
    ++count;
    if (tracker.take(piece)) {
      stopped = true;
      break;
    }
  }
  if (to_end && !stopped) tracker.end();
  if (taken) *taken = count;
  return tracker.fed();
}

std::vector<ToolFilament> tool0(double mm) { return {ToolFilament{.tool = 0, .length_mm = mm}}; }

TEST(ExtrudedToTest, CountsLinesUpToThePosition) {
  const std::string file = "G1 E1\nG1 E10\nG1 E12";
  // "G1 E1\n" is 6 bytes, "G1 E10\n" 7 more.
  EXPECT_EQ(track(6, {file}, true), tool0(1));
  // Ten bytes cover the first line and "G1 E" of the second.
  EXPECT_EQ(track(10, {file}, true), tool0(1)) << "the cut line is dropped";
  EXPECT_EQ(track(13, {file}, true), tool0(10));
  EXPECT_EQ(track(1000, {file}, true), tool0(12)) << "the last line counts at the end";
  // With position 0 the first take() already returns true, so end() is not called and nothing is
  // counted.
  EXPECT_EQ(track(0, {file}, true), std::vector<ToolFilament>{});
}

TEST(ExtrudedToTest, APositionAtAPieceEndWaitsForTheNextPiece) {
  // The position falls after "G1 E1" and its line feed is still to come.
  std::size_t taken = 0;
  // The first piece alone cannot settle whether the line was cut. The second one does, since its
  // line feed is the sixth byte.
  EXPECT_EQ(track(5, {"G1 E1", "\nG1 E2\n"}, true, &taken), std::vector<ToolFilament>{});
  EXPECT_EQ(taken, 2u);
  // The file ends there: the last line counts.
  EXPECT_EQ(track(5, {"G1 E1"}, true), tool0(1));
  // An empty piece is no next piece.
  EXPECT_EQ(track(5, {"G1 E1", ""}, true), tool0(1));
}

TEST(ExtrudedToTest, StopsOnceThePositionIsReached) {
  std::size_t taken = 0;
  // Byte 6 is the line feed, so nothing is left open and no second piece is needed.
  track(6, {"G1 E1\n", "G1 E2\n"}, false, &taken);
  EXPECT_EQ(taken, 1u);
}

TEST(ExtrudedToTest, IgnoresOverlongLinesWhole) {
  // 4992 spaces and "G1 E100" make 4999 bytes before the line feed, past the limit of 4096. The
  // line leaves the position at 0, so the next E1 feeds 1.
  const std::string overlong = std::string(5000 - 8, ' ') + "G1 E100\n";
  EXPECT_EQ(track(100000, {overlong + "G1 E1\n"}, true), tool0(1));
  // 4089 spaces and 7 bytes of command come to exactly 4096.
  const std::string longest = std::string(4096 - 7, ' ') + "G1 E100\n";
  EXPECT_EQ(track(100000, {longest}, true), tool0(100)) << "4096 bytes are still a line";
  // Split across pieces, the count still carries over.
  EXPECT_EQ(track(100000, {overlong.substr(0, 3000), overlong.substr(3000), "G1 E1"}, true),
            tool0(1));
}

TEST(ConvertTest, RoundsHalfAwayFromZero) {
  struct Case {
    double x;
    std::int64_t whole;
  };
  // -2^63 is the lowest 64-bit integer and is kept, but 2^63 is one past the highest and gives 0,
  // as do 1e300 and NaN.
  const Case cases[] = {{2.5, 3},
                        {-2.5, -3},
                        {0.49, 0},
                        {-0.4, 0},
                        {127.5, 128},
                        {1e300, 0},
                        {std::nan(""), 0},
                        {-9223372036854775808.0, INT64_MIN},
                        {9223372036854775808.0, 0}};
  for (const Case& c : cases) EXPECT_EQ(convert::whole(c.x), c.whole) << c.x;
}

}  // namespace
}  // namespace halvora::octoprint
