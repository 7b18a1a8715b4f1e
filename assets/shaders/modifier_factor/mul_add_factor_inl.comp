// Multiply-Add: f becomes f x "Multiply" + "Add".
#ifndef MUL_ADD_FACTOR_INL_COMP
#define MUL_ADD_FACTOR_INL_COMP

struct ModifierFactorMulAdd_Params {
  float multiply;  // 0
  float add;       // 4
};

void modifier_factor_mul_add(ModifierFactorMulAdd_Params params, inout ModifierFactor modifier_factor) {
  modifier_factor.factor = modifier_factor.factor * params.multiply + params.add;
}

#endif
