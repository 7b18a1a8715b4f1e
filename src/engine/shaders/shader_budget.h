// The time a span of work may spend compiling a project's shader texts. Each
// text is bounded by the per-text limit of the compiler process
// (ShaderIsolationLimits::wall_seconds); texts that each stay within it still
// add up, so a span that compiles many of them (one load of a project with its
// prewarm and frames, one editor frame) gets a total too: a budget. Every
// request to the compiler process made while a budget is bound counts its wall
// time against it and may run no longer than what is left; once it is spent,
// the texts that follow are refused without starting the compiler process, with
// a message naming the total (an output without SPIR-V, logged, in the event
// log, never cached, so that a later rebuild tries again).
//
// The budget is a plain value owned by whoever opens it (a project for its load,
// the main loop for an editor frame); the compile path only holds the one bound
// now. Main thread only, like the compile.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

// A budget never opened limits nothing.
struct ShaderTimeBudget {
  double total_seconds = std::numeric_limits<double>::infinity();
  double spent_seconds = 0.0;  // wall time of the compiler process's requests so far
  std::string owner;           // what the total is for, as messages name it: "project <opening>", "the editor frame"
  uint32_t texts_refused = 0;  // texts refused without a request because the total was spent
};

// Starts a budget over: `total_seconds` for `owner`, nothing spent.
void shader_time_budget_open(ShaderTimeBudget* budget, std::string owner, double total_seconds);
// The same with the total in force for a project's load or an editor frame
// (ShaderIsolationLimits::total_seconds, shader_isolation.h).
void shader_time_budget_open(ShaderTimeBudget* budget, std::string owner);
// What is left of the total (0 when spent).
double shader_time_budget_left(const ShaderTimeBudget& budget);
// "the compile time total of 240 s for project <opening> is spent": why a text
// is refused unstarted.
std::string shader_time_budget_spent_message(const ShaderTimeBudget& budget);

// The budget the compiler process's requests count against now; null: none (each
// text has the per-text limit alone).
ShaderTimeBudget* shader_time_budget_bound();

// Binds a budget for its lifetime (null binds none), then binds again the one
// bound before.
class ShaderTimeBudgetScope {
 public:
  explicit ShaderTimeBudgetScope(ShaderTimeBudget* budget);
  ~ShaderTimeBudgetScope();
  ShaderTimeBudgetScope(const ShaderTimeBudgetScope&) = delete;
  ShaderTimeBudgetScope& operator=(const ShaderTimeBudgetScope&) = delete;

 private:
  ShaderTimeBudget* previous_;
};
