/*
 * Passes the arguments to app_main and returns its result as the exit code.
 */
#include "system/app.h"

int main(int argc, char** argv) { return app_main(argc, argv); }
