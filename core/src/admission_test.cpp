#include "core/admission.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace hl {
namespace {

// A table whose drops and refusals are written down by name.
struct Harness {
  explicit Harness(AdmissionTable::Limits limits)
      : table(limits, [this](const std::string& key) { refused.push_back(key); }) {}
  std::optional<AdmissionTable::Id> admit(const std::string& name, const std::string& key) {
    auto id = table.admit(key, [this, name] { dropped.push_back(name); });
    if (id) ids[name] = *id;
    return id;
  }
  AdmissionTable table;
  std::map<std::string, AdmissionTable::Id> ids;
  std::vector<std::string> dropped;
  std::vector<std::string> refused;
};

using Names = std::vector<std::string>;

TEST(AdmissionTable, MakesRoomFromTheOldestOfTheLeastProven) {
  struct Case {
    const char* what;
    std::vector<Proof> held;  // the places a..d, oldest first, all of one key
    const char* expect_dropped;  // "" when the new one is refused
  };
  const Case cases[] = {
      {"nothing proven: the oldest", {Proof::nothing, Proof::nothing, Proof::nothing, Proof::nothing}, "a"},
      {"the oldest without a header before older ones with one",
       {Proof::header, Proof::header, Proof::nothing, Proof::nothing}, "c"},
      {"the oldest with a header when none lacks it",
       {Proof::authenticated, Proof::header, Proof::header, Proof::authenticated}, "b"},
      {"an authenticated place never gives way",
       {Proof::authenticated, Proof::authenticated, Proof::authenticated, Proof::authenticated}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({.total = 4, .per_key = 4});
    const Names names{"a", "b", "c", "d"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_TRUE(h.admit(names[i], "10.0.0.9"));
      h.table.prove(h.ids[names[i]], c.held[i]);
    }
    const bool admitted = h.admit("new", "10.0.0.7").has_value();
    if (*c.expect_dropped) {
      EXPECT_TRUE(admitted);
      EXPECT_EQ(h.dropped, Names{c.expect_dropped});
      EXPECT_TRUE(h.refused.empty());
      EXPECT_FALSE(h.table.proof_of(h.ids[c.expect_dropped]));
    } else {
      EXPECT_FALSE(admitted);
      EXPECT_TRUE(h.dropped.empty());
      EXPECT_EQ(h.refused, Names{"10.0.0.7"});  // one refusal, one call of the hook
    }
    EXPECT_EQ(h.table.size(), 4u);
  }
}

TEST(AdmissionTable, OneKeyHoldsItsShareAndPushesOnlyItsOwnOut) {
  Harness h({.total = 4, .per_key = 2});
  ASSERT_TRUE(h.admit("x1", "10.0.0.9"));
  ASSERT_TRUE(h.admit("phone", "10.0.0.2"));
  ASSERT_TRUE(h.admit("x2", "10.0.0.9"));
  // The phone's place has proven nothing either, but a full key makes room among its own.
  ASSERT_TRUE(h.admit("x3", "10.0.0.9"));
  EXPECT_EQ(h.dropped, Names{"x1"});
  EXPECT_EQ(h.table.size_of("10.0.0.9"), 2u);
  h.table.prove(h.ids["x2"], Proof::authenticated);
  h.table.prove(h.ids["x3"], Proof::authenticated);
  EXPECT_FALSE(h.admit("x4", "10.0.0.9"));   // its share is proven: refused
  EXPECT_TRUE(h.admit("other", "10.0.0.3"));  // the others' places are still there
  EXPECT_EQ(h.refused, Names{"10.0.0.9"});
  EXPECT_EQ(h.dropped, Names{"x1"});
}

TEST(AdmissionTable, ProofOnlyRisesAndAReleaseAfterADropChangesNothing) {
  Harness h({.total = 2, .per_key = 2});
  ASSERT_TRUE(h.admit("a", "k"));
  ASSERT_TRUE(h.admit("b", "k"));
  h.table.prove(h.ids["a"], Proof::authenticated);
  h.table.prove(h.ids["a"], Proof::header);
  EXPECT_EQ(h.table.proof_of(h.ids["a"]), Proof::authenticated);
  ASSERT_TRUE(h.admit("c", "k"));
  EXPECT_EQ(h.dropped, Names{"b"});
  h.table.release(h.ids["b"]);  // the dropped connection ends later
  EXPECT_EQ(h.table.size(), 2u);
  h.table.release(h.ids["a"]);
  EXPECT_EQ(h.table.size(), 1u);
  EXPECT_EQ(h.table.size_of("k"), 1u);
}

TEST(AdmissionTable, ANewerPlaceWithTheSameTagTakesTheOlderOnesPlace) {
  struct Case {
    const char* what;
    Proof older;
    Proof newer;  // before it is tagged
    bool older_dropped;
  };
  const Case cases[] = {
      {"neither proven", Proof::header, Proof::header, true},
      {"the older authenticated, the newer not", Proof::authenticated, Proof::header, false},
      {"both authenticated", Proof::authenticated, Proof::authenticated, true},
      {"the newer authenticated", Proof::header, Proof::authenticated, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({.total = 8, .per_key = 8});
    ASSERT_TRUE(h.admit("older", "a"));
    ASSERT_TRUE(h.admit("other", "a"));
    ASSERT_TRUE(h.admit("newer", "b"));
    h.table.prove(h.ids["older"], c.older);
    h.table.tag(h.ids["older"], "range 1");
    h.table.tag(h.ids["other"], "range 2");
    h.table.prove(h.ids["newer"], c.newer);
    h.table.tag(h.ids["newer"], "range 1");
    EXPECT_EQ(h.dropped, c.older_dropped ? Names{"older"} : Names{});
    EXPECT_TRUE(h.table.proof_of(h.ids["other"]));
  }
  // An older authenticated place gives way once the newer one authenticates.
  Harness h({.total = 8, .per_key = 8});
  ASSERT_TRUE(h.admit("older", "a"));
  ASSERT_TRUE(h.admit("newer", "a"));
  h.table.prove(h.ids["older"], Proof::authenticated);
  h.table.tag(h.ids["older"], "range 1");
  h.table.tag(h.ids["newer"], "range 1");
  EXPECT_TRUE(h.dropped.empty());
  h.table.prove(h.ids["newer"], Proof::authenticated);
  EXPECT_EQ(h.dropped, Names{"older"});
  // A newer one never drops a place younger than itself.
  h.table.tag(h.ids["newer"], "range 1");
  EXPECT_EQ(h.dropped, Names{"older"});
}

TEST(AdmissionTable, ADropSaysWhy) {
  using Reason = AdmissionTable::DropReason;
  AdmissionTable table({.total = 2, .per_key = 2});
  std::vector<std::pair<int, Reason>> dropped;
  const auto record = [&](int n) { return std::function<void(Reason)>([&, n](Reason r) { dropped.emplace_back(n, r); }); };
  auto one = table.admit("k", record(1));
  auto two = table.admit("k", record(2));
  ASSERT_TRUE(one && two);
  table.tag(*one, "range");
  table.tag(*two, "range");  // takes one's place
  auto three = table.admit("k", record(3));
  auto four = table.admit("k", record(4));  // takes two's place, the oldest
  ASSERT_TRUE(three && four);
  EXPECT_EQ(dropped, (std::vector<std::pair<int, Reason>>{{1, Reason::newer}, {2, Reason::room}}));
}

TEST(AdmissionTable, CallbacksRunOutsideTheLock) {
  // A drop that calls back into the table (as a closing connection releases
  // its place) must not deadlock.
  AdmissionTable* self = nullptr;
  std::optional<AdmissionTable::Id> first;
  std::size_t seen_size = 0;
  AdmissionTable table({.total = 1, .per_key = 1}, [&](const std::string&) { seen_size = self->size(); });
  self = &table;
  first = table.admit("k", [&] { table.release(*first); });
  ASSERT_TRUE(first);
  table.prove(*first, Proof::header);
  auto second = table.admit("k", [] {});
  ASSERT_TRUE(second);
  table.prove(*second, Proof::authenticated);
  EXPECT_FALSE(table.admit("k", [] {}));
  EXPECT_EQ(seen_size, 1u);
}

}  // namespace
}  // namespace hl
