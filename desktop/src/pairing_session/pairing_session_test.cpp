#include "pairing_session/pairing_session.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "lib/globals.hpp"
#include "state/config.hpp"

namespace hl::pairing_session {
namespace {

PairingSession paired(std::string phone, std::optional<std::string> peer) {
  PairingSession s;
  s.user_id = "alice";
  s.phone_uuid = std::move(phone);
  s.pc_uuid = "pc-1";
  s.paired_at = 1700000000;
  s.peer_public_key = std::move(peer);
  return s;
}

Key32 key_of(std::uint8_t b) {
  Key32 k{};
  k[0] = b;
  return k;
}

class Owner : public ::testing::Test {
 protected:
  // No session.json in the test's data folder to begin with.
  void SetUp() override { forget(SavedPairing::drop); }
  void TearDown() override { forget(SavedPairing::drop); }
};

TEST_F(Owner, BeginHoldsThePairingItsKeysAndWritesIt) {
  begin(paired("phone-1", "pk-1"), key_of(1));
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->phone_uuid, "phone-1");
  EXPECT_EQ(E2E_SESSION_KEY.get(), key_of(1));
  EXPECT_EQ(E2E_PEER_KEY.get(), "pk-1");
  ASSERT_TRUE(load_saved_session());
  EXPECT_EQ(load_saved_session()->peer_public_key, "pk-1");
}

// A rotated key is recorded in the pairing only when it is that phone's, and
// written only when the public key changed.
TEST_F(Owner, RotateRecordsThePhonesNewKeyOnce) {
  begin(paired("phone-1", "pk-1"), key_of(1));
  rotate("phone-1", key_of(2), "pk-2");
  EXPECT_EQ(E2E_SESSION_KEY.get(), key_of(2));
  EXPECT_EQ(current()->peer_public_key, "pk-2");
  ASSERT_TRUE(load_saved_session());
  EXPECT_EQ(load_saved_session()->peer_public_key, "pk-2");
  clear_saved_session();  // what follows writes nothing
  record_peer_key("phone-1", "pk-2");  // unchanged
  rotate("phone-2", key_of(3), "pk-3");  // another phone: the pairing keeps its own
  EXPECT_EQ(current()->peer_public_key, "pk-2");
  EXPECT_FALSE(load_saved_session());
}

// Sign-out keeps session.json for the next sign-in; unpairing drops it.
TEST_F(Owner, ForgetKeepsOrDropsTheSavedPairing) {
  begin(paired("phone-1", "pk-1"), key_of(1));
  forget(SavedPairing::keep);
  EXPECT_FALSE(current());
  EXPECT_FALSE(E2E_SESSION_KEY.get());
  EXPECT_FALSE(E2E_PEER_KEY.get());
  ASSERT_TRUE(load_saved_session());
  restore(*load_saved_session());
  EXPECT_EQ(current()->phone_uuid, "phone-1");
  EXPECT_FALSE(E2E_SESSION_KEY.get()) << "a restored pairing brings back no key by itself";
  forget(SavedPairing::drop);
  EXPECT_FALSE(current());
  EXPECT_FALSE(load_saved_session());
}

}  // namespace
}  // namespace hl::pairing_session
