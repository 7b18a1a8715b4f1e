// Building a project's graph and timeline through the program's own node and
// timeline interfaces: components come from the node-type table's factories,
// connections follow the editor's rules, parameters are found by their names in
// the component's parameter tree and keyed with the timeline's own operations.
// Nothing here writes ids by hand; the project files are written by the
// program's savers (gen_production.cpp).
//
// Every look-up that fails throws BuildError naming what was missing, so a node
// whose parameters were renamed stops the generator instead of producing a
// production that silently lacks them.
#pragma once

#include <array>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

struct Cvar;
class EngineComponent;
struct OutputPin;

namespace production {

struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A component of the row with that type key, appended to the current project's
// components at the editor position (x, y), with the "child" input and "entity"
// output the editor gives nodes with transform parameters.
EngineComponent* node_add(std::string_view type_key, const std::string& name, float x, float y);

// A snippet node (a vertex modifier or a modifier factor, type key of its row)
// feeding a renderer: its single output is connected to the renderer's "vm"
// (vertex modifiers) or "fm" (modifier factors) input. Returns the snippet node,
// whose parameters are then set and keyed like any other:
//   EngineComponent* twist = snippet_attach("VertexModifierTwist", "Twist", cube, "vm", x, y);
//   key(twist, "amount", s.bar(4), {1.5f});
EngineComponent* snippet_attach(std::string_view type_key, const std::string& name, EngineComponent* renderer,
                                std::string_view input, float x, float y);

// Connects the output of `from` to the input of `to` as the editor does.
void connect(EngineComponent* from, std::string_view output, EngineComponent* to, std::string_view input);

// The parameter at a path of branch names below the component's root branch and
// the parameter's name, joined with '/' ("controller/detached", "fov").
Cvar* param(EngineComponent* component, std::string_view path);

// Sets the first values of a parameter (and tells its component).
void set(EngineComponent* component, std::string_view path, std::initializer_list<float> values);
void set(EngineComponent* component, Cvar* cvar, std::initializer_list<float> values);
// Sets the text of a text or resource parameter (and tells its component).
void set_text(EngineComponent* component, std::string_view path, const std::string& text);

// Keys a parameter at a timeline frame (values beyond those given are the
// parameter's current ones).
void key(Cvar* cvar, int32_t frame, std::initializer_list<float> values);
void key(EngineComponent* component, std::string_view path, int32_t frame, std::initializer_list<float> values);
// The track's interpolation: linear (else the timeline's spline).
void key_linear(Cvar* cvar, bool linear);

}  // namespace production
