/* Configuration store of the router: items are 32-bit numbers, values byte
 * blocks. The agent and the device plug-in use it in one pattern:
 * open_vexta(0, 0), then read_vexta/write_vexta once or more, then
 * close_vexta.
 *
 * A handle reads the store as it was when the handle was opened, plus every
 * write made through that handle; writes made elsewhere (another handle,
 * another process such as the vexta tool) show in handles opened after them.
 * Every call is safe between threads and between processes. */
#ifndef VEXTA_H
#define VEXTA_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexta_handle vexta_handle;

/* Opens the store; returns a handle, or NULL when the store cannot be used.
 * Both arguments are reserved (pass 0). */
vexta_handle *open_vexta(int mode, int flags);

/* Copies at most len bytes of the item's value into buf and clears the rest
 * of buf; an item the store does not hold leaves buf cleared. Returns the
 * number of bytes copied, 0 for an absent item, -1 on error. flags are
 * accepted and not interpreted. */
int read_vexta(vexta_handle *h, unsigned int item, void *buf, int len, int flags);

/* Stores len bytes of buf as the item's value, replacing the old one; the
 * store file is rewritten atomically before the call returns. len 0 stores
 * an empty value. Returns 0, or -1 on error. */
int write_vexta(vexta_handle *h, unsigned int item, const void *buf, int len, int flags);

/* Releases the handle; returns 0. A NULL handle is accepted. */
int close_vexta(vexta_handle *h);

#ifdef __cplusplus
}
#endif

#endif
