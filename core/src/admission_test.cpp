#include "core/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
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

TEST(AdmissionTable, MakesRoomFromTheKeyHoldingTheMostPlaces) {
  struct Held {
    const char* name;
    const char* key;
    Proof proof;
    int idle = 0;  // 0: busy; n > 0: the nth to turn idle; -1: idle, then busy again
  };
  struct Case {
    const char* what;
    AdmissionTable::Limits limits;
    std::vector<Held> held;  // oldest first
    std::optional<std::string> kept;  // the key whose share is kept
    const char* arrival;  // the new connection's key
    const char* expect_dropped;  // "" when the new one is refused
  };
  constexpr Proof none = Proof::nothing, header = Proof::header, authed = Proof::authenticated;
  const Case cases[] = {
      {"one key: the oldest without a header", {4, 4},
       {{"a", "k", header}, {"b", "k", none}, {"c", "k", none}, {"d", "k", header}}, {}, "k", "b"},
      {"one key: the oldest with a header when none lacks it", {4, 4},
       {{"a", "k", authed}, {"b", "k", header}, {"c", "k", header}, {"d", "k", authed}}, {}, "j", "b"},
      {"an authenticated place never gives way", {2, 2}, {{"a", "k", authed}, {"b", "k", authed}}, {}, "j", ""},
      {"the phone's newest, proven nothing yet, stays; the key holding most gives way", {5, 3},
       {{"x1", "x", header}, {"y1", "y", header}, {"x2", "x", header}, {"y2", "y", header}, {"p1", "phone", none}},
       {}, "y", "x1"},
      {"a key at its share gives up its own place, though another holds as many", {6, 3},
       {{"x1", "x", header}, {"x2", "x", header}, {"x3", "x", header}, {"y1", "y", none}, {"y2", "y", none},
        {"y3", "y", none}},
       {}, "x", "x1"},
      {"of keys holding as many, the less proven candidate", {4, 2},
       {{"x1", "x", header}, {"x2", "x", header}, {"y1", "y", header}, {"y2", "y", none}}, {}, "z", "y2"},
      {"a key whose places are all authenticated is passed over", {5, 3},
       {{"x1", "x", authed}, {"x2", "x", authed}, {"x3", "x", authed}, {"y1", "y", header}, {"z1", "z", header}},
       {}, "w", "y1"},
      {"the kept key's places never go, though it holds the most", {4, 3},
       {{"p1", "phone", none}, {"p2", "phone", none}, {"p3", "phone", none}, {"x1", "x", header}}, "phone", "y",
       "x1"},
      {"the kept key's share is held back while it uses none of it", {6, 3},
       {{"x1", "x", header}, {"y1", "y", header}, {"x2", "x", header}}, "phone", "z", "x1"},
      {"the kept key itself finds its share free", {6, 3},
       {{"x1", "x", header}, {"y1", "y", header}, {"x2", "x", header}}, "phone", "phone", "-"},
      {"the kept key, arrived late, takes from the key holding most", {4, 2},
       {{"x1", "x", header}, {"x2", "x", header}, {"y1", "y", header}, {"z1", "z", header}}, "phone", "phone", "x1"},
      {"nothing may give way but the kept key's: refused", {4, 3},
       {{"p1", "phone", none}, {"x1", "x", authed}}, "phone", "y", ""},
      // A download proves nothing by the wire: however its bytes move, it
      // gives way to a newer connection of its address like any header.
      {"bytes that move keep no place: the oldest header goes", {3, 3},
       {{"reader", "k", header}, {"h1", "k", header}, {"h2", "k", header}}, {}, "k", "reader"},
      {"a silent connection goes before a header, though newer", {3, 3},
       {{"reader", "k", header}, {"h1", "k", header}, {"fresh", "k", none}}, {}, "k", "fresh"},
      {"an idle authenticated place gives way, after every less proven one", {3, 3},
       {{"a", "k", authed, 1}, {"b", "k", header}, {"c", "k", authed}}, {}, "k", "b"},
      {"an idle authenticated place gives way before a busy one", {3, 3},
       {{"a", "k", authed}, {"b", "k", authed, 1}, {"c", "k", authed}}, {}, "k", "b"},
      {"of idle authenticated places, the one idle the longest", {3, 3},
       {{"a", "k", authed, 2}, {"b", "k", authed, 1}, {"c", "k", authed, 3}}, {}, "k", "b"},
      {"a place busy again after idling stays", {2, 2}, {{"a", "k", authed, -1}, {"b", "k", authed}}, {}, "k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> refused;
    std::vector<std::string> dropped;
    std::optional<std::string> kept;  // kept from the arrival on: the places were taken before
    AdmissionTable table(
        c.limits, [&](const std::string& key) { refused.push_back(key); }, [&] { return kept; });
    std::map<std::string, AdmissionTable::Id> ids;
    for (const auto& h : c.held) {
      auto id = table.admit(h.key, [&dropped, name = std::string(h.name)] { dropped.push_back(name); });
      ASSERT_TRUE(id) << h.name;
      ids[h.name] = *id;
      table.prove(*id, h.proof);
    }
    for (int turn = 1; turn <= static_cast<int>(c.held.size()); ++turn)
      for (const auto& h : c.held)
        if (h.idle == turn) table.idle(ids[h.name], true);
    for (const auto& h : c.held)
      if (h.idle < 0) {
        table.idle(ids[h.name], true);
        table.idle(ids[h.name], false);
      }
    ASSERT_TRUE(dropped.empty());
    kept = c.kept;
    const bool admitted = table.admit(c.arrival, [] {}).has_value();
    if (std::string(c.expect_dropped) == "-") {
      EXPECT_TRUE(admitted);
      EXPECT_TRUE(dropped.empty());
    } else if (*c.expect_dropped) {
      EXPECT_TRUE(admitted);
      EXPECT_EQ(dropped, Names{c.expect_dropped});
      EXPECT_TRUE(refused.empty());
      EXPECT_FALSE(table.proof_of(ids[c.expect_dropped]));
      EXPECT_EQ(table.size(), c.held.size());
    } else {
      EXPECT_FALSE(admitted);
      EXPECT_TRUE(dropped.empty());
      EXPECT_EQ(refused, Names{c.arrival});  // one refusal, one call of the hook
    }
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

// The one rule for a tagged place, case by case: the newest connection for a
// range takes it over at once from an older one that proved nothing (the
// phone's retry wins); one that proved itself keeps it until the newer one
// proves itself too.
TEST(AdmissionTable, TheNewestPlaceForATagTakesItUnlessAnOlderOneIsProven) {
  struct Case {
    const char* what;
    Proof older;
    Proof newer;          // before it is tagged
    bool older_dropped;   // when the newer one is tagged (it then holds the tag alone)
    bool dropped_at_proof;  // when the newer one authenticates after that
  };
  const Case cases[] = {
      {"neither proven", Proof::header, Proof::header, true, true},
      {"the older silent, the newer a header", Proof::nothing, Proof::header, true, true},
      {"the older a header, the newer silent", Proof::header, Proof::nothing, true, true},
      {"the newer authenticated", Proof::header, Proof::authenticated, true, true},
      {"the older authenticated, the newer not", Proof::authenticated, Proof::header, false, true},
      {"the older authenticated, the newer silent", Proof::authenticated, Proof::nothing, false, true},
      {"both authenticated", Proof::authenticated, Proof::authenticated, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({.total = 8, .per_key = 8});
    ASSERT_TRUE(h.admit("older", "a"));
    ASSERT_TRUE(h.admit("other", "a"));
    ASSERT_TRUE(h.admit("newer", "b"));  // another address: the phone moved
    h.table.prove(h.ids["older"], c.older);
    EXPECT_TRUE(h.table.tag(h.ids["older"], "range 1"));
    EXPECT_TRUE(h.table.tag(h.ids["other"], "range 2"));
    h.table.prove(h.ids["newer"], c.newer);
    EXPECT_EQ(h.table.tag(h.ids["newer"], "range 1"), c.older_dropped);
    EXPECT_EQ(h.dropped, c.older_dropped ? Names{"older"} : Names{});
    h.table.prove(h.ids["newer"], Proof::authenticated);
    EXPECT_EQ(h.dropped, c.dropped_at_proof ? Names{"older"} : Names{});
    EXPECT_TRUE(h.table.proof_of(h.ids["other"])) << "another tag is no business of theirs";
  }
  // An older place never takes a tag from a newer one, whatever it proves.
  Harness h({.total = 8, .per_key = 8});
  ASSERT_TRUE(h.admit("older", "a"));
  ASSERT_TRUE(h.admit("newer", "a"));
  h.table.tag(h.ids["newer"], "range 1");
  h.table.tag(h.ids["older"], "range 1");
  h.table.prove(h.ids["older"], Proof::authenticated);
  EXPECT_TRUE(h.dropped.empty());
}

// Slow readers and junk holders from the phone's own address (a host behind
// its NAT) fill the address's share, moving bytes all the while: moving
// keeps nothing, so the phone's new connection takes the place of the least
// proven and oldest of them; a connection that proved itself is never
// pushed out by one that has not.
TEST(AdmissionTable, BytesThatMoveKeepNoPlaceProofDoes) {
  Harness h({.total = 8, .per_key = 4});
  ASSERT_TRUE(h.admit("proven", "k"));
  h.table.prove(h.ids["proven"], Proof::authenticated);
  for (const char* junk : {"j1", "j2", "j3"}) {
    ASSERT_TRUE(h.admit(junk, "k"));
    h.table.prove(h.ids[junk], Proof::header);
    h.table.tag(h.ids[junk], std::string("junk ") + junk);
  }
  ASSERT_TRUE(h.admit("silent", "k"));  // the share is full: j1 goes
  EXPECT_EQ(h.dropped, Names{"j1"});
  ASSERT_TRUE(h.admit("phone", "k"));  // a silent one goes before any header
  EXPECT_EQ(h.dropped, (Names{"j1", "silent"}));
  h.table.prove(h.ids["phone"], Proof::header);
  ASSERT_TRUE(h.admit("m1", "k"));  // the oldest header goes
  EXPECT_EQ(h.dropped, (Names{"j1", "silent", "j2"}));
  h.table.prove(h.ids["phone"], Proof::authenticated);  // its first frame opened
  ASSERT_TRUE(h.admit("m2", "k"));
  h.table.prove(h.ids["m2"], Proof::header);
  ASSERT_TRUE(h.admit("m3", "k"));
  h.table.prove(h.ids["m3"], Proof::header);
  ASSERT_TRUE(h.admit("m4", "k"));
  EXPECT_EQ(h.dropped, (Names{"j1", "silent", "j2", "m1", "j3", "m2"}));
  EXPECT_TRUE(h.table.proof_of(h.ids["proven"]));
  EXPECT_TRUE(h.table.proof_of(h.ids["phone"]));
}

TEST(AdmissionTable, ADropSaysWhy) {
  using Reason = AdmissionTable::DropReason;
  AdmissionTable table({.total = 2, .per_key = 2});
  using Dropped = std::tuple<int, Reason, Proof>;
  std::vector<Dropped> dropped;
  const auto record = [&](int n) {
    return AdmissionTable::Drop([&, n](Reason r, Proof held) { dropped.emplace_back(n, r, held); });
  };
  auto one = table.admit("k", record(1));
  auto two = table.admit("k", record(2));
  ASSERT_TRUE(one && two);
  table.prove(*one, Proof::header);
  table.tag(*one, "range");
  table.tag(*two, "range");
  table.prove(*two, Proof::authenticated);  // takes one's place
  auto three = table.admit("k", record(3));
  auto four = table.admit("k", record(4));  // takes three's place; two's is authenticated
  ASSERT_TRUE(three && four);
  EXPECT_EQ(dropped, (std::vector<Dropped>{{1, Reason::newer, Proof::header}, {3, Reason::room, Proof::nothing}}));
  table.prove(*four, Proof::header);
  auto five = table.admit("k", record(5));
  ASSERT_TRUE(five);
  EXPECT_EQ(dropped.back(), (Dropped{4, Reason::room, Proof::header})) << "the drop says what the place had proven";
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

TEST(AdmissionTable, ADropNeverRunsAfterItsPlaceWasReleased) {
  // The drop of a place runs on the thread that needed the place; the
  // connection that ends meanwhile, on another, releases it and then frees
  // what the drop would touch. So release() waits for a drop that has begun.
  AdmissionTable table({.total = 1, .per_key = 1});
  std::promise<void> begun;
  std::atomic<bool> drop_ended{false};
  const auto old = table.admit("k", [&] {
    begun.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drop_ended = true;
  });
  ASSERT_TRUE(old);
  std::thread newcomer([&] { EXPECT_TRUE(table.admit("k", [] {})); });
  begun.get_future().wait();
  table.release(*old);
  EXPECT_TRUE(drop_ended) << "release() returned while the drop still ran";
  newcomer.join();
}

}  // namespace
}  // namespace hl
