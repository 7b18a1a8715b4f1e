// "Modifier Function" of the factor nodes that compute a value of their own:
// how the value v combines with the running factor f (the stored item index).
//
// The snippets choose by selection rather than by branching on their params:
// the software driver's compiler has been seen to crash on chains of branches
// over uniform values.
#ifndef FACTOR_FUNCTION_INL_COMP
#define FACTOR_FUNCTION_INL_COMP

float modifier_factor_combine_value(int modifier_function, float f, float v) {
  // 1 "Override", 2 "Add", 3 "Subtract", 4 "Multiply"; 0 "Keep" and unknown items keep f.
  return modifier_function == 1   ? v
         : modifier_function == 2 ? f + v
         : modifier_function == 3 ? f - v
         : modifier_function == 4 ? f * v
                                  : f;
}

#endif
