/*
 * Checks when a group counts as an account's private one, and how the accounts sharing a primary
 * group are found. The first test passes made-up entries to group_not_private_reason, so it needs
 * no real accounts; the second reads the system's account list and is skipped where "nobody" is
 * missing.
 */
#include "platform/ownership.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>

namespace hl::platform {
namespace {

TEST(PrivateGroup, OnlyTheAccountsOwnEntryAndItsGroupsDecide) {
  const AccountEntry alice{"alice", 1000};
  // The omitted last field, primary_of, starts empty: no other account has this as its primary
  // group.
  const GroupEntry own{1000, "alice", {}};
  const struct {
    const char* name;
    std::optional<AccountEntry> account;
    std::uint32_t gid;
    std::optional<GroupEntry> group;
    std::optional<std::string> why;  // none: private
  } cases[] = {
      {"primary, named after the account, no members", alice, 1000, own, std::nullopt},
      {"not the primary group", alice, 1001, GroupEntry{1001, "alice", {}}, "the group \"alice\" is not your primary group"},
      {"another name", alice, 1000, GroupEntry{1000, "users", {}}, "the group \"users\" does not carry your name"},
      {"lists another member", alice, 1000, GroupEntry{1000, "alice", {"bob"}}, "the group \"alice\" lists members"},
      {"lists the account itself", alice, 1000, GroupEntry{1000, "alice", {"alice"}}, "the group \"alice\" lists members"},
      {"another account's primary group too", alice, 1000, GroupEntry{1000, "alice", {}, {"bob"}},
       "the group \"alice\" is the primary group of another account too (bob)"},
      {"no group entry", alice, 1000, std::nullopt, "the group 1000 can't be looked up"},
      {"no account entry", std::nullopt, 1000, own,
       "your account can't be looked up to tell whether the group \"alice\" is yours alone"},
  };
  // Comparing the optionals checks the exact wording too, and a private group must give no reason
  // at all.
  for (const auto& c : cases) EXPECT_EQ(group_not_private_reason(c.account, c.gid, c.group), c.why) << c.name;
}

// The accounts found by the group's number, as the account list has them.
TEST(PrivateGroup, AccountsWhosePrimaryGroupItIsAreFound) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account \"nobody\" to look for";
  // Copied out before the listing runs, since getpwnam's result may be overwritten by later
  // account lookups.
  const std::uint32_t gid = nobody->pw_gid, uid = nobody->pw_uid;
  // Excluding the next number instead of nobody's own leaves "nobody" in the result.
  const auto others = other_accounts_with_primary_group(gid, uid + 1);
  EXPECT_NE(std::find(others.begin(), others.end(), "nobody"), others.end()) << ::testing::PrintToString(others);
  const auto without = other_accounts_with_primary_group(gid, uid);
  EXPECT_EQ(std::find(without.begin(), without.end(), "nobody"), without.end()) << "the owner is not another account";
  // Only the "nobody" entry may separate the two lists, which assumes that account uid + 1 doesn't
  // have this primary group.
  EXPECT_EQ(without.size() + 1, others.size());
}

}  // namespace
}  // namespace hl::platform
