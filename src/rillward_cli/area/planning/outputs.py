"""The check's own files: those in its folder, put in place together, and each tile's results
in its folder."""

import os

NETWORK = "network.gpkg"
OVERVIEW = "overview.png"
OVERVIEW_TIFF = "overview.tif"  # in the blocks layout
INDEX_PICTURE = "index.png"  # in the blocks layout, in DIR/network/
KEPT = (NETWORK, OVERVIEW)
# The digests of network.gpkg as the check wrote it: what the user edited since is kept.
WRITTEN = os.path.join("tiles", "network.json")
# Both are written under these names and put in place together once both are whole: a check that
# fails leaves the last check's pair (and remove_partial removes these).
STAGED = {OVERVIEW: "overview.next.part.png", OVERVIEW_TIFF: "overview.next.part.tif",
          INDEX_PICTURE: "index.next.part.png"}  # network.gpkg: assembly.staged(); the blocks: blocks.paths()

# The hillshade's grid under the overview, kept for a re-run by pieces (a block of tiles each, by
# its corner: E_N.npz); each written by its task under a staged name of its own (which
# remove_partial clears) and renamed whole.
RELIEF = os.path.join("tiles", "relief")
HILLSHADE = os.path.join("tiles", "hillshade.npz")  # the whole grid as one piece, as checks kept it before

# A tile's results in its folder: the figures, and the arrays the area step reads.
RESULT = "result.json"
RESULT_ARRAYS = "result.npz"
# The features a tile's task reads (their ids, rows and content hashes), as the caller planned them:
# the caller and the scheduler hold this file's path, not arrays that grow with the area. Staged for
# this check only: removed with its other staged files once it ends.
PLANNED = "planned.part.npz"
