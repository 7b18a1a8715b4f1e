#include "system/render_size.h"

namespace {

RenderSize the_render_size;
WindowSize the_window_size;

}  // namespace

RenderSize& render_size() { return the_render_size; }
WindowSize& window_size() { return the_window_size; }

void render_size_test_reset() {
  the_render_size = {};
  the_window_size = {};
}
