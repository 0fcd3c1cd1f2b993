// Number conversion as the interpreter's int() does it, for arguments that
// must be numbers: an int is used unchanged, another number is converted
// (a float cut toward zero, a bool to 0 or 1), and a non-number (a str such
// as "100" included) is a TypeError naming the argument.
#pragma once

#include "core/error.hpp"

namespace core {

object number_to_int(handle value, const char* fname, const char* argname);

// The text of an int in plain decimal digits.
object int_to_decimal(handle value);

// int(text) as the interpreter reads a str: nullopt-like empty object on ValueError,
// any other error thrown.
object parse_int_text(handle text);

}  // namespace core
