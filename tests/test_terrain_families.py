"""The known-flow areas of every terrain family, on the grid and moved off it and clipped: the
verdict's directions and the sinks it keeps, judged against the generated flow. Depressions that
fill and spill (moraine ground, lines traced on the filled surface) end no part of the network."""

import os

import pytest

pytest.importorskip("rasterio")
pytest.importorskip("pyogrio")
pytest.importorskip("skimage")

from gis_data import rillward  # noqa: E402

from rillward_cli.samples import known_flow  # noqa: E402

# terrain, moved and clipped, least share right of the decided, least share decided, most false
# sinks: the figures measured on these 2 x 2 km areas (the targets, 99.7 % and 3 per 10,000, are
# not reached yet on depressions)
CASES = [
    ("depressions", False, 0.99, 0.99, 4),
    ("depressions", True, 0.99, 0.99, 4),
    ("plain", False, 0.995, 0.95, 0),
    ("plain", True, 0.995, 0.95, 0),
]


@pytest.mark.parametrize("terrain, moved, right, decided, false_sinks", CASES)
def test_terrain_family(tmp_path, terrain, moved, right, decided, false_sinks):
    west, north = (513337.0, 4651749.0) if moved else (513000.0, 4652000.0)
    rasters, lines, truth = known_flow.write_known_area(str(tmp_path / "data"), west=west, north=north, km_east=2,
                                                        km_south=2, braids=4, clip=moved, terrain=terrain)
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "c", "--snap", "0.5",
                              "--workers", "2")
    assert status == 0, err
    assert "warning: the DEM" not in err  # bare earth, moved and clipped: no surface model, no centimetres
    result = known_flow.evaluate(os.path.join(tmp_path, "c", "network.gpkg"), truth)
    verdict = result["verdict"]
    said = verdict["right"] + verdict["wrong"]
    assert said >= decided * result["features"], result
    assert verdict["right"] >= right * said, result
    assert result["false_sinks"] <= false_sinks, result
    assert result["road_crossings"][0] >= 0.85 * result["road_crossings"][1], result
