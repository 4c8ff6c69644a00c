// Placeholder until the file-backed store lands: holds nothing.
#include "vexta.h"

#include <cstring>

struct vexta_handle {};

extern "C" {
vexta_handle* open_vexta(int, int) { return new vexta_handle; }
int read_vexta(vexta_handle*, unsigned int, void* buf, int len, int) {
    if (buf != nullptr && len > 0) std::memset(buf, 0, static_cast<std::size_t>(len));
    return 0;
}
int write_vexta(vexta_handle*, unsigned int, const void*, int, int) { return 0; }
int close_vexta(vexta_handle* h) {
    delete h;
    return 0;
}
}
