#include "engine/graph/project_hooks.h"

// The resource registry type arrives with the graph core; until then a project
// starts without one and nothing looks resources up.
ResourceRegistry* project_registry_create() { return nullptr; }
