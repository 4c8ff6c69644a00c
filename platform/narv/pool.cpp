// The pool of generic functions that serve an imported model
// (docs/device-functions.md), in a library of its own: an imported root
// installs it as /lib/libnarv.so, and the simulated router it needs
// (libnarv.so) answers every other name. So the agents of the shipped model
// never map its symbols, and each export only passes its number on: code and
// symbols shared between processes, nothing to relocate.
#include "narv.h"

extern "C" {
int narv_generic_param(int index, int op, void* value, int* locate);
int narv_generic_obj(int index, int op, int* instance, int* locate);
int narv_generic_inst(int index, int* array, int* locate);
}

#define NARV_GEN_PARAM(i)                                                       \
    extern "C" NARV_EXPORT int narv_gen_p##i(int op, void* value, int* locate) { \
        return narv_generic_param(i, op, value, locate);                         \
    }
#define NARV_GEN_TABLE(i)                                                           \
    extern "C" NARV_EXPORT int narv_gen_obj##i(int op, int* instance, int* locate) { \
        return narv_generic_obj(i, op, instance, locate);                            \
    }                                                                                \
    extern "C" NARV_EXPORT int narv_gen_inst##i(int* array, int* locate) {           \
        return narv_generic_inst(i, array, locate);                                  \
    }
#define NARV_POOL_EXPORTS
#include "narv_pool.inc"
#undef NARV_POOL_EXPORTS
