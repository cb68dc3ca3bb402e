"""An area check from its options to its layers: the plan made in the calling process from bounds
alone (which tiles hold lines, which features and rasters each one reads), one task per tile on
Dask that reads its own features and DEM window, prepares its network by the area's rules, runs
the module on inputs in a temporary folder and keeps its results in DIR/tiles/E_N/; then the
area step over the tiles' compact graphs, each tile's layers written by a worker and copied into
DIR/network.gpkg (or, past a county, into blocks of tiles by the workers: area/blocks), and
DIR/overview.png drawn on a worker. Said through the caller's SAY."""

import dataclasses
import os
import time

import numpy as np

from .. import fs_paths
from ..errors import CliError, stop_if_signalled
from .workers import cluster
from .planning import plan as area_plan
from .planning import resume as area_resume
from .planning.input_checks import area_crs, read_lines_info
from .workers.caller_memory import give_back
from .workers.on_workers import gathered, here, submitted
from .tasks.overview import spec_of, submit_hillshade
from .tile_tasks import folder_of, raster_files, run_tasks
from ..output import layer_definition as qlr
from .planning.outputs import INDEX_PICTURE, KEPT, NETWORK, OVERVIEW, OVERVIEW_TIFF, STAGED, WRITTEN  # noqa: F401


@dataclasses.dataclass
class Plan:
    """The area as planned: its tiles, every feature row's id, the rasters, the layer read, the CRS
    (as WKT), the tiles' edge rules."""
    tiles: list
    fids: np.ndarray
    rasters: list
    layer: str
    crs: str
    rules: dict
    places: object = None
    left_out: dict = dataclasses.field(default_factory=dict)  # feature row -> why it is not checked
    shading: object = None  # the overview's hillshade, read beside the tile tasks (area/overview)
    copy: object = None  # the corrected copy as it will be written (output/corrected_copy.CopyPlan)
    given: dict = None  # the outlets and sinks the user gives, in the lines' CRS (tile/given_places)
    data_keys: dict = dataclasses.field(default_factory=dict)  # tile -> key of its data (writing/review_basis)


@dataclasses.dataclass
class CheckedArea:
    """What a check did: its tiles (those that held lines), their results, the area step's graph,
    the timing and the rasters' files it read."""
    tiles: list
    results: dict
    graph: dict
    timing: dict
    task_time: float
    raster_files: list

    def complete(self):
        """A check with a tile whose worker died is not complete: a re-run tries that tile again."""
        return not any(self.results.get(t.name, {}).get("status", "failed") == "failed" for t in self.tiles)


def planned_check(options, start_cluster, started, say):
    """The check of OPTIONS once its folder is locked; START_CLUSTER(bounds) starts the cluster
    beside the planning and gives a function that waits for it."""
    from concurrent.futures import ThreadPoolExecutor

    layer, lines_crs = read_lines_info(options.lines, options.layer, options.network_field)
    if options.type_field is not None or options.waterbodies is not None:
        from .planning.role_checks import check_roles

        check_roles(options, layer, lines_crs, say)
    from .planning.line_rows import read_line_rows

    # The lines' rows are read once, beside the rasters' headers.
    with ThreadPoolExecutor(1) as pool:
        reading = pool.submit(read_line_rows, options.lines, layer, options.network_field)
        rasters = area_plan.read_rasters(options.dems, options.band, options.z_unit)
        crs = area_crs(rasters, lines_crs, options.lines, say)
        unit = area_plan.unit_said(rasters)
        if unit:
            say(unit)
        lines = reading.result()
    fids, bounds, hashes = lines.fids, lines.bounds, lines.hashes
    pieces = area_plan.line_pieces(options.lines, layer, fids, bounds, rasters, lines.long_wkb)
    del lines
    said, left_out = area_plan.left_out_texts(pieces, fids)
    for text in said:
        say(f"warning: {text}")
    if not len(pieces.rows):
        raise CliError(f"the layer {layer} of {options.lines} holds no line features with two distinct vertices"
                       + (f" within {area_plan.FAR / 1000:g} km of the rasters" if pieces.far else ""))
    # What the outputs will be, and the places, decided before the cluster starts: a refusal costs no tile.
    places, copy = None, None
    from .planning.given_checks import check_given

    given = check_given(options, layer, crs.to_wkt() if crs is not None else None, say)
    if options.accept:
        from ..output.accepted_places import read_places

        places = read_places(options.accept, crs.to_wkt() if crs is not None else None, options.accept_layer,
                             options.accept_kinds, say)
    if options.corrected:
        from ..output.corrected_copy import copy_plan

        copy = copy_plan(options.corrected, options.lines, layer, fids, say, z=options.z, swap=options.swap_fields,
                         snap=options.snap, culverts=options.culverts)
    cluster_ready = start_cluster(pieces.boxes)
    tiles = area_plan.plan_tiles(fids, bounds, rasters, options.snap, pieces, hashes)
    prepared = time.perf_counter() - started
    say(f"{len(tiles)} tiles may hold lines; planned in {prepared:.1f} s")
    os.makedirs(os.path.join(options.out, "tiles"), exist_ok=True)
    area_resume.forget(options.out)
    plan = Plan(tiles, fids, rasters, layer, crs.to_wkt() if crs is not None else None,
                area_plan.edge_rules(bounds, tiles, pieces), places, left_out, copy=copy, given=given)
    # The rows' boxes, hashes and pieces are the planning's alone: the tiles hold what they read.
    del bounds, hashes, pieces
    give_back()
    results = {}
    timing = {"prepared": prepared}
    waiting = time.perf_counter()
    client, local = cluster_ready()
    timing["cluster"] = time.perf_counter() - waiting  # what the start took beyond the planning
    if local is not None and len(local.worker_spec) > max(1, len(tiles)):
        local.scale(max(1, len(tiles)))  # fewer squares held boxes than the boxes' own squares
    if options.scheduler:
        cluster.check_budgets(client, options.scheduler, say)
    watch = cluster.Watch(client, options.no_worker_timeout, options.scheduler)
    plan.shading = submit_hillshade(client, plan, options, raster_files(plan))
    overlap = area_overlap(client, watch, plan, options, results)
    try:
        run_tasks(client, watch, plan, options, results, timing, say, overlap)
        layers_start = time.perf_counter()
        task_time = sum(r["seconds"] or 0.0 for r in results.values() if not r.get("reused"))
        # Squares whose box touched the lines but not the lines themselves are no tiles.
        plan.tiles = [t for t in tiles if results.get(t.name, {}).get("status") != "empty"]
        if tiles and not plan.tiles:  # a layer of mixed geometries without a line, say
            raise CliError(f"the layer {layer} of {options.lines} holds no lines: no tile found one among its "
                           f"features; give the file of the lines, or its line layer with --layer NAME")
        repeated(results, say)
        g = area_layers_and_map(client, watch, plan, options, results, timing, say, overlap)
    finally:
        overlap.cancel()
    timing["layers"] = time.perf_counter() - layers_start
    stop_if_signalled()
    return CheckedArea(plan.tiles, results, g, timing, task_time, [f for r in rasters for f in r.files])


def culverts_layer(staged, cut, crs, record):
    """The culverts layer of the staged network.gpkg: the corrected copy's connectors (CUT), or, without
    them, none left from an earlier check's file updated in place; its digests remembered anew."""
    from ..output import culverts, kept_edits

    if cut is not None:
        culverts.write_culverts(staged, cut["table"], crs)
    elif not culverts.drop_culverts(staged):
        return
    kept_edits.remember(staged, record)


def repeated(results, say):
    """The duplicated lines the tiles dropped, said once for the area (a line seen by two tiles is
    one line)."""
    from ..tile.preparation import SHOWN

    pairs = sorted({(int(a), int(b)) for r in results.values() for a, b in r.get("repeated") or []})
    if pairs:
        named = ", ".join(f"{a} (as {b})" for a, b in pairs[:SHOWN])
        say(f"warning: dropped {len(pairs)} lines that repeat an earlier one vertex for vertex (in the same or the "
            f"reverse order), of features {named}{' ...' if len(pairs) > SHOWN else ''}; only the first of each is "
            f"checked")


def area_overlap(client, watch, plan, options, results):
    """The area's work as the tiles' results come: the parts closed, their batches decided and the
    tiles' layers written by the workers while other tiles still run (area/closing, area/overlap)."""
    from ..output.area_map import ARROWS
    from .writing import blocks
    from .joining.closing import AreaClosing
    from .verdict.kept_parts import KeptParts
    from .joining.overlap import Overlap
    from .verdict.part_verdict import PARTS
    from .verdict.step import thumbnail_size

    planned, out = plan.tiles, options.out
    lines = fs_paths.absolute(options.lines)
    closing = AreaClosing(planned, plan.fids, lambda t: folder_of(options, t), os.path.abspath(os.path.join(out, PARTS)),
                          options.snap, plan.left_out)
    # Each tile's task draws its own thumbnail for the overview, at the overview's pixel.
    plan.thumbnail_size = thumbnail_size(planned)
    arrows = -(-ARROWS // max(1, len(planned)))
    per = blocks.tiles_across()
    plan.layout = options.layout or (blocks.layout_of(None, len(planned)) if len(planned) <= blocks.SINGLE_UP_TO
                                     else None)

    def layout_known():
        # By the area's tiles that hold lines: known once enough of them are, or all are done.
        if plan.layout is None:
            held = sum(results.get(t.name, {}).get("status") not in (None, "empty") for t in planned)
            if held > blocks.SINGLE_UP_TO or len(results) == len(planned):
                plan.layout = blocks.layout_of(None, held)
        return plan.layout is not None

    def frame(k):
        """What tile K's layers task gets beside its numbers: its square, folder and pictures' sizes."""
        t = planned[k]
        spec = dict(name=t.name, folder=folder_of(options, t), crs=plan.crs, lines=lines, layer=plan.layer,
                    west=t.west, north=t.north, thumbnail_size=plan.thumbnail_size, arrows=arrows)
        if plan.layout == "blocks":
            spec["block_thumbnail_size"] = blocks.block_thumbnail_size(per)
        return spec

    def layer_spec(k):
        numbers = closing.layer_numbers(k)
        return None if numbers is None else dict(numbers, **frame(k))

    return Overlap(client, watch, closing, out, options.force, layer_spec, layout_known,
                   lambda: KeptParts(out, plan.crs, lines, plan.layer, plan.layout), frame=frame)


def area_layers_and_map(client, watch, plan, options, results, timing, say, overlap):
    """The area step once every tile is done: the work left on the workers waited for (the parts'
    verdict and the tiles' layers, started as the tiles finished), the findings over the whole
    network, the layers copied into network.gpkg (in the blocks layout into each block's
    GeoPackage by a worker), the overview drawn on a worker (over a hillshade of DEMS). What a
    worker could not do (it died, or the cluster has none left) is done here."""
    from ..output.area_map import draw_overview
    from .writing import assembly, blocks, parts
    from .verdict import step
    from .workers import worker_deaths

    tiles, fids, crs, layer, out = plan.tiles, plan.fids, plan.crs, plan.layer, options.out
    lines = fs_paths.absolute(options.lines)
    dems = [fs_paths.absolute(d) for d in options.dems]
    waiting = time.perf_counter()
    overlap.drain()
    kept = overlap.kept_parts()
    timing["parts"] = time.perf_counter() - waiting
    closing = overlap.closing
    unwritten = [t.name for k, t in enumerate(closing.tiles) if closing.with_lines(k)]
    if unwritten:  # every tile's parts close once all tiles are done: none may be left out
        raise RuntimeError(f"the layers of the tiles {', '.join(unwritten[:5])} were never ready")
    g = step.area_step(closing, timing["parts"])
    # The caller's own share: the batches' and the layers' wait on the workers is theirs.
    timing["verdict"] = closing.seconds
    layout, per = plan.layout, blocks.tiles_across()
    written = [k for k in range(len(closing.tiles)) if k in overlap.drawn]
    drawn = [overlap.drawn[k] for k in written]
    specs = [overlap.sizes[k] for k in written]
    kept.note(specs, drawn, [closing.kept_record(k) for k in written])
    network = os.path.join(out, NETWORK)
    from .writing import review_basis

    # What the findings are drawn from: a finding gone where only the options changed is withdrawn,
    # one of a tile not done this time kept as it was.
    basis = review_basis.basis(options, layer, getattr(plan, "data_keys", {}))
    gone_as = review_basis.gone_as(review_basis.read(out), basis,
                                   [t.name for t in tiles if results.get(t.name, {}).get("status") != "done"])
    if layout == "blocks":
        # Each block is written by a worker from its tiles' parts.
        g["review"], block_specs = here(lambda: blocks.blocks_of(plan, options, g, specs, per, lines, gone_as), out,
                                        "the findings")
        g["status"] = g["review"]["status"]
        os.makedirs(block_specs[0]["folder"], exist_ok=True)
        block_futures = submitted(client, "block", [b["name"] for b in block_specs], [b["folder"] for b in block_specs],
                                  blocks.write_block, [(b, *[drawn[n] for n in b["members"]]) for b in block_specs])
    picture = step.area_picture(tiles, results, [(s["name"], d) for s, d in zip(specs, drawn)], g, len(fids),
                                plan.thumbnail_size)
    png = os.path.abspath(os.path.join(out, STAGED[OVERVIEW]))
    key = f"rillward-overview-{time.time_ns()}"
    if layout == "blocks":
        from ..output.area_pyramid import draw_pyramid

        side = per * 1000.0
        corners = [(b["name"], b["west"], b["north"], side) for b in block_specs]
        pyramid = (os.path.abspath(os.path.join(out, STAGED[OVERVIEW_TIFF])),
                   os.path.abspath(os.path.join(out, blocks.FOLDER, STAGED[INDEX_PICTURE])))
        drawing = (draw_pyramid, png, *pyramid, picture, list(dems), crs, corners, spec_of(plan.shading))
    else:
        drawing = (draw_overview, png, picture, list(dems), spec_of(plan.shading))
    overview = client.submit(worker_deaths.attempt, "overview", key, os.path.abspath(out), *drawing, key=key,
                             pure=False)
    # The parts' envelopes are read beside them as each is copied (a tile's writer of this check gave
    # its extents; one left as the last check's record has it, none).
    part_paths = [(s["name"], os.path.join(s["folder"], parts.LAYERS), d.get("extents") is not None, d["key"])
                  for s, d in zip(specs, drawn)] if layout == "single" else None
    stop_if_signalled()
    waiting = time.perf_counter()
    if layout == "blocks":
        made = gathered(block_futures, len(block_specs), watch, out, [b["folder"] for b in block_specs],
                        [f"the block {b['name']}" for b in block_specs],
                        lambda m: blocks.write_block(block_specs[m], *[drawn[n] for n in block_specs[m]["members"]]))
        del block_specs, block_futures
        here(lambda: blocks.write_index(out, made, tiles, results, crs, g["review_counts"]), out,
             os.path.join(out, blocks.FOLDER))
        g["blocks"] = (len(made), sum(bool(d["rewritten"]) for d in made))
    timing["after_parts"] = time.perf_counter() - waiting
    specs = drawn = None
    stop_if_signalled()
    changed = None
    if layout == "single":
        g["review"], changed = here(lambda: assembly.assemble(network, part_paths, tiles, results, crs, lines, layer, g,
                                                              os.path.join(out, WRITTEN), plan.places, say,
                                                              reviewed_from=blocks.old_findings_path(out, layout),
                                                              kept=kept, gone_as=gone_as),
                                    out, network)
        g["status"] = g["review"]["status"]
        timing["after_parts"] = time.perf_counter() - waiting
        g["updated"] = kept.updated
    g["layout"] = layout
    unwritten = None
    if options.corrected:  # while the overview is drawn
        from ..output.corrected_copy import write_corrected
        from .tasks.tile_z import gathered as gathered_samples

        samples = (lambda: gathered_samples([folder_of(options, t) for t in tiles])) \
            if options.z != "keep" or options.culverts else None
        cut = [] if options.culverts else None
        try:
            g["corrected"] = here(lambda: write_corrected(options.corrected, lines, layer, fids,
                                                          g["feature_verdict"][0], g["findings"], g["status"],
                                                          plan.copy, g.get("feature_role") if options.role_rules()
                                                          else None, samples, cut), out, options.corrected)
        except CliError as e:  # said once network.gpkg and the overview are in place
            unwritten = e
        if cut:
            g["culverts"] = cut[-1]
    if layout == "single":
        culverts_layer(assembly.staged(network), g.get("culverts"), crs, os.path.join(out, WRITTEN))
    elif g.get("culverts") is not None:
        here(lambda: blocks.write_culverts(out, g["culverts"], crs, g["review_counts"]), out,
             os.path.join(out, blocks.FOLDER))
    waiting = time.perf_counter()
    why = cluster.settled(overview, watch)
    if why is not None:
        if worker_deaths.died(why):
            why = f"its worker died: {worker_deaths.why_died(client, out, key, last=worker_deaths.last_worker(why))}"
        say(f"the overview could not be drawn on a worker ({why}); drawing it here")
        here(lambda: drawing[0](*drawing[1:]), out, os.path.join(out, OVERVIEW))
    timing["overview"] = time.perf_counter() - waiting
    # The set put in place together, the overview first: it is the one a GIS does not hold open.
    os.replace(os.path.join(out, STAGED[OVERVIEW]), os.path.join(out, OVERVIEW))
    if layout == "blocks":
        os.replace(os.path.join(out, STAGED[OVERVIEW_TIFF]), os.path.join(out, OVERVIEW_TIFF))
        blocks.put_in_place(out, made, say, g["review"])
        if os.path.exists(network):  # the single layout's file of an earlier check
            assembly.put_aside(network, os.path.join(out, WRITTEN), say)
        if os.path.exists(os.path.join(out, qlr.NAME)):
            os.remove(os.path.join(out, qlr.NAME))
    else:
        assembly.put_in_place(network, changed, say, g["review"])
        qlr.write_layer_definition(os.path.join(out, qlr.NAME), os.path.basename(os.path.abspath(out)),
                                   qlr.geopackage_layers(network, f"./{NETWORK}"))
        for stale in (os.path.join(out, OVERVIEW_TIFF),):
            if os.path.exists(stale):
                os.remove(stale)
        blocks.put_aside(out, say)
    kept.put_in_place()  # with the results it describes
    review_basis.remember(out, basis)
    if unwritten is not None:
        raise CliError(f"{unwritten} (network.gpkg and the overview are written)")
    return g
