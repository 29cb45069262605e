/*
 * Exercises the life of a turn's credential: issued through an opened turn, admitted by its text,
 * entered as a request, then replaced or revoked. The early tests run on one thread and fix what
 * each step must refuse afterwards. The last three set a second thread against a revocation, to
 * show that it waits for requests inside the turn and leaves nothing registered behind it.
 */
#include "halvora-server/credentials/turn_credentials.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halvora_server {
namespace {

using halvora::OpenedTurn;
using halvora::PrintId;
using halvora::TurnPass;
using halvora::TurnSession;

// The result is dereferenced unchecked, so the name must be one that `TurnSession::make` accepts.
TurnSession session(std::string name) { return *TurnSession::make(std::move(name)); }

// A refused issue is recorded as a test failure and yields an empty text, so the calling test goes
// on without dereferencing a missing pass.
std::string issued(const OpenedTurn& turn, std::string name) {
  auto pass = turn.access()->issue(session(std::move(name)));
  EXPECT_TRUE(pass.has_value());
  return pass ? pass->credential() : std::string();
}

// GoogleTest builds a new fixture for each test, so each starts with an empty registry. `address_`
// stands before `turns_` because members are initialised in order of declaration and the second
// reads the first.
class TurnsTest : public ::testing::Test {
 protected:
  const halvora::SocketAddress address_ = halvora::SocketAddress::v4({127, 0, 0, 1}, 8123);
  TurnCredentials turns_{address_};
  const PrintId print_ = PrintId::mint();
};

TEST_F(TurnsTest, APassCarriesA43CharacterCredentialAndTheServer) {
  OpenedTurn turn = turns_.open(print_);
  auto pass = turn.access()->issue(session("s-1"));
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->server(), address_);
  const std::string& credential = pass->credential();
  ASSERT_EQ(credential.size(), 43u);
  for (const char c : credential) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  }
  const auto admitted = turns_.admit(credential);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->session, "s-1");
  EXPECT_EQ(admitted->print, print_);
}

TEST_F(TurnsTest, OnlyTheExactLiveTextIsAdmitted) {
  OpenedTurn turn = turns_.open(print_);
  const std::string credential = issued(turn, "s");
  std::string altered = credential;
  // Writes 'a', or 'A' where an 'a' already stands, so the altered text differs whatever was
  // minted and keeps its length of 43.
  altered[5] = altered[5] == 'a' ? 'A' : 'a';
  for (const std::string& other :
       {std::string(), altered, credential + "x", credential.substr(1), std::string(43, 'A')}) {
    EXPECT_FALSE(turns_.admit(other)) << other;
  }
  EXPECT_TRUE(turns_.admit(credential));
}

// Both credentials live in one registry, and revocation erases by generation, so the second turn's
// entry must survive the first one's end.
TEST_F(TurnsTest, RevokingOneTurnLeavesAnotherAdmitted) {
  OpenedTurn first = turns_.open(print_);
  const PrintId other_print = PrintId::mint();
  OpenedTurn second = turns_.open(other_print);
  const std::string a = issued(first, "a");
  const std::string b = issued(second, "b");
  std::move(first).revoke();
  EXPECT_FALSE(turns_.admit(a));
  const auto admitted = turns_.admit(b);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->print, other_print);
}

TEST_F(TurnsTest, AGenerationCountsEveryOpenedTurn) {
  OpenedTurn first = turns_.open(print_);
  OpenedTurn second = turns_.open(print_);
  // The cast reaches the concrete scope behind the access interface, since only that exposes its
  // generation.
  const auto* a = dynamic_cast<Scope*>(first.access().get());
  const auto* b = dynamic_cast<Scope*>(second.access().get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->generation(), a->generation() + 1);
}

TEST_F(TurnsTest, ASecondIssueReplacesTheFirstCredential) {
  OpenedTurn turn = turns_.open(print_);
  const std::string first = issued(turn, "first");
  const auto admitted_first = turns_.admit(first);
  // Kept from before the replacement: it still names the first digest, which is what `enter` looks
  // up again below.
  ASSERT_TRUE(admitted_first.has_value());
  const std::string second = issued(turn, "second");
  EXPECT_NE(first, second);
  EXPECT_FALSE(turns_.admit(first));
  // A request admitted under the first credential does not get in any more.
  EXPECT_FALSE(turns_.enter(*admitted_first));
  const auto admitted = turns_.admit(second);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->session, "second");
  EXPECT_EQ(admitted->print, print_);
  // The ticket is a temporary and leaves the scope at the end of this statement. Were it still
  // held when `turn` is destroyed, the revocation would wait for it.
  EXPECT_TRUE(turns_.enter(*admitted));
}

TEST_F(TurnsTest, AReturnedTurnIssuesAndAdmitsNothing) {
  OpenedTurn turn = turns_.open(print_);
  // A second owner of the access, as an agent's run might hold, so that issuing can be tried after
  // the turn has been given up.
  std::shared_ptr<halvora::TurnAccess> access = turn.access();
  const std::string credential = issued(turn, "s");
  const auto admitted = turns_.admit(credential);
  ASSERT_TRUE(admitted.has_value());
  std::move(turn).revoke();
  EXPECT_FALSE(turns_.admit(credential));
  EXPECT_FALSE(turns_.enter(*admitted));
  auto late = access->issue(session("s"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(),
            "the harness is unavailable: the turn this run belongs to has already returned");
}

// Leaving the inner block destroys the turn without an explicit revoke, and the credential must be
// gone all the same.
TEST_F(TurnsTest, DroppingAnOpenedTurnRevokesIt) {
  std::string credential;
  {
    OpenedTurn turn = turns_.open(print_);
    credential = issued(turn, "s");
    EXPECT_TRUE(turns_.admit(credential));
  }
  EXPECT_FALSE(turns_.admit(credential));
}

TEST_F(TurnsTest, ANewRegistryKnowsNoEarlierCredential) {
  OpenedTurn turn = turns_.open(print_);
  const std::string credential = issued(turn, "s");
  // Built separately, so it has a registry of its own, as after a restart.
  const TurnCredentials restarted(address_);
  EXPECT_FALSE(restarted.admit(credential));
  // A copy shares the registry.
  const TurnCredentials copy = turns_;
  EXPECT_TRUE(copy.admit(credential));
}

TEST_F(TurnsTest, RevocationWaitsForTheRequestsInsideTheTurn) {
  OpenedTurn turn = turns_.open(print_);
  std::shared_ptr<halvora::TurnAccess> access = turn.access();
  const auto admitted = turns_.admit(issued(turn, "s"));
  ASSERT_TRUE(admitted.has_value());
  // Held in an optional so that the test can choose when the request leaves. The ticket counts in
  // the scope, not against its credential, so it still holds up the revocation after the probes
  // below have replaced that credential.
  auto ticket = std::make_optional(*turns_.enter(*admitted));

  std::atomic<bool> revoked = false;
  std::thread revoking([&] {
    std::move(turn).revoke();
    revoked = true;
  });
  // Once the turn refuses to issue, the revocation has begun.
  while (access->issue(session("probe")).has_value()) std::this_thread::yield();
  // Refused on either path: a successful probe has replaced the credential, or the scope is
  // already marked as returned.
  EXPECT_FALSE(turns_.enter(*admitted));
  // The ticket keeps the count inside at 1, so the revocation cannot have returned yet. Dropping
  // it brings the count to 0 and wakes the waiting thread.
  EXPECT_FALSE(revoked);
  ticket.reset();
  revoking.join();
  EXPECT_TRUE(revoked);
}

// However issue and revoke interleave, nothing of the turn stays registered.
TEST_F(TurnsTest, ARevocationRacingAnIssueLeavesNothingRegistered) {
  for (int round = 0; round < 200; ++round) {
    OpenedTurn turn = turns_.open(print_);
    std::shared_ptr<halvora::TurnAccess> access = turn.access();
    std::optional<std::string> minted;
    // If the issue takes the scope's lock first, its entry is registered and then erased by the
    // revocation. If the revocation comes first, the issue is refused and `minted` stays empty.
    std::thread issuing([&] {
      if (auto pass = access->issue(session("s"))) minted = pass->credential();
    });
    std::move(turn).revoke();
    // Joining comes before `minted` is read, since the other thread writes it without a lock.
    issuing.join();
    if (minted) {
      EXPECT_FALSE(turns_.admit(*minted)) << round;
    }
  }
}

// A request admitted while its turn is revoked either got in before the
// revocation (which then waited for it) or does not get in at all.
TEST_F(TurnsTest, NoRequestActsAfterItsRevocationReturns) {
  for (int round = 0; round < 100; ++round) {
    OpenedTurn turn = turns_.open(print_);
    const auto admitted = turns_.admit(issued(turn, "s"));
    ASSERT_TRUE(admitted.has_value());
    std::atomic<bool> revoked = false;
    std::atomic<bool> acted_after = false;
    std::thread requests([&] {
      for (int i = 0; i < 50; ++i) {
        auto ticket = turns_.enter(*admitted);
        // A refusal is final, because a returned scope never opens again and nothing issues anew
        // here.
        if (!ticket) break;
        // The ticket is still held at this point, so seeing the flag set would mean that the
        // revocation returned with a request inside. The flag is raised only after `revoke` has
        // come back.
        if (revoked) acted_after = true;
      }
    });
    std::move(turn).revoke();
    revoked = true;
    requests.join();
    EXPECT_FALSE(acted_after) << round;
    EXPECT_FALSE(turns_.enter(*admitted));
  }
}

}  // namespace
}  // namespace halvora_server
