#include "pricebar/query.hpp"

namespace pricebar {
// Filled in with the command module.
}  // namespace pricebar
