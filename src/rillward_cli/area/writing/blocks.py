"""The blocks layout of a check's results, for areas past a county: one GeoPackage per block of
tiles (10 x 10 km), each written by a worker as soon as its tiles' parts are, under
DIR/network/blocks/E_N.gpkg (E_N: the block's north-west corner in km, as a tile's name), and
left as it is when nothing it holds changed. Each block also gets its picture (E_N.png with its
world file). The caller writes only what is small: the index of the blocks (network/index.gpkg:
the tiles and the blocks) and one OGR VRT per layer that unites the blocks' layers."""

import hashlib
import json
import os

import numpy as np

from ...output import kept_edits
from ...tile.frame import SIZE, tile_name
from . import parts as tile_parts
from .assembly import PART_LAYERS, write_network
from ..planning.outputs import NETWORK

# Up to about a county one network.gpkg; past it, blocks.
SINGLE_UP_TO = 1000
BLOCK_TILES = 10  # tiles across a block
BLOCK_TILES_KNOB = "RILLWARD_BLOCK_TILES"  # tiles across a block (a small one for the tests)
BLOCK_PICTURE = 1200  # pixels across a block's picture
FOLDER = "network"  # DIR/network: the index, the VRTs and the blocks
BLOCKS = "blocks"
INDEX = "index.gpkg"
INDEX_PICTURE = "index.png"
UNION_LAYERS = PART_LAYERS + ("findings", "embankments")
# The blocks' form: a block of another form is written again.
BLOCK_FORM = 1


def layout_of(given, tiles):
    """The layout a check writes: as given, else by the area's size."""
    if given:
        return given
    return "single" if tiles <= SINGLE_UP_TO else "blocks"


def tiles_across():
    try:
        return max(1, int(os.environ.get(BLOCK_TILES_KNOB, BLOCK_TILES)))
    except ValueError:
        return BLOCK_TILES


def block_corner(west, north, per):
    """The north-west corner of the block of PER x PER tiles that holds the point or tile corner."""
    side = per * SIZE
    return np.floor(np.asarray(west, float) / side) * side, np.ceil(np.asarray(north, float) / side) * side


def block_of_points(x, y, per):
    """The block that holds each point (western, then northern, on an edge, as a tile)."""
    side = per * SIZE
    west = np.ceil(np.asarray(x, float) / side - 1) * side
    north = np.floor(np.asarray(y, float) / side) * side + side
    return west, north


def block_specs(tiles, specs, table, bands, orphans, out, crs, lines, layer, per):
    """What each block's writer gets: its name and corner, its tiles' parts (the indexes of SPECS,
    the tiles' layer writers), its findings' rows of TABLE and embankments of BANDS (by where they
    lie), the features of ORPHANS (in the first block). An area without a part has one empty block."""
    folder = os.path.join(os.path.abspath(out), FOLDER, BLOCKS)
    by_tile = {t.name: t for t in tiles}
    corner = {}
    for n, s in enumerate(specs):
        t = by_tile[s["name"]]
        w, nn = block_corner(t.west, t.north - SIZE / 2, per)
        corner.setdefault((float(w), float(nn)), []).append(n)
    for t in tiles:  # blocks of tiles without a part still hold their findings
        w, nn = block_corner(t.west, t.north - SIZE / 2, per)
        corner.setdefault((float(w), float(nn)), [])
    fw, fn = block_of_points(table["x"], table["y"], per)
    # Rows without a point (the reviewer's, kept as they are) go to the first block.
    nowhere = ~(np.isfinite(fw) & np.isfinite(fn))
    ends = np.asarray((bands or {}).get("ends", np.zeros((0, 2, 2)))).reshape(-1, 2, 2)
    mid = ends.mean(axis=1) if len(ends) else np.zeros((0, 2))
    bw, bn = block_of_points(mid[:, 0], mid[:, 1], per)
    for w, nn in set(zip(fw[~nowhere].tolist(), fn[~nowhere].tolist())) | set(zip(bw.tolist(), bn.tolist())):
        corner.setdefault((w, nn), [])
    if not corner:
        corner[(0.0, float(per * SIZE))] = []
    out_specs = []
    for k, ((w, nn), members) in enumerate(sorted(corner.items(), key=lambda c: (-c[0][1], c[0][0]))):
        rows = np.flatnonzero((fw == w) & (fn == nn) | (nowhere & (k == 0)))
        mine = np.flatnonzero((bw == w) & (bn == nn))
        out_specs.append({
            "name": tile_name(w, nn), "west": w, "north": nn, "per": per, "folder": folder, "crs": crs,
            "lines": lines, "layer": layer, "members": members,
            "tile_folders": [specs[n]["folder"] for n in members],
            "tile_corners": [(specs[n]["west"], specs[n]["north"]) for n in members],
            "findings": {key: np.asarray(v)[rows] for key, v in table.items()},
            "bands": {key: np.asarray(v)[mine] for key, v in bands.items()} if bands else None,
            "orphans": orphans if k == 0 else None})
    return out_specs


def block_key(spec, part_keys):
    h = hashlib.sha256(repr((BLOCK_FORM, tile_parts.PART_FORM, spec["crs"], spec["lines"], spec["layer"],
                             spec["per"], sorted(part_keys))).encode())
    groups = [spec["findings"], spec["bands"] or {}, spec["orphans"] or {}]
    for group in groups:
        for key in sorted(group):
            v = np.asarray(group[key])
            h.update(key.encode() + (repr(v.tolist()).encode() if v.dtype == object else v.tobytes()))
    return h.hexdigest()


def paths(spec):
    base = os.path.join(spec["folder"], spec["name"])
    return {"gpkg": base + ".gpkg", "png": base + ".png", "world": base + ".pgw", "record": base + ".json",
            "staged_gpkg": base + ".part.gpkg", "staged_png": base + ".part.png", "staged_world": base + ".part.pgw",
            "staged_record": base + ".next.part.json"}


def read_record(path):
    try:
        with open(path) as fh:
            return json.load(fh)
    except (OSError, ValueError):
        return None


def write_block(spec, *drawn):
    """A block's GeoPackage from its tiles' parts (DRAWN: what each one's layers task gave, with
    its key; the envelopes are read beside each part), its findings and embankments, and its picture, under staged names
    that put_in_place() renames; nothing written when the block there holds the same. Returns its
    layers' rows and extents, whether it was written, and what the user edited in the one there."""
    os.makedirs(spec["folder"], exist_ok=True)
    p = paths(spec)
    key = block_key(spec, [d["key"] for d in drawn])
    record = read_record(p["record"])
    changed = kept_edits.edits(p["gpkg"], p["record"])
    if record and record.get("key") == key and changed is None and os.path.exists(p["gpkg"]) and \
            os.path.exists(p["png"]):
        return {"name": spec["name"], "rewritten": False, "layers": record["layers"], "changed": None}
    parts = [(os.path.join(f, tile_parts.LAYERS), None) for f in spec["tile_folders"]]  # envelopes beside each
    for staged in (p["staged_gpkg"], p["staged_record"]):
        if os.path.exists(staged):
            os.remove(staged)
    layers = write_network(p["staged_gpkg"], parts, None, spec["findings"], spec["bands"], spec["crs"], spec["lines"],
                           spec["layer"], spec["orphans"])
    draw_block(p["staged_png"], p["staged_world"], spec, [d.get("block_thumbnail") for d in drawn])
    kept_edits.remember(p["staged_gpkg"], p["staged_record"])
    with open(p["staged_record"]) as fh:
        written = json.load(fh)
    written.update(key=key, layers=layers)
    with open(p["staged_record"], "w") as fh:
        json.dump(written, fh)
    return {"name": spec["name"], "rewritten": True, "layers": layers, "changed": changed}


def draw_block(png, world, spec, thumbnails):
    """The block's picture: its tiles' own pictures at the block's pixel, one PNG of
    BLOCK_PICTURE pixels across, north up, clear where there is no line, with its world file."""
    import matplotlib.image

    from ...output.area_map import mosaic

    per = spec["per"]
    size = block_thumbnail_size(per)
    drawn = [(w, n, t) for (w, n), t in zip(spec["tile_corners"], thumbnails) if t]
    image = mosaic(drawn, size, spec["west"], spec["north"], per, per)
    matplotlib.image.imsave(png, np.clip(image, 0, 1), format="png", pil_kwargs={"compress_level": 3})
    cell = SIZE / size
    # A world file: the GIS places the picture on the map by it (the centre of the upper left pixel).
    with open(world, "w") as fh:
        fh.write(f"{cell!r}\n0\n0\n{-cell!r}\n{spec['west'] + cell / 2!r}\n{spec['north'] - cell / 2!r}\n")


def block_thumbnail_size(per):
    return max(4, BLOCK_PICTURE // per)


def write_index(out, made, tiles, results, crs, counts):
    """DIR/network/index.gpkg (the tiles and the blocks) and a VRT per layer over the blocks
    MADE (what write_block() gave), under staged names that put_in_place() renames; COUNTS: the
    findings' {kind: (rows, open rows)} for their style."""
    import shapely

    from ...gpkg import write_layer
    from ...output.layer_styles import add_styles
    from ...output.vrt_index import write_union
    from .tiles_layer import tile_rows, write_tiles

    folder = os.path.join(out, FOLDER)
    index = staged_index(out)
    if os.path.exists(index):
        os.remove(index)
    write_tiles(index, tile_rows(tiles, results), crs, first=True)
    per = tiles_across()
    side = per * SIZE
    names = [d["name"] for d in made]
    corners = np.array([[float(v) for v in n.split("_")] for n in names]) * SIZE
    write_layer(index, "blocks", shapely.box(corners[:, 0], corners[:, 1] - side, corners[:, 0] + side, corners[:, 1]),
                "Polygon", {"block": np.array(names, dtype=object),
                            "path": np.array([f"{BLOCKS}/{n}.gpkg" for n in names], dtype=object),
                            **{t: np.array([d["layers"][t]["rows"] for d in made], np.int64)
                               for t in ("polylines", "features", "findings")}}, crs)
    add_styles(index)
    for layer in UNION_LAYERS:
        sources = [(f"{BLOCKS}/{d['name']}.gpkg", d["layers"][layer]["rows"], d["layers"][layer]["extent"])
                   for d in made]
        write_union(folder, layer, sources, crs, STAGED_SUFFIX, counts if layer == "findings" else None)
    write_qlr(out, crs, counts)


def write_qlr(out, crs, counts):
    """The staged network.qlr of the blocks: the VRTs over the blocks, and the layers of the staged
    index (the tiles, the blocks, the culverts)."""
    from ...output import layer_definition as qlr
    from ...output.vrt_index import GEOMETRY_TYPES

    folder = os.path.join(out, FOLDER)
    geometry = {n: "LineString" if GEOMETRY_TYPES.get(n, "wkbLineString") == "wkbLineString" else "Point"
                for n in UNION_LAYERS}
    qlr.write_layer_definition(os.path.join(folder, qlr.NAME + STAGED_SUFFIX), os.path.basename(os.path.abspath(out)),
                               qlr.vrt_layers(UNION_LAYERS, geometry, crs, counts) +
                               qlr.geopackage_layers(staged_index(out), f"./{INDEX}"))


def staged_index(out):
    return os.path.join(out, FOLDER, INDEX[:-5] + ".part.gpkg")


def write_culverts(out, cut, crs, counts):
    """The corrected copy's connectors (CUT: its culverts) as the layer culverts of the staged
    index: area-wide and small, beside the tiles and the blocks, where the copy they were cut into
    is one file too; the staged network.qlr written again to list it."""
    from ...output import culverts

    culverts.write_culverts(staged_index(out), cut["table"], crs)
    write_qlr(out, crs, counts)


STAGED_SUFFIX = ".next.part"


def put_in_place(out, made, say, review=None):
    """The blocks written (each kept beside where the user edited the one there), the index, the
    VRTs and their styles put in place; the blocks no longer in the area removed."""
    folder = os.path.join(out, FOLDER)
    blocks_folder = os.path.join(folder, BLOCKS)
    for d in made:
        if not d["rewritten"]:
            continue
        p = paths({"folder": blocks_folder, "name": d["name"]})
        if d["changed"] and os.path.exists(p["gpkg"]):
            holders = kept_edits.held_by(p["gpkg"])
            kept = kept_edits.keep_copy(p["gpkg"]) if holders else kept_edits.keep_beside(p["gpkg"])
            from ...output.review_status import carried_words

            say(f"{p['gpkg']} was edited after its check wrote it ({kept_edits.described(d['changed'])}): kept it as "
                f"{kept}; {carried_words(review)}")
        holders = kept_edits.held_by(p["gpkg"]) if os.path.exists(p["gpkg"]) else []
        if holders:
            kept_edits.write_into(p["staged_gpkg"], p["gpkg"])
            say(f"{p['gpkg']} is open in {kept_edits.described_holders(holders)}: wrote the new block into that file "
                f"itself, so the edits made there from now on land in it; reload its layers there to see them")
        else:
            os.replace(p["staged_gpkg"], p["gpkg"])
        os.replace(p["staged_png"], p["png"])
        os.replace(p["staged_world"], p["world"])
        os.replace(p["staged_record"], p["record"])
    os.replace(os.path.join(folder, INDEX[:-5] + ".part.gpkg"), os.path.join(folder, INDEX))
    from ..planning.outputs import INDEX_PICTURE as picture, STAGED

    os.replace(os.path.join(folder, STAGED[picture]), os.path.join(folder, picture))
    for e in os.scandir(folder):
        if e.name.endswith(STAGED_SUFFIX):
            os.replace(e.path, e.path[:-len(STAGED_SUFFIX)])
    wanted = {d["name"] for d in made}
    for e in os.scandir(blocks_folder):
        stem, ext = os.path.splitext(e.name)
        if ext in (".gpkg", ".png", ".pgw", ".json") and "." not in stem and stem not in wanted:
            os.remove(e.path)


def put_aside(out, say):
    """The blocks of an earlier check, once one network.gpkg holds the results: DIR/network kept
    beside as DIR/network.edited-DATE when the user edited a block, else removed."""
    import datetime
    import shutil

    folder = os.path.join(out, FOLDER)
    if not os.path.isdir(folder):
        return
    blocks_folder = os.path.join(folder, BLOCKS)
    edited = []
    if os.path.isdir(blocks_folder):
        for e in os.scandir(blocks_folder):
            stem, ext = os.path.splitext(e.name)
            if ext == ".gpkg" and "." not in stem and kept_edits.edits(e.path, os.path.join(blocks_folder,
                                                                                            stem + ".json")):
                edited.append(e.name)
    if edited:
        target = f"{folder}.edited-{datetime.datetime.now().strftime('%Y%m%d-%H%M%S')}"
        os.replace(folder, target)
        say(f"the blocks {', '.join(sorted(edited))} were edited after their check wrote them: kept {folder} as "
            f"{target}; the results are now in one network.gpkg")
    else:
        shutil.rmtree(folder)


def old_findings_path(out, layout):
    """Where the last check's findings are (their review is carried over): the layout's own
    file first, else the other layout's. The blocks are read each from its own file: a column a
    reviewer added in one block is in no union of them."""
    single = os.path.join(out, NETWORK)
    folder = os.path.join(out, FOLDER, BLOCKS)
    try:
        union = sorted(e.path for e in os.scandir(folder) if e.name.endswith(".gpkg") and "." not in e.name[:-5])
    except OSError:
        union = []
    first, second = (single, union) if layout == "single" else (union, single)
    return first if first and os.path.exists(first[0] if isinstance(first, list) else first) else second


def blocks_of(plan, options, g, specs, per, lines, gone_as=None):
    """The findings' review (carried over from the last check's: reviewed_table()), and what each
    block's writer gets."""
    from ...output import review_status
    from .assembly import finding_tiles

    tiles, out = plan.tiles, options.out
    found = g["findings"]
    table, review = review_status.reviewed_table(found, finding_tiles(found, tiles),
                                                 review_status.old_findings(old_findings_path(out, "blocks")),
                                                 plan.places, gone_as)
    still_open = table["status"] == "open"
    g["review_counts"] = {k: (int((table["kind"] == k).sum()), int(((table["kind"] == k) & still_open).sum()))
                          for k in np.unique(table["kind"].astype(str))}
    orphans = tile_parts.feature_part(g["feature_verdict"], g["orphans"], g["fids"], g.get("feature_role")) if len(g["orphans"]) else None
    return review, block_specs(tiles, specs, table, found.get("bands"), orphans, out, plan.crs, lines,
                               plan.layer, per)
