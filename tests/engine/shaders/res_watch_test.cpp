#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/shaders/res_watch.h"
#include "support/shader_test_env.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, Program*>> fired;

void record_callback(ResWatchEntry* entry, Program* owner) { fired.emplace_back(entry->path, owner); }

class ResWatchTest : public ShaderTest {
 protected:
  void SetUp() override {
    ShaderTest::SetUp();
    fired.clear();
    owner_a_ = program_create(nullptr, nullptr, nullptr, nullptr);
    owner_b_ = program_create(nullptr, nullptr, nullptr, nullptr);
  }
  void poll(int times) {
    for (int i = 0; i < times; ++i) {
      resUpdateAll();
    }
  }
  Program* owner_a_ = nullptr;
  Program* owner_b_ = nullptr;
};

TEST_F(ResWatchTest, AChangeFiresOnceAfterTwoQuietInspections) {
  write_asset("shaders/a.glsl", "one");
  ASSERT_EQ(resRegister("shaders/a.glsl", owner_a_, record_callback), 1);
  poll(5);
  EXPECT_TRUE(fired.empty());

  edit_asset("shaders/a.glsl", "two");
  poll(1);  // change seen
  EXPECT_TRUE(fired.empty());
  poll(1);
  EXPECT_TRUE(fired.empty());
  poll(1);  // second quiet inspection
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], std::make_pair(std::string("shaders/a.glsl"), owner_a_));
  poll(5);
  EXPECT_EQ(fired.size(), 1u);
  EXPECT_NE(log_text().find("Reloading resource 0x"), std::string::npos);
  EXPECT_NE(log_text().find(" for path:<shaders/a.glsl>"), std::string::npos);
}

TEST_F(ResWatchTest, SavesInQuickSuccessionFireOnce) {
  write_asset("shaders/a.glsl", "one");
  resRegister("shaders/a.glsl", owner_a_, record_callback);
  // Two saves between inspections.
  edit_asset("shaders/a.glsl", "two");
  edit_asset("shaders/a.glsl", "three!");
  poll(3);
  EXPECT_EQ(fired.size(), 1u);
  // A save while the change is settling restarts the wait.
  edit_asset("shaders/a.glsl", "four");
  poll(2);
  edit_asset("shaders/a.glsl", "five");
  poll(2);
  EXPECT_EQ(fired.size(), 1u);
  poll(1);
  EXPECT_EQ(fired.size(), 2u);
  // The same size and a new time is a change too.
  edit_asset("shaders/a.glsl", "six!");
  poll(3);
  EXPECT_EQ(fired.size(), 3u);
}

TEST_F(ResWatchTest, RegistrationRules) {
  write_asset("shaders/a.glsl", "a");
  EXPECT_EQ(resRegister("shaders/a.glsl", owner_a_), 1);
  EXPECT_EQ(resRegister("shaders/a.glsl", owner_a_), 0);  // duplicate
  EXPECT_EQ(resRegister("shaders/a.glsl", owner_b_), 1);  // other owner
  EXPECT_EQ(resRegister("shaders/a.glsl", owner_a_, record_callback), 1);  // other callback
  EXPECT_EQ(resRegister("shaders/missing.glsl", owner_a_), 0);
  EXPECT_EQ(resRegister("", owner_a_), 0);
  EXPECT_EQ(res_watch_list().size(), 3u);
  EXPECT_NE(log_text().find("Failed to register resource:<shaders/missing.glsl>"), std::string::npos);
  EXPECT_NE(log_text().find("Failed to register resource:<>"), std::string::npos);

  resUnregister("shaders/a.glsl", owner_a_);
  ASSERT_EQ(res_watch_list().size(), 2u);
  EXPECT_EQ(res_watch_list()[0]->owner, owner_b_);
  EXPECT_EQ(res_watch_list()[1]->callback, &record_callback);
  resUnregister("shaders/a.glsl", owner_a_);  // nothing left to remove with that callback
  EXPECT_EQ(res_watch_list().size(), 2u);
}

TEST_F(ResWatchTest, PollsSpreadLookUpsOverCalls) {
  for (int i = 0; i < 40; ++i) {
    std::string path = "shaders/f" + std::to_string(i) + ".glsl";
    write_asset(path, "x");
    resRegister(path, owner_a_, record_callback);
  }
  EXPECT_EQ(res_poll_cursor(), 0u);
  resUpdateAll();
  EXPECT_EQ(res_poll_cursor(), 32u);
  EXPECT_EQ(res_watch_stat_queries(), 32u);
  resUpdateAll();
  EXPECT_EQ(res_poll_cursor(), 0u);
  EXPECT_EQ(res_watch_stat_queries(), 40u);

  // Each entry is inspected once every two calls: a change settles after six.
  edit_asset("shaders/f35.glsl", "changed");
  for (int call = 1; call <= 6; ++call) {
    EXPECT_TRUE(fired.empty()) << call;
    resUpdateAll();
  }
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].first, "shaders/f35.glsl");
}

TEST_F(ResWatchTest, SharedPathIsLookedUpOncePerCallAndFiresForEveryOwner) {
  write_asset("shaders/common.glsl", "c");
  resRegister("shaders/common.glsl", owner_a_, record_callback);
  resRegister("shaders/common.glsl", owner_b_, record_callback);
  resUpdateAll();
  EXPECT_EQ(res_watch_stat_queries(), 1u);
  edit_asset("shaders/common.glsl", "cc");
  poll(3);
  EXPECT_EQ(res_watch_stat_queries(), 4u);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].second, owner_a_);
  EXPECT_EQ(fired[1].second, owner_b_);
}

// Entries removed by their owner leave the list without moving the poll's place:
// the next poll goes on from the entry it had reached, the list keeps its order,
// and a removed entry neither fires nor costs a look-up.
TEST_F(ResWatchTest, AnOwnersRemovedEntriesKeepThePollsPlaceAndTheOrder) {
  for (int i = 0; i < 40; ++i) {
    const std::string path = "shaders/f" + std::to_string(i) + ".glsl";
    write_asset(path, "x");
    resRegister(path, i % 2 == 0 ? owner_a_ : owner_b_, record_callback);
  }
  resUpdateAll();
  ASSERT_EQ(res_poll_cursor(), 32u);
  res_unregister_owner(owner_b_, record_callback);
  resUpdateAll();  // the four of owner a's entries left past the place, then from the start
  EXPECT_EQ(res_watch_stat_queries(), 36u);
  EXPECT_EQ(res_poll_cursor(), 0u);
  ASSERT_EQ(res_watch_list().size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(res_watch_list()[i]->path, "shaders/f" + std::to_string(2 * i) + ".glsl");
    EXPECT_EQ(res_watch_list()[i]->owner, owner_a_);
  }
  resUpdateAll();
  EXPECT_EQ(res_watch_stat_queries(), 56u);

  // Removed while the poll stands in the middle: it keeps to its entry.
  resUpdateAll();
  for (int i = 0; i < 20; ++i) {
    write_asset("shaders/g" + std::to_string(i) + ".glsl", "y");
    resRegister("shaders/g" + std::to_string(i) + ".glsl", owner_b_, record_callback);
  }
  resUpdateAll();  // the 20 of owner a and 12 of owner b
  ASSERT_EQ(res_poll_cursor(), 32u);
  for (int i = 0; i < 20; i += 2) resUnregister("shaders/f" + std::to_string(i) + ".glsl", owner_a_, record_callback);
  EXPECT_EQ(res_poll_cursor(), 22u) << "10 of the 32 entries before it are gone";
  EXPECT_EQ(res_watch_list()[22]->path, "shaders/g12.glsl");

  edit_asset("shaders/f38.glsl", "changed");
  edit_asset("shaders/f39.glsl", "changed");
  for (int i = 0; i < 6; ++i) resUpdateAll();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], std::make_pair(std::string("shaders/f38.glsl"), owner_a_));
}

// Entries handed to another owner join its entries in the list's order, so that an
// unregistration removes the first of a path there; with a drop of duplicates, an
// entry whose path the new owner watches goes instead.
TEST_F(ResWatchTest, HandedOverEntriesKeepTheListsOrder) {
  write_assets({{"shaders/x.glsl", "x"}, {"shaders/y.glsl", "y"}, {"shaders/z.glsl", "z"}});
  resRegister("shaders/x.glsl", owner_a_, record_callback);
  resRegister("shaders/y.glsl", owner_a_, record_callback);
  resRegister("shaders/y.glsl", owner_b_, record_callback);
  resRegister("shaders/z.glsl", owner_a_);  // another callback stays with its owner
  res_transfer_owner(owner_a_, owner_b_, false, record_callback);
  EXPECT_EQ(res_watched_paths(owner_b_, record_callback),
            (std::vector<std::string>{"shaders/x.glsl", "shaders/y.glsl", "shaders/y.glsl"}));
  EXPECT_TRUE(res_watched_paths(owner_a_, record_callback).empty());
  EXPECT_EQ(res_watched_paths(owner_a_), (std::vector<std::string>{"shaders/z.glsl"}));
  const uint64_t later_y = res_watch_list()[2]->serial;
  resUnregister("shaders/y.glsl", owner_b_, record_callback);
  ASSERT_EQ(res_watch_list().size(), 3u);
  EXPECT_EQ(res_watch_list()[1]->serial, later_y) << "the first y went";

  resRegister("shaders/y.glsl", owner_a_, record_callback);
  resRegister("shaders/z.glsl", owner_a_, record_callback);
  res_transfer_owner(owner_a_, owner_b_, true, record_callback);
  EXPECT_EQ(res_watched_paths(owner_b_, record_callback),
            (std::vector<std::string>{"shaders/x.glsl", "shaders/y.glsl", "shaders/z.glsl"}));
  EXPECT_EQ(res_watch_list().size(), 4u) << "the duplicate y was dropped";
}

Program* victim_owner = nullptr;
void unregister_other(ResWatchEntry* entry, Program* owner) {
  fired.emplace_back(entry->path, owner);
  resUnregister(entry->path, victim_owner, unregister_other);
  // Registering during the callbacks is allowed too.
  resRegister("shaders/new.glsl", owner, record_callback);
}

TEST_F(ResWatchTest, CallbacksMayChangeTheList) {
  write_assets({{"shaders/common.glsl", "c"}, {"shaders/new.glsl", "n"}});
  victim_owner = owner_b_;
  resRegister("shaders/common.glsl", owner_a_, unregister_other);
  resRegister("shaders/common.glsl", owner_b_, unregister_other);
  edit_asset("shaders/common.glsl", "cc");
  poll(3);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].second, owner_a_);
  EXPECT_NE(log_text().find("Resource already removed from the list. No callback called"), std::string::npos);
  ASSERT_EQ(res_watch_list().size(), 2u);
  EXPECT_EQ(res_watch_list()[1]->path, "shaders/new.glsl");
}

TEST_F(ResWatchTest, MissingFilesAndEmptyLists) {
  resUpdateAll();  // empty list
  EXPECT_EQ(res_poll_cursor(), 0u);
  EXPECT_EQ(res_watch_stat_queries(), 0u);

  write_asset("shaders/a.glsl", "a");
  resRegister("shaders/a.glsl", owner_a_, record_callback);
  const int64_t time = res_watch_list()[0]->modification_time;
  fs::remove(asset("shaders/a.glsl"));
  poll(4);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(res_watch_list()[0]->modification_time, time);
  // Put back unchanged: nothing to reload.
  write_asset("shaders/a.glsl", "a");
  fs::last_write_time(asset("shaders/a.glsl"), fs::file_time_type(fs::file_time_type::duration(time)));
  poll(4);
  EXPECT_TRUE(fired.empty());
}

TEST_F(ResWatchTest, FoldersAreWatchedThroughTheirFiles) {
  write_assets({{"shaders/dir/a.glsl", "a"}, {"shaders/dir/b.glsl", "bb"}});
  ASSERT_EQ(resRegister("shaders/dir", owner_a_, record_callback), 1);
  EXPECT_EQ(res_watch_list()[0]->directory, 1);
  EXPECT_EQ(res_watch_list()[0]->directory_hash, hashdirectory(dataGetFullPath("shaders/dir")));
  EXPECT_NE(log_text().find("Initial hash for directory <" + dataGetFullPath("shaders/dir") + "> : 0x"),
            std::string::npos);
  poll(3);
  EXPECT_TRUE(fired.empty());
  // A file inside changes: the folder's own time may stay, its hash does not.
  edit_asset("shaders/dir/b.glsl", "bbb");
  poll(3);
  EXPECT_EQ(fired.size(), 1u);

  EXPECT_EQ(hashdirectory(dataGetFullPath("shaders/nothere")), 0u);
  EXPECT_NE(log_text().find("Failed to inspect directory:"), std::string::npos);
}

}  // namespace
