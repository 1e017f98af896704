import contextlib
import os
import signal
import sys
import threading

import pytest


@contextlib.contextmanager
def ctrl_c_once_the_lock_is_let_go():
    """Sends SIGINT to this process, as a terminal would, from a thread that
    can run only once the main thread lets the interpreter lock go, as an
    operation under a compiled metric does for its C++ part. A long switch
    interval keeps Python code from letting it go before: the signal comes
    inside the first such operation of the block."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run in the main thread only")
    go = threading.Event()

    def interrupt():
        go.wait()
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    sender.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        go.set()
        yield
    finally:
        sys.setswitchinterval(interval)
        sender.join()
