// Start-up: the global initialisation in its fixed order, and the wiring of
// every subsystem (the methods of the dispatch, the deferred tasks, the
// transfers).
#pragma once

// Global initialisation in its fixed order; 0, or -1 at the first failing step.
[[nodiscard]] int init_cpe();
