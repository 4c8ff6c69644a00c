// The pool of generic functions that serve an imported model
// (docs/device-functions.md), built only into libnarv_model.so: the plug-in
// of an imported root. Each export only passes its number on: code and
// symbols shared between processes, nothing to relocate.
#include "generic.h"
#include "narv.h"

#define NARV_GEN_PARAM(i)                                                       \
    extern "C" NARV_EXPORT int narv_gen_p##i(int op, void* value, int* locate) { \
        return cwmp::narv::generic_param(i, op, value, locate);                  \
    }
#define NARV_GEN_TABLE(i)                                                           \
    extern "C" NARV_EXPORT int narv_gen_obj##i(int op, int* instance, int* locate) { \
        return cwmp::narv::generic_obj(i, op, instance, locate);                     \
    }                                                                                \
    extern "C" NARV_EXPORT int narv_gen_inst##i(int* array, int* locate) {           \
        return cwmp::narv::generic_inst(i, array, locate);                           \
    }
#define NARV_POOL_EXPORTS
#include "narv_pool.inc"
#undef NARV_POOL_EXPORTS
