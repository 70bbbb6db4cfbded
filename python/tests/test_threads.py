"""Threads: training and classifying release the GIL, so that other Python threads go on;
their results do not depend on the number of threads; and Ctrl-C stops a long call within a
second with KeyboardInterrupt, leaving the estimator as it was."""

import _thread
import os
import signal
import threading
import time

import numpy as np
import pytest

from conftest import scene, scribbles
import tamrel

# A picture large enough that the calls below take seconds on one thread.
LARGE, LARGE_TRUTH = scene(height=1024, width=1024, seed=2)
SMALL, SMALL_TRUTH = scene(seed=5)


def test_results_do_not_depend_on_the_number_of_threads():
    image, truth = scene(height=96, width=128, seed=6)
    labels = scribbles(truth, share=0.5)
    models, predictions = set(), []
    for threads in (1, 2, 7):
        classifier = tamrel.PixelClassifier(preset="accurate", trees=5, seed=3, ignore=0,
                                            threads=threads).fit(image, labels)
        models.add(classifier._model.to_bytes())
        predictions.append(classifier.predict_proba(image))
    assert len(models) == 1
    assert all(np.array_equal(predictions[0], other) for other in predictions[1:])


def test_calls_from_several_threads_at_once_give_what_one_call_gives():
    estimator = tamrel.PixelClassifier(trees=8, seed=2, ignore=0, threads=3).fit(
        SMALL, scribbles(SMALL_TRUTH))
    image = np.tile(SMALL, (4, 4, 1))
    expected = estimator.predict_proba(image)
    results = [None] * 6

    def classify(i):
        results[i] = estimator.predict_proba(image)

    workers = [threading.Thread(target=classify, args=(i,)) for i in range(len(results))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert all(np.array_equal(result, expected) for result in results)


def test_a_forked_child_classifies_with_the_parents_estimator():
    # The parent's threads stay behind in a fork; the child must work without them.
    estimator = tamrel.PixelClassifier(trees=4, seed=2, threads=4).fit(SMALL, SMALL_TRUTH)
    expected = estimator.predict(SMALL)
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            same = np.array_equal(estimator.predict(SMALL), expected)
            same &= np.array_equal(estimator.set_params(threads=3).predict(SMALL), expected)
            same &= np.array_equal(estimator.set_params(threads=4).predict(SMALL), expected)
            os.write(writer, b"same" if same else b"different")
        finally:
            os._exit(0)
    os.close(writer)
    deadline = time.monotonic() + 30
    while os.waitpid(child, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            pytest.fail("the child hung, waiting for the parent's threads")
        time.sleep(0.05)
    assert os.read(reader, 16) == b"same"
    os.close(reader)


def many_trees():
    return tamrel.PixelClassifier(trees=100, seed=1, ignore=0, threads=1).fit(
        LARGE, scribbles(LARGE_TRUTH, share=0.002))


# The long calls: what to make beforehand, and the call. Each takes seconds without a stop.
LONG_CALLS = {
    "fit on one thread": (lambda: tamrel.PixelClassifier(trees=400, depth=8, seed=1, threads=1),
                          lambda estimator: estimator.fit(LARGE, LARGE_TRUTH)),
    "fit on four threads": (
        lambda: tamrel.PixelClassifier(trees=400, depth=8, seed=1, threads=4),
        lambda estimator: estimator.fit(LARGE, LARGE_TRUTH)),
    "partial_fit": (
        lambda: tamrel.PixelClassifier(trees=400, depth=8, seed=1, threads=2).fit(
            SMALL, SMALL_TRUTH),
        lambda estimator: estimator.partial_fit(LARGE, LARGE_TRUTH)),
    "predict": (many_trees, lambda estimator: estimator.predict(np.tile(LARGE, (2, 2, 1)))),
    "predict_proba on four threads": (
        lambda: many_trees().set_params(threads=4),
        lambda estimator: estimator.predict_proba(np.tile(LARGE, (3, 3, 1)))),
}


def state_of(estimator):
    """What the estimator holds: its model's bytes, or None before any fit."""
    model = getattr(estimator, "_model", None)
    return None if model is None else model.to_bytes()


@pytest.mark.parametrize("make, call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_other_python_threads_run_meanwhile(make, call):
    estimator = make()
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    ticker = threading.Thread(target=tick)
    # A call a second long at most: a stop from another thread ends it.
    stopper = threading.Timer(1.0, _thread.interrupt_main)
    started = time.monotonic()
    ticker.start()
    stopper.start()
    try:
        call(estimator)
    except KeyboardInterrupt:
        pass
    finally:
        ended = time.monotonic()
        stopper.cancel()
        done.set()
        ticker.join()
    assert ended - started > 0.5, "the call was too short to tell"
    # Held, the GIL would let the ticker run only around the call's ends.
    within = [t for t in ticks if started + 0.1 < t < ended - 0.1]
    assert len(within) > (ended - started - 0.2) / 0.005 * 0.3


@pytest.mark.parametrize("make, call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_ctrl_c_stops_a_long_call_within_a_second(make, call):
    estimator = make()
    before = state_of(estimator)
    interrupted = []

    def interrupt():
        interrupted.append(time.monotonic())
        _thread.interrupt_main()

    stopper = threading.Timer(0.3, interrupt)
    stopper.start()
    with pytest.raises(KeyboardInterrupt):
        call(estimator)
    stopped = time.monotonic()
    stopper.join()
    assert interrupted, "the call ended before the interrupt"
    assert stopped - interrupted[0] < 1.0
    # The estimator is as it was, and goes on working.
    assert state_of(estimator) == before
    if before is None:
        with pytest.raises(tamrel.NotFittedError):
            estimator.predict(SMALL)
    estimator.set_params(trees=3, threads=2)
    if before is None:
        estimator.fit(SMALL, SMALL_TRUTH)
    assert estimator.predict(SMALL).shape == SMALL.shape[:2]
