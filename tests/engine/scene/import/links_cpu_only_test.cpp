// The program of the import layer (the model readers) links no GPU stack.
#include "support/cpu_only_program_tests.h"
