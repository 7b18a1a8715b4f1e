// Child processes with limits: what a child writes comes back, its status and
// the signal that ended it are told apart, the wall time kills it, a child that
// stops reading its input does not take this process down (no SIGPIPE), a
// program that cannot be started is a result, and the limits a helper sets on
// itself hold (its address space, its stack).
#include "system/subprocess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

namespace {

TEST(SubprocessTest, ChildrenEndAsTheyEndAndTheirOutputComesBack) {
  const std::string big(4 << 20, 'x');  // more than a pipe holds
  const struct {
    const char* label;
    std::vector<std::string> argv;
    std::string input;
    double wall_seconds;
    SubprocessEnd end;
    int code_or_signal;
    std::string output;
  } cases[] = {
      {"input comes back", {"/bin/cat"}, "hello\nworld", 20, SubprocessEnd::Exited, 0, "hello\nworld"},
      {"a large input comes back whole", {"/bin/cat"}, big, 20, SubprocessEnd::Exited, 0, big},
      {"its exit status",
       {"/bin/sh", "-c", "echo out; echo err >&2; exit 7"},
       "",
       20,
       SubprocessEnd::Exited,
       7,
       "out\n"},
      {"a crash", {"/bin/sh", "-c", "kill -SEGV $$"}, "", 20, SubprocessEnd::Signalled, SIGSEGV, ""},
      {"a child that reads nothing of a large input", {"/bin/true"}, big, 20, SubprocessEnd::Exited, 0, ""},
      {"past its wall time", {"/bin/sleep", "30"}, "", 0.3, SubprocessEnd::TimedOut, 0, ""},
      {"no such program", {"/nonexistent/program"}, "", 20, SubprocessEnd::NotStarted, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SubprocessResult r = subprocess_run(c.argv, c.input, c.wall_seconds);
    EXPECT_EQ(r.end, c.end) << r.failure;
    if (c.end == SubprocessEnd::Exited) {
      EXPECT_EQ(r.exit_code, c.code_or_signal);
    }
    if (c.end == SubprocessEnd::Signalled) {
      EXPECT_EQ(r.signal, c.code_or_signal);
    }
    EXPECT_EQ(r.output.size(), c.output.size());
    EXPECT_TRUE(r.output == c.output);
    EXPECT_LT(r.seconds, 10.0);
    if (c.end != SubprocessEnd::Exited) {
      EXPECT_FALSE(r.failure.empty());
    }
  }
  const SubprocessResult r = subprocess_run({"/bin/sh", "-c", "echo err >&2"}, "", 20);
  EXPECT_EQ(r.errors, "err\n");
  EXPECT_GT(r.peak_memory_kb, 0u);
  EXPECT_EQ(subprocess_signal_name(SIGSEGV), "SIGSEGV");
}

// A helper's own limits, tried in a child of this test (a fork, so the limits
// stay there): past the address space allocation fails; past the stack the
// thread ends the process with SIGSEGV.
TEST(SubprocessTest, AHelpersOwnLimitsHold) {
  if (!process_memory_limit_available()) {
    GTEST_SKIP() << "a sanitizer build: its address space cannot be limited, it reports a stack overflow itself";
  }
  const pid_t memory_child = ::fork();
  ASSERT_GE(memory_child, 0);
  if (memory_child == 0) {
    std::string error;
    if (!process_limit_self(ProcessLimits{uint64_t{256} << 20, 30}, &error)) ::_exit(3);
    try {
      std::vector<char> block(std::size_t{512} << 20, 'x');
      ::_exit(block[12345] == 'x' ? 1 : 2);
    } catch (const std::bad_alloc&) {
      ::_exit(0);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(memory_child, &status, 0), memory_child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  const pid_t stack_child = ::fork();
  ASSERT_GE(stack_child, 0);
  if (stack_child == 0) {
    std::string error;
    process_limit_self(ProcessLimits{}, &error);  // no core file
    volatile int depth = 0;
    const bool ran = run_with_stack(std::size_t{256} << 10, [&] {
      // A recursion far deeper than 256 KiB.
      struct Recurse {
        static int down(volatile int* d, int n) {
          volatile char pad[1024];
          pad[0] = static_cast<char>(n);
          *d = n;
          return n > 1000000 ? pad[0] : down(d, n + 1) + pad[0];
        }
      };
      Recurse::down(&depth, 0);
    });
    ::_exit(ran ? 1 : 2);
  }
  ASSERT_EQ(::waitpid(stack_child, &status, 0), stack_child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;

  EXPECT_FALSE(executable_folder().empty());
}

}  // namespace
