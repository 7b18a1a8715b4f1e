/*
 * Out-of-line logging for the header's matrix walk, which skips the repeated node.
 */
#include "engine/scene/import/node_hierarchy.h"

#include "system/log.h"

void node_hierarchy_report_revisit(const void* node) {
  LOG_ERROR("Node %p is reached twice in its hierarchy; its subtree is not updated again", node);
}
