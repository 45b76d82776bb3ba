/*
 * Converts values by recursion in both directions, one level of nesting per call. readValue()
 * takes a primitive directly and an object inside a protected call, where readInto() picks the
 * reader by type and the array and object readers call it back for their members. pushValue() runs
 * pushInto() the same way. Either way one stack slot carries the error out on failure.
 */
#include "JsValues.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "jshost/Utf8.h"

namespace jshost::detail {
namespace {

// ASCII reads the same in UTF-8 and in Duktape's strings: no repair needed.
bool isAscii(std::string_view text) {
  // The cast matters where char is signed: the byte 0xC3 would be -61 there and pass as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void readInto(duk_context* ctx, duk_idx_t index, Value& out, int depth);

void readArray(duk_context* ctx, duk_idx_t index, Value& out, int depth) {
  Array& array = out.emplaceArray();
  duk_size_t length = duk_get_length(ctx, index);
  for (duk_size_t i = 0; i < length; ++i) {
    duk_get_prop_index(ctx, index, static_cast<duk_uarridx_t>(i));
    // The element joins the array before it is filled, so an error midway leaves nothing outside
    // `out`. A hole reads as undefined: [1,,3] gives 1, null, 3.
    array.emplace_back();
    readInto(ctx, -1, array.back(), depth + 1);
    duk_pop(ctx);
  }
}

// Own enumerable properties with text keys, as JSON.stringify takes them.
void readObject(duk_context* ctx, duk_idx_t index, Value& out, int depth) {
  Dictionary& dictionary = out.emplaceDictionary();
  duk_enum(ctx, index, DUK_ENUM_OWN_PROPERTIES_ONLY);
  while (duk_next(ctx, -1, 1)) {
    // duk_next left the key at -2 and the value at -1. The temporary text of the key is gone when
    // this statement ends, before readInto() can throw past it.
    Value& member = dictionary[readString(ctx, -2)];
    readInto(ctx, -1, member, depth + 1);
    duk_pop_2(ctx);
  }
  duk_pop(ctx);
}

void readInto(duk_context* ctx, duk_idx_t index, Value& out, int depth) {
  // The readers push enumerators and members, after which a relative index such as -1 would name
  // another value.
  index = duk_normalize_index(ctx, index);
  switch (duk_get_type(ctx, index)) {
    case DUK_TYPE_BOOLEAN:
      out = Value(static_cast<bool>(duk_get_boolean(ctx, index)));
      return;
    case DUK_TYPE_NUMBER:
      out = Value(static_cast<double>(duk_get_number(ctx, index)));
      return;
    case DUK_TYPE_STRING:
      out = Value(readString(ctx, index));
      return;
    case DUK_TYPE_OBJECT:
      break;
    default:
      out = Value();
      return;
  }
  if (duk_is_function(ctx, index)) {
    out = Value();
    return;
  }
  // The outermost object has depth 0, so depths 0 to 63 pass and the 65th level throws. Primitives
  // returned above, so they may still sit at depth 64. An object that holds itself ends here too.
  if (depth >= kMaxValueDepth) {
    (void)duk_type_error(ctx, "a value nested deeper than %d levels, or holding itself, cannot cross to native code",
                         kMaxValueDepth);
  }
  // Covers the enumerator, key and value of one level; each deeper level reserves its own.
  duk_require_stack(ctx, 4);
  if (duk_is_array(ctx, index)) {
    readArray(ctx, index, out, depth);
  } else {
    readObject(ctx, index, out, depth);
  }
}

struct ReadJob {
  Value* out;
  bool outOfMemory;
};

duk_ret_t readSafely(duk_context* ctx, void* udata) {
  auto* job = static_cast<ReadJob*>(udata);
  try {
    readInto(ctx, -1, *job->out, 0);
  } catch (const std::bad_alloc&) {
    // Only noted here: a C++ exception must not cross Duktape's C frames, and a longjmp out of the
    // handler would skip the end of the exception. The error is thrown below, once the handler is
    // left.
    job->outOfMemory = true;
  }
  if (job->outOfMemory) (void)duk_range_error(ctx, "out of memory while reading a value");
  return 0;
}

// Leaves exactly one value on the stack. The callers rely on that, since each put pops it and the
// container's index stays right.
void pushInto(duk_context* ctx, const Value& value) {
  duk_require_stack(ctx, 2);
  switch (value.type()) {
    case Value::Type::null:
      duk_push_null(ctx);
      return;
    case Value::Type::boolean:
      duk_push_boolean(ctx, value.asBool());
      return;
    case Value::Type::number:
      duk_push_number(ctx, value.asNumber());
      return;
    case Value::Type::string:
      pushString(ctx, value.asString());
      return;
    case Value::Type::array: {
      duk_idx_t array = duk_push_array(ctx);
      duk_uarridx_t i = 0;
      for (const Value& element : value.asArray()) {
        pushInto(ctx, element);
        duk_put_prop_index(ctx, array, i++);
      }
      return;
    }
    case Value::Type::dictionary: {
      duk_idx_t object = duk_push_object(ctx);
      for (const auto& [key, element] : value.asDictionary()) {
        pushString(ctx, key);
        pushInto(ctx, element);
        duk_put_prop(ctx, object);
      }
      return;
    }
  }
}

duk_ret_t pushSafely(duk_context* ctx, void* udata) {
  pushInto(ctx, *static_cast<const Value*>(udata));
  return 1;
}

}  // namespace

bool readValue(duk_context* ctx, duk_idx_t index, Value& out) {
  // Reading a primitive cannot throw: no protected call is needed.
  if (duk_get_type(ctx, index) != DUK_TYPE_OBJECT) {
    readInto(ctx, index, out, 0);
    return true;
  }
  // The protected call consumes its one argument, so it gets a copy and the caller's value stays
  // in place.
  duk_dup(ctx, index);
  ReadJob job{&out, false};
  if (duk_safe_call(ctx, readSafely, &job, 1, 1) != DUK_EXEC_SUCCESS) return false;
  // readSafely() returns no result, so the slot holds undefined. On failure the error is in that
  // slot and stays for the caller.
  duk_pop(ctx);
  return true;
}

bool pushValue(duk_context* ctx, const Value& value) {
  // No arguments and one result: the value, or the error in its place.
  return duk_safe_call(ctx, pushSafely, const_cast<Value*>(&value), 0, 1) == DUK_EXEC_SUCCESS;
}

std::string readString(duk_context* ctx, duk_idx_t index) {
  duk_size_t length = 0;
  // Gives null for anything but a string, without converting it. The length keeps text that
  // contains a NUL whole.
  const char* text = duk_get_lstring(ctx, index, &length);
  if (!text) return {};
  std::string_view view(text, length);
  return isAscii(view) ? std::string(view) : utf8FromDuktape(view);
}

void pushString(duk_context* ctx, const std::string& text) {
  if (isAscii(text)) {
    duk_push_lstring(ctx, text.data(), text.size());
    return;
  }
  const std::string held = duktapeFromUtf8(text);
  duk_push_lstring(ctx, held.data(), held.size());
}

}  // namespace jshost::detail
