/*
 * Allocates a registry with new; whoever receives it must free it.
 */
#include "engine/graph/project_hooks.h"

#include "engine/graph/resource_registry.h"

ResourceRegistry* project_registry_create() { return new ResourceRegistry; }
