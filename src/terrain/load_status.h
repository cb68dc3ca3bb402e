// Results of the two loaders. Every value but kLoadDone ends the run with status 1;
// the loader has printed its message, except for kLoadNoMemory.
#pragma once

enum LoadStatus {
    kLoadDone = 0,
    kLoadShortDEM = 1,       // DEM points file short or a line without three fields
    kLoadVertexLimit = 4,    // the 249,999th vertex line was reached
    kLoadOutsideTile = 5,    // a vertex lies outside the tile
    kLoadPolylineLimit = 6,  // a 50,001st polyline would start
    kLoadNoMemory = 7,       // no memory for the line buffer
};
