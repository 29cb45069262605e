/*
 * Checks the sentences several inner errors are given, and which store errors count as full.
 */
#include "halvora-core/error.h"

#include <gtest/gtest.h>

namespace halvora {
namespace {

TEST(CoreError, WrapsEachInnerErrorInItsSentence) {
  const auto print = *PrintId::from_str("01954a31-2f6b-7e05-8d4a-c17e93b2a058");
  // Each pair builds its `CoreError` by implicit conversion, so the converting constructors used
  // here are covered too.
  const std::pair<CoreError, std::string_view> cases[] = {
      {StoreError::not_found("print x"), "the store failed: there is no print x"},
      {PrinterError{PrinterError::Unreachable{"timed out"}},
       "the printer failed: the printer is unreachable: timed out"},
      {SupervisorError{SupervisorError::TooLong{}}, "the supervisor failed: the turn took too long"},
      {CoreError::UnknownPrint{print}, "there is no print 01954a31-2f6b-7e05-8d4a-c17e93b2a058"},
      {WriteError{"NaN has no JSON form"},
       "a value is not representable: an event payload would not render: NaN has no JSON form"},
  };
  for (const auto& [error, sentence] : cases) EXPECT_EQ(error.message(), sentence);
  // Only the prefix is compared, so the vision error's own wording may change without failing this
  // test.
  EXPECT_TRUE(CoreError(VisionError{VisionError::TimedOut{}}).message().starts_with(
      "the vision port failed: "));
}

TEST(CoreError, OnlyTheStoresRefusalForRoomIsFull) {
  EXPECT_TRUE(CoreError(StoreError::full("no room")).is_full());
  // The words here and on the next line speak of a lack of room, but `is_full` goes by the error's
  // case, not its text.
  EXPECT_FALSE(CoreError(StoreError::io("No space left on device")).is_full());
  EXPECT_FALSE(CoreError(StoreError::database("database or disk is full")).is_full());
  EXPECT_FALSE(CoreError(CoreError::Stopping{}).is_full());
}

}  // namespace
}  // namespace halvora
