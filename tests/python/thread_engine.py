"""An engine for nearix._sharded whose workers are threads of this process,
with faults on demand: a worker can be killed before any call, which loses
its actors and fails their calls as a lost machine's would. Arguments,
answers and errors cross by pickle, as they cross a process boundary on a
real cluster."""

import concurrent.futures as cf
import pickle
import threading

from nearix._engine import unsendable
from nearix._sharded import WorkerLost


class ThreadActor:
    def __init__(self, worker, instance):
        self.worker = worker
        self.instance = instance
        self.stopped = False


class ThreadEngine:
    def __init__(self, workers=3):
        self._pools = {}
        self._dead = set()
        self._local = threading.local()
        self.calls = []  # (worker, method, args) of every call made
        # before(worker, method, count) runs on the worker before each call;
        # count is how many calls of that method the engine has made so far.
        self.before = None
        self._counts = {}
        self._lock = threading.Lock()
        for _ in range(workers):
            self.add_worker()

    def add_worker(self):
        name = f"w{len(self._pools)}"
        self._pools[name] = cf.ThreadPoolExecutor(1, thread_name_prefix=name)
        return name

    def kill(self, worker):
        self._dead.add(worker)

    def current_worker(self):
        """The worker whose call is running on this thread."""
        return getattr(self._local, "worker", None)

    def workers(self):
        return sorted(w for w in self._pools if w not in self._dead)

    def start(self, cls, args, worker):
        if worker in self._dead:
            raise WorkerLost(worker)
        return ThreadActor(worker, self._pools[worker].submit(cls, *args).result())

    def call(self, actor, method, *args):
        with self._lock:
            count = self._counts[method] = self._counts.get(method, 0) + 1
            self.calls.append((actor.worker, method, args))
        try:
            payload = pickle.dumps(args)
        except Exception:
            return failed(unsendable(method, args))

        def run():
            self._local.worker = actor.worker
            if self.before is not None:
                self.before(actor.worker, method, count)
            if actor.worker in self._dead or actor.stopped:
                raise WorkerLost(actor.worker)
            try:
                answer = getattr(actor.instance, method)(*pickle.loads(payload))
            except Exception as error:
                raise arrived(error) from None
            if actor.worker in self._dead:
                raise WorkerLost(actor.worker)
            return pickle.loads(pickle.dumps(answer))

        if actor.worker in self._dead:
            return failed(WorkerLost(actor.worker))
        return self._pools[actor.worker].submit(run)

    def stop(self, actor):
        actor.stopped = True

    def actors_of(self, index):
        """The live instances of each shard of ``index`` (for checks)."""
        return [[r.actor.instance for r in replicas] for replicas in index._replicas]

    def shutdown(self):
        for pool in self._pools.values():
            pool.shutdown(wait=True)


def failed(error):
    future = cf.Future()
    future.set_exception(error)
    return future


def arrived(error):
    """The error as the caller of a remote actor receives it."""
    try:
        return pickle.loads(pickle.dumps(error))
    except Exception as lost:
        return RuntimeError(f"the error of the call cannot be read here: {lost!r}")
