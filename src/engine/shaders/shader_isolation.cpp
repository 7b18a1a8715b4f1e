#include "engine/shaders/shader_isolation.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "engine/shaders/shader_cache.h"
#include "engine/shaders/shader_compile.h"
#include "engine/shaders/spirv_work.h"
#include "system/process_state.h"
#include "system/subprocess.h"

namespace {

constexpr uint32_t kRequestMagic = 0x5157534bu;  // "KSWQ"
constexpr uint32_t kReplyMagic = 0x5257534bu;    // "KSWR"
constexpr int kExitBadRequest = 2;
constexpr int kExitOutOfMemory = 3;
// Largest request a worker reads: a compile text is kilobytes, at most a few
// megabytes with every include.
constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;

struct IsolationState {
  ShaderIsolationLimits limits;
};

void put_u32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_u64(std::string* out, uint64_t v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_text(std::string* out, std::string_view text) {
  put_u64(out, text.size());
  out->append(text);
}

// Reads the fields of a request or reply in order; any read past the end fails
// the reader.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  uint32_t u32() { return number<uint32_t>(); }
  uint64_t u64() { return number<uint64_t>(); }
  std::string text() {
    const uint64_t size = u64();
    if (!ok_ || size > bytes_.size() - at_) {
      ok_ = false;
      return {};
    }
    std::string value(bytes_.substr(at_, size));
    at_ += size;
    return value;
  }
  std::vector<uint32_t> words() {
    const uint64_t count = u64();
    if (!ok_ || count > (bytes_.size() - at_) / 4) {
      ok_ = false;
      return {};
    }
    std::vector<uint32_t> value(count);
    if (count) std::memcpy(value.data(), bytes_.data() + at_, count * 4);
    at_ += count * 4;
    return value;
  }

 private:
  template <class T>
  T number() {
    T value{};
    if (!ok_ || bytes_.size() - at_ < sizeof value) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

std::filesystem::path worker_path(const ShaderIsolationLimits& limits) {
  if (!limits.worker.empty()) return limits.worker;
  const std::filesystem::path folder = executable_folder();
  std::error_code error;
  for (const std::filesystem::path& candidate :
       {folder / kShaderWorkerName, folder.parent_path() / kShaderWorkerName}) {
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return folder / kShaderWorkerName;
}

std::string mebibytes(uint64_t bytes) { return fmt::format("{0} MiB", bytes >> 20); }

// The worker ends with its own status when memory runs out, before anything can
// crash on a null allocation.
void out_of_memory() {
  static constexpr char kMessage[] = "compiler process: out of memory\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(kExitOutOfMemory);
}

bool read_all(int fd, std::string* into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    into->append(buffer, static_cast<std::size_t>(n));
    if (into->size() > kMaxRequestBytes) return false;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<uint64_t> option_value(int argc, char** argv, std::string_view option) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (option == argv[i]) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
      if (end && *end == '\0') return value;
    }
  }
  return std::nullopt;
}

}  // namespace

ShaderIsolationLimits& shader_isolation_limits() { return process_state<IsolationState>().limits; }

uint64_t shader_isolation_work_bound() {
  const uint64_t own = shader_isolation_limits().max_inlined_work;
  return own != 0 ? own : kShaderMaxInlinedWork;
}

IsolatedCompile shader_compile_isolated(const std::string& name, const std::string& text, int32_t stage) {
  const ShaderIsolationLimits& limits = shader_isolation_limits();
  IsolatedCompile result;
  std::string request;
  put_u32(&request, kRequestMagic);
  put_u32(&request, static_cast<uint32_t>(stage));
  put_u64(&request, shader_isolation_work_bound());
  put_text(&request, name);
  put_text(&request, text);
  put_text(&request, shader_cache_glsl_dump_folder());

  // The processor-time limit only stops a worker whose parent died before it
  // could kill it; the wall time is the limit that counts.
  const auto cpu_seconds = static_cast<uint64_t>(limits.wall_seconds) + 5;
  const std::vector<std::string> argv = {
      worker_path(limits).string(),       "--memory-bytes", std::to_string(limits.memory_bytes), "--stack-bytes",
      std::to_string(limits.stack_bytes), "--cpu-seconds",  std::to_string(cpu_seconds)};
  const SubprocessResult run = subprocess_run(argv, request, limits.wall_seconds);
  result.worker_peak_memory_kb = run.peak_memory_kb;
  result.seconds = run.seconds;
  const std::string tail = run.errors.empty() ? std::string() : fmt::format(" ({0})", run.errors.substr(0, 400));
  switch (run.end) {
    case SubprocessEnd::NotStarted:
      result.failure = fmt::format("the compiler process could not be started: {0}", run.failure);
      return result;
    case SubprocessEnd::TimedOut:
      result.failure =
          fmt::format("the compiler process ran past its time limit of {0:g} s and was stopped", limits.wall_seconds);
      return result;
    case SubprocessEnd::Signalled:
      result.failure = fmt::format(
          "the compiler process crashed ({0}); a text that nests deeper than the compiler's "
          "{1} stack allows ends it this way",
          subprocess_signal_name(run.signal), mebibytes(limits.stack_bytes));
      return result;
    case SubprocessEnd::Exited:
      break;
  }
  if (run.exit_code == kExitOutOfMemory) {
    result.failure =
        fmt::format("the compiler process ran out of its memory limit of {0}", mebibytes(limits.memory_bytes));
    return result;
  }
  if (run.exit_code != 0) {
    result.failure = fmt::format("the compiler process failed with status {0}{1}", run.exit_code, tail);
    return result;
  }

  Reader reply(run.output);
  const uint32_t magic = reply.u32();
  const uint32_t refused = reply.u32();
  result.compiler_calls = reply.u64();
  const std::string meta = reply.text();
  std::vector<uint32_t> spirv = reply.words();
  const std::string glsl_file = reply.text();
  const std::string glsl = reply.text();
  if (!reply.ok() || magic != kReplyMagic) {
    result.failure = fmt::format("the compiler process gave no readable reply{0}", tail);
    return result;
  }
  result.output.spirv = std::move(spirv);
  if (!spirv_meta_read(meta, fmt::format("[reply of the compiler process for {0}]", name), result.output)) {
    result.failure = "the compiler process's reply holds no readable reflection";
    result.output = SpirvCompilationOutput{};
    return result;
  }
  if (!glsl_file.empty()) shader_glsl_dump(glsl_file, glsl);
  result.refused = refused != 0;
  result.completed = true;
  return result;
}

int shader_worker_main(int argc, char** argv) {
  const std::optional<uint64_t> memory = option_value(argc, argv, "--memory-bytes");
  const std::optional<uint64_t> stack = option_value(argc, argv, "--stack-bytes");
  const std::optional<uint64_t> cpu = option_value(argc, argv, "--cpu-seconds");
  if (!memory || !stack || !cpu) {
    std::fprintf(stderr, "usage: %s --memory-bytes N --stack-bytes N --cpu-seconds N < request\n", argv[0]);
    return kExitBadRequest;
  }
  // The reply gets standard output to itself: anything else printed goes to
  // standard error.
  const int reply_fd = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  std::string error;
  if (reply_fd < 0 || !process_limit_self(ProcessLimits{*memory, *cpu}, &error)) {
    std::fprintf(stderr, "compiler process: %s\n", error.c_str());
    return kExitBadRequest;
  }
  std::set_new_handler(out_of_memory);

  std::string request;
  if (!read_all(STDIN_FILENO, &request)) {
    std::fprintf(stderr, "compiler process: the request could not be read\n");
    return kExitBadRequest;
  }
  Reader in(request);
  const uint32_t magic = in.u32();
  const auto stage = static_cast<int32_t>(in.u32());
  const uint64_t work_bound = in.u64();
  const std::string name = in.text();
  const std::string text = in.text();
  const std::string dump_folder = in.text();
  if (!in.ok() || magic != kRequestMagic || !shader_stage_valid(stage)) {
    std::fprintf(stderr, "compiler process: not a compile request\n");
    return kExitBadRequest;
  }

  SpirvCompilationOutput output;
  bool refused = false;
  std::string glsl_file;
  std::string glsl;
  SpirvCompileSetup setup;
  setup.report = false;
  setup.max_inlined_work = work_bound;
  setup.keep_glsl = [&](const std::string& file_name, const std::string& generated) {
    glsl_file = file_name;
    glsl = generated;
    return fmt::format("{0}/{1}", dump_folder, file_name);
  };
  const bool ran = run_with_stack(static_cast<std::size_t>(*stack),
                                  [&] { output = spirv_compile_uncached(name, text, stage, setup, &refused); });
  if (!ran) {
    std::fprintf(stderr, "compiler process: no thread with a %llu-byte stack\n",
                 static_cast<unsigned long long>(*stack));
    return kExitBadRequest;
  }

  std::string reply;
  put_u32(&reply, kReplyMagic);
  put_u32(&reply, refused ? 1u : 0u);
  put_u64(&reply, shader_compile_stats().compiler_calls);
  put_text(&reply, spirv_meta_json(output));
  put_u64(&reply, output.spirv.size());
  reply.append(reinterpret_cast<const char*>(output.spirv.data()), output.spirv.size() * sizeof(uint32_t));
  put_text(&reply, glsl_file);
  put_text(&reply, glsl);
  return write_all(reply_fd, reply) ? 0 : kExitBadRequest;
}
