"""The run's multiprocessing manager (``runtime.synchro``): shared objects for forked task children.

``RunManager`` is the standard ``SyncManager`` of the fork context; only its ``Namespace()`` and
``dict()`` are made more cheaply. The standard way opens three authenticated connections to the
manager for each new object (one creates it, one takes the proxy's reference, one lets the
creation's reference go); here the proxy takes over the creation's reference, so making one
costs a single connection. Every task makes a namespace and several task children talk to the
manager at once, so the manager's own work is what limits how many tasks a second a run can
start. The proxies behave as the standard ones in every other way (a garbage-collected proxy
lets its object go; they pickle and work in forked children).
"""

import multiprocessing
import multiprocessing.managers as managers
from multiprocessing import util

__all__ = ["RunManager"]


class _AdoptingProxy:
    """A proxy that can take over the reference that its object's creation holds."""

    def _adopt_reference(self):
        # What BaseProxy._incref records for a reference it takes, without the connection.
        self._idset.add(self._id)
        state = self._manager and self._manager._state
        self._close = util.Finalize(
            self,
            managers.BaseProxy._decref,
            args=(self._token, self._authkey, state, self._tls, self._idset, self._Client),
            exitpriority=10,
        )


class NamespaceProxy(_AdoptingProxy, managers.NamespaceProxy):
    pass


class DictProxy(_AdoptingProxy, managers.DictProxy):
    pass


class RunManager(managers.SyncManager):
    """``SyncManager`` whose ``Namespace()`` and ``dict()`` cost one connection each."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("ctx", multiprocessing.get_context("fork"))
        super().__init__(*args, **kwargs)

    def _adopted(self, typeid, proxytype, *args, **kwargs):
        token, exposed = self._create(typeid, *args, **kwargs)
        proxy = proxytype(
            token,
            self._serializer,
            manager=self,
            authkey=self._authkey,
            exposed=exposed,
            incref=False,
        )
        proxy._adopt_reference()
        return proxy

    def Namespace(self, **kwargs):
        return self._adopted("Namespace", NamespaceProxy, **kwargs)

    def dict(self, *args, **kwargs):
        return self._adopted("dict", DictProxy, *args, **kwargs)
