// What a project needs of the graph core when it is created.
#pragma once

class ResourceRegistry;

// A new, empty resource registry for a project.
ResourceRegistry* project_registry_create();
