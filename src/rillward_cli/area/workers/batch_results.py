"""The results of tasks that finished, fetched from their workers together: one round trip per
batch of tiles, not one blocking fetch per tile. A task that failed, or whose result went with
its worker before it came, is fetched alone, so that its error is its own."""


def batch_results(client, futures):
    """{future: (True, result) or (False, its exception)} for FUTURES (all of them done), in their
    order."""
    done = [f for f in futures if f.status == "finished"]
    got = {}
    if done:
        try:
            got = {f: (True, v) for f, v in zip(done, client.gather(done, errors="raise"))}
        except Exception:  # one of them was lost meanwhile: each alone below
            got = {}
    for f in futures:
        if f not in got:
            try:
                got[f] = (True, f.result())
            except Exception as e:
                got[f] = (False, e)
    return {f: got[f] for f in futures}
