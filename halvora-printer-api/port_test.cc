/*
 * Pins the sentence that message() gives for each alternative of the error's cause, with the
 * detail, answer, status or adjustable filled in. Unsupported comes twice, to show that a tool's
 * number is part of the adjustable's text.
 */
#include "halvora-printer-api/port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvora {
namespace {

TEST(PrinterErrorTest, EachVariantHasItsSentence) {
  // The inner braces initialise the PrinterError aggregate, whose only member, `cause`, takes the
  // alternative given.
  const std::vector<std::pair<PrinterError, std::string>> cases = {
      {{PrinterError::Unreachable{"connection refused"}},
       "the printer is unreachable: connection refused"},
      {{PrinterError::CredentialsRefused{"Invalid API key"}},
       "the printer refused the credentials: Invalid API key"},
      {{PrinterError::Refused{500, "busy"}}, "the printer refused the request with 500: busy"},
      {{PrinterError::InvalidState{"Printer is not printing"}},
       "the printer is not in a state this is valid from: Printer is not printing"},
      {{PrinterError::Unsupported{Adjustable::fan()}}, "this printer has no fan"},
      {{PrinterError::Unsupported{Adjustable::tool_target(2)}},
       "this printer has no tool_target:2"},
      {{PrinterError::Unreadable{"expected an object"}},
       "the printer answered something unreadable: expected an object"},
  };
  for (const auto& [error, sentence] : cases) {
    // The comparison is of whole strings, so wording and punctuation count.
    EXPECT_EQ(error.message(), sentence);
  }
}

}  // namespace
}  // namespace halvora
