"""rillward report-qa: the QA report of a check, DIR/qa.html and DIR/findings.csv, to hand in."""

import sys
import time


def report_qa(folder, seed=0, size=None):
    from ..output.qa_report import SAMPLE, write_qa

    started = time.perf_counter()
    page, table, qa = write_qa(folder, seed=seed, size=SAMPLE if size is None else size)
    counts = ", ".join(f"{c['count']} {c['kind']}" for c in qa["checks"]) or "no findings"
    print(f"rillward report-qa: wrote {page} ({counts}; a sample of {len(qa['sample'])} features for visual review, "
          f"seed {seed}) and {table} in {time.perf_counter() - started:.1f} s; open {page} in a browser",
          file=sys.stderr, flush=True)
    return 0
