#include "core/error.hpp"

namespace {
PyModuleDef_Slot slots[] = {{0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "pricebar_cache", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_pricebar_cache() { return PyModuleDef_Init(&def); }
