"""The area's work handed to the workers while the tiles' tasks still run: each batch of parts
across tiles as soon as it is closed (area/closing), each tile's layers as soon as the batches
holding its lines are decided (none for a tile whose part the last check left as it would be
written: area/kept_parts). What a worker could not do (it died twice, or the cluster has none
left) is done here; a full disk ends the check in one line."""

import os

from ... import fs_paths
from ...errors import CliError
from ..workers import cluster
from ..workers.on_workers import disk_full_message, here, submitted

VERDICT, LAYERS = "verdict", "layers"


class Overlap:
    """CLOSING: the area's parts as they close; LAYER_SPEC(k): what tile K's layers task gets, once
    the layout is known (LAYOUT_KNOWN()); KEPT(): the last check's record of the tiles' parts, read
    once the layout is known."""

    def __init__(self, client, watch, closing, out, force, layer_spec, layout_known, kept, frame=None):
        self.client, self.watch, self.closing, self.out, self.force = client, watch, closing, out, force
        self.layer_spec, self.layout_known, self.kept = layer_spec, layout_known, kept
        self.frame = frame  # FRAME(k): tile K's layers task's spec but its numbers
        if frame is not None and not force:
            closing.kept_entry = self.kept_entry
        self.record = None
        self.sizes = {}  # per tile index: its name, folder and pictures' sizes, for the record
        self.outstanding = {}  # future -> (kind, item)
        self.more = []  # futures submitted since the wait last looked
        self.specs, self.drawn = {}, {}  # per tile index: what its layers task was given until written, what it gave
        self.held = []  # tiles ready before the layout is known
        self.here_only = False

    def tile_arrived(self, k, result):
        batches, layers = self.closing.arrived(k, result)
        for spec in batches:
            self._send_batch(spec)
        self._send_layers(layers)

    def _send_batch(self, spec):
        from ..verdict.part_verdict import decide_parts

        spec = dict(spec, force=self.force)
        if self.here_only:
            self._batch_done(spec, here(lambda: decide_parts(spec), self.out, self._what(VERDICT, spec)))
            return
        for future in submitted(self.client, VERDICT, [os.path.basename(spec["home"])], [spec["home"]],
                                decide_parts, [(spec,)]):
            self._wait_for(future, VERDICT, spec)

    def _batch_done(self, spec, decided):
        self._send_layers(self.closing.batch_decided(spec, decided))

    def _send_layers(self, tiles):
        from ..writing.parts import write_tile_layers

        self.held += tiles
        if not self.layout_known():
            return
        tiles, self.held = self.held, []
        record = self.kept_parts()
        for k in tiles:
            spec = self.specs[k] = self.layer_spec(k)
            if spec is None:  # its lines were never read: its layers are as the last check left them
                spec = self.frame(k)
                self.drawn[k] = record.kept_drawn(spec)
                del self.specs[k]
            self.sizes[k] = {key: spec[key] for key in ("name", "folder", "west", "north", "thumbnail_size", "arrows",
                                                        "block_thumbnail_size") if key in spec}
            if k in self.drawn:
                continue
            reused = record.reused([spec]).get(0)
            if reused is not None:  # as the last check left it: no task
                self.drawn[k] = reused
                del self.specs[k]
                continue
            if self.here_only:
                self.drawn[k] = here(lambda: write_tile_layers(spec), self.out, self._what(LAYERS, k))
                del self.specs[k]
                continue
            for future in submitted(self.client, LAYERS, [spec["name"]], [spec["folder"]], write_tile_layers,
                                    [(spec,)]):
                self._wait_for(future, LAYERS, k)

    def kept_entry(self, k):
        """The last check's record of tile K's layers when they may stay as they are whatever its
        numbers (area/kept_parts); None while the layout is not known."""
        if not self.layout_known():
            return None
        return self.kept_parts().kept_entry(self.frame(k))

    def kept_parts(self):
        """The last check's record of the tiles' parts (area/kept_parts), once the layout is known."""
        if self.record is None:
            self.record = self.kept()
        return self.record

    def _wait_for(self, future, kind, item):
        self.outstanding[future] = (kind, item)
        self.more.append(future)

    def _what(self, kind, item):
        if kind == VERDICT:
            return f"the verdict of the parts from {item['home']}"
        return f"the layers of the tile {self.specs[item]['name']}"

    def _folder(self, kind, item):
        return item["home"] if kind == VERDICT else self.specs[item]["folder"]

    def handle_batch(self, futures):
        """Finished futures of this work: their results taken in (fetched together), or their work
        redone here."""
        from ..workers.batch_results import batch_results

        mine = [f for f in futures if f in self.outstanding]
        for future, (gave, got) in batch_results(self.client, mine).items():
            kind, item = self.outstanding.pop(future)
            if not gave:
                if fs_paths.disk_full(self._folder(kind, item), got):
                    raise CliError(disk_full_message(self.out, self._what(kind, item))) from None
                got = None
            if got is None:
                self._redo(kind, item)
            else:
                self._took(kind, item, got)

    def _took(self, kind, item, got):
        if kind == VERDICT:
            self._batch_done(item, got)
        else:
            self.drawn[item] = got
            del self.specs[item]

    def _redo(self, kind, item):
        from ..verdict.part_verdict import decide_parts
        from ..writing.parts import write_tile_layers

        if kind == VERDICT:
            work = (lambda: decide_parts(item))
        else:
            spec = self.specs[item]
            work = (lambda: write_tile_layers(spec))
        self._took(kind, item, here(work, self.out, self._what(kind, item)))

    def drain(self):
        """Waits for the work still on the workers (and what its results make ready); what a
        worker could not do is done here."""
        self.more.clear()  # all of them are outstanding
        while self.outstanding:
            for batch in cluster.completed(self.outstanding, self.watch, give_up=True, more=self.more, batches=True):
                self.handle_batch(batch)
            if self.outstanding:  # the cluster has had no worker for a while: the rest here
                self.here_only = True
                left = sorted(self.outstanding.items(), key=lambda f: f[1][0] != VERDICT)
                self.outstanding = {}
                for _, (kind, item) in left:
                    self._redo(kind, item)

    def cancel(self):
        """The check ends early: the work left is not wanted."""
        if self.outstanding:
            try:
                self.client.cancel(list(self.outstanding))
            except Exception:
                pass
            self.outstanding = {}
