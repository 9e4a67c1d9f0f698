/*
 * Checks which presence globals each kind of proof moves, and how a goodbye differs from an
 * unpairing. The fixture starts from an address proven by a token and a contact at 100, so a value
 * left alone can be told from one a later sighting wrote. These globals outlive a test, so they
 * are cleared after it.
 */
#include "pairing_session/phone_presence.hpp"

#include <gtest/gtest.h>

#include "lib/globals.hpp"

namespace hl::phone_presence {
namespace {

class Presence : public ::testing::Test {
 protected:
  // The phone proved 192.168.1.20 and was last seen at 100.
  void SetUp() override {
    // Cleared first because the table test calls SetUp again between its cases.
    phone_forgotten();
    phone_seen({.proof = Proof::lan_token, .address = "192.168.1.20"});
    phone_seen({.proof = Proof::heartbeat, .at = 100});
  }
  void TearDown() override { phone_forgotten(); }
};

// What each proof records of a sighting at 160 (from 192.168.1.21 when the
// address is given): only a token moves the address, and it alone moves no
// heartbeat.
TEST_F(Presence, EachProofRecordsWhatItBinds) {
  struct Case {
    Proof proof;
    bool with_address;
    std::optional<std::string> address;
    std::optional<std::int64_t> last;
  };
  const Case cases[] = {
      {Proof::lan_token, true, "192.168.1.21", 100},   {Proof::lan_token, false, "192.168.1.20", 100},
      {Proof::heartbeat, true, "192.168.1.20", 160},   {Proof::pairing, true, "192.168.1.20", 160},
      {Proof::data_frame, true, "192.168.1.20", 160},  {Proof::mirror_frame, true, "192.168.1.20", 160},
  };
  for (const Case& c : cases) {
    // Without this, a case would find the 160 of the one before it as its previous contact.
    SetUp();
    const auto before = phone_seen({.proof = c.proof,
                                    .at = 160,
                                    .address = c.with_address ? std::optional<std::string>("192.168.1.21")
                                                              : std::nullopt});
    EXPECT_EQ(before, 100) << static_cast<int>(c.proof);
    EXPECT_EQ(proven_address(), c.address) << static_cast<int>(c.proof);
    EXPECT_EQ(last_seen(), c.last) << static_cast<int>(c.proof);
  }
}

TEST_F(Presence, OnlyATokensKeyBecomesTheHelpersQueueKey) {
  Key32 key{};
  key[0] = 7;
  HELPER_QUEUE_KEY.set(std::nullopt);
  // The key is given here too, so it is the kind of proof that keeps it out.
  phone_seen({.proof = Proof::heartbeat, .at = 160, .key = key});
  EXPECT_EQ(HELPER_QUEUE_KEY.get(), std::nullopt);
  phone_seen({.proof = Proof::lan_token, .key = key});
  EXPECT_EQ(HELPER_QUEUE_KEY.get(), key);
  HELPER_QUEUE_KEY.set(std::nullopt);
}

TEST_F(Presence, LeavingKeepsTheAddressAndForgettingEndsBoth) {
  phone_left();
  EXPECT_EQ(last_seen(), std::nullopt);
  EXPECT_EQ(proven_address(), "192.168.1.20") << "a goodbye ends the presence, not the proof";
  EXPECT_EQ(phone_seen({.proof = Proof::heartbeat, .at = 200}), std::nullopt) << "the first contact after a goodbye";

  phone_forgotten();
  EXPECT_EQ(last_seen(), std::nullopt);
  EXPECT_EQ(proven_address(), std::nullopt);
}

}  // namespace
}  // namespace hl::phone_presence
