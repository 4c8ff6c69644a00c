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
    """{'id', 'perms', 'messages', 'uid', 'cuid'} of the queue with this
    key, from /proc/sysvipc/msg, or None."""
    with open("/proc/sysvipc/msg") as f:
        lines = f.read().splitlines()
    head = lines[0].split()
    for line in lines[1:]:
        row = dict(zip(head, line.split()))
        if int(row["key"]) & 0xFFFFFFFF == key:
            return {"id": int(row["msqid"]), "perms": int(row["perms"], 8),
                    "messages": int(row["qnum"]), "uid": int(row["uid"]), "cuid": int(row["cuid"])}
    return None


def remove(param_xml):
    """Removes the queue of this definition file, if there is one."""
    key = key_of(param_xml)
    if key is None:
        return
    found = info(key)
    if found is not None:
        _libc.msgctl(found["id"], IPC_RMID, None)


_libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.msgsnd.restype = ctypes.c_int
IPC_CREAT = 0o1000
IPC_NOWAIT = 0o4000


def as_user(uid, action):
    """Runs action() in a forked child with the given user and group ID
    (the caller must be root); its result (a small int) or the errno it
    raised, as the child reports it through a pipe."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            result = action()
        except OSError as e:
            result = -e.errno
        except BaseException:
            result = -1000
        os.write(w, str(result).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        out = f.read()
    os.waitpid(pid, 0)
    return int(out)


def make_queue(key, mode=0o666):
    """msgget(key, IPC_CREAT | mode): the queue's ID, or -errno."""
    qid = _libc.msgget(key, IPC_CREAT | mode)
    return qid if qid >= 0 else -ctypes.get_errno()


def send(qid, text, mtype=1):
    """One message (a long type, then 256 bytes of text): 0 or -errno."""
    buf = ctypes.create_string_buffer(ctypes.sizeof(ctypes.c_long) + 256)
    ctypes.c_long.from_buffer(buf).value = mtype
    data = text.encode()[:255]
    ctypes.memmove(ctypes.addressof(buf) + ctypes.sizeof(ctypes.c_long), data, len(data))
    r = _libc.msgsnd(qid, buf, 256, IPC_NOWAIT)
    return 0 if r == 0 else -ctypes.get_errno()
