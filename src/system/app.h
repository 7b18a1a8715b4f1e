// Start-up and shutdown of the program.
#pragma once

// Runs the whole program and returns its exit code.
int app_main(int argc, char** argv);
