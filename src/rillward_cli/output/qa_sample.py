"""The stratified random sample of features a reviewer looks at by eye: every stratum present (each
verdict, each kind of finding, the special cases: headwaters, confluences, road crossings,
culverts, isolated networks) gets at least one feature, the rest of the sample is shared among the
strata by their size; the same seed and data give the same sample."""

import numpy as np


def stratified_sample(strata, size, seed):
    """STRATA: name -> feature ids (any order, repeats allowed). Returns (ids, names): at most
    max(SIZE, number of strata) distinct features, each with the stratum it was drawn for."""
    rng = np.random.default_rng(seed)
    pools = {name: np.unique(np.asarray(ids, np.int64)) for name, ids in sorted(strata.items())}
    pools = {name: ids for name, ids in pools.items() if len(ids)}
    chosen, names = [], []
    taken = np.zeros(0, np.int64)

    def draw(name, n):
        nonlocal taken
        free = np.setdiff1d(pools[name], taken, assume_unique=True)
        if n <= 0 or not len(free):
            return
        pick = rng.choice(free, size=min(n, len(free)), replace=False)
        chosen.append(pick)
        names.extend([name] * len(pick))
        taken = np.union1d(taken, pick)

    # The rarest first: a headwater that is also a flip still leaves a flip for the flips.
    for name in sorted(pools, key=lambda k: (len(pools[k]), k)):
        draw(name, 1)
    if pools:
        # The sample shared by the strata's sizes, at least one each: the one each already has.
        sizes = np.array([len(v) for v in pools.values()], float)
        share = size * sizes / sizes.sum()
        quota = np.maximum(np.floor(share).astype(int), 1)
        while quota.sum() > max(size, len(quota)):
            quota[np.argmax(np.where(quota > 1, quota - share, -np.inf))] -= 1
        while quota.sum() < size:
            quota[np.argmax(share - quota)] += 1
        for name, n in zip(pools, quota):
            draw(name, int(n) - 1)
    ids = np.concatenate(chosen) if chosen else np.zeros(0, np.int64)
    order = np.argsort(ids, kind="stable")
    return ids[order], np.array(names, dtype=object)[order]
