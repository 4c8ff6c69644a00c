"""The agent's System V message queue seen from a test: its key (made from
the configuration directory's param.xml), whether it exists and with which
permissions, and its removal once the agent is gone (queues outlive the
processes that made them)."""

import ctypes
import os

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.ftok.restype = ctypes.c_int
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgget.restype = ctypes.c_int
_libc.msgctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
_libc.msgctl.restype = ctypes.c_int

IPC_RMID = 0
PROJECT_ID = 255


def key_of(param_xml):
    """ftok(param_xml, 255), or None when the file is missing."""
    if not os.path.exists(param_xml):
        return None
    key = _libc.ftok(os.fsencode(param_xml), PROJECT_ID)
    return None if key == -1 else key & 0xFFFFFFFF


def info(key):
    """{'id', 'perms', 'messages'} of the queue with this key, from
    /proc/sysvipc/msg, or None."""
    with open("/proc/sysvipc/msg") as f:
        lines = f.read().splitlines()
    head = lines[0].split()
    for line in lines[1:]:
        row = dict(zip(head, line.split()))
        if int(row["key"]) & 0xFFFFFFFF == key:
            return {"id": int(row["msqid"]), "perms": int(row["perms"], 8),
                    "messages": int(row["qnum"])}
    return None


def remove(param_xml):
    """Removes the queue of this definition file, if there is one."""
    key = key_of(param_xml)
    if key is None:
        return
    found = info(key)
    if found is not None:
        _libc.msgctl(found["id"], IPC_RMID, None)
