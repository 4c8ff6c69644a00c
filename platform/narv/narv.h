/* The simulated router's device functions that are not parameter values:
 * the start-up call, the slots the definition files name, and the contents
 * and images of file transfers. The parameter, instance-list and add/delete
 * functions are generated from the router model (narv_table.inc); the agent
 * finds every function by name. docs/device-functions.md has the contract. */
#ifndef NARV_H
#define NARV_H

#ifdef __cplusplus
extern "C" {
#endif

#define NARV_EXPORT __attribute__((visibility("default")))

/* Start-up: creates the state on first use and tells a device boot from an
 * agent restart by the marker CPE_ROOT/run/narv/booted: absent (a boot)
 * writes 0 to the restart flag item 0x80300290 and creates the marker,
 * present writes 1. 0, or -1 when the router's files cannot be written. */
NARV_EXPORT int init_vexta(void);

/* 0 on the first start after leaving the factory (or a factory reset), 1 on
 * every later start. */
NARV_EXPORT int narv_first_install(void);

/* Removes the boot marker and restarts the agent as a boot would: by default
 * the process replaces itself with /proc/self/exe and the same arguments;
 * with NARV_REBOOT=exit it ends with status 75, with NARV_REBOOT=none it
 * returns 0. Returns -1 only when the restart failed. */
NARV_EXPORT int narv_reboot(void);

/* Restores the factory state (keeping identity and firmware) and removes
 * the boot marker; the agent reboots afterwards. 0 or -1. */
NARV_EXPORT int narv_factory_reset(void);

/* Runs the download and upload diagnostics whose state is "Requested". */
NARV_EXPORT int narv_diagnostic(void);

/* Flash size in bytes. */
NARV_EXPORT int narv_flash_size(void);

/* Stopping applications before a fetch, and the command slot: nothing to do. */
NARV_EXPORT int narv_kill_apps(void);
NARV_EXPORT int narv_sys_cmd(void);

/* kind 0 firmware, 1 web content, 2 configuration file: the image type 1, 2
 * or 3 when the file is one of that kind, else 0. */
NARV_EXPORT int narv_parse_image(const char *buf, int len, int kind);

/* Writers, 0 when written. The firmware writer answers 9002 on failure (the
 * agent reports it as the transfer's fault code), the others -1. */
NARV_EXPORT int narv_write_config(const char *buf, int len);
NARV_EXPORT int narv_write_web(const char *buf, int len);
NARV_EXPORT int narv_flash_image(const char *buf, int len);

/* Upload contents: a NUL-terminated text of at most size - 1 bytes. 0, or
 * -1 when there is none or it does not fit. */
NARV_EXPORT int narv_get_config(char *buf, int size);
NARV_EXPORT int narv_get_log(char *buf, int size);

/* The full name of the WAN address parameter into a 100-byte buffer. */
NARV_EXPORT int narv_wan_param(char *buf);

#ifdef __cplusplus
}
#endif

#endif
