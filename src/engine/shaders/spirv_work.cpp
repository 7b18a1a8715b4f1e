#include "engine/shaders/spirv_work.h"

#include <fmt/format.h>
#include <spirv_cross/spirv.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

constexpr uint32_t kSpirvMagicNumber = 0x07230203u;
constexpr std::size_t kHeaderWords = 5;
// Far above any limit a caller sets, far below the wrap: every sum and product
// stops here.
constexpr uint64_t kSaturated = uint64_t{1} << 62;
// Calls nest no deeper than this: the walk recurses once per level.
constexpr std::size_t kMaxCallDepth = 1024;

uint64_t add_sat(uint64_t a, uint64_t b) { return a >= kSaturated - b ? kSaturated : a + b; }
uint64_t mul_sat(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

// How many copies of a loop's body a driver's code holds. Its loop unrolling
// takes a constant trip count in full only when the unrolled code stays small
// (a few hundred instructions), and a short loop may be unrolled whatever its
// body (to resolve indexing into local arrays): both are counted in full, with
// room to spare. Any other loop stays a loop, its body compiled once: a body of
// a million instructions run 100 times builds as fast as run once.
uint64_t unrolled_copies(uint64_t trips, uint64_t body) {
  if (trips <= kShaderLoopFullUnrollTrips || mul_sat(trips, body) <= kShaderLoopFullUnrollSize) return trips;
  return 1;
}

// One instruction: its opcode and operand words (the result type and id included).
struct Inst {
  spv::Op op;
  std::size_t first = 0;  // index of the first operand word
  std::size_t count = 0;  // operand words
};

struct Function {
  std::vector<Inst> body;  // OpFunction to OpFunctionEnd, both included
};

class Module {
 public:
  explicit Module(const std::vector<uint32_t>& words) : w_(words) {}

  bool parse(std::string* error) {
    if (w_.size() < kHeaderWords || w_[0] != kSpirvMagicNumber) {
      *error = "not a SPIR-V module";
      return false;
    }
    Function* current = nullptr;
    uint32_t current_id = 0;
    for (std::size_t i = kHeaderWords; i < w_.size();) {
      const uint32_t length = w_[i] >> 16;
      const auto op = static_cast<spv::Op>(w_[i] & 0xffffu);
      if (length == 0 || i + length > w_.size()) {
        *error = fmt::format("an instruction at word {0} runs past the end of the module", i);
        return false;
      }
      const Inst inst{op, i + 1, length - 1u};
      if (op == spv::OpEntryPoint && inst.count >= 2) entries_.push_back({word(inst, 1), word(inst, 0)});
      if (op == spv::OpConstant && inst.count >= 3) constants_[word(inst, 1)] = static_cast<int32_t>(word(inst, 2));
      if (!current && !declare_storage(inst, error)) return false;
      if (op == spv::OpFunction && inst.count >= 2) {
        current_id = word(inst, 1);
        current = &functions_[current_id];
        current->body.clear();
      }
      if (current) current->body.push_back(inst);
      if (op == spv::OpFunctionEnd) current = nullptr;
      i += length;
    }
    return true;
  }

  // The figures of every entry point together (the storage of the largest, as
  // each runs alone); false when a call cycles or names no function.
  bool work(SpirvWork* result, std::string* error) {
    result->instructions = 0;
    result->invocation_storage_bytes = 0;
    result->indexed_storage_bytes = 0;
    result->workgroup_storage_bytes = workgroup_bytes_;
    std::vector<Cost> costs;
    for (const Entry& entry : entries_) {
      std::optional<Cost> cost = function_cost(entry.function, error);
      if (!cost) return false;
      costs.push_back(*cost);
    }
    // Every function reached is walked by now, so the private variables some
    // access indexes at run time are known.
    uint64_t indexed_private = 0;
    for (const auto& [variable, bytes] : privates_) {
      if (indexed_globals_.count(variable)) indexed_private = add_sat(indexed_private, bytes);
    }
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      result->instructions = add_sat(result->instructions, costs[e].instructions);
      const uint64_t storage = add_sat(costs[e].storage, private_bytes_);
      if (result->stage.empty() || storage > result->invocation_storage_bytes) {
        result->invocation_storage_bytes = storage;
        result->stage = stage_name(entries_[e].model);
      }
      result->indexed_storage_bytes =
          std::max(result->indexed_storage_bytes, add_sat(costs[e].indexed, indexed_private));
    }
    return true;
  }

 private:
  uint32_t word(const Inst& inst, std::size_t k) const { return k < inst.count ? w_[inst.first + k] : 0; }

  std::optional<int32_t> constant(uint32_t id) const {
    auto it = constants_.find(id);
    if (it == constants_.end()) return std::nullopt;
    return it->second;
  }

  // What one function becomes with every call inlined: its instructions and
  // the bytes of its function-local variables. A callee's locals are counted
  // once per call site (inlined, each call has variables of its own), but not
  // per unrolled trip: a driver keeps an inlined callee's variables at the top
  // of the caller, whatever loop the call sits in.
  //
  // Of those bytes, `indexed` are the variables some access indexes by a value
  // known only at run time (in this function, or in a callee the variable is
  // handed to): a driver cannot split such an array into registers, and on the
  // software driver every such access becomes code that visits each element.
  // `indexed_params` tells, per parameter, whether the function (or a callee)
  // indexes what it was handed that way.
  struct Cost {
    uint64_t instructions = 0;
    uint64_t storage = 0;
    uint64_t indexed = 0;
    std::vector<bool> indexed_params;
  };

  // The variables and parameters of a function indexed by a run-time value,
  // globals among them (also kept in indexed_globals_); false when a call
  // cannot be measured.
  bool indexed_roots(const std::vector<Inst>& body, std::unordered_set<uint32_t>* indexed,
                     std::vector<uint32_t>* params, std::string* error) {
    // Every pointer the function makes, by the variable or parameter it points into.
    std::unordered_map<uint32_t, uint32_t> root;
    const auto root_of = [&root](uint32_t pointer) {
      auto it = root.find(pointer);
      return it == root.end() ? pointer : it->second;  // a global variable
    };
    const auto mark = [&](uint32_t r) {
      indexed->insert(r);
      indexed_globals_.insert(r);
    };
    for (const Inst& inst : body) {
      switch (inst.op) {
        case spv::OpFunctionParameter:
          params->push_back(word(inst, 1));
          break;
        case spv::OpAccessChain:
        case spv::OpInBoundsAccessChain:
        case spv::OpPtrAccessChain: {
          const uint32_t r = root_of(word(inst, 2));
          root[word(inst, 1)] = r;
          for (std::size_t k = 3; k < inst.count; ++k) {
            if (!lengths_.count(word(inst, k))) mark(r);
          }
          break;
        }
        case spv::OpCopyObject:
          root[word(inst, 1)] = root_of(word(inst, 2));
          break;
        case spv::OpFunctionCall: {
          std::optional<Cost> callee = function_cost(word(inst, 2), error);
          if (!callee) return false;
          for (std::size_t k = 3; k < inst.count && k - 3 < callee->indexed_params.size(); ++k) {
            if (callee->indexed_params[k - 3]) mark(root_of(word(inst, k)));
          }
          break;
        }
        default:
          break;
      }
    }
    return true;
  }

  std::optional<Cost> function_cost(uint32_t id, std::string* error) {
    if (auto done = costs_.find(id); done != costs_.end()) return done->second;
    auto found = functions_.find(id);
    if (found == functions_.end()) {
      *error = fmt::format("a call names %{0}, which is no function of the module", id);
      return std::nullopt;
    }
    if (!on_path_.insert(id).second) {
      *error = fmt::format("function %{0} calls itself", id);
      return std::nullopt;
    }
    if (on_path_.size() > kMaxCallDepth) {
      *error = fmt::format("its calls nest deeper than {0}", kMaxCallDepth);
      return std::nullopt;
    }
    const std::vector<Inst>& body = found->second.body;
    std::unordered_set<uint32_t> indexed;
    std::vector<uint32_t> params;
    if (!indexed_roots(body, &indexed, &params, error)) return std::nullopt;
    const Index index = index_of(body);
    // Enclosing loops: the merge block that ends each, its trip count and the
    // figure of its body so far. A loop's multiplier is known only once its
    // body has been summed, so the body is folded into the enclosing sum at its
    // merge block.
    struct Loop {
      uint32_t merge;
      uint64_t trips;
      uint64_t body;
    };
    std::vector<Loop> loops;
    uint64_t cost = 0;
    uint64_t storage = 0;
    uint64_t indexed_storage = 0;
    const auto sum = [&]() -> uint64_t& { return loops.empty() ? cost : loops.back().body; };
    const auto close_loop = [&] {
      const Loop loop = loops.back();
      loops.pop_back();
      uint64_t& outer = sum();
      outer = add_sat(outer, mul_sat(loop.body, unrolled_copies(loop.trips, loop.body)));
    };
    for (std::size_t i = 0; i < body.size(); ++i) {
      const Inst& inst = body[i];
      if (inst.op == spv::OpLabel) {
        while (!loops.empty() && loops.back().merge == word(inst, 0)) close_loop();
      }
      if (inst.op == spv::OpLine || inst.op == spv::OpNoLine) continue;
      uint64_t here = 1;
      if (inst.op == spv::OpFunctionCall) {
        std::optional<Cost> callee = function_cost(word(inst, 2), error);
        if (!callee) return std::nullopt;
        here = callee->instructions;
        storage = add_sat(storage, callee->storage);
        indexed_storage = add_sat(indexed_storage, callee->indexed);
      }
      if (inst.op == spv::OpVariable && word(inst, 2) == spv::StorageClassFunction) {
        std::optional<uint64_t> bytes = variable_bytes(inst, true, error);
        if (!bytes) return std::nullopt;
        storage = add_sat(storage, *bytes);
        if (indexed.count(word(inst, 1))) indexed_storage = add_sat(indexed_storage, *bytes);
      }
      uint64_t& into = sum();
      into = add_sat(into, here);
      if (inst.op == spv::OpLoopMerge) loops.push_back({word(inst, 0), trip_count(body, index, i), 0});
    }
    while (!loops.empty()) close_loop();  // a merge block that never came
    on_path_.erase(id);
    Cost& done = costs_[id];
    done = Cost{cost, storage, indexed_storage, {}};
    for (uint32_t param : params) done.indexed_params.push_back(indexed.count(param) != 0);
    return done;
  }

  // Where the instructions a loop's trip count is read from sit in one function.
  struct Index {
    std::unordered_map<uint32_t, std::size_t> results;              // loads, integer sums, comparisons by result id
    std::unordered_map<uint32_t, std::size_t> labels;               // blocks by label id
    std::unordered_map<uint32_t, std::vector<std::size_t>> stores;  // stores by variable, in order
  };

  static bool read_op(spv::Op op) {
    switch (op) {
      case spv::OpLoad:
      case spv::OpIAdd:
      case spv::OpISub:
      case spv::OpIEqual:
      case spv::OpINotEqual:
      case spv::OpSLessThan:
      case spv::OpULessThan:
      case spv::OpSLessThanEqual:
      case spv::OpULessThanEqual:
      case spv::OpSGreaterThan:
      case spv::OpUGreaterThan:
      case spv::OpSGreaterThanEqual:
      case spv::OpUGreaterThanEqual:
        return true;
      default:
        return false;
    }
  }

  Index index_of(const std::vector<Inst>& body) const {
    Index index;
    for (std::size_t k = 0; k < body.size(); ++k) {
      const Inst& inst = body[k];
      if (read_op(inst.op)) index.results[word(inst, 1)] = k;
      if (inst.op == spv::OpLabel) index.labels[word(inst, 0)] = k;
      if (inst.op == spv::OpStore) index.stores[word(inst, 0)].push_back(k);
    }
    return index;
  }

  const Inst* defining(const std::vector<Inst>& body, const Index& index, uint32_t id) const {
    auto it = index.results.find(id);
    return it == index.results.end() ? nullptr : &body[it->second];
  }

  // The loaded variable and the constant of a two-operand integer instruction
  // whose operands are a load and a constant, in either order; `constant_first`
  // tells which came first.
  bool load_and_constant(const std::vector<Inst>& body, const Index& index, const Inst& inst, uint32_t* variable,
                         int32_t* value, bool* constant_first) const {
    for (int first = 0; first < 2; ++first) {
      const uint32_t load_id = word(inst, first == 0 ? 3 : 2);
      const std::optional<int32_t> c = constant(word(inst, first == 0 ? 2 : 3));
      const Inst* load = defining(body, index, load_id);
      if (c && load && load->op == spv::OpLoad) {
        *variable = word(*load, 2);
        *value = *c;
        *constant_first = first == 0;
        return true;
      }
    }
    return false;
  }

  // The trip count of the loop whose OpLoopMerge is body[at], or 1 when it is
  // not a counted loop of constants.
  uint64_t trip_count(const std::vector<Inst>& body, const Index& index, std::size_t at) const {
    // The compiler puts the condition right after the header: a few instructions
    // are looked at, so that nested loops do not make the reading quadratic.
    constexpr std::size_t kConditionReach = 64;
    const uint32_t merge = word(body[at], 0);
    auto merge_label = index.labels.find(merge);
    if (merge_label == index.labels.end() || merge_label->second < at) return 1;
    const std::size_t merge_at = merge_label->second;
    const Inst* branch = nullptr;
    for (std::size_t k = at + 1; k < merge_at && k <= at + kConditionReach; ++k) {
      if (body[k].op == spv::OpBranchConditional) {
        branch = &body[k];
        break;
      }
    }
    if (!branch || (word(*branch, 1) != merge && word(*branch, 2) != merge)) return 1;
    // Loops that run until their condition holds are rare; not read.
    if (word(*branch, 2) != merge) return 1;
    const Inst* compare = defining(body, index, word(*branch, 0));
    if (!compare || compare->op == spv::OpLoad || compare->op == spv::OpIAdd || compare->op == spv::OpISub) return 1;
    uint32_t variable = 0;
    int32_t bound = 0;
    bool constant_first = false;
    if (!load_and_constant(body, index, *compare, &variable, &bound, &constant_first)) return 1;

    auto stores_of = index.stores.find(variable);
    if (stores_of == index.stores.end()) return 1;
    const std::vector<std::size_t>& stores = stores_of->second;
    // The start: the last store to the counter before the loop, of a constant.
    auto first_inside = std::lower_bound(stores.begin(), stores.end(), at);
    if (first_inside == stores.begin()) return 1;
    const std::optional<int32_t> start = constant(word(body[*std::prev(first_inside)], 1));
    // The step: the one store to the counter inside the loop, of the counter
    // plus or minus a constant.
    auto past_loop = std::lower_bound(first_inside, stores.end(), merge_at);
    if (!start || past_loop - first_inside != 1) return 1;
    const Inst* value = defining(body, index, word(body[*first_inside], 1));
    uint32_t stepped = 0;
    int32_t amount = 0;
    bool amount_first = false;
    if (!value || (value->op != spv::OpIAdd && value->op != spv::OpISub) ||
        !load_and_constant(body, index, *value, &stepped, &amount, &amount_first) || stepped != variable ||
        (value->op == spv::OpISub && amount_first) || amount == 0) {
      return 1;
    }
    const int64_t s = *start, b = bound;
    const int64_t d = value->op == spv::OpIAdd ? int64_t{amount} : -int64_t{amount};

    // Normalise to "counter <op> bound" with the counter on the left.
    spv::Op op = compare->op;
    if (constant_first) {
      switch (op) {
        case spv::OpSLessThan:
          op = spv::OpSGreaterThan;
          break;
        case spv::OpSGreaterThan:
          op = spv::OpSLessThan;
          break;
        case spv::OpSLessThanEqual:
          op = spv::OpSGreaterThanEqual;
          break;
        case spv::OpSGreaterThanEqual:
          op = spv::OpSLessThanEqual;
          break;
        case spv::OpULessThan:
          op = spv::OpUGreaterThan;
          break;
        case spv::OpUGreaterThan:
          op = spv::OpULessThan;
          break;
        case spv::OpULessThanEqual:
          op = spv::OpUGreaterThanEqual;
          break;
        case spv::OpUGreaterThanEqual:
          op = spv::OpULessThanEqual;
          break;
        default:
          break;
      }
    }
    // Iterations while the counter stays on the running side of the bound.
    const auto up = [d](int64_t distance) -> uint64_t {
      return distance <= 0 || d <= 0 ? 0 : static_cast<uint64_t>((distance + d - 1) / d);
    };
    const auto down = [d](int64_t distance) -> uint64_t {
      return distance <= 0 || d >= 0 ? 0 : static_cast<uint64_t>((distance - d - 1) / -d);
    };
    switch (op) {
      case spv::OpSLessThan:
      case spv::OpULessThan:
        return d > 0 ? up(b - s) : 1;
      case spv::OpSLessThanEqual:
      case spv::OpULessThanEqual:
        return d > 0 ? up(b - s + 1) : 1;
      case spv::OpSGreaterThan:
      case spv::OpUGreaterThan:
        return d < 0 ? down(s - b) : 1;
      case spv::OpSGreaterThanEqual:
      case spv::OpUGreaterThanEqual:
        return d < 0 ? down(s - b + 1) : 1;
      case spv::OpINotEqual:
        return (b - s) % d == 0 && (b - s) / d > 0 ? static_cast<uint64_t>((b - s) / d) : 1;
      default:
        return 1;
    }
  }

  // Sizes of the types storage is declared with, and the module's private and
  // workgroup variables, read as the declarations come (a type is declared
  // before anything uses it). A type not listed (void, a function type) holds
  // nothing.
  bool declare_storage(const Inst& inst, std::string* error) {
    const uint32_t id = word(inst, 1);
    switch (inst.op) {
      case spv::OpConstant:
      case spv::OpSpecConstant:
        // Spec constants size an array by their default: the value a pipeline
        // gets when nothing is specialised.
        if (inst.count == 3) lengths_[id] = word(inst, 2);
        if (inst.count >= 4) lengths_[id] = word(inst, 2) | uint64_t{word(inst, 3)} << 32;
        return true;
      case spv::OpTypeBool:
        // A driver holds a boolean in a 32-bit lane.
        sizes_[word(inst, 0)] = 4;
        return true;
      case spv::OpTypeInt:
      case spv::OpTypeFloat:
        sizes_[word(inst, 0)] = std::max<uint64_t>(word(inst, 1) / 8, 1);
        return true;
      case spv::OpTypeVector:
      case spv::OpTypeMatrix:
        sizes_[word(inst, 0)] = mul_sat(size_of(word(inst, 1)), word(inst, 2));
        return true;
      case spv::OpTypeArray: {
        auto length = lengths_.find(word(inst, 2));
        if (length == lengths_.end()) {
          *error = fmt::format("array type %{0} has a length that is no constant", word(inst, 0));
          return false;
        }
        sizes_[word(inst, 0)] = mul_sat(size_of(word(inst, 1)), length->second);
        with_arrays_.insert(word(inst, 0));
        return true;
      }
      case spv::OpTypeStruct: {
        uint64_t bytes = 0;
        for (std::size_t k = 1; k < inst.count; ++k) {
          bytes = add_sat(bytes, size_of(word(inst, k)));
          if (with_arrays_.count(word(inst, k))) with_arrays_.insert(word(inst, 0));
        }
        sizes_[word(inst, 0)] = bytes;
        return true;
      }
      case spv::OpTypePointer:
        // A pointer held in a variable or a struct is an address; the variable
        // that points at it says what it points to.
        sizes_[word(inst, 0)] = 8;
        pointees_[word(inst, 0)] = word(inst, 2);
        return true;
      case spv::OpTypeImage:
      case spv::OpTypeSampler:
      case spv::OpTypeSampledImage:
      case spv::OpTypeAccelerationStructureKHR:
        sizes_[word(inst, 0)] = 8;  // a handle
        return true;
      case spv::OpVariable: {
        const uint32_t storage_class = word(inst, 2);
        if (storage_class != spv::StorageClassPrivate && storage_class != spv::StorageClassWorkgroup) return true;
        std::optional<uint64_t> bytes = variable_bytes(inst, storage_class == spv::StorageClassPrivate, error);
        if (!bytes) return false;
        if (storage_class == spv::StorageClassPrivate) {
          private_bytes_ = add_sat(private_bytes_, *bytes);
          privates_.push_back({word(inst, 1), *bytes});
        } else {
          workgroup_bytes_ = add_sat(workgroup_bytes_, *bytes);
        }
        return true;
      }
      default:
        return true;
    }
  }

  uint64_t size_of(uint32_t type) const {
    auto it = sizes_.find(type);
    return it == sizes_.end() ? 0 : it->second;
  }

  // The bytes an OpVariable holds: the size of what its pointer type points
  // to. With `arrays_only`, a variable whose type holds no array counts
  // nothing: every driver takes scalars, vectors, matrices and structs of them
  // apart into registers, and the compiler declares such a variable for every
  // argument of every call, which would make the figure a second count of the
  // calls. An array stays in memory (or, indexed by a value the driver cannot
  // know, becomes code that tests every element at every access).
  std::optional<uint64_t> variable_bytes(const Inst& inst, bool arrays_only, std::string* error) const {
    auto pointee = pointees_.find(word(inst, 0));
    if (pointee == pointees_.end()) {
      *error = fmt::format("variable %{0} has a type that is no pointer", word(inst, 1));
      return std::nullopt;
    }
    if (arrays_only && !with_arrays_.count(pointee->second)) return 0;
    return size_of(pointee->second);
  }

  static const char* stage_name(uint32_t model) {
    switch (model) {
      case spv::ExecutionModelVertex:
        return "vertex";
      case spv::ExecutionModelTessellationControl:
        return "tessellation control";
      case spv::ExecutionModelTessellationEvaluation:
        return "tessellation evaluation";
      case spv::ExecutionModelGeometry:
        return "geometry";
      case spv::ExecutionModelFragment:
        return "fragment";
      case spv::ExecutionModelGLCompute:
        return "compute";
      default:
        return "shader";
    }
  }

  struct Entry {
    uint32_t function;
    uint32_t model;  // the execution model: which stage it is
  };

  const std::vector<uint32_t>& w_;
  std::vector<Entry> entries_;
  std::unordered_map<uint32_t, int32_t> constants_;
  std::unordered_map<uint32_t, uint64_t> lengths_;   // integer constants and spec constants' defaults, by id
  std::unordered_map<uint32_t, uint64_t> sizes_;     // bytes of a type, by id
  std::unordered_map<uint32_t, uint32_t> pointees_;  // the type a pointer type points to, by id
  std::unordered_set<uint32_t> with_arrays_;         // array types and struct types holding one
  uint64_t private_bytes_ = 0;
  std::vector<std::pair<uint32_t, uint64_t>> privates_;  // private variables holding arrays, and their bytes
  std::unordered_set<uint32_t> indexed_globals_;         // ids indexed by a run-time value in some function
  uint64_t workgroup_bytes_ = 0;
  std::unordered_map<uint32_t, Function> functions_;
  std::unordered_map<uint32_t, Cost> costs_;
  std::unordered_set<uint32_t> on_path_;
};

std::string figure(uint64_t value) {
  return value >= kSaturated ? std::string("more than 4e18") : std::to_string(value);
}

}  // namespace

SpirvWork spirv_inlined_work(const std::vector<uint32_t>& words) {
  SpirvWork result;
  Module module(words);
  if (!module.parse(&result.error) || !module.work(&result, &result.error)) return result;
  result.readable = true;
  return result;
}

bool spirv_work_within_bound(const std::vector<uint32_t>& words, uint64_t limit, std::string* reason) {
  const SpirvWork work = spirv_inlined_work(words);
  if (!work.readable) {
    *reason = fmt::format("its SPIR-V could not be measured: {0}", work.error);
    return false;
  }
  if (work.instructions > limit) {
    *reason = fmt::format(
        "its code grows to {0} instructions once every call is inlined and its short constant loops unrolled, past "
        "the limit of {1}",
        figure(work.instructions), limit);
    return false;
  }
  if (work.indexed_storage_bytes > kShaderMaxIndexedStorageBytes) {
    *reason = fmt::format(
        "its {0} stage indexes {1} bytes of storage per invocation by values known only when it runs, past the "
        "limit of {2}",
        work.stage, figure(work.indexed_storage_bytes), kShaderMaxIndexedStorageBytes);
    return false;
  }
  if (work.invocation_storage_bytes > kShaderMaxInvocationStorageBytes) {
    *reason = fmt::format(
        "its {0} stage declares {1} bytes of storage per invocation once every call is inlined, past the limit of {2}",
        work.stage, figure(work.invocation_storage_bytes), kShaderMaxInvocationStorageBytes);
    return false;
  }
  if (work.workgroup_storage_bytes > kShaderMaxWorkgroupStorageBytes) {
    *reason = fmt::format("its {0} stage declares {1} bytes of workgroup storage, past the limit of {2}", work.stage,
                          figure(work.workgroup_storage_bytes), kShaderMaxWorkgroupStorageBytes);
    return false;
  }
  return true;
}
