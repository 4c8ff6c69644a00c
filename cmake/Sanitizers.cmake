# Sanitizers for the whole build (agent, plug-in, store and tests alike, so
# the dlopen'ed plug-in shares the runtime). CPE_SANITIZE:
#   OFF                none
#   ON or address      AddressSanitizer + UndefinedBehaviorSanitizer
#   thread             ThreadSanitizer
# CPE_SANITIZER holds the chosen one: none, address or thread.
string(TOLOWER "${CPE_SANITIZE}" sanitize)
if(sanitize MATCHES "^(|off|0|no|false|n)$")
  set(CPE_SANITIZER none)
elseif(sanitize MATCHES "^(on|1|yes|true|y|address)$")
  set(CPE_SANITIZER address)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(sanitize STREQUAL "thread")
  set(CPE_SANITIZER thread)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
else()
  message(FATAL_ERROR "CPE_SANITIZE=${CPE_SANITIZE}: use OFF, ON, address or thread")
endif()
