// The durable-write seam: every byte of a document or a journal line gets
// through short and interrupted writes, and a disk that fills up fails the
// write in one sentence while leaving what was whole on disk whole.
#include "core/support/durable.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "core/support/errors.hpp"
#include "core/support/failing_disk.hpp"
#include "core/support/files.hpp"

namespace korvane::durable {
namespace {

namespace fs = std::filesystem;

// Writes at most three bytes a call, is interrupted every other call, and
// writes nothing at all once `stalled` is set.
class SlowDisk final : public Disk {
 public:
  bool stalled = false;
  ssize_t write(int fd, std::string_view bytes, off_t offset) override {
    if (stalled) return 0;
    if (interrupted_ = !interrupted_; interrupted_) {
      errno = EINTR;
      return -1;
    }
    return system_disk().write(fd, bytes.substr(0, std::min<std::size_t>(3, bytes.size())), offset);
  }
  int sync(int fd) override { return system_disk().sync(fd); }

 private:
  bool interrupted_ = false;
};

TEST(DurableWrites, AllBytesGetThroughShortAndInterruptedWritesAtThePositionOrAnOffset) {
  files::TemporaryDirectory folder;
  const fs::path path = folder.path() / "file";
  files::write_text(path, "0123456789abcdef");
  SlowDisk disk;
  UseDisk use(disk);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_all(fd, "-appended-"), 0);
  ::close(fd);
  EXPECT_EQ(files::read_text(path), "0123456789abcdef-appended-");

  const int lock = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(write_all(lock, "at the start", 0), 0);
  EXPECT_EQ(files::read_text(path), "at the startcdef-appended-");
  disk.stalled = true;
  EXPECT_EQ(write_all(lock, "never", 0), EIO) << "a write that writes nothing must end, not spin";
  ::close(lock);
}

TEST(DurableWrites, AFullDiskFailsInOneSentenceAndLeavesWhatWasWhole) {
  const struct {
    const char* name;
    int nth;
    std::size_t room;
  } cases[] = {
      {"no room for the first write", 1, 0},
      {"the disk fills up in the middle of the first write", 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::TemporaryDirectory folder;
    const fs::path document = folder.path() / "document.json";
    const fs::path journal = folder.path() / "events.jsonl";
    files::atomic_write(document, "{\"old\": true}\n");
    files::append_line(journal, "{\"n\": 1}\n");
    const std::string sentence = std::string(": ") + std::strerror(ENOSPC) + ".";
    {
      FailingDisk full(c.nth, c.room);
      UseDisk use(full);
      try {
        files::append_line(journal, "{\"n\": 2, \"text\": \"a line the disk has no room for\"}\n");
        ADD_FAILURE() << "a full disk took a journal line";
      } catch (const CoreError& error) {
        EXPECT_EQ(error.what(), "Could not write " + journal.string() + sentence);
      }
      try {
        files::atomic_write(document, "{\"new\": \"a longer document than the old one\"}\n");
        ADD_FAILURE() << "a full disk replaced the document";
      } catch (const CoreError& error) {
        EXPECT_EQ(error.what(), "Could not write " + document.string() + sentence);
      }
    }
    EXPECT_EQ(files::read_text(document), "{\"old\": true}\n");
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      EXPECT_TRUE(entry.path() == document || entry.path() == journal) << "left behind: " << entry.path();
    }
    // With room again, the next line starts a line of its own: what the
    // full disk tore off is cut away.
    files::append_line(journal, "{\"n\": 3}\n");
    EXPECT_EQ(files::read_text(journal), "{\"n\": 1}\n{\"n\": 3}\n");
  }
}

}  // namespace
}  // namespace korvane::durable
