// The compiler process: compiles one shader text handed over on standard input
// and replies on standard output (engine/shaders/shader_isolation.h). The program
// starts it for every text a project supplies, with limits on its time, memory
// and stack, so that such a text cannot take the program down.
#include "engine/shaders/shader_isolation.h"

int main(int argc, char** argv) { return shader_worker_main(argc, argv); }
