#include "core/coro.hpp"
