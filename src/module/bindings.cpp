// The module as Python sees it: eight functions, no docstrings, no argument names.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>

#include "driver/731ProcessB_Rillward_Checks.h"
#include "module/run_settings.h"

namespace {

void setPath(RunFileField field, const char* text) {
    // Nothing was replaced at this point; pybind11 turns the exception into Python's MemoryError.
    if (!setRunPath(field, text)) throw std::bad_alloc();
}

}  // namespace

PYBIND11_MODULE(Rillward, m) {
    // The interpreter lock is held throughout, so other Python threads wait until the run ends.
    m.def("main", []() -> int32_t { return runMain(); });
    // Passing None arrives as a null pointer, which makes the path absent; this holds for all the
    // setters.
    m.def("setRawSDPs", [](const char* path) { setPath(kRawSDPs, path); });
    m.def("setDEM", [](const char* path) { setPath(kDEM, path); });
    m.def("setLogFile", [](const char* path) { setPath(kLogFile, path); });
    m.def("setOrderedVtxFile", [](const char* path) { setPath(kOrderedVtxFile, path); });
    m.def("setOrderedPlyFile", [](const char* path) { setPath(kOrderedPlyFile, path); });
    m.def("setDrainFeatureFile", [](const char* path) { setPath(kDrainFeatureFile, path); });
    m.def("setQueueEditFile", [](const char* path) { setPath(kQueueEditFile, path); });
}
