/*
 * Turns a parameter list written as text into an inspect.Signature. parse splits the text into
 * names, kinds and default texts without touching Python objects; signature_from_text then builds
 * one Parameter for each and hands the list to Signature. Parameter.empty serves throughout as the
 * marker for an absent default or annotation.
 */
#include "core/signature.hpp"

#include "core/call.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace core {

namespace {

// The kinds in inspect.Parameter's order; the names are its attributes.
enum kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };
// Indexed by kind, so the order here and in the enum must stay the same.
constexpr const char* kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                      "KEYWORD_ONLY", "VAR_KEYWORD"};

// default_text is a view into the text given to parse, so that text must outlive the parameter;
// the name is a copy.
struct parameter {
  std::string name;
  kind k;
  std::string_view default_text;  // empty: no default
};

[[noreturn]] void malformed(const char* text) {
  raise_format(PyExc_SystemError, "malformed text signature: %s", text);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Reads items from left to right, with next holding the kind a plain name receives. For "(self, *,
// key=None)", self is positional-or-keyword, "*" switches next, and key becomes keyword-only with
// default text "None".
std::vector<parameter> parse(const char* text) {
  std::string_view s(text);
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') malformed(text);
  s = s.substr(1, s.size() - 2);
  std::vector<parameter> out;
  kind next = positional_or_keyword;
  auto add = [&](std::string_view name, kind k, std::string_view default_text) {
    if (name.empty()) malformed(text);
    out.push_back({std::string(name), k, default_text});
  };
  while (!trim(s).empty()) {
    // Splits at every comma, which is enough because no accepted default contains one. Without a
    // comma, npos makes substr take the whole rest.
    std::size_t comma = s.find(',');
    std::string_view item = trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (item == "/") {
      // The slash applies backwards: in "(pair, /)" pair was already added as
      // positional-or-keyword and is changed here.
      for (parameter& p : out) p.k = positional_only;
    } else if (item == "*") {
      next = keyword_only;
    } else if (item.starts_with("**")) {
      // Tested before the single star, or "**kwargs" would become a positional collector named
      // "*kwargs".
      add(item.substr(2), var_keyword, {});
    } else if (item.starts_with("*")) {
      add(item.substr(1), var_positional, {});
      next = keyword_only;
    } else {
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        add(item, next, {});
      } else {
        std::string_view value = trim(item.substr(eq + 1));
        if (value.empty()) malformed(text);
        add(trim(item.substr(0, eq)), next, value);
      }
    }
  }
  return out;
}

// Returns a borrowed reference, either to a constant or to the caller's empty. Any other default
// text, such as "0", is rejected as malformed.
PyObject* default_value(std::string_view text, const char* whole, handle empty) {
  if (text.empty()) return empty.ptr();
  if (text == "None") return Py_None;
  if (text == "True") return Py_True;
  if (text == "False") return Py_False;
  malformed(whole);
}

// annotations[name] when declared, else inspect's marker for none.
object annotation_of(handle annotations, PyObject* name, handle empty) {
  if (!annotations) return borrow(empty);
  PyObject* v = PyObject_GetItem(annotations.ptr(), name);
  if (v != nullptr) return steal(v);
  // A missing key just means no annotation; other errors from the mapping are passed on.
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_current();
  PyErr_Clear();
  return borrow(empty);
}

}  // namespace

object signature_from_text(const char* text, handle annotations) {
  std::vector<parameter> params = parse(text);
  object inspect = require(PyImport_ImportModule("inspect"));
  object parameter_type = getattr(inspect, PB_TEXT("Parameter"));
  object empty = getattr(parameter_type, PB_TEXT("empty"));
  object list = require(PyList_New(0));
  for (const parameter& p : params) {
    object name = require(PyUnicode_FromStringAndSize(p.name.data(), static_cast<Py_ssize_t>(p.name.size())));
    object k = require(PyObject_GetAttrString(parameter_type.ptr(), kind_names[p.k]));
    // Default and annotation are always passed, since giving the empty marker equals leaving them
    // out. Parameter itself checks that the name is valid.
    object param = call_kw(parameter_type, {name, k},
                           {{PB_TEXT("default"), default_value(p.default_text, text, empty)},
                            {PB_TEXT("annotation"), annotation_of(annotations, name.ptr(), empty)}});
    require(PyList_Append(list.ptr(), param.ptr()));
  }
  object signature_type = getattr(inspect, PB_TEXT("Signature"));
  // Signature checks parameter order and duplicate names, which parse does not. The key "return"
  // cannot clash with a parameter, being a Python keyword.
  return call_kw(signature_type, {list},
                 {{PB_TEXT("return_annotation"), annotation_of(annotations, PB_TEXT("return"), empty)}});
}

}  // namespace core
