/*
 * Exercises the claim, the queue and its bound through the public calls of Inboxes, and the
 * cutting of a post by Arrival::of. Arrivals carry a label in their source, so a test compares
 * lists of labels to check content and order together. A wait of 0s looks at the queue without
 * blocking. Looks that must block run on their own thread: a short wait_for shows one still
 * waiting, and a 10s limit, shorter than the look's own 30s or 60s, shows that something other
 * than its deadline ended it.
 */
#include "halvora-core/inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <span>
#include <string>
#include <vector>

#include "halvora-core/kinds.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;

// An arrival told apart by its event's source.
Arrival arrival(std::string source) {
  // Each arrival gets a fresh id, which lets the bound's test tell left-out events apart. The
  // print id can stay absent, as Inboxes files an arrival under the key passed with it.
  EventRecord event{.id = EventId::mint(),
                    .print_id = std::nullopt,
                    .source = std::move(source),
                    .received_at = Timestamp(),
                    .image = std::nullopt,
                    .body = *EventBody::of(CameraLookPayload{}),
                    .raw = std::nullopt};
  return Arrival{.event = std::move(event)};
}

std::vector<std::string> sources(const std::vector<Arrival>& arrivals) {
  std::vector<std::string> out;
  for (const auto& a : arrivals) out.push_back(a.event.source);
  return out;
}

TEST(Inboxes, TheFirstArrivalClaimsAndLaterOnesAreHandedOver) {
  Inboxes inboxes;
  const auto print = PrintId::mint();
  EXPECT_TRUE(inboxes.claim_or_hand_over(print, arrival("first")));
  EXPECT_TRUE(inboxes.is_claimed(print));
  EXPECT_FALSE(inboxes.claim_if_idle(print));
  // The claim is still held, so this arrival is queued and the call gives false.
  EXPECT_FALSE(inboxes.claim_or_hand_over(print, arrival("second")));

  // The claiming arrival was not queued; the handed-over one was.
  EXPECT_EQ(sources(inboxes.wait_and_take(print, 0s)), std::vector<std::string>{"second"});
  EXPECT_TRUE(inboxes.is_claimed(print));
}

TEST(Inboxes, AHandOverWakesAWaitingLook) {
  Inboxes inboxes;
  const auto print = PrintId::mint();
  ASSERT_TRUE(inboxes.claim_if_idle(print));
  auto look = std::async(std::launch::async, [&] { return inboxes.wait_and_take(print, 30s); });
  EXPECT_EQ(look.wait_for(20ms), std::future_status::timeout);

  // The hand-over notifies the waiting look, which finds the queue filled and takes it long before
  // its 30s are up.
  EXPECT_FALSE(inboxes.claim_or_hand_over(print, arrival("alert")));
  ASSERT_EQ(look.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sources(look.get()), std::vector<std::string>{"alert"});
}

TEST(Inboxes, WaitAndReadWakesOnAnArrivalAndLeavesTheQueueAsItIs) {
  Inboxes inboxes;
  const auto print = PrintId::mint();
  ASSERT_TRUE(inboxes.claim_if_idle(print));
  auto look = std::async(std::launch::async, [&] { return inboxes.wait_and_read(print, 30s); });
  EXPECT_EQ(look.wait_for(20ms), std::future_status::timeout);

  EXPECT_FALSE(inboxes.claim_or_hand_over(print, arrival("alert")));
  ASSERT_EQ(look.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sources(look.get()), std::vector<std::string>{"alert"});
  // A second read gives the same arrival, and the take after it still finds it: reading copies and
  // removes nothing.
  EXPECT_EQ(sources(inboxes.wait_and_read(print, 0s)), std::vector<std::string>{"alert"});
  EXPECT_EQ(sources(inboxes.wait_and_take(print, 0s)), std::vector<std::string>{"alert"});

  const auto start = std::chrono::steady_clock::now();
  // The take above emptied the queue, so this read has to run to its deadline. The start is noted
  // before the call sets that deadline, so at least 50ms must pass.
  EXPECT_TRUE(inboxes.wait_and_read(print, 50ms).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_TRUE(inboxes.wait_and_read(PrintId::mint(), 0s).empty());
  EXPECT_TRUE(inboxes.is_claimed(print));
}

TEST(Inboxes, WaitAndTakeGivesNothingAfterItsDeadline) {
  Inboxes inboxes;
  const auto print = PrintId::mint();
  ASSERT_TRUE(inboxes.claim_if_idle(print));
  // With a deadline already reached, the look answers at once even though the print is claimed.
  EXPECT_TRUE(inboxes.wait_and_take(print, 0s).empty());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(inboxes.wait_and_take(print, 50ms).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // Waiting neither makes an inbox nor needs one.
  EXPECT_TRUE(inboxes.wait_and_take(PrintId::mint(), 0s).empty());
}

TEST(Inboxes, EndedWaitsAnswerTheLooksWaitingAndEveryLaterOneAtOnce) {
  Inboxes inboxes;
  const auto print = PrintId::mint();
  ASSERT_TRUE(inboxes.claim_if_idle(print));
  auto take = std::async(std::launch::async, [&] { return inboxes.wait_and_take(print, 60s); });
  auto read = std::async(std::launch::async, [&] { return inboxes.wait_and_read(print, 60s); });
  EXPECT_EQ(take.wait_for(20ms), std::future_status::timeout);

  // Both looks sleep on the same condition variable, so one call has to end both. Should the
  // reading thread not have begun its wait yet, it finds the flag set and answers just the same.
  inboxes.end_waits();
  ASSERT_EQ(take.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(take.get().empty());
  EXPECT_TRUE(read.get().empty());

  // Ending the waits does not close the inbox: arrivals are still queued and can be read.
  EXPECT_FALSE(inboxes.claim_or_hand_over(print, arrival("alert")));
  auto later = std::async(std::launch::async, [&] { return inboxes.wait_and_read(print, 60s); });
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sources(later.get()), std::vector<std::string>{"alert"});
  // This print has no inbox and nothing queued, so it is the flag that spares this look its 60s.
  auto empty = std::async(std::launch::async, [&] { return inboxes.wait_and_take(PrintId::mint(), 60s); });
  ASSERT_EQ(empty.wait_for(10s), std::future_status::ready);
}

TEST(Inboxes, NextOrReleaseKeepsTheClaimOnlyWhileArrivalsWait) {
  Inboxes inboxes;
  const auto print = PrintId::mint();
  ASSERT_TRUE(inboxes.claim_if_idle(print));
  inboxes.claim_or_hand_over(print, arrival("a"));
  inboxes.claim_or_hand_over(print, arrival("b"));

  // The first call takes both arrivals and keeps the claim for the turn they make; the second
  // finds the queue empty and erases the inbox.
  auto next = inboxes.next_or_release(print);
  ASSERT_TRUE(next);
  EXPECT_EQ(sources(next->arrivals), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(next->left_out.empty());
  EXPECT_TRUE(inboxes.is_claimed(print));

  EXPECT_FALSE(inboxes.next_or_release(print));
  EXPECT_FALSE(inboxes.is_claimed(print));
  // With the inbox gone, "c" claims the print instead of being queued.
  EXPECT_TRUE(inboxes.claim_or_hand_over(print, arrival("c")));
  EXPECT_FALSE(inboxes.next_or_release(PrintId::mint()));
}

TEST(Inboxes, PutBackGoesAheadOfArrivalsQueuedMeanwhile) {
  Inboxes inboxes;
  const auto print = PrintId::mint();
  ASSERT_TRUE(inboxes.claim_if_idle(print));
  inboxes.claim_or_hand_over(print, arrival("one"));
  inboxes.claim_or_hand_over(print, arrival("two"));
  // The take empties the queue, so "three" is alone in it when "one" and "two" return to the
  // front.
  auto taken = inboxes.wait_and_take(print, 0s);
  inboxes.claim_or_hand_over(print, arrival("three"));

  inboxes.put_back(print, std::move(taken));
  EXPECT_EQ(sources(inboxes.wait_and_take(print, 0s)),
            (std::vector<std::string>{"one", "two", "three"}));
}

// Both ends are included: numbered(5, 20) gives 16 labels, a full queue.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

// A queue keeps its 16 newest arrivals and counts those it left out, until
// the next turn takes it; arrivals put back past the bound are left out too.
TEST(Inboxes, AQueueKeepsItsNewestArrivalsAndCountsTheOthers) {
  Inboxes inboxes;
  const auto print = PrintId::mint();
  ASSERT_TRUE(inboxes.claim_if_idle(print));
  // The 17th hand-over pushes out 1, the 18th 2, and so on to the 20th, which pushes out 4,
  // leaving 5 to 20.
  for (const std::string& n : numbered(1, 20)) inboxes.claim_or_hand_over(print, arrival(n));
  EXPECT_EQ(sources(inboxes.wait_and_read(print, 0s)), numbered(5, 20));

  // Besides taking 5 to 20, this sets the ids of 1 to 4 aside, for put_back to restore.
  auto taken = inboxes.wait_and_take(print, 0s);
  for (const std::string& n : numbered(21, 24)) inboxes.claim_or_hand_over(print, arrival(n));
  // Put back, 5 to 8 are left out after 1 to 4; their events are kept for
  // a stop to record.
  std::vector<EventId> dropped;
  // The ids of 5 to 8 are copied now, as the arrivals are moved away by the put_back below.
  for (std::size_t n = 0; n < 4; ++n) dropped.push_back(taken[n].event.id);
  EXPECT_TRUE(inboxes.put_back(print, std::move(taken)).empty());
  auto next = inboxes.next_or_release(print);
  ASSERT_TRUE(next);
  EXPECT_EQ(sources(next->arrivals), numbered(9, 24));
  // 16 put back and 4 queued make 20, so 5 to 8 go. Their ids follow the restored 1 to 4, which
  // makes 8, with the last four equal to dropped.
  EXPECT_EQ(next->left_out.size(), 8u);
  EXPECT_TRUE(std::ranges::equal(std::span(next->left_out).last(4), dropped));

  // The previous call emptied both the queue and the left-out list, so this turn starts from
  // nothing but 25.
  inboxes.claim_or_hand_over(print, arrival("25"));
  next = inboxes.next_or_release(print);
  ASSERT_TRUE(next);
  EXPECT_EQ(sources(next->arrivals), numbered(25, 25));
  EXPECT_TRUE(next->left_out.empty());
}

// A look that took the queue delivered newer arrivals than those left out
// before it: the next turn is not told of those.
TEST(Inboxes, WhatWasLeftOutBeforeALooksArrivalsGoesWithTheLook) {
  Inboxes inboxes;
  const auto print = PrintId::mint();
  ASSERT_TRUE(inboxes.claim_if_idle(print));
  for (const std::string& n : numbered(1, 20)) inboxes.claim_or_hand_over(print, arrival(n));
  EXPECT_EQ(sources(inboxes.wait_and_take(print, 0s)), numbered(5, 20));
  inboxes.claim_or_hand_over(print, arrival("21"));
  // No put_back came after the look, so the ids of 1 to 4 that it set aside are discarded here.
  auto next = inboxes.next_or_release(print);
  ASSERT_TRUE(next);
  EXPECT_EQ(sources(next->arrivals), numbered(21, 21));
  EXPECT_TRUE(next->left_out.empty());
}

// A queued arrival keeps the head of its post that a turn shows, not the
// whole post, which the timeline keeps.
TEST(Inboxes, AnArrivalKeepsThePostsHeadOnly) {
  EventRecord event = arrival("obico").event;
  // 2 MiB, far past the 3072 bytes an arrival keeps, so the cut must take effect.
  event.raw = RawBytes(std::vector<std::uint8_t>(std::size_t{2} << 20, 'x'));
  const Arrival queued = Arrival::of(event, std::nullopt);
  ASSERT_TRUE(queued.event.raw);
  EXPECT_EQ(queued.event.raw->bytes().size(), kArrivalRawBytes);
  // Base64 writes 4 characters for 3 bytes: 3072 / 3 * 4 = 4096, with no padding since 3072 is a
  // multiple of 3.
  EXPECT_EQ(queued.event.raw->to_string().size(), 4096u);
  // The cut post still knows its full length, so a shortened one can be told from a short one.
  EXPECT_EQ(queued.event.raw->whole_size(), std::size_t{2} << 20);
  EXPECT_EQ(queued.event.id, event.id);
  EXPECT_EQ(queued.event.body, event.body);
  // An event without a post stays without one, rather than gaining an empty one.
  EXPECT_FALSE(Arrival::of(arrival("look").event, std::nullopt).event.raw);
}

TEST(Inboxes, ReleaseDropsTheQueueAndLaterPutBacks) {
  Inboxes inboxes;
  const auto print = PrintId::mint();
  ASSERT_TRUE(inboxes.claim_if_idle(print));
  inboxes.claim_or_hand_over(print, arrival("queued"));
  inboxes.release(print);
  EXPECT_FALSE(inboxes.is_claimed(print));

  // With the inbox erased, put_back has nowhere to put "late" and returns it to the caller.
  EXPECT_EQ(sources(inboxes.put_back(print, {arrival("late")})), std::vector<std::string>{"late"})
      << "what could not be kept is given back";
  EXPECT_TRUE(inboxes.claim_if_idle(print));
  // The new claim starts with an empty queue: had "queued" or "late" survived, this would give a
  // backlog.
  EXPECT_FALSE(inboxes.next_or_release(print));
}

}  // namespace
}  // namespace halvora
