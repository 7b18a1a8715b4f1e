#include "engine/shaders/shader_isolation.h"

#include <unistd.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "engine/shaders/preprocess.h"
#include "engine/shaders/shader_bounds.h"
#include "engine/shaders/shader_budget.h"
#include "engine/shaders/shader_cache.h"
#include "engine/shaders/shader_compile.h"
#include "engine/shaders/shader_trial.h"
#include "engine/shaders/spirv_robust.h"
#include "engine/shaders/spirv_work.h"
#include "system/asset_use.h"
#include "system/data.h"
#include "system/hash.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/subprocess.h"
#include "system/vulkan/vk_debug.h"

namespace {

constexpr uint32_t kRequestMagic = 0x5157534bu;  // "KSWQ"
constexpr uint32_t kReplyMagic = 0x5257534bu;    // "KSWR"
constexpr uint32_t kTrialMagic = 0x5457534bu;    // "KSWT"
constexpr uint32_t kPreprocessMagic = 0x5057534bu;  // "KSWP"
constexpr uint32_t kRequestCompile = 1;          // compile and bound, then the trial when it compiled within the bound
constexpr uint32_t kRequestTrial = 2;            // the bounds on SPIR-V sent along, then its trial
constexpr uint32_t kRequestPreprocess = 3;       // the preprocessing and the compile text of a stage's text
constexpr int kExitBadRequest = 2;
constexpr int kExitOutOfMemory = 3;
constexpr int kExitRequestTooLarge = 4;
// Largest request a worker reads: a compile text is kilobytes, at most a few
// megabytes with every include; a stage's text read from a file is at most
// kShaderFileMaxBytes. This side sends nothing larger, and the worker ends with
// kExitRequestTooLarge (never as at the end of its input) when one comes.
constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;

struct IsolationState {
  ShaderIsolationLimits limits;
  VulkanDeviceIdentity device;  // empty: the worker's default choice
  SubprocessChild worker;
  std::vector<std::string> worker_argv;  // what the running worker was started with
  // SPIR-V (with its stage and whether it was to be bounded) that passed its
  // trial on `device`, and the bounded stage made of it.
  std::unordered_map<std::string, std::vector<uint32_t>> passed;
  ShaderIsolationStats stats;
  ShaderTimeBudget* budget = nullptr;  // the bound one (shader_budget.h); not owned
};

IsolationState& isolation() { return process_state<IsolationState>(); }

void put_u32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_u64(std::string* out, uint64_t v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_text(std::string* out, std::string_view text) {
  put_u64(out, text.size());
  out->append(text);
}
void put_texts(std::string* out, const std::vector<std::string>& texts) {
  put_u64(out, texts.size());
  for (const std::string& text : texts) put_text(out, text);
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
  // A list of texts; its count is checked against what is left (each text takes
  // at least its length field) before anything is allocated.
  std::vector<std::string> texts() {
    const uint64_t count = u64();
    if (!ok_ || count > (bytes_.size() - at_) / sizeof(uint64_t)) {
      ok_ = false;
      return {};
    }
    std::vector<std::string> value;
    value.reserve(count);
    for (uint64_t i = 0; i < count && ok_; ++i) value.push_back(text());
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

std::string mebibytes(uint64_t bytes) { return subprocess_size_text(bytes); }

// The worker ends with its own status when memory runs out, before anything can
// crash on a null allocation.
void out_of_memory() {
  static constexpr char kMessage[] = "compiler process: out of memory\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(kExitOutOfMemory);
}

void put_words(std::string* out, const std::vector<uint32_t>& words) {
  put_u64(out, words.size());
  out->append(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uint32_t));
}

void put_identity(std::string* out, const VulkanDeviceIdentity& device) {
  put_text(out, std::string_view(reinterpret_cast<const char*>(device.uuid.data()), device.uuid.size()));
  put_u32(out, device.vendor_id);
  put_u32(out, device.device_id);
  put_text(out, device.name);
}

VulkanDeviceIdentity read_identity(Reader* in) {
  VulkanDeviceIdentity device;
  const std::string uuid = in->text();
  if (uuid.size() == device.uuid.size()) std::memcpy(device.uuid.data(), uuid.data(), uuid.size());
  device.vendor_id = in->u32();
  device.device_id = in->u32();
  device.name = in->text();
  return device;
}

// The key a passed trial is remembered by: the stage, a hash of the words sent
// and whether they were to be bounded.
std::string trial_key(const std::vector<uint32_t>& spirv, int32_t stage, bool clamp) {
  uint64_t hash[2] = {0, 0};
  murmurhash3_x64_128(spirv.data(), static_cast<int32_t>(spirv.size() * sizeof(uint32_t)), hash);
  return fmt::format("{0:x}{1:x}_{2}_{3}{4}", hash[0], hash[1], spirv.size(), stage, clamp ? "_bounded" : "");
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

ShaderIsolationLimits& shader_isolation_limits() { return isolation().limits; }

uint64_t shader_isolation_work_bound() {
  const uint64_t own = shader_isolation_limits().max_inlined_work;
  return own != 0 ? own : kShaderMaxInlinedWork;
}

void shader_isolation_device_set(const VulkanDeviceIdentity& device) {
  IsolationState& state = isolation();
  if (state.device == device) return;
  state.device = device;
  state.passed.clear();
}

const ShaderIsolationStats& shader_isolation_stats() { return isolation().stats; }

void shader_time_budget_open(ShaderTimeBudget* budget, std::string owner) {
  shader_time_budget_open(budget, std::move(owner), isolation().limits.total_seconds);
}

ShaderTimeBudget* shader_time_budget_bound() { return isolation().budget; }

ShaderTimeBudgetScope::ShaderTimeBudgetScope(ShaderTimeBudget* budget) : previous_(isolation().budget) {
  isolation().budget = budget;
}

ShaderTimeBudgetScope::~ShaderTimeBudgetScope() { isolation().budget = previous_; }

namespace {

// How long one exchange with the worker may take: what is left of the text's
// own limit, or less when the bound budget has less left.
struct ExchangeLimit {
  double seconds = 0.0;
  const ShaderTimeBudget* budget = nullptr;  // set when the budget's rest is the limit
};

ExchangeLimit exchange_limit(double text_seconds_left) {
  ExchangeLimit limit{std::max(text_seconds_left, 0.0), nullptr};
  if (const ShaderTimeBudget* budget = isolation().budget) {
    const double left = shader_time_budget_left(*budget);
    if (left < limit.seconds) limit = ExchangeLimit{left, budget};
  }
  return limit;
}

// Null when the bound budget has time left; else the refusal of a text that
// is then not sent (counted on the budget).
std::optional<std::string> budget_spent() {
  ShaderTimeBudget* budget = isolation().budget;
  if (!budget || shader_time_budget_left(*budget) > 0.0) return std::nullopt;
  ++budget->texts_refused;
  return shader_time_budget_spent_message(*budget);
}

// The refusal of a request the worker would not read, before it is sent: the
// whole of it would be held here and in the worker for nothing.
std::optional<std::string> request_too_large(const std::string& request) {
  if (request.size() <= kMaxRequestBytes) return std::nullopt;
  return fmt::format("its request to the compiler process holds {0} bytes, more than the {1} the process reads; it "
                     "was not sent",
                     request.size(), subprocess_size_text(kMaxRequestBytes));
}

// What a reply that did not come says, in the words of the step the worker was
// in: its compile, or the driver's build of the stage. Each end names its cause:
// the limit passed (time, memory, the request's size), the signal, the status,
// and a request the worker stopped taking.
std::string worker_failure(const SubprocessResult& run, bool in_trial, const ShaderIsolationLimits& limits,
                           const ExchangeLimit& limit) {
  std::string said = run.errors;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  const std::string tail = said.empty() ? std::string() : fmt::format(" ({0})", said.substr(0, 400));
  const std::string input = subprocess_input_text(run);
  const char* step = in_trial ? "the driver's build of the stage in the compiler process" : "the compiler process";
  switch (run.end) {
    case SubprocessEnd::Replied:
      return {};
    case SubprocessEnd::NotStarted:
      return fmt::format("the compiler process could not be started: {0}", run.failure);
    case SubprocessEnd::TimedOut:
      if (limit.budget) {
        return fmt::format("{0} was stopped: the compile time total of {1:g} s for {2} was spent", step,
                           limit.budget->total_seconds, limit.budget->owner);
      }
      return fmt::format("{0} ran past its time limit of {1:g} s and was stopped", step, limits.wall_seconds);
    case SubprocessEnd::OutputTooLarge:
      return fmt::format("the compiler process was stopped: {0}", run.failure);
    case SubprocessEnd::Signalled:
      if (!subprocess_signal_is_crash(run.signal)) {
        // Sent from outside (the system's out-of-memory killer, a user) or a
        // limit's signal: no fault of the text's that the signal names.
        return fmt::format("{0} {1}{2}", step, run.failure.substr(run.failure.rfind("it ", 0) == 0 ? 3 : 0), tail);
      }
      if (in_trial) {
        return fmt::format(
            "{0} crashed ({1}); a driver that runs out of the {2} of memory the process allows it ends this way", step,
            subprocess_signal_name(run.signal), mebibytes(limits.memory_bytes));
      }
      return fmt::format(
          "the compiler process crashed ({0}); a text that nests deeper than the compiler's "
          "{1} stack allows ends it this way",
          subprocess_signal_name(run.signal), mebibytes(limits.stack_bytes));
    case SubprocessEnd::Exited:
      if (run.exit_code == kExitOutOfMemory) {
        return fmt::format("{0} ran out of its memory limit of {1}", step, mebibytes(limits.memory_bytes));
      }
      if (run.exit_code == kExitRequestTooLarge) {
        return fmt::format("{0} refused a request larger than the {1} it reads (status {2}){3}", step,
                           subprocess_size_text(kMaxRequestBytes), run.exit_code, tail);
      }
      if (run.exit_code == kExitBadRequest) {
        return fmt::format("{0} could not read the request (status {1}){2}{3}", step, run.exit_code, input, tail);
      }
      if (run.exit_code == 0) {
        return fmt::format("{0} ended (status 0) before it replied, as at the end of its input{1}{2}", step, input,
                           tail);
      }
      return fmt::format("{0} exited with status {1} before it replied{2}{3}", step, run.exit_code, input, tail);
  }
  return "the compiler process ended";
}

// Sends `request` (or, without one, waits for the next reply of the last) to the
// worker, starting it when none runs, and waits for at most `limit`; its wall
// time counts against the bound budget. A reply: `run.output` holds it; any
// other end: the worker is gone and the result says how.
SubprocessResult worker_exchange(const std::string* request, const ExchangeLimit& limit) {
  IsolationState& state = isolation();
  const ShaderIsolationLimits& limits = state.limits;
  // No processor-time limit: a worker serves many requests, so its processor
  // time adds up over a session; the wall time of each request is the limit
  // that counts, and a worker whose parent died ends with it.
  const std::vector<std::string> argv = {worker_path(limits).string(),
                                         "--memory-bytes",
                                         std::to_string(limits.memory_bytes),
                                         "--device-bytes",
                                         std::to_string(limits.device_bytes),
                                         "--stack-bytes",
                                         std::to_string(limits.stack_bytes),
                                         "--cpu-seconds",
                                         "0"};
  // A worker started under other limits makes way for one under these.
  if (request && subprocess_running(state.worker) && argv != state.worker_argv) subprocess_stop(&state.worker);
  if (request && !subprocess_running(state.worker)) {
    state.worker_argv = argv;
    SubprocessResult not_started;
    if (!subprocess_start(&state.worker, argv, &not_started.failure)) return not_started;
    ++state.stats.worker_starts;
    state.stats.worker_devices = 0;
  }
  SubprocessResult run =
      subprocess_exchange(&state.worker, request ? *request : std::string(), request != nullptr, limit.seconds);
  if (state.budget) {
    state.budget->spent_seconds += run.seconds;
    // Stopped at the budget's end: spent, even if the clock read a little short of it.
    if (run.end == SubprocessEnd::TimedOut && limit.budget) {
      state.budget->spent_seconds = std::max(state.budget->spent_seconds, state.budget->total_seconds);
    }
  }
  return run;
}

// Reads the trial's reply: empty when the stage passed, else why not. The reply
// to a trial request also holds the stage it built (its indices bounded), into
// `built` when given.
std::string trial_outcome(const std::string& name, const SubprocessResult& run, const ExchangeLimit& limit,
                          std::vector<uint32_t>* built = nullptr) {
  IsolationState& state = isolation();
  if (run.end != SubprocessEnd::Replied) return worker_failure(run, true, state.limits, limit);
  Reader reply(run.output);
  const uint32_t magic = reply.u32();
  const uint32_t end = reply.u32();
  const std::string failure = reply.text();
  const uint64_t devices = reply.u64();
  const uint64_t peak_kb = reply.u64();
  const uint32_t validation_errors = reply.u32();
  const std::string validation_error = reply.text();
  std::vector<uint32_t> words = reply.words();
  if (!reply.ok() || magic != kTrialMagic) {
    subprocess_stop(&state.worker);
    return "the compiler process gave no readable reply to the trial";
  }
  ++state.stats.trials;
  state.stats.worker_devices = devices;
  state.stats.worker_peak_memory_kb = std::max(state.stats.worker_peak_memory_kb, peak_kb);
  if (validation_errors > 0) {
    LOG_ERROR("The trial build of <%s> met %u validation errors, the last: %s", name.c_str(), validation_errors,
              validation_error.c_str());
  }
  if (end == static_cast<uint32_t>(ShaderTrialEnd::Passed)) {
    if (built) *built = std::move(words);
    return {};
  }
  // Past the device's limits, or measured past the bounds on SPIR-V: the
  // driver never saw the stage.
  if (end == static_cast<uint32_t>(ShaderTrialEnd::Refused)) return failure;
  // The driver refused the build: its device is not trusted with the next one.
  subprocess_stop(&state.worker);
  return fmt::format("the driver could not build the stage: {0}", failure);
}

}  // namespace

IsolatedCompile shader_compile_isolated(const std::string& name, const std::string& text, int32_t stage) {
  IsolationState& state = isolation();
  const ShaderIsolationLimits& limits = state.limits;
  IsolatedCompile result;
  if (std::optional<std::string> spent = budget_spent()) {
    result.failure = std::move(*spent);
    return result;
  }
  std::string request;
  put_u32(&request, kRequestMagic);
  put_u32(&request, kRequestCompile);
  put_u32(&request, static_cast<uint32_t>(stage));
  put_u64(&request, limits.measure_spirv ? shader_isolation_work_bound() : 0);  // 0: no bound
  put_text(&request, name);
  put_text(&request, text);
  put_text(&request, shader_cache_glsl_dump_folder());
  put_identity(&request, state.device);
  put_u32(&request, limits.clamp_access ? 1u : 0u);
  if (std::optional<std::string> too_large = request_too_large(request)) {
    result.failure = std::move(*too_large);
    return result;
  }

  const ExchangeLimit compile_limit = exchange_limit(limits.wall_seconds);
  const SubprocessResult run = worker_exchange(&request, compile_limit);
  result.seconds = run.seconds;
  result.worker_peak_memory_kb = run.peak_memory_kb;
  if (run.end != SubprocessEnd::Replied) {
    result.failure = worker_failure(run, false, limits, compile_limit);
    return result;
  }

  Reader reply(run.output);
  const uint32_t magic = reply.u32();
  const uint32_t refused = reply.u32();
  result.compiler_calls = reply.u64();
  const std::string meta = reply.text();
  std::vector<uint32_t> spirv = reply.words();
  std::vector<uint32_t> compiled = reply.words();  // empty: the same as `spirv` (not bounded)
  const std::string glsl_file = reply.text();
  const std::string glsl = reply.text();
  const uint64_t peak_kb = reply.u64();
  const uint32_t trial_follows = reply.u32();
  if (!reply.ok() || magic != kReplyMagic) {
    subprocess_stop(&state.worker);
    result.failure = "the compiler process gave no readable reply";
    return result;
  }
  result.worker_peak_memory_kb = std::max(result.worker_peak_memory_kb, peak_kb);
  state.stats.worker_peak_memory_kb = std::max(state.stats.worker_peak_memory_kb, peak_kb);
  result.output.spirv = std::move(spirv);
  result.compiled_spirv = compiled.empty() ? result.output.spirv : std::move(compiled);
  if (!spirv_meta_read(meta, fmt::format("[reply of the compiler process for {0}]", name), result.output)) {
    result.failure = "the compiler process's reply holds no readable reflection";
    result.output = SpirvCompilationOutput{};
    if (trial_follows) subprocess_stop(&state.worker);
    return result;
  }
  if (!glsl_file.empty()) shader_glsl_dump(glsl_file, glsl);
  result.refused = refused != 0;
  if (trial_follows) {
    // The text's limit covers its compile and its trial together.
    const ExchangeLimit trial_limit = exchange_limit(limits.wall_seconds - result.seconds);
    const SubprocessResult trial = worker_exchange(nullptr, trial_limit);
    result.seconds += trial.seconds;
    result.worker_peak_memory_kb = std::max(result.worker_peak_memory_kb, trial.peak_memory_kb);
    const std::string failure = trial_outcome(name, trial, trial_limit);
    if (!failure.empty()) {
      result.failure = failure;
      result.output = SpirvCompilationOutput{};
      result.compiled_spirv.clear();
      return result;
    }
    // The compiler's words, as the disk cache will hand them back, stand for
    // the bounded stage from now on.
    state.passed[trial_key(result.compiled_spirv, stage, limits.clamp_access)] = result.output.spirv;
  }
  // "Compiled" only of a text that gave SPIR-V: a compile error or a refusal
  // also comes back as an answer, and its own message follows in the log.
  if (result.refused) {
    LOG_INFO("<%s> was refused in the compiler process after %.2f s", name.c_str(), result.seconds);
  } else if (result.output.spirv.empty()) {
    LOG_INFO("<%s> failed to compile in the compiler process in %.2f s", name.c_str(), result.seconds);
  } else {
    LOG_INFO("<%s> compiled%s in the compiler process in %.2f s", name.c_str(), trial_follows ? " and built" : "",
             result.seconds);
  }
  result.completed = true;
  return result;
}

IsolatedPreprocess shader_preprocess_isolated(const std::string& name, const std::string& path, const std::string& text,
                                              const DefineMap& defines, int32_t stage) {
  IsolationState& state = isolation();
  IsolatedPreprocess result;
  if (std::optional<std::string> spent = budget_spent()) {
    result.failure = std::move(*spent);
    return result;
  }
  std::string request;
  put_u32(&request, kRequestMagic);
  put_u32(&request, kRequestPreprocess);
  put_u32(&request, static_cast<uint32_t>(stage));
  put_u64(&request, 0);
  put_text(&request, name);
  put_text(&request, text);
  put_text(&request, std::string());
  put_identity(&request, state.device);
  put_text(&request, path);
  // Absolute: the worker keeps the working folder it was started in.
  std::error_code error;
  const std::filesystem::path asset_folder = std::filesystem::absolute(dataBasePath(), error);
  put_text(&request, error ? dataBasePath() : asset_folder.string());
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (const auto& [define, value] : defines) {
    names.push_back(define);
    values.push_back(value.text());
  }
  put_texts(&request, names);
  put_texts(&request, values);
  if (std::optional<std::string> too_large = request_too_large(request)) {
    result.failure = std::move(*too_large);
    return result;
  }

  const ExchangeLimit limit = exchange_limit(state.limits.wall_seconds);
  const SubprocessResult run = worker_exchange(&request, limit);
  if (run.end != SubprocessEnd::Replied) {
    result.failure = worker_failure(run, false, state.limits, limit);
    return result;
  }
  Reader reply(run.output);
  const uint32_t magic = reply.u32();
  result.success = reply.u32() != 0;
  result.errors = reply.texts();
  result.includes = reply.texts();
  result.notes = reply.texts();
  result.source = reply.text();
  result.compile_text = reply.text();
  result.dump = reply.u32() != 0;
  if (!reply.ok() || magic != kPreprocessMagic) {
    subprocess_stop(&state.worker);
    IsolatedPreprocess unread;
    unread.failure = "the compiler process gave no readable reply to the preprocessing";
    return unread;
  }
  ++state.stats.preprocesses;
  result.completed = true;
  return result;
}

bool shader_trial_isolated(const std::string& name, SpirvCompilationOutput* output, int32_t stage,
                           std::string* failure) {
  IsolationState& state = isolation();
  // Every stage goes to the compiler process, a stage without a trial build
  // included: its indices are bounded there.
  if (output->spirv.empty()) return true;
  const bool clamp = state.limits.clamp_access;
  const std::string key = trial_key(output->spirv, stage, clamp);
  if (auto passed = state.passed.find(key); passed != state.passed.end()) {
    ++state.stats.trials_remembered;
    output->spirv = passed->second;
    return true;
  }
  if (std::optional<std::string> spent = budget_spent()) {
    *failure = std::move(*spent);
    return false;
  }
  std::string request;
  put_u32(&request, kRequestMagic);
  put_u32(&request, kRequestTrial);
  put_u32(&request, static_cast<uint32_t>(stage));
  put_u64(&request, state.limits.measure_spirv ? shader_isolation_work_bound() : 0);  // 0: no bound
  put_text(&request, name);
  put_text(&request, spirv_meta_json(*output));
  put_text(&request, std::string());
  put_identity(&request, state.device);
  put_u32(&request, clamp ? 1u : 0u);
  put_words(&request, output->spirv);
  if (std::optional<std::string> too_large = request_too_large(request)) {
    *failure = std::move(*too_large);
    return false;
  }
  const ExchangeLimit limit = exchange_limit(state.limits.wall_seconds);
  const SubprocessResult run = worker_exchange(&request, limit);
  std::vector<uint32_t> built;
  *failure = trial_outcome(name, run, limit, &built);
  if (failure->empty() && built.empty()) {
    subprocess_stop(&state.worker);
    *failure = "the compiler process's reply to the trial holds no stage";
  }
  // "Built" only of a build that passed; the caller logs the failure's reason.
  if (!failure->empty()) {
    LOG_INFO("<%s> failed its build in the compiler process in %.2f s", name.c_str(), run.seconds);
    return false;
  }
  LOG_INFO("<%s> built in the compiler process in %.2f s", name.c_str(), run.seconds);
  state.passed[key] = built;
  output->spirv = std::move(built);
  return true;
}

namespace {

// What the worker keeps between requests: its device, made at the first trial.
struct WorkerState {
  VulkanTrialDevice device;
  bool has_device = false;
  VulkanDeviceIdentity identity;
  uint64_t devices_created = 0;
  uint64_t text_bytes = 0;  // address space a request may add beyond the device
};

uint64_t own_peak_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(std::max<long>(usage.ru_maxrss, 0));
}

ShaderTrialEnd run_trial(WorkerState* worker, const VulkanDeviceIdentity& identity, const std::string& name,
                         int32_t stage, const SpirvCompilationOutput& output, std::string* failure) {
  if (worker->has_device && !(worker->identity == identity)) {
    vk_trial_device_destroy(&worker->device);
    worker->has_device = false;
  }
  if (!worker->has_device) {
    // The device gets the room set aside for it; what each request adds after
    // it is limited as before.
    std::string error;
    const bool created = process_address_space_allow(UINT64_MAX, &error) &&
                         vk_trial_device_create(&worker->device, identity, vk_validation_requested(), failure);
    if (!process_address_space_allow(worker->text_bytes, &error) || !created) {
      if (created) vk_trial_device_destroy(&worker->device);
      *failure = fmt::format("no device for the trial: {0}", failure->empty() ? error : *failure);
      return ShaderTrialEnd::Failed;
    }
    worker->has_device = true;
    worker->identity = identity;
    ++worker->devices_created;
  }
  return shader_trial_build(&worker->device, name, stage, output, failure);
}

// `built`: the stage a trial request built (empty for the trial that follows a
// compile, whose reply already carried it).
std::string trial_reply(const WorkerState& worker, ShaderTrialEnd end, const std::string& failure,
                        uint32_t validation_errors, const std::vector<uint32_t>& built = {}) {
  std::string reply;
  put_u32(&reply, kTrialMagic);
  put_u32(&reply, static_cast<uint32_t>(end));
  put_text(&reply, failure);
  put_u64(&reply, worker.devices_created);
  put_u64(&reply, own_peak_kb());
  put_u32(&reply, validation_errors);
  put_text(&reply, validation_errors ? vk_validation_last_error() : std::string());
  put_words(&reply, end == ShaderTrialEnd::Passed ? built : std::vector<uint32_t>{});
  return reply;
}

// The preprocessing of a stage's text, as the program's own shaders are
// preprocessed in the program: includes from the asset folder the request names.
std::string preprocess_reply(const std::string& text, const std::string& path, const std::string& asset_folder,
                             const DefineMap& defines) {
  if (dataBasePath() != asset_folder) dataSetBasePath(asset_folder);
  std::vector<std::string> includes;
  std::vector<std::string> notes;
  const PreprocessResult result = shaderPreprocessInclude(text, path, defines, includes, notes);
  std::string reply;
  put_u32(&reply, kPreprocessMagic);
  put_u32(&reply, result.success ? 1u : 0u);
  put_texts(&reply, result.errors);
  put_texts(&reply, includes);
  put_texts(&reply, notes);
  put_text(&reply, result.success ? result.text : std::string());
  put_text(&reply, result.success ? shader_compile_text(result.text, path, defines) : std::string());
  put_u32(&reply, result.success && result.text.find(kShaderDumpPreprocessedLine) != std::string::npos ? 1u : 0u);
  return reply;
}

// Serves one request; false when it was no request or the reply could not be written.
bool serve(WorkerState* worker, const std::string& request, int reply_fd) {
  Reader in(request);
  const uint32_t magic = in.u32();
  const uint32_t kind = in.u32();
  const auto stage = static_cast<int32_t>(in.u32());
  const uint64_t work_bound = in.u64();
  const std::string name = in.text();
  const std::string text = in.text();  // the compile text, or a trial's reflection
  const std::string dump_folder = in.text();
  const VulkanDeviceIdentity identity = read_identity(&in);
  const bool clamp = (kind == kRequestCompile || kind == kRequestTrial) && in.u32() != 0;
  std::vector<uint32_t> spirv;
  if (kind == kRequestTrial) spirv = in.words();
  std::string path;
  std::string asset_folder;
  DefineMap defines;
  if (kind == kRequestPreprocess) {
    path = in.text();
    asset_folder = in.text();
    const std::vector<std::string> names = in.texts();
    const std::vector<std::string> values = in.texts();
    // Every text is handled alike here; the origin only matters to the program.
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
      defines[names[i]] = ShaderText::shipped(values[i]);
    }
  }
  if (!in.ok() || magic != kRequestMagic || !shader_stage_valid(stage) ||
      (kind != kRequestCompile && kind != kRequestTrial && kind != kRequestPreprocess)) {
    std::fprintf(stderr, "compiler process: not a compile request\n");
    return false;
  }
  if (kind == kRequestPreprocess)
    return subprocess_write_message(reply_fd, preprocess_reply(text, path, asset_folder, defines));
  const auto trial = [&](const SpirvCompilationOutput& output, const std::vector<uint32_t>& built) {
    const uint32_t errors_before = vk_validation_error_count();
    std::string failure;
    // A stage the trial cannot build (shader_trial_supported) was measured only.
    const ShaderTrialEnd end = shader_trial_supported(stage)
                                   ? run_trial(worker, identity, name, stage, output, &failure)
                                   : ShaderTrialEnd::Passed;
    return subprocess_write_message(
        reply_fd, trial_reply(*worker, end, failure, vk_validation_error_count() - errors_before, built));
  };
  // Every index bounded before anything measures, builds or runs the stage: the
  // bounded stage is the one the program gets. Empty with `why` set when the
  // stage cannot be bounded.
  const auto bounded = [&](const std::vector<uint32_t>& words, std::string* why) {
    if (!clamp) return words;
    std::vector<uint32_t> clamped;
    spirv_clamp_access(words, &clamped, why);
    return clamped;
  };

  if (kind == kRequestTrial) {
    SpirvCompilationOutput output;
    output.spirv = std::move(spirv);
    if (!spirv_meta_read(text, fmt::format("[trial request for {0}]", name), output)) {
      std::fprintf(stderr, "compiler process: the trial request holds no readable reflection\n");
      return false;
    }
    // SPIR-V from elsewhere (the program's disk cache) is bounded and measured
    // here before the driver builds it, as a fresh compile is.
    std::string why;
    output.spirv = bounded(output.spirv, &why);
    if (output.spirv.empty()) {
      return subprocess_write_message(reply_fd, trial_reply(*worker, ShaderTrialEnd::Refused, why, 0));
    }
    std::string too_much;
    if (work_bound != 0 && !spirv_work_within_bound(output.spirv, work_bound, &too_much)) {
      return subprocess_write_message(reply_fd, trial_reply(*worker, ShaderTrialEnd::Refused, too_much, 0));
    }
    return trial(output, output.spirv);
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
  const uint64_t calls_before = shader_compile_stats().compiler_calls;
  std::string out_of_bounds;
  if (!shader_text_within_bounds(text, &out_of_bounds)) {
    output.messages.push_back(shader_text_refusal(name, out_of_bounds));
    refused = true;
  } else {
    output = spirv_compile_uncached(name, text, stage, setup, &refused);
  }
  std::vector<uint32_t> compiled;  // the compiler's own words, when bounding changed them
  if (clamp && !refused && !output.spirv.empty()) {
    std::string why;
    std::vector<uint32_t> clamped = bounded(output.spirv, &why);
    if (!clamped.empty()) {
      compiled = std::exchange(output.spirv, std::move(clamped));
    } else {
      output = SpirvCompilationOutput{};
      output.messages.push_back(fmt::format("Shader <{0}> refused: {1}", name, why));
      refused = true;
    }
  }
  // The final SPIR-V is measured as the first pass's was (the reflection's GLSL
  // compiles again, and must not grow past the bound on the way).
  std::string too_much;
  if (!refused && !output.spirv.empty() && work_bound != 0 &&
      !spirv_work_within_bound(output.spirv, work_bound, &too_much)) {
    output = SpirvCompilationOutput{};
    output.messages.push_back(fmt::format("Shader <{0}> refused: {1}", name, too_much));
    compiled.clear();
    refused = true;
  }
  const bool trial_follows = !refused && !output.spirv.empty() && shader_trial_supported(stage);

  std::string reply;
  put_u32(&reply, kReplyMagic);
  put_u32(&reply, refused ? 1u : 0u);
  put_u64(&reply, shader_compile_stats().compiler_calls - calls_before);
  put_text(&reply, spirv_meta_json(output));
  put_words(&reply, output.spirv);
  put_words(&reply, compiled);
  put_text(&reply, glsl_file);
  put_text(&reply, glsl);
  put_u64(&reply, own_peak_kb());
  put_u32(&reply, trial_follows ? 1u : 0u);
  if (!subprocess_write_message(reply_fd, reply)) return false;
  return !trial_follows || trial(output, {});
}

}  // namespace

int shader_worker_main(int argc, char** argv) {
  // This process shares the program's working folder, where its log file
  // would be the program's "app_log.txt", emptied when it opens it. What this
  // process has to say goes back in its replies.
  log_set_console_echo(false);
  log_without_file();
  // Its list of the files it read is the program's too: the includes it reads
  // are added to it, never written over the lines the program wrote first.
  resource_used_join_run();
  const std::optional<uint64_t> memory = option_value(argc, argv, "--memory-bytes");
  const std::optional<uint64_t> device = option_value(argc, argv, "--device-bytes");
  const std::optional<uint64_t> stack = option_value(argc, argv, "--stack-bytes");
  const std::optional<uint64_t> cpu = option_value(argc, argv, "--cpu-seconds");
  if (!memory || !device || !stack || !cpu) {
    std::fprintf(stderr, "usage: %s --memory-bytes N --device-bytes N --stack-bytes N --cpu-seconds N < requests\n",
                 argv[0]);
    return kExitBadRequest;
  }
  // The reply gets standard output to itself: anything else printed goes to
  // standard error.
  const int reply_fd = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  std::string error;
  // The limit set here is the most the process may ever hold: the text's share
  // and the device's; until a device is made, the text's share above what it
  // holds now.
  if (reply_fd < 0 || !process_limit_self(ProcessLimits{*memory + *device, *cpu}, &error) ||
      !process_address_space_allow(*memory, &error)) {
    std::fprintf(stderr, "compiler process: %s\n", error.c_str());
    return kExitBadRequest;
  }
  std::set_new_handler(out_of_memory);
  if (!process_end_with_parent(&error)) {
    std::fprintf(stderr, "compiler process: %s\n", error.c_str());
    return kExitBadRequest;
  }
  // The software driver starts a rendering thread per processor with each device,
  // each reserving about 140 MiB of address space that counts against the limit;
  // this process draws only a triangle over a 4 x 4 target per trial, which the
  // calling thread rasterises, so it asks for none. Other drivers ignore it.
  ::setenv("LP_NUM_THREADS", "0", 1);

  WorkerState worker;
  worker.text_bytes = *memory;
  std::string request;
  int status = 0;
  uint64_t too_large = 0;
  while (status == 0 && subprocess_read_message(STDIN_FILENO, &request, kMaxRequestBytes, &too_large)) {
    bool served = false;
    const bool ran =
        run_with_stack(static_cast<std::size_t>(*stack), [&] { served = serve(&worker, request, reply_fd); });
    if (!ran) {
      std::fprintf(stderr, "compiler process: no thread with a %llu-byte stack\n",
                   static_cast<unsigned long long>(*stack));
    }
    if (!ran || !served) status = kExitBadRequest;
  }
  if (status == 0 && too_large != 0) {
    std::fprintf(stderr, "compiler process: a request of %llu bytes, more than the %s it reads\n",
                 static_cast<unsigned long long>(too_large), subprocess_size_text(kMaxRequestBytes).c_str());
    status = kExitRequestTooLarge;
  }
  if (worker.has_device) vk_trial_device_destroy(&worker.device);
  return status;
}
