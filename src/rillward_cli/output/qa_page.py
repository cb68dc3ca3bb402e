"""The QA report as one HTML page that opens offline: its images inside it (data URIs), its links
to the sections of the page and to the files beside it; every text from the data escaped."""

import base64
import html

STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 62em; color: #222; line-height: 1.35; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; } h2 { font-size: 1.2em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.92em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
nav a { margin-right: 1em; } .maps { display: flex; flex-wrap: wrap; gap: 0.8em; }
figure { margin: 0; } figcaption { font-size: 0.85em; color: #555; } .note { color: #555; font-size: 0.9em; }
img { max-width: 100%; height: auto; }
"""


def text(value):
    return html.escape("" if value is None else str(value), quote=True)


def anchor(kind):
    return "kind-" + "".join(c if c.isalnum() or c in "-_" else "-" for c in str(kind))


def image(png, alt):
    return f'<img src="data:image/png;base64,{base64.b64encode(png).decode("ascii")}" alt="{text(alt)}">'


def table(head, rows, numeric=()):
    cells = "".join(f"<th>{text(h)}</th>" for h in head)
    body = []
    for row in rows:
        tds = []
        for k, v in enumerate(row):
            if isinstance(v, Html):
                tds.append(f"<td>{v}</td>")
            else:
                tds.append(f'<td class="n">{text(v)}</td>' if k in numeric else f"<td>{text(v)}</td>")
        body.append("<tr>" + "".join(tds) + "</tr>")
    return f"<table><thead><tr>{cells}</tr></thead><tbody>{''.join(body)}</tbody></table>"


class Html(str):
    """Markup made here, put into a cell as it is."""


def link(href, label):
    return Html(f'<a href="{text(href)}">{text(label)}</a>')


def page(qa):
    """The page's text from QA, the report's figures (see qa_report.report_figures)."""
    statuses = qa["statuses"]
    parts = [f"<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{text(qa['title'])}</title>"
             f"<style>{STYLE}</style></head><body>",
             f"<h1>{text(qa['title'])}</h1>",
             f"<p class=\"note\">{text(qa['subtitle'])}</p>",
             '<nav><a href="#inputs">Inputs and options</a><a href="#verdict">Verdict</a><a href="#checks">Checks</a>'
             '<a href="#maps">Maps</a><a href="#sample">Sample for review</a><a href="#review">Review state</a>'
             '<a href="#files">Files</a></nav>']
    parts.append('<h2 id="inputs">Inputs and options</h2>')
    parts.append(table(("input", "value"), qa["inputs"]))
    parts.append(table(("option", "value", "what it means"), qa["options"]))
    parts.append('<h2 id="verdict">Verdict</h2>')
    parts.append(table(("features", "count", "share"), qa["verdict"], numeric=(1, 2)))
    parts.append('<h2 id="checks">Checks</h2>')
    parts.append('<p class="note">Per kind of finding: how many, per 1,000 features checked, and their review '
                 'state. Severity 1 is to fix, 2 to check, 3 a note.</p>')
    rows = [(link("#" + anchor(c["kind"]), c["kind"]), c["severity"], c["count"], c["rate"],
             *[c["statuses"].get(s, 0) for s in statuses], c["means"]) for c in qa["checks"]]
    parts.append(table(("kind", "severity", "findings", "per 1,000 features", *statuses, "what it means"), rows,
                       numeric=tuple(range(1, 4 + len(statuses)))) if rows else "<p>No findings.</p>")
    parts.append('<h2 id="maps">Maps</h2>')
    if qa.get("overview"):
        parts.append(f"<figure>{image(qa['overview'], 'the overview map')}<figcaption>The check's overview "
                     f"map.</figcaption></figure>")
    parts.append('<div class="maps">')
    for c in qa["checks"]:
        png = qa["maps"].get(c["kind"])
        if png:
            parts.append(f'<figure id="{anchor(c["kind"])}">{image(png, c["kind"] + " findings")}'
                         f'<figcaption>{text(c["kind"])}: {text(c["count"])}</figcaption></figure>')
    parts.append("</div>")
    parts.append('<h2 id="sample">Sample for visual review</h2>')
    parts.append(f'<p class="note">{text(qa["sample_note"])}</p>')
    parts.append(table(("#", "stratum", "feature (source_fid)", "verdict", "x", "y", "findings"), qa["sample"],
                       numeric=(0, 2, 4, 5)))
    parts.append('<h2 id="review">Review state</h2>')
    parts.append(table(("status", "findings"), [(s, qa["review_totals"].get(s, 0)) for s in statuses],
                       numeric=(1,)))
    if qa["reviewers"]:
        parts.append(table(("reviewed by", "findings", "first", "last"), qa["reviewers"], numeric=(1,)))
    else:
        parts.append('<p class="note">No finding records who reviewed it (reviewed_by, reviewed_at).</p>')
    parts.append('<h2 id="files">Files</h2>')
    parts.append("<ul>" + "".join(f"<li>{link(href, label)}</li>" for label, href in qa["files"]) + "</ul>")
    parts.append("</body></html>")
    return "\n".join(parts)
