#include "server/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "server/record_files.h"
#include "server/tests/core_fixture.h"

namespace orvane {
namespace {

using record_event::Close;
using record_event::Line;
using record_event::Open;

constexpr std::uint64_t START = 5'000'000;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

PlayerState at(double x, double y = 2, double z = 3, float heading = 0.5f) {
  PlayerState state;
  state.x = x;
  state.y = y;
  state.z = z;
  state.heading = heading;
  state.move = 2;
  return state;
}

PlayerSample sample(std::uint8_t id, std::string_view name, std::uint64_t state_us, PlayerState state = at(1)) {
  return PlayerSample{name, state_us, id, state};
}

// The times (in server µs) of the states that became lines, for one player fed state by state.
std::vector<std::uint64_t> written_times(const std::vector<std::pair<std::uint64_t, double>>& states) {
  Recorder recorder("0.1.97", START);
  std::vector<std::uint64_t> written;
  for (const auto& [time, x] : states) {
    for (const RecordEvent& event : recorder.tick({sample(1, "Al", time, at(x))})) {
      if (std::holds_alternative<Line>(event)) written.push_back(time);
    }
  }
  return written;
}

TEST(Recorder, FirstStateOpensTheTrackWithItsHeaderAndWritesALineInTheSameTick) {
  Recorder recorder("0.1.97", START);
  auto events = recorder.tick({sample(3, "Al Capone", START + 1'234'567, at(10.5, -2.25, 0.0004, 1.5f))});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], RecordEvent(Open{"01-Al_Capone.path",
                                        "# orvane-server 0.1.97 recording (B107): player #3 \"Al Capone\"\n"
                                        "# t = seconds since the recording started; replay: bot/replay/replay\n"
                                        "# name: Al Capone\n"}));
  EXPECT_EQ(events[1], RecordEvent(Line{"01-Al_Capone.path", "1.235 10.500 -2.250 0.000 1.5000 2"}));
}

TEST(Recorder, StatesAreThinnedToTenASecondByTheirReceiveTimes) {
  // The same state seen by two ticks is written once.
  EXPECT_EQ(written_times({{START + 10, 1}, {START + 10, 1}}), (std::vector<std::uint64_t>{START + 10}));
  // 50 ms apart: every other one; exactly 100 ms after the last written one is due again.
  EXPECT_EQ(written_times({{START, 1},
                           {START + 50'000, 1},
                           {START + 100'000, 1},
                           {START + 150'000, 1},
                           {START + 199'999, 1},
                           {START + 200'000, 1}}),
            (std::vector<std::uint64_t>{START, START + 100'000, START + 200'000}));
  // A position that is not finite is skipped and does not move the mark: the next finite
  // state is judged against the last line written.
  EXPECT_EQ(written_times({{START, 1}, {START + 100'000, NaN}, {START + 150'000, 1}, {START + 180'000, 1}}),
            (std::vector<std::uint64_t>{START, START + 150'000}));
  // A state older than the recorder is never written.
  EXPECT_EQ(written_times({{START - 1, 1}, {START + 20'000, 1}}), (std::vector<std::uint64_t>{START + 20'000}));
}

TEST(Recorder, InfiniteHeadingIsSkippedLikeAPosition) {
  Recorder recorder("0.1.97", START);
  auto events = recorder.tick({sample(1, "Al", START, at(1, 2, 3, std::numeric_limits<float>::infinity()))});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Open>(events[0]));
}

TEST(Recorder, TracksCloseWhenThePlayerIsGoneAndReopenUnderTheNextNumber) {
  Recorder recorder("0.1.97", START);
  recorder.tick({sample(1, "Ann", START), sample(2, "Bob", START)});
  // Bob leaves: his track closes at the first tick without him.
  EXPECT_EQ(recorder.tick({sample(1, "Ann", START)}), (std::vector<RecordEvent>{Close{"02-Bob.path"}}));
  // Another player takes id 2 later: a new file with the next number.
  auto events = recorder.tick({sample(1, "Ann", START), sample(2, "Cy", START + 1)});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Open>(events[0]).file, "03-Cy.path");
  // A rename on the same id closes the old file and opens a new one in the same tick.
  events = recorder.tick({sample(1, "Ann2", START + 100'000), sample(2, "Cy", START + 1)});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], RecordEvent(Close{"01-Ann.path"}));
  EXPECT_EQ(std::get<Open>(events[1]).file, "04-Ann2.path");
  EXPECT_EQ(events[2], RecordEvent(Line{"04-Ann2.path", "0.100 1.000 2.000 3.000 0.5000 2"}));
  // Everyone gone: closes in ascending id order.
  EXPECT_EQ(recorder.tick({}), (std::vector<RecordEvent>{Close{"04-Ann2.path"}, Close{"03-Cy.path"}}));
  EXPECT_TRUE(recorder.tracks().empty());
  EXPECT_EQ(recorder.file_counter(), 4u);
}

TEST(Recorder, TrackFileNamesNumberAndSlugThePlayerName) {
  struct Case {
    std::uint32_t counter;
    std::string name;
    std::string file;
  };
  const std::vector<Case> cases = {
      {1, "Alice", "01-Alice.path"},
      {2, "Bob the Builder", "02-Bob_the_Builder.path"},
      {10, "", "10-player.path"},
      {123, "x", "123-x.path"},
      {5, "abcdefghijklmnopqrstuvwxyzABCD", "05-abcdefghijklmnopqrstuvwx.path"},
      {6, "../etc/passwd", "06-___etc_passwd.path"},
      {7, "Zoë-1", "07-Zo_-1.path"},
      {8, " ", "08-_.path"},
  };
  for (const auto& c : cases) EXPECT_EQ(track_file_name(c.counter, c.name), c.file) << c.name;
}

TEST(Recorder, HeaderQuotesTheNameOnceAndGivesItPlainOnce) {
  EXPECT_EQ(track_header("0.1.97", 255, "a\"b\\c"),
            "# orvane-server 0.1.97 recording (B107): player #255 \"a\\\"b\\\\c\"\n"
            "# t = seconds since the recording started; replay: bot/replay/replay\n"
            "# name: a\"b\\c\n");
}

TEST(Recorder, SampleLinesArePlainDecimalsWithTheVehicleBlockWhenPresent) {
  PlayerState big = at(-1e20, 123456.78949, -0.0004, -3.14159f);
  big.move = 6;
  EXPECT_EQ(sample_line(0, big), "0.000 -100000000000000000000.000 123456.789 -0.000 -3.1416 6");

  PlayerState car = at(1, 2, 3, 0.25f);
  car.vehicle = VehicleBlock{};
  car.vehicle->model = 4000000000u;
  car.vehicle->vbyte_a = 7;
  car.vehicle->vbyte_b = 255;
  car.vehicle->rotation = {0.5f, std::nanf(""), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
  EXPECT_EQ(sample_line(1.5, car), "1.500 1.000 2.000 3.000 0.2500 2 4000000000 7 255 0.50000 NaN inf -inf");

  // Only the position and heading must be finite: a NaN rotation is still written.
  Recorder recorder("0.1.97", START);
  auto events = recorder.tick({sample(1, "Car", START + 2'000'000, car)});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Line>(events[1]).text, "2.000 1.000 2.000 3.000 0.2500 2 4000000000 7 255 0.50000 NaN inf -inf");
}

TEST(Recorder, SamplesAreThePlayersWithAStateInIdOrder) {
  test::CoreFixture fixture;
  Server& server = fixture.core();
  test::add_player(server, 4, "Dee", test::addr_v4(4, 4000)).state = at(4);
  test::add_player(server, 2, "Bea", test::addr_v4(2, 2000));
  Player& first = test::add_player(server, 1, "Al", test::addr_v4(1, 1000));
  first.state = at(1);
  first.state_time_us = 777;
  auto samples = recorder_samples(server);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].id, 1);
  EXPECT_EQ(samples[0].name, "Al");
  EXPECT_EQ(samples[0].state_us, 777u);
  EXPECT_EQ(samples[1].id, 4);
  EXPECT_EQ(samples[1].state.x, 4);
}

}  // namespace
}  // namespace orvane
