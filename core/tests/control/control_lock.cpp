// The instance lock: one holder per data directory, whoever asks (this
// process, another process), and never carried into a child program.

#include "control/control.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace {

namespace control = kestrun_broadcaster_core::control;
namespace api = kestrun_broadcaster_core::api;
using kb_test::TempDir;

std::string busy_text(const std::filesystem::path& dir) {
  return "another Kestrun Broadcaster instance is using " + dir.string();
}

// Exit codes of the probing child.
constexpr int kChildLocked = 0;  // it took the lock
constexpr int kChildBusy = 1;    // the lock was held
constexpr int kChildFailed = 2;  // anything else went wrong

// Forks a child that tries the lock on its own open of the file. Only
// async-signal-safe calls run in the child.
int lock_from_child(const std::filesystem::path& lock_path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) ::_exit(kChildFailed);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::_exit(kChildLocked);
    ::_exit(errno == EWOULDBLOCK ? kChildBusy : kChildFailed);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ControlLock, SecondAcquireInSameProcessFailsUntilReleased) {
  TempDir tmp;
  const auto dir = tmp / "data";
  auto first = control::acquire_lock(dir);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->held());
  EXPECT_EQ(first->path(), dir / "core.lock");

  auto second = control::acquire_lock(dir);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), api::CoreError::storage(busy_text(dir)));

  first->release();
  auto third = control::acquire_lock(dir);
  EXPECT_TRUE(third.has_value());
}

TEST(ControlLock, MovedLockStaysHeldAndIsReleasedWithItsLastOwner) {
  TempDir tmp;
  const auto dir = tmp / "data";
  control::LockFile kept;
  {
    auto lock = control::acquire_lock(dir);
    ASSERT_TRUE(lock.has_value());
    kept = std::move(lock).value();
  }
  EXPECT_TRUE(kept.held());
  EXPECT_FALSE(control::acquire_lock(dir).has_value());
  kept = control::LockFile();
  EXPECT_TRUE(control::acquire_lock(dir).has_value());
}

TEST(ControlLock, AnotherProcessCannotTakeItWhileHeld) {
  TempDir tmp;
  const auto dir = tmp / "data";
  auto lock = control::acquire_lock(dir);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock_from_child(dir / "core.lock"), kChildBusy);
  lock->release();
  EXPECT_EQ(lock_from_child(dir / "core.lock"), kChildLocked);
}

TEST(ControlLock, FailsWhileAnotherProcessHoldsItAndNotAfterThatProcessDies) {
  TempDir tmp;
  const auto dir = tmp / "data";
  std::filesystem::create_directories(dir);
  kb_test::write_file(dir / "core.lock", "");
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open((dir / "core.lock").c_str(), O_RDWR | O_CLOEXEC);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');

  auto busy = control::acquire_lock(dir);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), api::CoreError::storage(busy_text(dir)));

  // A holder that ends without cleaning up leaves no stale lock.
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(control::acquire_lock(dir).has_value());
}

TEST(ControlLock, ChildProgramStartedWhileHeldDoesNotKeepIt) {
  TempDir tmp;
  const auto dir = tmp / "data";
  auto lock = control::acquire_lock(dir);
  ASSERT_TRUE(lock.has_value());
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);

  // posix_spawn returns only once the child has run exec, so the descriptor
  // has had its chance to be inherited by then.
  pid_t child = 0;
  char prog[] = "sleep";
  char arg[] = "30";
  char* argv[] = {prog, arg, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0)
      << "the test needs the sleep program";

  lock->release();
  auto again = control::acquire_lock(dir);
  EXPECT_TRUE(again.has_value()) << "the child program kept the lock";
  EXPECT_EQ(::kill(child, 0), 0) << "the child should still be running";

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(ControlLock, CreatesTheDirectoryAndNeverTruncatesTheFile) {
  TempDir tmp;
  const auto dir = tmp / "a" / "b" / "data";
  {
    auto lock = control::acquire_lock(dir);
    ASSERT_TRUE(lock.has_value());
  }
  kb_test::write_file(dir / "core.lock", "left by someone");
  auto lock = control::acquire_lock(dir);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(kb_test::read_file(dir / "core.lock"), "left by someone");
}

TEST(ControlLock, StorageErrorsNameWhatCouldNotBeMade) {
  TempDir tmp;
  // The data directory lies below a regular file.
  kb_test::write_file(tmp / "file", "");
  const auto bad_dir = tmp / "file" / "data";
  auto r1 = control::acquire_lock(bad_dir);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().code(), "storage");
  EXPECT_EQ(r1.error().detail(), bad_dir.string() + ": Not a directory");

  // "core.lock" is a directory and cannot be opened for writing.
  const auto dir = tmp / "data";
  std::filesystem::create_directories(dir / "core.lock");
  auto r2 = control::acquire_lock(dir);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().code(), "storage");
  EXPECT_EQ(r2.error().detail(), (dir / "core.lock").string() + ": Is a directory");
}

}  // namespace
