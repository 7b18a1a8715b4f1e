// What a node says when a build of its own program fails (its text, the file it
// names, the shipped programs it needs): the failure is kept with the node and
// shown on it (the editor's title colour and tooltip, ui/node_editor.h) until a
// build succeeds or the text it was built from changes, as a kept node's reason
// is (engine/graph/held_nodes.h). Nothing is told again per frame: the editor
// reads the kept failure where it draws the node.
//
// A node that rebuilds from a text after a countdown says the text changed when
// it is edited (the failure is no longer shown, the text is not the one that
// failed), and that it is back when its countdown finds the text it last built
// (an edit undone: that build's failure, if any, shows again).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class EngineComponent;

// A build failed, `text` saying why (with the compiler's lines): kept and shown,
// and the status listeners are told once (component_status_notify).
void component_build_failed(EngineComponent* component, int32_t status, const std::string& text);
// A build succeeded: the kept failure goes, and the listeners are told status 0
// with no text.
void component_build_succeeded(EngineComponent* component);
// The text the last build was made from was edited: its failure is not shown
// until the next build, or until the text is back (component_build_text_back).
void component_build_text_changed(EngineComponent* component);
// The text is the one the last build was made from again: its failure, if it
// failed, is shown again.
void component_build_text_back(EngineComponent* component);

// A build of the node's program from the chain of records its inputs hand it
// (snippet and instance modifier chains) is over: a non-empty `failure` says why
// the chain was refused and is kept and told once, as component_build_failed
// does; an empty one takes away a failure an earlier chain build kept, as
// component_build_succeeded does (nothing is told when none was kept). Called
// where the chain is built, never per frame: the failure stays shown until the
// next chain build.
void component_chain_built(EngineComponent* component, int32_t status, const std::string& failure);

// The failure the node shows now; empty when none. Valid while the component
// lives and builds nothing.
std::string_view component_build_failure(const EngineComponent* component);
// Its status (as told with it); 0 when none is shown.
int32_t component_build_failure_status(const EngineComponent* component);
