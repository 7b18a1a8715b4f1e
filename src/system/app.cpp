/*
 * Logs one start-up line and returns 0, ignoring its arguments.
 */
#include "system/app.h"

#include "system/log.h"

int app_main(int argc, char** argv) {
  LOG_INFO("Initialize orvalis...");
  return 0;
}
