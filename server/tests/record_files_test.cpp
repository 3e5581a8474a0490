/*
 * Checks the disk side of recording: how a session folder gets its name, what the start-up line
 * says, and how Open, Line and Close events turn into track files. The tests call
 * make_session_folder, start_recording and RecordingFiles directly, then compare paths, error
 * texts and file contents. Failures are provoked with real files and missing folders, so the
 * expected errors are the system's own wording.
 */
#include "server/record_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "server/record.h"
#include "server/startup.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

using record_event::Close;
using record_event::Line;
using record_event::Open;

class RecordFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok()) << temp.error();
    dir = temp.path();
  }

  // An unreadable file comes back as a marker text, so it shows up as a mismatch in the caller's
  // comparison.
  std::string read(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    return text ? *text : "<unreadable: " + text.error() + ">";
  }

  // Owns the folder that dir names. Googletest builds a new fixture for each test, so no test sees
  // another's files.
  TempDir temp;
  std::filesystem::path dir;
};

// Two runs started within the same second never share a folder.
TEST_F(RecordFolder, RunsOfTheSameSecondTakeTheNextFreeName) {
  // Neither rec nor deep exists yet: making the session folder makes its parents too.
  auto first = make_session_folder(dir / "rec" / "deep", 1700000000);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, dir / "rec" / "deep" / "session-1700000000");
  EXPECT_FALSE(first->renamed);
  auto second = make_session_folder(dir / "rec" / "deep", 1700000000);
  auto third = make_session_folder(dir / "rec" / "deep", 1700000000);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->path.filename(), "session-1700000000-2");
  EXPECT_EQ(third->path.filename(), "session-1700000000-3");
  EXPECT_TRUE(second->renamed && third->renamed);
  // A file in the way counts as taken too.
  { std::ofstream(dir / "session-9"); }
  auto beside_file = make_session_folder(dir, 9);
  ASSERT_TRUE(beside_file);
  EXPECT_EQ(beside_file->path.filename(), "session-9-2");
}

TEST_F(RecordFolder, StartUpLineNamesTheFolderAndSaysWhenTheNameWasTaken) {
  auto first = start_recording(dir / "rec", 7, "0.1.97", 0);
  auto second = start_recording(dir / "rec", 7, "0.1.97", 0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->line, "recording every player's path into " + (dir / "rec" / "session-7").string() + " (B107)");
  // The path is the folder taken, session-7-2; the clause at the end names the one that was
  // wanted, session-7.
  EXPECT_EQ(second->line, "recording every player's path into " + (dir / "rec" / "session-7-2").string() +
                              " (B107); session-7 was already in use");
  EXPECT_EQ(second->recording.files.folder(), dir / "rec" / "session-7-2");
  { std::ofstream(dir / "file") << "x"; }
  auto failed = start_recording(dir / "file", 7, "0.1.97", 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "can't create recording folder " + (dir / "file" / "session-7").string() + ": Not a directory");
}

TEST_F(RecordFolder, AFolderBelowAFileCannotBeMade) {
  { std::ofstream(dir / "blocker"); }
  // The error is the bare system text; start_recording is what puts the folder's name in front of
  // it.
  auto made = make_session_folder(dir / "blocker" / "rec", 1);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Not a directory");
}

TEST_F(RecordFolder, EventsBecomeFilesWithHeaderAndLines) {
  RecordingFiles files(dir);
  // The first line for 02-B.path comes before its Open: it is dropped and the batch still
  // succeeds. Headers are written as given, while each line gains a line feed.
  auto applied = files.apply({Open{"01-A.path", "# head\n"}, Line{"01-A.path", "0.000 1"}, Line{"02-B.path", "lost"},
                              Line{"01-A.path", "0.100 2"}, Open{"02-B.path", "# b\n"}});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(files.open_files(), 2u);
  ASSERT_TRUE(files.apply({Close{"01-A.path"}, Line{"01-A.path", "after close"}, Close{"nothing.path"}}));
  EXPECT_EQ(files.open_files(), 1u);
  EXPECT_EQ(read(dir / "01-A.path"), "# head\n0.000 1\n0.100 2\n");
  // This file is still open, so its header has to reach the disk before any Close.
  EXPECT_EQ(read(dir / "02-B.path"), "# b\n");
}

// A track file already on disk is somebody's recording: it is never opened over its content.
TEST_F(RecordFolder, AnExistingTrackFileIsLeftAsItIsAndStopsTheEvents) {
  { std::ofstream(dir / "01-A.path") << "earlier run\n"; }
  RecordingFiles files(dir);
  auto applied = files.apply({Open{"01-A.path", "# head\n"}, Line{"01-A.path", "0.000 1"}});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "File exists");
  EXPECT_EQ(read(dir / "01-A.path"), "earlier run\n");
}

TEST_F(RecordFolder, AGoneFolderFailsTheNextOpenWithTheSystemText) {
  // Nobody made session-1, and RecordingFiles doesn't make it either: the first Open is what
  // reports it.
  RecordingFiles files(dir / "session-1");
  auto applied = files.apply({Open{"01-A.path", "# head\n"}});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "No such file or directory");
  EXPECT_EQ(files.open_files(), 0u);
}

// The run's bound counts every file made (closed ones too) and every byte written; the event
// that would pass it writes nothing at all and stops the events, so the bound is never passed.
TEST_F(RecordFolder, EventsPastTheRunsBoundWriteNothing) {
  struct Case {
    const char* what;
    // Files first, then bytes.
    RecordingBound bound;
    std::vector<RecordEvent> events;
    std::string error;
    std::map<std::string, std::string> left;  // every file in the folder with its text
  };
  // A line costs its text and a line feed. In the second case 4 + 6 + 2 bytes make exactly 12,
  // which is still allowed, and the next line is refused. In the third the second header would
  // make 4 + 4 = 8 of 6 bytes, so its file isn't even created.
  const Case cases[] = {
      {"a third file",
       {2, 1000},
       {Open{"01-A.path", "# a\n"}, Close{"01-A.path"}, Open{"02-B.path", "# b\n"}, Open{"03-C.path", "# c\n"},
        Line{"02-B.path", "after"}},
       "the run's bound of 2 track files is reached",
       {{"01-A.path", "# a\n"}, {"02-B.path", "# b\n"}}},
      {"a line one byte past",
       {10, 12},
       {Open{"01-A.path", "# a\n"}, Line{"01-A.path", "0.000"}, Line{"01-A.path", "1"}, Line{"01-A.path", "x"}},
       "the run's bound of 12 bytes is reached",
       {{"01-A.path", "# a\n0.000\n1\n"}}},
      {"a header past the bytes",
       {10, 6},
       {Open{"01-A.path", "# a\n"}, Open{"02-B.path", "# b\n"}},
       "the run's bound of 6 bytes is reached",
       {{"01-A.path", "# a\n"}}},
  };
  for (const Case& c : cases) {
    // The cases reuse 01-A.path, and an Open fails on a file that exists, so each needs its own
    // folder.
    TempDir own;
    ASSERT_TRUE(own.ok());
    RecordingFiles files(own.path(), c.bound);
    auto applied = files.apply(c.events);
    ASSERT_FALSE(applied) << c.what;
    EXPECT_EQ(applied.error(), c.error) << c.what;
    std::map<std::string, std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(own.path())) {
      left[entry.path().filename().string()] = read(entry.path());
    }
    EXPECT_EQ(left, c.left) << c.what;
  }
}

}  // namespace
}  // namespace orvane
