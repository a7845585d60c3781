// Size bookkeeping shared by the base-library containers. Every container in
// this library is passive (no event group): the record only mirrors the size.
#pragma once
#include <cstddef>
#include <cstdint>

typedef void* (*FuncAlloc)(size_t size);
typedef void (*FuncFree)(void* ptr);

typedef struct {
    bool is_need_event;          // always false here
    int32_t size;                // bytes held; guarded like the ring's positions
    int32_t expect_size;
    int32_t max_size;
    void* event;                 // always null here
} T_Container;

void container_init(T_Container* c, int32_t max_size);
void container_set_size(T_Container* c, int32_t size);
int32_t container_get_size(const T_Container* c);
void container_deinit(T_Container* c);
