// The parameter trees built from the definition files.
#pragma once

#include <mutex>

// Serialises every use of both parameter trees after start-up.
extern std::mutex tree_lock;
