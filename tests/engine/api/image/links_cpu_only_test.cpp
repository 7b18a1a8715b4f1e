// The program of the image layer (image files, CPU images) links no GPU stack.
#include "support/cpu_only_program_tests.h"
