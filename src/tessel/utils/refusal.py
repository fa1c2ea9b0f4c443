"""What a server recorded when it turned a connection away, for every process of the run to read.

A server at a limit of the machine (see :mod:`tessel.utils.accepting`) turns a connection away by
closing it, without a word: its requester only meets a connection that ends. A ``Refusal`` is
made by the process that starts the server, before the server's process is forked from it, in
memory that both share with every process forked from the starter later (a task child): the
server records why there, and its requester, or any other process of the run, reads it.
"""

import mmap
import os

__all__ = ["Refusal", "keep", "refused"]


class Refusal:
    """Why a server turned a connection away; the first refusal is kept."""

    SIZE = 1024

    def __init__(self):
        # Anonymous and shared: no descriptor is held for it, and a fork shares it.
        self._memory = mmap.mmap(-1, self.SIZE)
        self.starter = os.getpid()

    def record(self, text):
        if self._memory[0]:
            return
        data = text.encode("utf-8", "replace")[: self.SIZE - 1]
        self._memory[1 : 1 + len(data)] = data
        # Set last: a reader that sees it reads the whole text.
        self._memory[0] = 1

    def read(self):
        """The refusal's text; None while there has been none."""
        if not self._memory[0]:
            return None
        end = self._memory.find(b"\0", 1)
        return self._memory[1 : end if end > 0 else self.SIZE].decode("utf-8", "replace")


# Per process: the record of each server that this process (or the one it was forked from)
# started, by the server's address.
_kept = {}


def keep(address, refusal):
    """Makes ``refusal`` the record read for the server at ``address``."""
    _kept[address] = refusal


def refused(address):
    """The text of the refusal of the server at ``address``; None where it has turned no
    connection away (or this process cannot tell)."""
    refusal = _kept.get(address)
    return None if refusal is None else refusal.read()
