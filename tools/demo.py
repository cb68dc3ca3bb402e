"""Generates the demo tile in ./demo (once) and runs Rillward on it."""

import os
import sys

import Rillward

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tile_files  # noqa: E402


def main():
    folder = os.path.join(os.getcwd(), "demo")
    os.makedirs(folder, exist_ok=True)
    dem = os.path.join(folder, "DEMxyz.txt")
    sdps = os.path.join(folder, "RawSDPs.txt")
    if not os.path.exists(dem):
        tile_files.write_dem(dem + ".part", tile_files.valley_elevation)
        os.replace(dem + ".part", dem)
    tile_files.write_sdps(sdps, tile_files.demo_network())
    Rillward.setDEM(dem)
    Rillward.setRawSDPs(sdps)
    Rillward.setLogFile(os.path.join(folder, "LogFile.txt"))
    Rillward.setOrderedPlyFile(os.path.join(folder, "OrderedPlysFile.txt"))
    Rillward.setOrderedVtxFile(os.path.join(folder, "OrderedVtxsFile.txt"))
    Rillward.setDrainFeatureFile(os.path.join(folder, "DrainFeasNetwork.txt"))
    Rillward.setQueueEditFile(os.path.join(folder, "QueuedEdit.txt"))
    status = Rillward.main()
    print(f"\n\nstatus {status}; outputs in {folder}")
    return status


if __name__ == "__main__":
    sys.exit(main())
