"""The least a task can cost: fork a child that sets an attribute of a new manager namespace,
join it and read the attribute back. Prints the median cost of one such round in seconds."""

import multiprocessing
import statistics
import sys
import time


def _child(namespace):
    namespace.result = "passed"


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    context = multiprocessing.get_context("fork")
    costs = []
    with context.Manager() as manager:
        for _ in range(rounds):
            start = time.perf_counter()
            namespace = manager.Namespace()
            child = context.Process(target=_child, args=(namespace,))
            child.start()
            child.join()
            assert namespace.result == "passed"
            costs.append(time.perf_counter() - start)
    print(statistics.median(costs))


if __name__ == "__main__":
    main()
