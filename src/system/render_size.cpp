#include "system/render_size.h"

#include "system/process_state.h"

namespace {

// The render and window sizes: their process state.
struct Sizes {
  RenderSize render;
  WindowSize window;
};

}  // namespace

RenderSize& render_size() { return process_state<Sizes>().render; }
WindowSize& window_size() { return process_state<Sizes>().window; }
