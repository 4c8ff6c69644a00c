#include "datamodel/TRF_param.h"

std::mutex tree_lock;
