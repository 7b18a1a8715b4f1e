/*
 * Keeps the arithmetic of a compile time budget: opening resets the whole value, and the remainder
 * is derived on each call, never stored.
 */
#include "engine/shaders/shader_budget.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

void shader_time_budget_open(ShaderTimeBudget* budget, std::string owner, double total_seconds) {
  *budget = ShaderTimeBudget{};
  budget->total_seconds = total_seconds;
  budget->owner = std::move(owner);
}

double shader_time_budget_left(const ShaderTimeBudget& budget) {
  // A request can overrun: 10 s less 12 s gives 0.
  return std::max(budget.total_seconds - budget.spent_seconds, 0.0);
}

std::string shader_time_budget_spent_message(const ShaderTimeBudget& budget) {
  return fmt::format("the compile time total of {0:g} s for {1} is spent; the text was not compiled",
                     budget.total_seconds, budget.owner);
}
