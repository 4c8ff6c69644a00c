# One interface target carries the project's warning set; every target links it.
add_library(cpe_warnings INTERFACE)
target_compile_options(cpe_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wundef
  -Wnon-virtual-dtor -Wimplicit-fallthrough -Wconversion
  $<$<BOOL:${CPE_WERROR}>:-Werror>)
