#include <cstdint>

#include "shell/app.h"
#include "system/memory_give_back.h"

// Hybrid-GPU drivers read these to run the program on the discrete GPU.
extern "C" {
__attribute__((visibility("default"))) uint32_t NvOptimusEnablement = 1;
__attribute__((visibility("default"))) int32_t AmdPowerXpressRequestHighPerformance = 1;
}

int main(int argc, char** argv) {
  memory_give_back_thresholds();
  return app_main(argc, argv);
}
