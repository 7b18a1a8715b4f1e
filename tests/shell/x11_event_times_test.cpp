// The X server's event stamps on the program's clock: events read in batches,
// a frame or more after they happened, keep the spacing they happened at.
#include "shell/x11_event_times.h"

#include <gtest/gtest.h>

#include <vector>

namespace x11_event_times_test {

struct Read {
  double now;                    // when the batch was read (program clock, s)
  std::vector<uint32_t> stamps;  // server clock, ms
};

// The stamps of every batch on the program's clock, each mapped as it is read.
std::vector<double> times_of(const std::vector<Read>& reads) {
  ServerClock clock;
  std::vector<double> times;
  for (const Read& r : reads) {
    server_clock_read(clock, r.stamps.data(), r.stamps.size(), r.now);
    for (const uint32_t stamp : r.stamps) times.push_back(server_clock_time(clock, stamp, r.now));
  }
  return times;
}

TEST(ServerClockTest, EventsReadLateKeepTheSpacingTheyHappenedAt) {
  const struct {
    const char* what;
    std::vector<Read> reads;
    std::vector<double> times;
  } cases[] = {
      {"a double-click's second click read a second after its first is 0.12 s after it",
       {{10.0, {5000, 5050}}, {11.0, {5120, 5170}}},
       {9.95, 10.0, 10.07, 10.12}},
      {"two clicks a second apart read in one batch are a second apart",
       {{20.0, {5000, 5050, 6000, 6050}}},
       {18.95, 19.0, 19.95, 20.0}},
      {"a batch read at once after one read late sets the offset for what follows",
       {{12.0, {5000}}, {12.31, {7300}}, {13.0, {7400}}},
       {12.0, 12.31, 12.41}},
      {"a server clock that wrapped starts afresh",
       {{10.0, {4294967000u}}, {10.5, {200}}},
       {10.0, 10.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> times = times_of(c.reads);
    ASSERT_EQ(times.size(), c.times.size());
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], c.times[i], 1e-9) << i;
  }
}

TEST(ServerClockTest, WithoutStampsTheTimeOfReadingIsUsed) {
  ServerClock clock;
  EXPECT_EQ(server_clock_time(clock, 1234, 7.5), 7.5);
  std::deque<double> none;
  EXPECT_EQ(event_times_take(none, 3.25), 3.25);
  std::deque<double> kept{1.0, 2.0};
  EXPECT_EQ(event_times_take(kept, 3.25), 1.0);
  EXPECT_EQ(event_times_take(kept, 3.25), 2.0);
  EXPECT_EQ(event_times_take(kept, 3.25), 3.25);
}

}  // namespace x11_event_times_test
