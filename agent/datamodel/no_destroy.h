// Storage for a process-lifetime global that is constant-initialised and
// never destroyed. The agent has no orderly shutdown: a failed start-up
// exits while detached threads may still walk the trees or run plug-in
// code, so neither may be torn down by static destructors.
#pragma once

namespace cwmp::datamodel {

template <class T>
union NoDestroy {
    T value;
    constexpr NoDestroy() : value() {}
    ~NoDestroy() {}
    NoDestroy(const NoDestroy&) = delete;
    NoDestroy& operator=(const NoDestroy&) = delete;
};

}  // namespace cwmp::datamodel
