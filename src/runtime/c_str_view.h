// A non-owning view of bytes, with sub-views and byte search. A view never
// reads outside [c_str, c_str + len); invalid arguments give the
// empty-invalid view {false, 0, nullptr} instead of an error.
#pragma once
#include <cstdint>

typedef struct CStrView {
    bool is_end0;       // the byte at c_str[len] is a zero terminator
    int32_t len;        // bytes viewed, never negative in a valid view
    const char* c_str;  // first viewed byte; null in the empty-invalid view
} CStrView;

// The empty-invalid view.
constexpr CStrView c_str_view_null() { return CStrView{false, 0, nullptr}; }

// View of a zero-terminated text (terminated); null gives the empty-invalid view.
CStrView c_str_view(const char* str);

// View of `length` bytes (not terminated); a negative length gives len 0, a
// null pointer the empty-invalid view.
CStrView c_str_view_arr(const void* str, int32_t length);

// Sub-view. A negative start counts from the end; a negative len means "to
// the end". Anything outside the view gives the empty-invalid view. A sub-view
// that reaches the end of a terminated view is itself terminated.
CStrView c_str_sub(CStrView str, int32_t start, int32_t len);

// Offset of the first occurrence of find_str's bytes in src_str, or -1 (also
// for an empty or invalid find_str).
int32_t c_str_view_find_str(const CStrView src_str, const CStrView find_str);
