"""The fake board's direction files, read back as the kernel's are.

    fakeboard_gpio.py GPIO_DIR READY_FILE

The kernel's gpioN/direction takes "in", "out", "high" or "low" and reads
back "in" or "out". A plain file keeps what was written, so this watches
every gpioN/direction under GPIO_DIR (inotify) and, once a writer has closed
one, rewrites what it holds as the kernel would show it: "high", "low" and
"out" as "out\\n", "in" as "in\\n". Anything else (a file a test made empty,
a device node put in its place) is left alone. The level that "high" and
"low" set is the value file's business: the tests read it from the strace
log. Creates READY_FILE once it watches; ends with its parent (the board's
command)."""
import ctypes
import os
import select
import signal
import stat
import struct
import sys

IN_CLOSE_WRITE = 0x00000008
PR_SET_PDEATHSIG = 1
libc = ctypes.CDLL(None, use_errno=True)


def kernel_form(text):
    for prefix, shown in ((b"high", b"out\n"), (b"low", b"out\n"), (b"out", b"out\n"), (b"in", b"in\n")):
        if text.startswith(prefix):
            return shown
    return None


def settle(path):
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return
        with open(path, "rb") as f:
            text = f.read(16)
        shown = kernel_form(text)
        if shown is not None and shown != text:
            with open(path, "wb") as f:
                f.write(shown)
    except OSError:
        pass  # gone or replaced meanwhile: nothing to show


def main():
    gpio, ready = sys.argv[1], sys.argv[2]
    parent = os.getppid()
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:
        return
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        sys.exit(f"fakeboard_gpio: inotify_init1: {os.strerror(ctypes.get_errno())}")
    dirs = {}
    for name in os.listdir(gpio):
        path = os.path.join(gpio, name)
        if name.startswith("gpio") and name[4:].isdigit() and os.path.isdir(path):
            wd = libc.inotify_add_watch(fd, path.encode(), IN_CLOSE_WRITE)
            if wd < 0:
                sys.exit(f"fakeboard_gpio: watch {path}: {os.strerror(ctypes.get_errno())}")
            dirs[wd] = path
    open(ready, "w").close()
    while os.getppid() == parent:
        if not select.select([fd], [], [], 1.0)[0]:
            continue
        data = os.read(fd, 65536)
        at = 0
        while at + 16 <= len(data):
            wd, mask, cookie, size = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
            at += 16 + size
            if name == "direction" and wd in dirs:
                settle(os.path.join(dirs[wd], name))


if __name__ == "__main__":
    main()
