// The one place where the program's modules are wired together: every hook through
// which a lower layer reaches a service of a higher one is installed here, and the
// node families register their classes here. The start-up calls it once, before
// anything loads.
#pragma once

#include <string>
#include <vector>

void wire_modules();

// The hooks that are not installed (by name); empty after wire_modules.
std::vector<std::string> unwired_hooks();
