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
    bool redundant = false;  // it came for work another place has or that is done
  };
  struct Case {
    const char* what;
    AdmissionTable::Limits limits;
    std::vector<Held> held;  // oldest first
    std::optional<std::string> kept;  // the key whose share is kept
    const char* arrival;  // the new connection's key
    const char* expect_dropped;  // "" when the new one is refused
  };
  constexpr Proof none = Proof::nothing, header = Proof::header, moving = Proof::moving,
                  authed = Proof::authenticated;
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
      // A download sends only its header, then moves bytes: those keep its
      // place against any number of newer header connections of its address.
      {"a place whose bytes move stays; the newer header gives way", {3, 3},
       {{"phone", "k", moving}, {"h1", "k", header}, {"h2", "k", header}}, {}, "k", "h1"},
      {"a moving place stays though it is the oldest of its key", {4, 2},
       {{"phone", "k", moving}, {"h1", "k", header}, {"x1", "x", header}}, {}, "k", "h1"},
      {"a key whose places all move is refused, as when they authenticated", {2, 2},
       {{"a", "k", moving}, {"b", "k", moving}}, {}, "k", ""},
      {"another key's moving places stay; its header place goes", {4, 2},
       {{"a", "k", moving}, {"b", "k", header}, {"x1", "x", header}, {"x2", "x", moving}}, {}, "y", "b"},
      {"an idle authenticated place gives way, after every less proven one", {3, 3},
       {{"a", "k", authed, 1}, {"b", "k", header}, {"c", "k", authed}}, {}, "k", "b"},
      {"an idle authenticated place gives way before a busy one", {3, 3},
       {{"a", "k", authed}, {"b", "k", authed, 1}, {"c", "k", authed}}, {}, "k", "b"},
      {"of idle authenticated places, the one idle the longest", {3, 3},
       {{"a", "k", authed, 2}, {"b", "k", authed, 1}, {"c", "k", authed, 3}}, {}, "k", "b"},
      {"a place busy again after idling stays", {2, 2}, {{"a", "k", authed, -1}, {"b", "k", authed}}, {}, "k", ""},
      // Copies of the phone's header from its own address go before the
      // phone's connection that has just arrived and not sent its own yet.
      {"a redundant place goes before one that has sent nothing yet", {4, 4},
       {{"phone", "k", moving}, {"fresh", "k", none}, {"c1", "k", header, 0, true}, {"c2", "k", header, 0, true}}, {},
       "k", "c1"},
      {"of keys holding as many, the one with a redundant place", {4, 2},
       {{"x1", "x", none}, {"x2", "x", header}, {"y1", "y", header}, {"y2", "y", header, 0, true}}, {}, "z", "y2"},
      {"a key at its share with no redundant place: the oldest least proven", {3, 3},
       {{"phone", "k", moving}, {"h1", "k", header}, {"fresh", "k", none}}, {}, "k", "fresh"},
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
      if (h.redundant) table.redundant(*id);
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

TEST(AdmissionTable, AnOlderPlaceKeepsItsTagUntilANewerOneAuthenticates) {
  struct Case {
    const char* what;
    Proof older;
    Proof newer;  // before it is tagged
    bool older_dropped;  // and the newer one holds the tag alone
    bool older_redundant = false, newer_redundant = false;  // marked so by the listener
  };
  const Case cases[] = {
      {"neither proven", Proof::header, Proof::header, false},
      {"the older redundant, the newer for work of its own", Proof::header, Proof::header, true, true, false},
      {"both redundant", Proof::header, Proof::header, false, true, true},
      {"the older redundant, the newer authenticated", Proof::header, Proof::authenticated, true, true, true},
      {"the older authenticated, the newer not", Proof::authenticated, Proof::header, false},
      {"both authenticated", Proof::authenticated, Proof::authenticated, true},
      {"the newer authenticated", Proof::header, Proof::authenticated, true},
      {"the older moving, the newer only a header", Proof::moving, Proof::header, false},
      {"the older moving, the newer nothing", Proof::moving, Proof::nothing, false},
      {"both moving", Proof::moving, Proof::moving, false},
      {"the older moving, the newer authenticated", Proof::moving, Proof::authenticated, true},
      {"the older authenticated, the newer moving", Proof::authenticated, Proof::moving, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({.total = 8, .per_key = 8});
    ASSERT_TRUE(h.admit("older", "a"));
    ASSERT_TRUE(h.admit("other", "a"));
    ASSERT_TRUE(h.admit("newer", "b"));
    h.table.prove(h.ids["older"], c.older);
    if (c.older_redundant) h.table.redundant(h.ids["older"]);
    h.table.tag(h.ids["older"], "range 1");
    h.table.tag(h.ids["other"], "range 2");
    h.table.prove(h.ids["newer"], c.newer);
    if (c.newer_redundant) h.table.redundant(h.ids["newer"]);
    EXPECT_EQ(h.table.tag(h.ids["newer"], "range 1"), c.older_dropped);
    EXPECT_EQ(h.dropped, c.older_dropped ? Names{"older"} : Names{});
    EXPECT_TRUE(h.table.proof_of(h.ids["other"]));
  }
  // An older place that moves or authenticated gives way once the newer one
  // authenticates (the phone's fresh frame over a new connection); moving
  // alone takes nothing over.
  for (const Proof older : {Proof::moving, Proof::authenticated}) {
    Harness h({.total = 8, .per_key = 8});
    ASSERT_TRUE(h.admit("older", "a"));
    ASSERT_TRUE(h.admit("newer", "a"));
    h.table.prove(h.ids["older"], older);
    h.table.tag(h.ids["older"], "range 1");
    EXPECT_FALSE(h.table.tag(h.ids["newer"], "range 1"));
    h.table.prove(h.ids["newer"], Proof::moving);
    EXPECT_TRUE(h.dropped.empty());
    h.table.prove(h.ids["newer"], Proof::authenticated);
    EXPECT_EQ(h.dropped, Names{"older"});
  }
  // Holding a tag can raise the proof in the same step (a download's bytes
  // move from its header, an upload's from its first byte after it); a
  // place whose tag an older one holds gains no standing by it.
  Harness h({.total = 8, .per_key = 8});
  ASSERT_TRUE(h.admit("older", "a"));
  ASSERT_TRUE(h.admit("newer", "a"));
  h.table.prove(h.ids["older"], Proof::header);
  EXPECT_TRUE(h.table.tag(h.ids["older"], "range 1"));
  EXPECT_FALSE(h.table.tag(h.ids["newer"], "range 1", Proof::moving));
  EXPECT_EQ(h.table.proof_of(h.ids["newer"]), Proof::nothing) << "no range held, no standing";
  EXPECT_TRUE(h.table.tag(h.ids["older"], "range 1", Proof::moving)) << "a younger place never holds it back";
  EXPECT_EQ(h.table.proof_of(h.ids["older"]), Proof::moving);
  EXPECT_TRUE(h.dropped.empty());
}

// A host behind the phone's address sends the header of the range the
// phone's connection moves, again and again: every copy gives way before the
// phone's next connection, which has just arrived and sent nothing yet, and
// so do connections for work already done. The phone's own new connection
// for a range (its old one hung) takes the range by its fresh frame.
TEST(AdmissionTable, CopiesOfAHeldRangeGiveWayFirst) {
  Harness h({.total = 8, .per_key = 4});
  ASSERT_TRUE(h.admit("phone", "k"));
  EXPECT_TRUE(h.table.tag(h.ids["phone"], "range 1", Proof::moving));
  for (const char* copy : {"c1", "c2"}) {
    ASSERT_TRUE(h.admit(copy, "k"));
    h.table.prove(h.ids[copy], Proof::header);
    EXPECT_FALSE(h.table.tag(h.ids[copy], "range 1"));
  }
  // A later copy takes nothing from an earlier one: neither holds the range.
  EXPECT_TRUE(h.dropped.empty());
  ASSERT_TRUE(h.admit("next", "k"));  // the phone's next range, its header not read yet
  ASSERT_TRUE(h.admit("h1", "k"));
  ASSERT_TRUE(h.admit("h2", "k"));
  EXPECT_EQ(h.dropped, (Names{"c1", "c2"}));
  // A header for a range already done (all received) is no better.
  h.table.prove(h.ids["h2"], Proof::header);
  h.table.redundant(h.ids["h2"]);
  h.table.prove(h.ids["next"], Proof::header);
  EXPECT_TRUE(h.table.tag(h.ids["next"], "range 2"));
  ASSERT_TRUE(h.admit("h3", "k"));
  EXPECT_EQ(h.dropped, (Names{"c1", "c2", "h2"}));
  // The phone again, for range 1: a copy until its frame authenticates, then
  // the range's holder, and never redundant again.
  h.table.release(h.ids["h1"]);
  ASSERT_TRUE(h.admit("again", "k"));
  EXPECT_FALSE(h.table.tag(h.ids["again"], "range 1"));
  h.table.prove(h.ids["again"], Proof::authenticated);
  EXPECT_EQ(h.dropped, (Names{"c1", "c2", "h2", "phone"}));
  h.table.redundant(h.ids["again"]);
  ASSERT_TRUE(h.admit("h4", "k"));
  ASSERT_TRUE(h.admit("h5", "k"));
  EXPECT_EQ(h.dropped, (Names{"c1", "c2", "h2", "phone", "h3"}));
  EXPECT_TRUE(h.table.proof_of(h.ids["again"]));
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
