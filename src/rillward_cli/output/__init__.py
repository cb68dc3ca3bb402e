"""GeoPackage layers, their R-trees and QGIS styles, and the maps."""
