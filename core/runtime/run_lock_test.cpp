// The run lock's record of the models a run holds, on a disk that fills up.
#include "core/runtime/run_lock.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/support/errors.hpp"
#include "core/support/failing_disk.hpp"
#include "core/support/files.hpp"

namespace korvane::runtime {
namespace {

TEST(RunLockFile, AFullDiskFailsRecordingTheModelsInOneSentence) {
  files::TemporaryDirectory run;
  RunLock lock(run.path());
  lock.hold({"model-a"});
  EXPECT_NE(files::read_text(run.path() / "run.lock").find("\"models\":[\"model-a\"]"), std::string::npos);
  for (const std::size_t room : {std::size_t{0}, std::size_t{4}}) {
    durable::FailingDisk full(1, room);
    durable::UseDisk use(full);
    try {
      lock.hold({"model-a", "model-b"});
      ADD_FAILURE() << "the models were recorded on a full disk";
    } catch (const CoreError& error) {
      EXPECT_EQ(error.what(), "Could not write the run lock " + (run.path() / "run.lock").string() + ": " +
                                  std::strerror(ENOSPC) + ".");
    }
  }
  lock.hold({"model-b"});
  EXPECT_NE(files::read_text(run.path() / "run.lock").find("\"models\":[\"model-b\"]"), std::string::npos);
}

}  // namespace
}  // namespace korvane::runtime
