// Values between Duktape's stack and C++, without a JSON text: numbers cross
// as the IEEE values JavaScript holds (NaN, the infinities and -0 included);
// undefined, functions and other values without a native form cross as null.
//
// Duktape's errors unwind with longjmp, which skips C++ destructors. So every
// Duktape call that may throw (getters, proxies, running out of memory) runs
// inside duk_safe_call, and the conversion fills a Value that lives outside
// it: the frames a longjmp skips hold no object with a destructor.
#pragma once

#include <duktape.h>

#include <string>

#include "jshost/Value.h"

namespace jshost::detail {

// Objects and arrays nested deeper than this (or holding themselves) do
// not cross.
inline constexpr int kMaxValueDepth = 64;

// Reads the value at `index` into `out`. False when reading threw; the error
// is then pushed on the stack.
bool readValue(duk_context* ctx, duk_idx_t index, Value& out);

// Pushes `value`. False when that threw; the error is pushed instead.
bool pushValue(duk_context* ctx, const Value& value);

// A string at `index` as UTF-8; the empty text for anything else. Never throws.
std::string readString(duk_context* ctx, duk_idx_t index);
// Never throws while the stack has room, as it has in a native function.
void pushString(duk_context* ctx, const std::string& text);

}  // namespace jshost::detail
