"""Child processes that tests stop with a signal."""

import signal


def default_signals():
    """A preexec_fn: in the child, INT, TERM and HUP act as they do by
    default, even when the test run itself was started with them ignored
    (under nohup, or as a shell's background job); a program keeps a signal
    that was ignored when it started ignored."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)
