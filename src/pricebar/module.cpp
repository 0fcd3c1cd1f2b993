#include "core/error.hpp"

namespace {
PyModuleDef_Slot slots[] = {{0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "pricebar", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_pricebar() { return PyModuleDef_Init(&def); }
