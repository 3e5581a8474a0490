/*
 * Runs the file helpers on real files, links, FIFOs and pipes, and looks at what is left on disk
 * afterwards. The ReplaceFile fixture gives a test its own folder, and the fixtures for copying,
 * reading and splitting into lines build on it. A test sets up files with the standard library,
 * calls one helper, then compares content, permission bits and the number of folder entries. That
 * number matters because a forgotten temporary file would show up nowhere else.
 */
#include "orvane-base/fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "orvane-base/platform.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// GoogleTest makes a new fixture object for each test, so entries() counts only what that test put
// into the folder.
class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with an
    // empty folder_.
    ASSERT_TRUE(temp_.ok()) << temp_.error();
    folder_ = temp_.path();
  }

  // A file that can't be opened reads as "", just like an empty one, so a check for empty content
  // needs another check that the file exists.
  static std::string read(const fs::path& path) {
    std::stringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
  }
  // Counts direct entries only, with a link or a folder as one each; what lies inside a subfolder
  // needs a count of its own.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }

  TempDir temp_;
  fs::path folder_;
};

TEST_F(ReplaceFile, CreatesAMissingFile) {
  const auto path = folder_ / "new.txt";
  ASSERT_TRUE(replace_file(path, "hello\n").has_value());
  EXPECT_EQ(read(path), "hello\n");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFile, ReplacesLongerContentWithoutLeftovers) {
  const auto path = folder_ / "file.txt";
  // Far longer than the new content: a write in place without cutting the file would leave 9995 of
  // these bytes behind the five new ones.
  std::ofstream(path) << std::string(10000, 'x');
  // The length is given because the text holds a NUL; without it the string would end after "a".
  const std::string binary("a\0b\r\n", 5);
  ASSERT_TRUE(replace_file(path, binary).has_value());
  EXPECT_EQ(read(path), binary);
  ASSERT_TRUE(replace_file(path, "").has_value());
  EXPECT_EQ(read(path), "");
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(ReplaceFile, WorksWithAPathInTheCurrentFolder) {
  const auto previous = fs::current_path();
  fs::current_path(folder_);
  // A bare name has an empty parent path, so the helper can't take the folder to work in from the
  // path as it stands.
  const auto result = replace_file("plain.txt", "x");
  // The current folder belongs to the whole process, so it is set back before an assertion can
  // leave the test.
  fs::current_path(previous);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read(folder_ / "plain.txt"), "x");
}

TEST_F(ReplaceFile, ReportsFailureAndLeavesNothingBehind) {
  const auto missing = replace_file(folder_ / "no-such-folder" / "file.txt", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  // The rename over a folder that holds a file fails; the folder and its file survive and
  // the temporary file is removed.
  const auto blocker = folder_ / "blocker";
  fs::create_directories(blocker);
  std::ofstream(blocker / "inside") << "keep";
  const auto over_folder = replace_file(blocker, "x");
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_FALSE(over_folder.error().empty());
  EXPECT_EQ(read(blocker / "inside"), "keep");
  // Only the blocker itself is left, which also shows that the first failed call made neither a
  // file nor the missing folder.
  EXPECT_EQ(entries(), 1u);
}

// The new file takes the place of the old one, so the bits must be carried over to it. The modes
// are 0600, 0640 and 0704, which no single fixed creation mode could satisfy, and each is tried
// with both durabilities.
TEST_F(ReplaceFile, KeepsTheOldFilesPermissionBits) {
  for (const auto mode : {fs::perms::owner_read | fs::perms::owner_write,
                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                          fs::perms::owner_all | fs::perms::others_read}) {
    for (const auto durability : {Durability::Synced, Durability::NotSynced}) {
      const auto path = folder_ / "roles.toml";
      // The later rounds open the file that an earlier round left, which works because all three
      // modes let the owner write.
      std::ofstream(path) << "old";
      fs::permissions(path, mode);
      ASSERT_TRUE(replace_file(path, "new", durability).has_value());
      EXPECT_EQ(read(path), "new");
      EXPECT_EQ(fs::status(path).permissions(), mode);
    }
  }
}

TEST_F(ReplaceFile, APrivateFileIsOwnerOnlyWhateverItReplaces) {
  const auto path = folder_ / "secret.der";
  ASSERT_TRUE(replace_private_file(path, "first").has_value());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Widened to 0744 first: a call that took over the old bits, as replace_file does, would fail
  // the check for 0600 below.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(replace_private_file(path, "second").has_value());
  EXPECT_EQ(read(path), "second");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(), 1u);
}

// A launcher may keep the file elsewhere and leave a link in the server's folder: the link
// stays a link and the file it points to gets the new text, also through a chain of links and
// a relative link into another folder.
TEST_F(ReplaceFile, ReplacesWhatASymbolicLinkPointsTo) {
  fs::create_directories(folder_ / "real");
  const auto target = folder_ / "real" / "roles.toml";
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  // A relative target is looked up from the folder that holds the link, not from the current
  // folder, so this leads to folder_/real/roles.toml.
  fs::create_symlink("real/roles.toml", folder_ / "hop");
  fs::create_symlink(folder_ / "hop", folder_ / "link.toml");

  for (const auto durability : {Durability::Synced, Durability::NotSynced}) {
    // The text differs per round, so a second call that did nothing would be noticed.
    const std::string text = durability == Durability::Synced ? "synced" : "not synced";
    ASSERT_TRUE(replace_file(folder_ / "link.toml", text, durability).has_value());
    // symlink_status looks at the link itself; status would follow it and report the regular file
    // behind it.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder_ / "link.toml")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder_ / "hop")));
    EXPECT_EQ(read(target), text);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // entries() does not look into this folder, where a temporary file made beside the target would
  // be left.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "real"), fs::directory_iterator()), 1);

  // A link to a file not made yet makes it.
  fs::create_symlink("real/later.toml", folder_ / "dangling");
  ASSERT_TRUE(replace_file(folder_ / "dangling", "made").has_value());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder_ / "dangling")));
  EXPECT_EQ(read(folder_ / "real" / "later.toml"), "made");

  // Each link points to the other, so following them never reaches a file and the call has to give
  // up with an error.
  fs::create_symlink("loop-b", folder_ / "loop-a");
  fs::create_symlink("loop-a", folder_ / "loop-b");
  const auto looped = replace_file(folder_ / "loop-a", "x");
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links");
}

// Adds nothing to the fixture; the class exists so that these tests run under a suite name of
// their own.
class KeepCopy : public ReplaceFile {};

// The copy outlives the file's replacement, follows links to the file itself and leaves no
// temporary file behind.
TEST_F(KeepCopy, KeepsTheFileAsItWasBeforeItIsReplaced) {
  fs::create_directories(folder_ / "real");
  std::ofstream(folder_ / "real" / "roles.toml") << "operator's";
  fs::create_symlink("real/roles.toml", folder_ / "roles.toml");

  // The last argument is a size limit in bytes, here 1048576, far above the few bytes in this
  // file.
  const auto kept = keep_copy(folder_ / "roles.toml", folder_ / "roles.toml.old", 1 << 20);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(*kept, Kept::Yes);
  // A copy made as a hard link shares its data with the original. It keeps the old text only
  // because replace_file puts a new file in place instead of writing into the old one.
  ASSERT_TRUE(replace_file(folder_ / "roles.toml", "server's").has_value());
  EXPECT_EQ(read(folder_ / "roles.toml.old"), "operator's");
  // The kept name must stand for the file: a second link to real/roles.toml would show the
  // server's text after the replacement.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder_ / "roles.toml.old")));
  EXPECT_EQ(read(folder_ / "real" / "roles.toml"), "server's");
  // The three are the folder "real", the link and the copy.
  EXPECT_EQ(entries(), 3u);
}

// An earlier copy, and whatever else has the name (a folder, a dangling link), stays as it is.
TEST_F(KeepCopy, NeverReplacesWhatHasTheNameAlready) {
  std::ofstream(folder_ / "roles.toml") << "operator's second";
  std::ofstream(folder_ / "copy") << "operator's first";
  fs::create_directories(folder_ / "folder");
  fs::create_symlink("nowhere", folder_ / "dangling");
  for (const char* name : {"copy", "folder", "dangling"}) {
    SCOPED_TRACE(name);
    const auto kept = keep_copy(folder_ / "roles.toml", folder_ / name, 1 << 20);
    // A taken name is an ordinary result and not an error, so a caller has to look at the value as
    // well.
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(*kept, Kept::NameTaken);
  }
  EXPECT_EQ(read(folder_ / "copy"), "operator's first");
  EXPECT_TRUE(fs::is_empty(folder_ / "folder"));
  // Creating the copy through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));
  EXPECT_EQ(entries(), 4u);
}

TEST_F(KeepCopy, KeepsNothingWhenThereIsNoFileAndFailsWhereNoCopyCanGo) {
  const auto missing = keep_copy(folder_ / "none", folder_ / "none.old", 1 << 20);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  // A missing source is no error either, while a missing folder for the copy is one, as the last
  // part shows.
  EXPECT_EQ(*missing, Kept::NoFile);
  EXPECT_EQ(entries(), 0u);

  std::ofstream(folder_ / "roles.toml") << "operator's";
  EXPECT_FALSE(keep_copy(folder_ / "roles.toml", folder_ / "no" / "roles.toml.old", 1 << 20).has_value());
  EXPECT_EQ(entries(), 1u);
}

// Where no link can join the two names, the bytes are copied under the new name alone, with the
// file's permission bits; a file too large to copy leaves nothing behind.
TEST_F(KeepCopy, CopiesAcrossFileSystemsWithoutReplacingAnything) {
  // Different device numbers mean different file systems, and a hard link can't cross from one to
  // another.
  struct stat here {}, shm {};
  if (::stat(folder_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  std::string made = "/dev/shm/keep-copy-XXXXXX";
  // mkdtemp writes the final name over the X characters, so the path is taken from the string only
  // after this call.
  if (::mkdtemp(made.data()) == nullptr) GTEST_SKIP() << "can't make a folder in /dev/shm";
  const fs::path other(made);
  // The folder lies outside temp_, so it needs its own removal, which as a destructor also runs
  // when an assertion leaves the test early.
  struct Remover {
    fs::path path;
    ~Remover() { fs::remove_all(path); }
  } remover{other};

  std::ofstream(folder_ / "roles.toml") << "operator's";
  // The file is 0440, unlike what a newly created file gets by default, so equal bits on the copy
  // must come from the source.
  fs::permissions(folder_ / "roles.toml", fs::perms::owner_read | fs::perms::group_read);
  const auto kept = keep_copy(folder_ / "roles.toml", other / "roles.toml.old", 1 << 20);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(*kept, Kept::Yes);
  EXPECT_EQ(read(other / "roles.toml.old"), "operator's");
  EXPECT_EQ(fs::status(other / "roles.toml.old").permissions(), fs::perms::owner_read | fs::perms::group_read);

  const auto again = keep_copy(folder_ / "roles.toml", other / "roles.toml.old", 1 << 20);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, Kept::NameTaken);
  EXPECT_EQ(read(other / "roles.toml.old"), "operator's");

  // The file holds 10 bytes, more than the 4 allowed here. The check on "second" shows that no
  // part of it stays behind.
  const auto too_large = keep_copy(folder_ / "roles.toml", other / "second", 4);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), "larger than 4 bytes");
  EXPECT_FALSE(fs::exists(other / "second"));
}

class ReadFile : public ReplaceFile {};

TEST_F(ReadFile, ReadsOnlyWholeRegularFilesWithinTheLimit) {
  std::ofstream(folder_ / "small") << "0123456789";
  std::ofstream(folder_ / "empty");
  fs::create_symlink("small", folder_ / "link");
  fs::create_directories(folder_ / "folder");
  // A sparse file of a gigabyte costs no disk and must not be read into memory.
  {
    const int fd = ::open((folder_ / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1 << 30), 0);
    ::close(fd);
  }
  struct Case {
    const char* behaviour;
    fs::path path;
    std::size_t limit;
    // Holds either the text or the error, so one comparison per case covers both outcomes.
    std::expected<std::string, std::string> result;
  };
  // The limit is inclusive: "small" has 10 bytes, which pass at 10 and fail at 9, and an empty
  // file passes even at 0.
  const Case cases[] = {
      {"a file within the limit", folder_ / "small", 100, "0123456789"},
      {"a file of exactly the limit", folder_ / "small", 10, "0123456789"},
      {"a file one byte over the limit", folder_ / "small", 9, std::unexpected("larger than 9 bytes")},
      {"an empty file", folder_ / "empty", 0, ""},
      {"a link to a file", folder_ / "link", 100, "0123456789"},
      {"a missing file", folder_ / "missing", 100, std::unexpected("No such file or directory")},
      {"a folder", folder_ / "folder", 100, std::unexpected("not a regular file")},
      {"an endless device", "/dev/zero", 100, std::unexpected("not a regular file")},
      {"a sparse gigabyte", folder_ / "huge", 1 << 20, std::unexpected("larger than 1048576 bytes")},
      // Such files say they hold nothing, yet have text: the limit still holds.
      {"a file whose size says 0", "/proc/self/status", 4, std::unexpected("larger than 4 bytes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(read_file(c.path, c.limit), c.result);
  }
  const auto status = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value());
  // A search from the end that may only match at position 0 is a test for how the text begins.
  EXPECT_EQ(status->rfind("Name:", 0), 0u);
}

// A FIFO that nobody writes to would block an ordinary open for ever.
TEST_F(ReadFile, RefusesAFifoWithoutWaitingForAWriter) {
  const auto fifo = folder_ / "roles.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read gets a thread of its own so that the wait for it can be bounded. The future's
  // destructor waits for that thread, so a read still stuck at the end of the test would hang it.
  auto reading = std::async(std::launch::async, [&] { return read_file(fifo, 1024); });
  if (reading.wait_for(10s) != std::future_status::ready) {
    // Let the stuck read go so the test can end, then fail.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    FAIL() << "the read waited for a writer";
  }
  EXPECT_EQ(reading.get(), std::unexpected(std::string("not a regular file")));
}

TEST(WriteAll, WritesMoreThanAPipeHoldsAndReportsAGoneReader) {
  // Without this, the write to the pipe with no reader would raise SIGPIPE and end the test
  // process before EPIPE could be returned.
  ignore_sigpipe();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string data(1 << 20, 'x');
  // Puts a varying letter at every 4093rd byte, for example 'l' at index 4093, so that lost or
  // swapped pieces change the text and not just its length.
  for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
  std::string received;
  // The reader must run beside the writer: a pipe holds far less than this megabyte, so a write
  // with nobody reading would never finish.
  std::thread reader([&] {
    char chunk[1000];  // small reads, so the writer meets short writes
    ssize_t n;
    while ((n = ::read(ends[0], chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(write_all(ends[1], data), 0);
  ::close(ends[1]);
  // Closing the write end first gives the reader its end of file; joined before that, it would
  // wait for ever. Once it is joined, its string can be read without a race.
  reader.join();
  EXPECT_EQ(received, data);
  ::close(ends[0]);

  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  // The result is 0 for success or else an errno value, which the caller gets directly.
  EXPECT_EQ(write_all(ends[1], "lost"), EPIPE);
  ::close(ends[1]);
}

class ReadLines : public ReplaceFile {
 protected:
  // Puts the input into a file and collects what LineReader returns until it has no more lines.
  // The pairs of text and too_long flag can be compared with the expected list as a whole.
  std::vector<std::pair<std::string, bool>> lines(const std::string& input, std::size_t max_line) {
    const auto path = folder_ / "input";
    std::ofstream(path, std::ios::binary) << input;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::pair<std::string, bool>> out;
    LineReader reader(fd, max_line);
    while (auto line = reader.next()) out.emplace_back(line->text, line->too_long);
    ::close(fd);
    return out;
  }
};

TEST_F(ReadLines, SplitsAtLineEndsAndDropsOverLongLines) {
  using Lines = std::vector<std::pair<std::string, bool>>;
  const std::string long_line(10'000, 'q');  // spans several reads
  struct Case {
    const char* behaviour;
    std::string input;
    // Counts the text without its line end: "12345678\n" has 9 bytes and passes with 8.
    std::size_t max_line;
    Lines lines;
  };
  // An over-long line gives one entry with empty text, however many reads it takes, and the next
  // line is whole again. In the last case the 24 characters before the line end are dropped
  // together, so their tail never appears as a line "quit".
  const Case cases[] = {
      {"lines keep their line ends", "a\r\n\nb\n", 8, {{"a\r\n", false}, {"\n", false}, {"b\n", false}}},
      {"a last line without a line end", "a\nquit", 8, {{"a\n", false}, {"quit", false}}},
      {"no input", "", 8, {}},
      {"a line of exactly the limit", "12345678\n", 8, {{"12345678\n", false}}},
      {"a line one byte over, inside one read", "123456789\nquit\n", 8, {{"", true}, {"quit\n", false}}},
      {"an over-long line across reads", long_line + "\nquit\n", 5000, {{"", true}, {"quit\n", false}}},
      {"an over-long line that ends the input", "ok\n" + long_line, 5000, {{"ok\n", false}, {"", true}}},
      {"an over-long line of blanks around quit", std::string(20, ' ') + "quit\n", 8, {{"", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(lines(c.input, c.max_line), c.lines);
  }
}

}  // namespace
}  // namespace orvane
