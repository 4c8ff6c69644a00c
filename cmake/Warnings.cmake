# One interface target carries the project's warning set; every target links it.
add_library(cpe_warnings INTERFACE)
target_compile_options(cpe_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wundef
  -Wnon-virtual-dtor -Wimplicit-fallthrough -Wconversion
  $<$<BOOL:${CPE_WERROR}>:-Werror>)

# Clang's check of the lock annotations (base/thread_safety.h), for the agent
# and its programs; the tests take the agent's locks through std::lock_guard,
# which the analysis does not see, and are left out.
add_library(cpe_thread_safety INTERFACE)
if(CPE_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CPE_THREAD_SAFETY needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(cpe_thread_safety INTERFACE -Wthread-safety -Wthread-safety-beta -Werror=thread-safety)
endif()
