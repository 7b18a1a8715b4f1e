// The shape settings that the nodes making lights (the light node, the shadow-map
// capture) share: the cull mode of their "culling" choice, a directional light's
// extents, and the clip range of the light and its face lights.
#pragma once

class Light;

// "culling" 0 culls nothing, 1 front faces, 2 back faces; any other value keeps the
// light's cull mode. A directional light takes (width, height) as its extents and
// no field of view. The near and far planes go to the light and every face light.
void light_apply_node_shape(Light* light, float culling, float width, float height, float near_plane,
                            float far_plane);
