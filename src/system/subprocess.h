// Running a helper program as a child process with limits, and the limits a
// helper puts on itself. The program's own work that must not be able to take
// the process down (compiling text that comes from a project) runs in such a
// helper: whatever it does, the caller gets a result back.
//
// subprocess_run starts the program by exec (never a bare copy of the calling
// process, which holds threads and a device), hands it `input` on its standard
// input, collects its standard output and standard error, and kills it when the
// wall time runs out. Any thread; it blocks the caller until the child has ended
// and been reaped. The child inherits no pipe of another call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum class SubprocessEnd : uint8_t {
  Exited,      // ended by itself; `exit_code` holds its status
  Signalled,   // ended by a signal it did not handle (a crash); `signal` holds it
  TimedOut,    // killed when the wall time ran out
  NotStarted,  // could not be started; `failure` says why
};

struct SubprocessResult {
  SubprocessEnd end = SubprocessEnd::NotStarted;
  int exit_code = 0;
  int signal = 0;
  std::string output;           // everything it wrote to standard output
  std::string errors;           // the first 64 KiB it wrote to standard error
  uint64_t peak_memory_kb = 0;  // its peak resident size, where the system reports it
  double seconds = 0.0;         // wall time from start to end
  std::string failure;
};

// Runs `argv` (argv[0] is the program's path; no search, no shell) with `input`
// on standard input, for at most `wall_seconds`. Output beyond `max_output`
// bytes is dropped and the child is killed.
SubprocessResult subprocess_run(const std::vector<std::string>& argv, std::string_view input, double wall_seconds,
                                std::size_t max_output = std::size_t{256} << 20);

// A readable name for a signal number ("SIGSEGV"; "signal N" for others).
std::string subprocess_signal_name(int signal);

// Limits a helper program sets on itself first thing: its address space, its
// processor time (a backstop for a parent that died without killing it), and no
// core file. Zero leaves a limit as it is. The allocator is also asked to keep
// one arena, so that the address-space limit measures what is allocated rather
// than what threads reserve. False with `error` set when the system refused.
struct ProcessLimits {
  uint64_t address_space_bytes = 0;
  uint64_t cpu_seconds = 0;
};
// Under AddressSanitizer, whose shadow memory alone is terabytes of address
// space, the address-space limit is left unset (see process_memory_limit_available).
bool process_limit_self(const ProcessLimits& limits, std::string* error);
// False in a build whose address space cannot be limited (AddressSanitizer).
bool process_memory_limit_available();

// Runs `work` on a new thread whose stack is `stack_bytes` and waits for it: a
// recursion deeper than that stack ends the process with SIGSEGV instead of
// growing into other memory. False (work not run) when the thread could not be
// made.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

// The folder of the running executable; empty when the system does not say.
std::filesystem::path executable_folder();
