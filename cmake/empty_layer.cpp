// Placeholder source of a layer that holds no code yet.
