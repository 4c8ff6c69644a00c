# AddressSanitizer + UndefinedBehaviorSanitizer for the whole build (agent, plug-in,
# store and tests alike, so the dlopen'ed plug-in shares the runtime).
if(CPE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
