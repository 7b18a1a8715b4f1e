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
//
// A helper that serves several requests stays running instead
// (subprocess_start, subprocess_exchange): each request and each reply is one
// message, its length as 8 bytes in the machine's order followed by its bytes
// (subprocess_read_message and subprocess_write_message are the helper's side).
// The wall time and the size cap hold per exchange; a helper that ends, crashes,
// overruns either or writes something that is no message is killed and reaped,
// and the next request starts another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum class SubprocessEnd : uint8_t {
  Exited,          // ended by itself; `exit_code` holds its status
  Signalled,       // ended by a signal it did not handle (a crash); `signal` holds it
  TimedOut,        // killed when the wall time ran out
  NotStarted,      // could not be started; `failure` says why
  OutputTooLarge,  // killed when what it wrote passed the size cap
  Replied,         // (an exchange) one whole reply came back; the helper runs on
};

struct SubprocessResult {
  SubprocessEnd end = SubprocessEnd::NotStarted;
  int exit_code = 0;
  int signal = 0;
  std::string output;           // everything it wrote to standard output (an exchange: the reply)
  std::string errors;           // the first 64 KiB it wrote to standard error
  uint64_t peak_memory_kb = 0;  // its peak resident size, where the system reports it
  double seconds = 0.0;         // wall time from start to end
  std::string failure;
  // What became of the input (an exchange: the request with its length):
  // its size, how much of it the child took, and the error of a write that
  // failed (EPIPE: the child closed its end before it had everything), 0 when
  // none failed.
  uint64_t input_bytes = 0;
  uint64_t input_taken = 0;
  int input_error = 0;
};

// Runs `argv` (argv[0] is the program's path; no search, no shell) with `input`
// on standard input, for at most `wall_seconds`. A child whose output passes
// `max_output` bytes is killed; the result says so (OutputTooLarge, with the
// cap in `failure`) and holds no output.
SubprocessResult subprocess_run(const std::vector<std::string>& argv, std::string_view input, double wall_seconds,
                                std::size_t max_output = std::size_t{256} << 20);

// A helper kept running between requests. Owns its process and descriptors: the
// destructor (and subprocess_stop) kills and reaps a helper still running.
struct SubprocessChild {
  SubprocessChild() = default;
  SubprocessChild(const SubprocessChild&) = delete;
  SubprocessChild& operator=(const SubprocessChild&) = delete;
  ~SubprocessChild();

  int pid = -1;  // -1: none running
  int input = -1;
  int output = -1;
  int errors = -1;
  std::string received;    // bytes of standard output not yet handed out
  std::string error_text;  // the first 64 KiB it wrote to standard error since it started
  uint64_t exchanges = 0;  // replies handed out since it started
};

// Starts `argv` (as subprocess_run does) unless one is running. False with
// `failure` set when it could not be started.
bool subprocess_start(SubprocessChild* child, const std::vector<std::string>& argv, std::string* failure);
bool subprocess_running(const SubprocessChild& child);
// Sends `request` as one message (nothing when `send` is false: the reply of an
// earlier request, a helper may give several), then waits at most
// `wall_seconds` for one reply of at most `max_reply` bytes. Replied with the
// reply in `output`; any other end means the helper is gone (killed and reaped
// where it was still running), with `errors` holding what it wrote to standard
// error and `peak_memory_kb` its peak.
SubprocessResult subprocess_exchange(SubprocessChild* child, std::string_view request, bool send, double wall_seconds,
                                     std::size_t max_reply = std::size_t{256} << 20);
// Kills and reaps a running helper; nothing when none runs.
void subprocess_stop(SubprocessChild* child);

// The helper's side of an exchange, on blocking descriptors: false at the end of
// the input, on a read error, or for a message longer than `max_bytes` (then
// `too_large`, when given, holds the length the message claimed; else 0), of
// which nothing is read.
bool subprocess_read_message(int fd, std::string* message, std::size_t max_bytes, uint64_t* too_large = nullptr);
bool subprocess_write_message(int fd, std::string_view message);

// "256 MiB", "12 KiB", "17 bytes": how the module's messages name a size.
std::string subprocess_size_text(uint64_t bytes);

// A readable name for a signal number ("SIGSEGV"; "signal N" for others).
std::string subprocess_signal_name(int signal);
// True for the signals a program's own fault raises (SIGSEGV, SIGBUS, SIGABRT,
// SIGILL, SIGFPE), as against one sent to end it (SIGKILL, SIGTERM) or a
// limit's (SIGXCPU).
bool subprocess_signal_is_crash(int signal);
// What the failed write of the input says, when one failed: "; it stopped
// taking its input after 12 MiB of 500 MiB (Broken pipe)"; empty otherwise.
std::string subprocess_input_text(const SubprocessResult& result);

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
// Moves the address-space limit process_limit_self set to `above_now` bytes
// beyond what the process holds now, never past that first limit (a process may
// lower its limit and raise it again up to there, not beyond): a helper that
// keeps something large between requests (a device) limits what each request
// adds. Nothing where the limit is unavailable or unset. False with `error` set
// when the system refused.
bool process_address_space_allow(uint64_t above_now, std::string* error);
// The address space the process holds now, in bytes; 0 where the system does not say.
uint64_t process_address_space_bytes();
// Asks the system to end this helper when the thread that started it ends (the
// program's main thread), so that a helper serving many requests never outlives
// a program that died without stopping it. Where the system has no such request
// it does nothing (the helper still ends at the end of its input). False with
// `error` set when the parent is already gone or the system refused.
bool process_end_with_parent(std::string* error);

// Runs `work` on a new thread whose stack is `stack_bytes` and waits for it: a
// recursion deeper than that stack ends the process with SIGSEGV instead of
// growing into other memory. False (work not run) when the thread could not be
// made.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

// The folder of the running executable; empty when the system does not say.
std::filesystem::path executable_folder();
