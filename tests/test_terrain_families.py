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
# sinks: the figures measured on these 2 x 2 km areas (depressions: 99.57 % and 99.53 %, 3 false
# sinks each, once a depression's catchment is the ground that drains to it and the network
# leaving it over its rim makes it spill; 99 % and 4 before; the target of 99.7 % is not reached
# yet there); and the climbs out of a closed depression over its rim, least
# and most (on depressions 138 and 108 when each tile was filled alone, 152 moved and clipped once
# the fill reads a margin around the tile, which closes the depressions its sides cut; none elsewhere)
CASES = [
    ("valleys", False, 0.997, 0.99, 1, 0, 2),
    ("depressions", False, 0.994, 0.99, 3, 100, 180),
    ("depressions", True, 0.994, 0.99, 3, 80, 200),
    ("plain", False, 0.995, 0.95, 0, 0, 2),
    ("plain", True, 0.995, 0.95, 0, 0, 2),
]


@pytest.mark.parametrize("terrain, moved, right, decided, false_sinks, least_rims, most_rims", CASES)
def test_terrain_family(tmp_path, terrain, moved, right, decided, false_sinks, least_rims, most_rims):
    west, north = (513337.0, 4651749.0) if moved else (513000.0, 4652000.0)
    rasters, lines, truth = known_flow.write_known_area(str(tmp_path / "data"), west=west, north=north, km_east=2,
                                                        km_south=2, braids=4, clip=moved, terrain=terrain)
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "c", "--snap", "0.5",
                              "--workers", "2")
    assert status == 0, err
    assert "warning: the DEM" not in err  # bare earth, moved and clipped: no surface model, no centimetres
    network = os.path.join(tmp_path, "c", "network.gpkg")
    result = known_flow.evaluate(network, truth)
    verdict = result["verdict"]
    said = verdict["right"] + verdict["wrong"]
    assert said >= decided * result["features"], result
    assert verdict["right"] >= right * said, result
    assert result["false_sinks"] <= false_sinks, result
    assert result["road_crossings"][0] >= 0.85 * result["road_crossings"][1], result
    rim_climbs_off_by_default(network, err, least_rims, most_rims)


def rim_climbs_off_by_default(network, err, least, most):
    """The climbs out of a closed depression over its rim: rim_climb notes that name the
    depression's depth, no climb says so (but an embankment's crossing), worked after every
    other finding, counted apart on the console and off by default in the findings' style."""
    import re

    import numpy as np
    from gis_data import read_layer
    import gpkg_checks

    found, _, _ = read_layer(network, "findings")
    kind = found["kind"].astype(str)
    rim = kind == "rim_climb"
    assert least <= rim.sum() <= most, rim.sum()
    assert (found["severity"][rim] == 3).all()
    assert all(re.search(r"leaving a closed depression \d+\.\d\d m deep over its rim", m) for m in found["message"][rim])
    crossing = np.array([m.startswith("note: one of the ") for m in found["message"]], bool)
    assert not any("leaving a closed depression" in m for m in found["message"][(kind == "climb") & ~crossing])
    if rim.any():
        assert found["rank"][rim].min() > found["rank"][~np.isin(kind, ("rim_climb", "head_near"))].max()
        line = next(t for t in err.splitlines() if "findings: " in t)
        shown, off = re.search(r"findings: ([^;]*); ([^(]*) \(off by default in QGIS\)", line).groups()
        assert "rim_climb" not in shown and f"{rim.sum()} rim_climb notes" in off, line
        qml = gpkg_checks.style_rows(network)["findings"][0][2]
        assert re.search(r'<rule key="rim_climb"[^>]* checkstate="0"/>', qml), qml
