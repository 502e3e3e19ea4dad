// The library through the real dispatcher: sequences of create, rename, remove and
// activate with the events they broadcast, the queue they leave and the file a
// save writes; restoring it at start-up; a poisoned lock.
#include "library/library.hpp"

#include <gtest/gtest.h>

#include "state/apply.hpp"
#include "support/app_fixture.hpp"

using namespace quelp;
using namespace quelp::library;
using quelp::testing::call;
using quelp::testing::Recorder;
using quelp::testing::TestApp;
using Json = nlohmann::ordered_json;
using playlist::Entry;

namespace {

// The recorder listens for both events, so their order relative to each other is checked too.
const std::vector<std::string> kEvents = {"library:changed", "playlist:changed"};

// The library is added once per app and stays, so tests that share a tag begin by restoring a
// known tree. A tag of its own gives a test a separate app, as the restart and the poisoned lock
// need.
TestApp& app_with_library(const std::string& tag = "library") {
  auto& t = quelp::testing::test_app(tag);
  if (!t.app->try_state<Library>()) t.app->manage(std::make_shared<Library>());
  return t;
}

// Titles as the background re-titling gives them for files that do not exist
// (the file's stem), so activation's re-titling pass changes nothing.
Entry song(const std::string& name) { return Entry{"/muzyka/" + name + ".mp3", name, 1.5, playlist::Source::Local}; }

// Keeps the order given, which the queue comparisons by title rely on.
std::vector<Entry> songs(std::initializer_list<const char*> names) {
  std::vector<Entry> out;
  for (auto n : names) out.push_back(song(n));
  return out;
}

// With the defaults a call needs no more than an id and a name for an empty list without
// sub-lists.
Node list(std::uint64_t id, std::string name, std::vector<Entry> entries = {}, std::vector<Node> children = {}) {
  return Node{id, std::move(name), std::move(entries), std::move(children)};
}

// "1:default:2{3:rock:0}" — id, name and song count of each list, sub-lists in braces;
// "*" after the tree names the active id.
std::string shape(const std::vector<NodeView>& nodes) {
  // Recursive: the string is local to one level, so commas separate siblings and the braces hold
  // the next level. A short text makes a whole tree comparable in one line.
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ",";
    out += std::to_string(n.id) + ":" + n.name + ":" + std::to_string(n.songs);
    if (!n.children.empty()) out += "{" + shape(n.children) + "}";
  }
  return out;
}
// A "-" stands for no active list, so "none" and any id remain distinct.
std::string shape(const LibraryView& v) { return shape(v.nodes) + " *" + (v.active ? std::to_string(*v.active) : "-"); }

// Turns a reply back into views, so that replies, events and the library itself go through the
// same formatter. A missing key makes at() throw instead of passing as an empty value.
std::vector<NodeView> views_from_json(const Json& nodes) {
  std::vector<NodeView> out;
  for (const auto& n : nodes)
    out.push_back(NodeView{n.at("id").get<std::uint64_t>(), n.at("name").get<std::string>(),
                           n.at("songs").get<std::size_t>(), views_from_json(n.at("children"))});
  return out;
}
std::string shape(const Json& view) {
  LibraryView v{views_from_json(view.at("nodes")), std::nullopt};
  // A null "active" stays an empty optional, which prints as "-".
  if (!view.at("active").is_null()) v.active = view.at("active").get<std::uint64_t>();
  return shape(v);
}

std::vector<std::string> titles(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.title);
  return out;
}

// One command with its arguments, run in order against the state the step before it left.
struct Step {
  const char* command;
  Json args;
};

// A starting tree and queue, the commands to run on them, and what has to hold afterwards. The
// active id may name a list that is not in the tree; one case uses 8 this way to start with no
// active list.
struct Case {
  const char* name;
  std::vector<Node> tree;
  std::optional<std::uint64_t> active;
  std::vector<Entry> queue;
  std::optional<std::size_t> current;
  std::vector<Step> steps;
  // Compared with the reply, with the library's own view and with the saved file.
  const char* after;                     // shape of the last reply
  std::vector<const char*> queue_after;  // titles
  // Empty when no entry is current, as after an activation, which fills the queue without choosing
  // one.
  std::optional<std::size_t> current_after;
  std::vector<std::string> events;  // names, in order, over all the steps
};

// The tree a few cases start from: three levels, list 4 at level 3.
std::vector<Node> three_levels() {
  // The largest id is 4, so the first list created on this tree gets 5.
  return {list(1, "default", songs({"a", "b"})),
          list(2, "rock", songs({"r"}), {list(3, "lata 80", {}, {list(4, "1984", songs({"x", "y", "z"}))})})};
}

}  // namespace

// Each case is set up from scratch, so the order of the table does not matter. The same expected
// shape has to come out of the last reply, the library and the file, and a command that changes
// nothing still broadcasts.
TEST(LibraryCommands, SequencesGiveTheTreeTheQueueTheEventsAndTheSavedFile) {
  auto& t = app_with_library();
  // Trimmed and then cut to 60 characters: 40 of "a", 14 of the middle part and 6 of "b". The
  // double space inside is kept.
  const std::string hundred = "  " + std::string(40, 'a') + " inner  space " + std::string(60, 'b') + "  ";
  // The ids in the second case can be followed by hand: list 4 is at the deepest level, so
  // creating under it uses up no id; the one under 3 gets 5, the one under the missing 99 uses up
  // 6, and the last becomes 7 with the name "Lista 7".
  const Case cases[] = {
      {"create at the top, blank and long names",
       {list(1, "default")},
       1,
       {},
       {},
       {{"library_create", {{"parent", nullptr}, {"name", "   "}}},
        {"library_create", {{"name", hundred}}},
        {"library_create", {{"parent", nullptr}, {"name", "\u3000Żółw\u00a0jazz \u2003"}}}},
       "1:default:0,2:Lista 2:0,3:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa inner  space bbbbbb:0,4:Żółw\u00a0jazz:0 *1",
       {},
       {},
       {"library:changed", "library:changed", "library:changed"}},
      {"create under each level: level 3 takes none and gives the id back, a missing parent consumes it",
       three_levels(),
       1,
       songs({"a", "b"}),
       {},
       {{"library_create", {{"parent", 4}, {"name", "za głęboko"}}},
        {"library_create", {{"parent", 3}, {"name", "poziom 3"}}},
        {"library_create", {{"parent", 99}, {"name", "sierota"}}},
        {"library_create", {{"parent", 1}, {"name", ""}}}},
       "1:default:2{7:Lista 7:0},2:rock:1{3:lata 80:0{4:1984:3,5:poziom 3:0}} *1",
       {"a", "b"},
       {},
       {"library:changed", "library:changed", "library:changed", "library:changed"}},
      {"rename, blank rename, rename of a missing id",
       three_levels(),
       1,
       songs({"a", "b"}),
       {},
       {{"library_rename", {{"id", 3}, {"name", "  lata 90 "}}},
        {"library_rename", {{"id", 2}, {"name", "\t"}}},
        {"library_rename", {{"id", 42}, {"name", "nic"}}}},
       "1:default:2,2:Lista 2:1{3:lata 90:0{4:1984:3}} *1",
       {"a", "b"},
       {},
       {"library:changed", "library:changed", "library:changed"}},
      {"remove a list that is not active: the queue stays",
       three_levels(),
       1,
       songs({"a", "b", "c"}),
       2,
       {{"library_remove", {{"id", 3}}}},
       "1:default:3,2:rock:1 *1",
       {"a", "b", "c"},
       2,
       {"library:changed"}},
      {"remove the active list while others exist: none active, empty queue",
       three_levels(),
       2,
       songs({"r", "s"}),
       0,
       {{"library_remove", {{"id", 2}}}},
       "1:default:2 *-",
       {},
       {},
       {"playlist:changed", "library:changed"}},
      {"remove a list whose descendant is active",
       three_levels(),
       4,
       songs({"x"}),
       0,
       {{"library_remove", {{"id", 3}}}},
       "1:default:2,2:rock:1 *-",
       {},
       {},
       {"playlist:changed", "library:changed"}},
      {"remove the only list: a new empty default with the next id becomes active",
       {list(1, "default", songs({"a"}))},
       1,
       songs({"a", "b"}),
       1,
       {{"library_remove", {{"id", 1}}}},
       "2:default:0 *2",
       {},
       {},
       {"playlist:changed", "library:changed"}},
      {"remove a missing id: nothing changes, still broadcast",
       three_levels(),
       1,
       songs({"a", "b"}),
       1,
       {{"library_remove", {{"id", 77}}}},
       "1:default:2,2:rock:1{3:lata 80:0{4:1984:3}} *1",
       {"a", "b"},
       1,
       {"library:changed"}},
      {"activate: the list left keeps the queue, the new one fills it without a current entry",
       three_levels(),
       1,
       songs({"a", "b", "nowa"}),
       2,
       {{"library_activate", {{"id", 4}}}},
       "1:default:3,2:rock:1{3:lata 80:0{4:1984:3}} *4",
       {"x", "y", "z"},
       {},
       {"playlist:changed", "library:changed"}},
      {"activate the active list: reloaded, current lost",
       three_levels(),
       2,
       songs({"r", "dopisana"}),
       1,
       {{"library_activate", {{"id", 2}}}},
       "1:default:2,2:rock:2{3:lata 80:0{4:1984:3}} *2",
       {"r", "dopisana"},
       {},
       {"playlist:changed", "library:changed"}},
      {"activate a missing id: queue and active unchanged, still broadcast",
       three_levels(),
       1,
       songs({"a", "b"}),
       0,
       {{"library_activate", {{"id", 9}}}},
       "1:default:2,2:rock:1{3:lata 80:0{4:1984:3}} *1",
       {"a", "b"},
       0,
       {"library:changed"}},
      {"with no active list nothing is stored, then activation loads",
       three_levels(),
       8,
       songs({"luźna"}),
       0,
       {{"library_create", {{"name", "nowa"}}}, {"library_activate", {{"id", 2}}}},
       "1:default:2,2:rock:1{3:lata 80:0{4:1984:3}},5:nowa:0 *2",
       {"r"},
       {},
       {"library:changed", "playlist:changed", "library:changed"}},
      {"create, activate it, clear the queue, go back: each list keeps its own songs",
       {list(1, "default", songs({"a"}))},
       1,
       songs({"a"}),
       0,
       {{"library_create", {{"name", "druga"}}},
        {"library_activate", {{"id", 2}}},
        {"playlist_clear", Json::object()},
        {"library_activate", {{"id", 1}}}},
       "1:default:1,2:druga:0 *1",
       {"a"},
       {},
       {"library:changed", "playlist:changed", "library:changed", "playlist:changed", "playlist:changed",
        "library:changed"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& library = t.app->state<Library>();
    auto& queue = t.app->state<playlist::Playlist>();
    // The library and the queue are restored separately, so the two can start out of step. A
    // default list stored with two songs beside a queue of three has to be shown with 3, so the
    // count comes from the queue.
    library.restore(c.tree, c.active, {});
    queue.restore(c.queue, c.current);
    // Set up after the restores, so that just the steps' own events are counted.
    Recorder rec(*t.app, kEvents);
    const auto saves = state::save_requests();

    Json last;
    for (const auto& step : c.steps) {
      auto reply = call(t, step.command, step.args);
      ASSERT_TRUE(reply.known && reply.value.has_value()) << step.command;
      // Overwritten by each step, so the last reply is the one compared.
      last = *reply.value;
    }
    EXPECT_EQ(shape(last), c.after);
    // The reply alone could be right while the library was left different, so both are read.
    EXPECT_EQ(shape(library.view()), c.after);
    auto view = queue.view();
    EXPECT_EQ(titles(view.entries), std::vector<std::string>(c.queue_after.begin(), c.queue_after.end()));
    EXPECT_EQ(view.current, c.current_after);
    // At least one save request a step, also for steps that change nothing; a step may ask more
    // than once.
    EXPECT_GE(state::save_requests(), saves + c.steps.size());

    std::vector<std::string> names;
    Json last_library;
    for (auto& [name, payload] : rec.take()) {
      names.push_back(name);
      // Each case ends with this event, and its payload has to equal the last reply, so listeners
      // and the caller learn the same tree.
      if (name == "library:changed") last_library = payload;
    }
    EXPECT_EQ(names, c.events);
    EXPECT_EQ(last_library, last);

    // The save writes the tree and the active id, with the queue copied into the active list.
    state::save(*t.app);
    auto saved = state::from_text(quelp::testing::read_text(quelp::testing::state_file(*t.app)));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(shape(views_of(saved->library)) + " *" + (saved->active ? std::to_string(*saved->active) : "-"), c.after);
    EXPECT_EQ(saved->entries, view.entries);
    // With no active list the queue belongs to no node, so it is found in the file's own entries
    // alone.
    if (saved->active) {
      EXPECT_EQ(find(saved->library, *saved->active)->entries, view.entries);
    }
  }
  // Waits out the delayed saves, so that none runs into the next test.
  quelp::testing::settle_saves();
}

// Follows one library from an empty start through the commands into the file, and from there into
// a second app, which stands for the program started again.
TEST(LibraryCommands, TheSavedFileFollowsTheCommandsAndAStartFromItGivesTheSameLibrary) {
  auto& t = app_with_library();
  auto& library = t.app->state<Library>();
  auto& queue = t.app->state<playlist::Playlist>();
  // An empty tree becomes a single default list with id 1, which is why the first list created
  // below gets 2.
  library.restore({}, std::nullopt, {});
  queue.restore({}, std::nullopt);
  // Saves still pending from an earlier test are let through before the commands of this one.
  quelp::testing::settle_saves();
  ASSERT_TRUE(call(t, "library_create", {{"name", "jazz"}}).value);                  // id 2
  ASSERT_TRUE(call(t, "library_create", {{"parent", 2}, {"name", "bebop"}}).value);  // id 3
  ASSERT_TRUE(call(t, "library_create", {{"name", "ostatnia"}}).value);              // id 4
  ASSERT_TRUE(call(t, "library_activate", {{"id", 3}}).value);
  // Set behind the commands' back: the two songs belong to list 3, which is active, and have to
  // reach the file with the next save.
  queue.restore(songs({"p", "q"}), 1);
  // This command brings the save request that also covers the queue changed just above.
  ASSERT_TRUE(call(t, "library_remove", {{"id", 4}}).value);
  quelp::testing::settle_saves();  // the delayed save of the burst

  auto text = quelp::testing::read_text(quelp::testing::state_file(*t.app));
  auto saved = state::from_text(text);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // List 3 has two songs in the file although no command ever put them there; they were copied
  // from the queue.
  EXPECT_EQ(shape(views_of(saved->library)), "1:default:0,2:jazz:0{3:bebop:2}");
  EXPECT_EQ(saved->active, 3u);
  EXPECT_EQ(saved->current, 1u);
  // The stored form of a list, as the state file's reader takes it back.
  EXPECT_NE(text.find("\"library\": [\n    {\n      \"id\": 1,\n      \"name\": \"default\",\n      \"entries\": [],"
                      "\n      \"children\": []\n    },"),
            std::string::npos)
      << text;

  // A second program starting from that file.
  auto& other = app_with_library("library-restart");
  Recorder rec(*other.app, {"settings:restored", "library:changed"});
  // Puts the library, the queue and the current entry in place together, with one event for the
  // settings and one for the library, in that order.
  state::apply(*other.app, *saved);
  EXPECT_EQ(shape(other.app->state<Library>().view()), "1:default:0,2:jazz:0{3:bebop:2} *3");
  auto view = other.app->state<playlist::Playlist>().view();
  EXPECT_EQ(titles(view.entries), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(view.current, 1u);
  auto events = rec.take();
  // The exact count rules out a second broadcast of the library while it is being restored.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "settings:restored");
  EXPECT_EQ(events[1].first, "library:changed");
  EXPECT_EQ(shape(events[1].second), "1:default:0,2:jazz:0{3:bebop:2} *3");
  // The removed list had the largest id; after the restart that id is handed out again.
  auto reply = call(other, "library_create", {{"name", ""}});
  EXPECT_EQ(shape(*reply.value), "1:default:0,2:jazz:0{3:bebop:2},4:Lista 4:0 *3");
  quelp::testing::settle_saves();
}

// A restore repairs what the stored tree gets wrong: it makes a default list when there is none,
// renumbers ids that are 0 or repeated, and drops an active id that names no list.
TEST(LibraryRestore, StoredTreesAndActiveIds) {
  struct Case {
    const char* name;
    std::vector<Node> tree;
    std::optional<std::uint64_t> active;
    std::vector<Entry> queue;
    const char* want;
    // With ids 1, 1, 2 and 1 the largest is 2, so the first repeat gets 3, the one inside it 4,
    // and the next new list 5. With 2, 0 and 0 the zeros become 3 and 4, and an active id of 0
    // moves to 3, the first of them.
    std::uint64_t next_id;  // the id the next list gets
  } cases[] = {
      {"first start: one empty default list, active", {}, std::nullopt, {}, "1:default:0 *1", 2},
      {"empty tree with a stored queue: default holds it", {}, 5, songs({"a", "b"}), "1:default:2 *1", 2},
      {"stored active id not in the tree: none active", three_levels(), 9, songs({"a"}),
       "1:default:2,2:rock:1{3:lata 80:0{4:1984:3}} *-", 5},
      // The active list holds the queue: what the file kept in it gives way.
      {"active deep in the tree", three_levels(), 4, songs({"q"}), "1:default:2,2:rock:1{3:lata 80:0{4:1984:1}} *4", 5},
      {"ids with gaps: the next id follows the largest",
       {list(7, "a"), list(3, "b", {}, {list(12, "c")})},
       3,
       {},
       "7:a:0,3:b:0{12:c:0} *3",
       13},
      // Commands reach only the first list of an id: the others are numbered anew.
      {"a repeated id: the later lists get new ids, the active one stays the first",
       {list(1, "a"), list(1, "b", {}, {list(2, "c", {}, {list(1, "d")})})},
       1,
       {},
       "1:a:0,3:b:0{2:c:0{4:d:0}} *1",
       5},
      {"id 0: a new id, which the active id follows",
       {list(2, "a", {}, {list(0, "zero", songs({"z"}))}), list(0, "second zero")},
       0,
       {},
       "2:a:0{3:zero:0},4:second zero:0 *3",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library library;
    // The library takes the queue's length, not its entries: the active list of three songs is
    // shown with 1 when the queue holds one.
    library.restore(c.tree, c.active, c.queue.size());
    EXPECT_EQ(shape(library.view()), c.want);
    auto l = library.guarded().lock();
    // The field holds the last id given out, not the next one, hence the 1 added: with 7, 3 and 12
    // stored it is 12, and the next list gets 13.
    EXPECT_EQ(l->next_id + 1, c.next_id);
  }
}

// A stored queue is worth keeping even when its list no longer exists: it plays on as a loose
// queue, with its current entry, and belongs to no list.
TEST(LibraryRestore, ApplyKeepsTheStoredQueueWhenTheActiveListIsGone) {
  auto& t = app_with_library("library-apply");
  state::Persisted record;
  record.library = three_levels();
  // Names no list in the tree, whose largest id is 4.
  record.active = 99;
  record.entries = songs({"luźna", "druga"});
  record.current = 1;
  state::apply(*t.app, record);
  EXPECT_EQ(shape(t.app->state<Library>().view()), "1:default:2,2:rock:1{3:lata 80:0{4:1984:3}} *-");
  auto view = t.app->state<playlist::Playlist>().view();
  EXPECT_EQ(titles(view.entries), (std::vector<std::string>{"luźna", "druga"}));
  EXPECT_EQ(view.current, 1u);
  // With no active list a queue change is stored in no list.
  state::save_soon(*t.app);
  EXPECT_EQ(shape(t.app->state<Library>().view()), "1:default:2,2:rock:1{3:lata 80:0{4:1984:3}} *-");
  quelp::testing::settle_saves();
}

// Arguments are read in full before anything is touched, so a bad one leaves the tree as it was
// and broadcasts nothing, unlike a well-formed command with an unknown id.
TEST(LibraryCommands, BadArgumentsChangeNothing) {
  auto& t = app_with_library();
  t.app->state<Library>().restore(three_levels(), 1, {});
  Recorder rec(*t.app, kEvents);
  const auto before = shape(t.app->state<Library>().view());
  // A null parent is fine by itself, and the first row fails for want of a name. Ids are not
  // converted: text, a negative number and a fraction are each refused.
  const std::pair<const char*, Json> cases[] = {
      {"library_create", {{"parent", nullptr}}},
      {"library_create", {{"parent", "2"}, {"name", "x"}}},
      {"library_create", {{"parent", -1}, {"name", "x"}}},
      {"library_rename", {{"id", 2}}},
      {"library_rename", {{"id", 2}, {"name", 5}}},
      {"library_remove", Json::object()},
      {"library_activate", {{"id", 1.5}}},
  };
  for (const auto& [command, args] : cases) {
    auto reply = call(t, command, args);
    EXPECT_FALSE(reply.value.has_value()) << command << " " << args.dump();
  }
  EXPECT_EQ(shape(t.app->state<Library>().view()), before);
  EXPECT_TRUE(rec.take().empty());
}

// A lock counts as poisoned after a failure while it was held. The commands then answer an empty
// view instead of an error, and neither the queue, the listeners nor the saved file may notice. It
// has its own app, because the poisoned library would be of no use to other tests.
TEST(LibraryCommands, APoisonedLockAnswersTheEmptyViewAndTouchesNothing) {
  auto& t = app_with_library("library-poisoned");
  auto& library = t.app->state<Library>();
  library.restore(three_levels(), 2, {});
  auto& queue = t.app->state<playlist::Playlist>();
  // The tree and the queue are filled before the poisoning, since a restore afterwards has no
  // effect.
  queue.restore(songs({"r"}), 0);
  library.guarded().poison_for_test();
  Recorder rec(*t.app, kEvents);
  // Taken after the setup, so an increase could come just from the five commands below.
  const auto saves = state::save_requests();
  const Step steps[] = {{"library_view", Json::object()},
                        {"library_create", {{"name", "x"}}},
                        {"library_rename", {{"id", 1}, {"name", "y"}}},
                        {"library_remove", {{"id", 2}}},
                        {"library_activate", {{"id", 1}}}};
  for (const auto& step : steps) {
    auto reply = call(t, step.command, step.args);
    ASSERT_TRUE(reply.value.has_value());
    // The reply is a success with the empty view, even for removing the active list, which would
    // normally clear the queue.
    EXPECT_EQ(*reply.value, Json::parse(R"({"nodes":[],"active":null})")) << step.command;
  }
  EXPECT_TRUE(rec.take().empty());
  EXPECT_EQ(state::save_requests(), saves);
  // The queue has a lock of its own and keeps its song and its current entry.
  EXPECT_EQ(titles(queue.view().entries), std::vector<std::string>{"r"});
  EXPECT_EQ(queue.view().current, 0u);
  // The methods that change the library are called directly as well: they have to return quietly,
  // without throwing.
  library.sync(1);
  library.deactivate(songs({"z"}));
  library.restore({}, std::nullopt, {});
  EXPECT_EQ(library.view(), LibraryView{});
  // An empty optional, not an empty tree: the difference lets a save tell "cannot be read" from
  // "holds nothing".
  EXPECT_EQ(library.nodes(), std::nullopt);

  // A save keeps the stored tree instead of writing an empty one.
  quelp::testing::write_text(quelp::testing::state_file(*t.app),
                             R"({"library": [{"id": 5, "name": "zapisana"}], "active": 5})");
  // The tree on disk is one the library in memory never held, so finding it afterwards shows that
  // it was carried over from the file.
  state::save(*t.app);
  auto saved = state::from_text(quelp::testing::read_text(quelp::testing::state_file(*t.app)));
  ASSERT_TRUE(saved.has_value());
  // The stored list had neither entries nor children; the reader takes both as empty.
  EXPECT_EQ(shape(views_of(saved->library)), "5:zapisana:0");
  EXPECT_EQ(saved->active, 5u);
}

// The exact text is compared, so the order of the keys counts as well as the values. A quote is
// escaped, "ż" stays as it is, and a list without sub-lists still has its empty array.
TEST(LibraryJson, ViewsAreCompactWithKeysInOrder) {
  LibraryView v{{NodeView{1, "a\"b", 2, {NodeView{3, "ż", 0, {}}}}}, 1};
  EXPECT_EQ(
      json::dump(to_json(v)),
      R"({"nodes":[{"id":1,"name":"a\"b","songs":2,"children":[{"id":3,"name":"ż","songs":0,"children":[]}]}],"active":1})");
  EXPECT_EQ(json::dump(to_json(LibraryView{})), R"({"nodes":[],"active":null})");
}

// Trims white space at both ends, wide and non-breaking spaces included, names a blank list after
// its id, and cuts at 60 characters.
TEST(LibraryNames, TheNameRule) {
  struct Case {
    std::string in;
    std::uint64_t id;
    std::string want;
  } cases[] = {
      {"rock", 1, "rock"},
      {"  rock  ", 1, "rock"},
      {"", 7, "Lista 7"},
      {" \t\n\u00a0\u3000", 12, "Lista 12"},
      {std::string(61, 'x'), 1, std::string(60, 'x')},
      // 60 scalar values of two bytes each, then more: cut by characters, not bytes.
      {[] {
         // 70 letters of two bytes are 140 bytes; the result has 60 letters, or 120 bytes, where a
         // cut by bytes would leave 30.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "ż";
         return s;
       }(),
       1,
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "ż";
         return s;
       }()},
      // The cut is not trimmed again.
      {std::string(59, 'a') + " b", 1, std::string(59, 'a') + " "},
      {"日本語のリスト", 1, "日本語のリスト"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in, c.id), c.want) << c.in;
}

// While a list is active the queue alone holds its entries (a long queue is not kept
// twice); the list left takes the queue, and a save writes the queue in its place.
TEST(LibraryCommands, TheActiveListIsHeldByTheQueueAndTheListLeftTakesIt) {
  auto& t = app_with_library("library-held");
  auto& library = t.app->state<Library>();
  auto& queue = t.app->state<playlist::Playlist>();
  // The file's copy holds one old song, but the queue's length is given as 3, so the count and the
  // stored entries disagree on purpose.
  library.restore({list(1, "jeden", songs({"stare"})), list(2, "dwa", songs({"x", "y"}))}, 1, 3);
  queue.restore(songs({"a", "b", "c"}), 0);
  // Reads what the node itself holds, past the view, whose count for the active list comes from
  // the queue. The id has to be in the tree, as the result of find() is used unchecked.
  auto stored = [&](std::uint64_t id) { return titles(find(*library.nodes(), id)->entries); };
  using Titles = std::vector<std::string>;
  EXPECT_EQ(stored(1), Titles{});  // the file's copy gave way to the queue
  // The count is 3 although the node is empty, so the view must not be derived from the stored
  // entries.
  EXPECT_EQ(shape(library.view()), "1:jeden:3,2:dwa:2 *1");

  ASSERT_TRUE(call(t, "library_activate", {{"id", 2}}).value);
  // The list that was left now holds the queue's three songs, while the new one has given its two
  // away.
  EXPECT_EQ(stored(1), (Titles{"a", "b", "c"}));
  EXPECT_EQ(stored(2), Titles{});
  EXPECT_EQ(titles(queue.view().entries), (Titles{"x", "y"}));
  EXPECT_EQ(shape(library.view()), "1:jeden:3,2:dwa:2 *2");

  // The queue changes; the list's count follows at the next save request, and the
  // file holds the queue in the active list.
  queue.restore(songs({"x", "y", "z"}), 0);
  // Changing the queue alone does not reach the library; this call passes on its new length.
  state::save_soon(*t.app);
  EXPECT_EQ(shape(library.view()), "1:jeden:3,2:dwa:3 *2");
  quelp::testing::settle_saves();
  state::save(*t.app);
  auto saved = state::from_text(quelp::testing::read_text(quelp::testing::state_file(*t.app)));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // Only in the file does the active list hold its songs, copied from the queue when saving; in
  // memory its node stays empty.
  EXPECT_EQ(titles(find(saved->library, 2)->entries), (Titles{"x", "y", "z"}));
  EXPECT_EQ(titles(find(saved->library, 1)->entries), (Titles{"a", "b", "c"}));
  EXPECT_EQ(titles(saved->entries), (Titles{"x", "y", "z"}));

  // Activating the active list again keeps the queue.
  ASSERT_TRUE(call(t, "library_activate", {{"id", 2}}).value);
  // A reload from the node would have emptied the queue here, because the node holds nothing while
  // its list is active.
  EXPECT_EQ(titles(queue.view().entries), (Titles{"x", "y", "z"}));
  EXPECT_EQ(stored(2), Titles{});
  quelp::testing::settle_saves();
}
