// Child processes with limits: what a child writes comes back, its status and
// the signal that ended it are told apart, the wall time kills it, a child that
// stops reading its input does not take this process down (no SIGPIPE), a
// program that cannot be started is a result, a child whose output passes the
// cap is stopped and said to be, a helper kept running serves several
// exchanges and is gone after any other end, and the limits a helper sets on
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

// A child whose output passes the cap is stopped for that, not reported as a
// crash: the result names the cap and holds none of the output.
TEST(SubprocessTest, OutputPastTheCapIsReportedAsSuch) {
  const struct {
    const char* label;
    std::vector<std::string> argv;
    std::size_t cap;
    const char* says;
  } cases[] = {
      {"4 MiB against a 1 MiB cap",
       {"/bin/sh", "-c", "head -c 4194304 /dev/zero"},
       std::size_t{1} << 20,
       "its output passed 1 MiB"},
      {"an endless writer against a 64 KiB cap",
       {"/bin/sh", "-c", "while :; do echo aaaaaaaaaaaaaaaa; done"},
       std::size_t{64} << 10,
       "its output passed 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SubprocessResult r = subprocess_run(c.argv, "", 20, c.cap);
    EXPECT_NE(r.end, SubprocessEnd::Signalled) << "stopped for its output, not crashed";
    EXPECT_NE(r.end, SubprocessEnd::TimedOut);
    EXPECT_NE(r.failure.find(c.says), std::string::npos) << r.failure;
    EXPECT_EQ(r.failure.find("crash"), std::string::npos) << r.failure;
    EXPECT_TRUE(r.output.empty());
    EXPECT_LT(r.seconds, 10.0);
  }
}

// A helper kept running answers one message per request, the same process each
// time (here cat, which sends every message back as it came); every other end
// (its reply past the cap, its wall time, a crash, an exit before replying)
// leaves no helper running, with the reason, and the next start is a new one.
TEST(SubprocessTest, AHelperServesSeveralExchangesAndIsGoneAfterAnyOtherEnd) {
  SubprocessChild child;
  std::string failure;
  ASSERT_TRUE(subprocess_start(&child, {"/bin/cat"}, &failure)) << failure;
  const int pid = child.pid;
  const std::string big(3 << 20, 'y');  // more than a pipe holds, both ways
  for (const std::string& request : {std::string("one"), std::string(), big, std::string("four")}) {
    const SubprocessResult r = subprocess_exchange(&child, request, true, 20);
    ASSERT_EQ(r.end, SubprocessEnd::Replied) << r.failure;
    EXPECT_TRUE(r.output == request);
    EXPECT_EQ(child.pid, pid) << "the same helper";
  }
  EXPECT_EQ(child.exchanges, 4u);
  // Two replies to one request (written at once): the second is taken without
  // sending anything.
  subprocess_stop(&child);
  ASSERT_TRUE(subprocess_start(&child,
                               {"/bin/sh", "-c",
                                "printf '\\005\\000\\000\\000\\000\\000\\000\\000first"
                                "\\006\\000\\000\\000\\000\\000\\000\\000second'; sleep 30"},
                               &failure))
      << failure;
  SubprocessResult r = subprocess_exchange(&child, "go", true, 20);
  ASSERT_EQ(r.end, SubprocessEnd::Replied) << r.failure;
  EXPECT_EQ(r.output, "first");
  r = subprocess_exchange(&child, "", false, 20);
  ASSERT_EQ(r.end, SubprocessEnd::Replied) << r.failure;
  EXPECT_EQ(r.output, "second");

  const struct {
    const char* label;
    std::vector<std::string> argv;
    std::string request;
    double wall_seconds;
    std::size_t cap;
    SubprocessEnd end;
    const char* says;
  } endings[] = {
      {"a reply past its cap",
       {"/bin/cat"},
       std::string(200000, 'z'),
       20,
       100000,
       SubprocessEnd::OutputTooLarge,
       "its output passed"},
      {"past its wall time", {"/bin/sleep", "30"}, "x", 0.3, 1000, SubprocessEnd::TimedOut, "time limit of 0.3 s"},
      {"a crash", {"/bin/sh", "-c", "kill -SEGV $$"}, "x", 20, 1000, SubprocessEnd::Signalled, "crashed (SIGSEGV)"},
      {"an exit before replying",
       {"/bin/sh", "-c", "exit 5"},
       "x",
       20,
       1000,
       SubprocessEnd::Exited,
       "status 5 before it replied"},
      {"a signal sent to it", {"/bin/sh", "-c", "kill -KILL $$"}, "x", 20, 1000, SubprocessEnd::Signalled,
       "was killed by signal 9 (SIGKILL)"},
      // The signal a processor time limit sends, which is all the exchange
      // sees of the limit: a loop that spent its second of processor time took
      // ten seconds and more of wall time on a machine whose cores were all busy.
      {"its processor time limit",
       {"/bin/sh", "-c", "ulimit -c 0; kill -XCPU $$"},
       "x",
       20,
       1000,
       SubprocessEnd::Signalled,
       "ran past its processor time limit (signal 24, SIGXCPU)"},
      // Larger than the socket holds: most of it is still to send when the
      // helper closes its input.
      {"a request it stops taking",
       {"/bin/sh", "-c", "head -c 16 > /dev/null; exec 0<&-; sleep 1; exit 0"},
       std::string(std::size_t{8} << 20, 'r'),
       20,
       1000,
       SubprocessEnd::Exited,
       "status 0 before it replied; it stopped taking its input after"},
  };
  for (const auto& c : endings) {
    SCOPED_TRACE(c.label);
    subprocess_stop(&child);
    ASSERT_TRUE(subprocess_start(&child, c.argv, &failure)) << failure;
    const int started = child.pid;
    r = subprocess_exchange(&child, c.request, true, c.wall_seconds, c.cap);
    EXPECT_EQ(r.end, c.end) << r.failure;
    EXPECT_NE(r.failure.find(c.says), std::string::npos) << r.failure;
    EXPECT_FALSE(subprocess_running(child));
    EXPECT_NE(::kill(started, 0), 0) << "the helper was reaped";
    EXPECT_LT(r.seconds, 10.0);
  }
  ASSERT_TRUE(subprocess_start(&child, {"/bin/cat"}, &failure)) << failure;
  EXPECT_NE(child.pid, pid);
  r = subprocess_exchange(&child, "again", true, 20);
  EXPECT_EQ(r.end, SubprocessEnd::Replied) << r.failure;
  EXPECT_EQ(r.output, "again");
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
