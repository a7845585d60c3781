/*
 * Fills in and updates a caller-owned T_Container in place; it allocates nothing and takes no
 * lock, so callers must guard the size.
 */
#include "container.h"

void container_init(T_Container* c, int32_t max_size) {
    c->is_need_event = false;
    c->size = 0;
    c->expect_size = max_size;
    c->max_size = max_size;
    c->event = nullptr;
}

void container_set_size(T_Container* c, int32_t size) { c->size = size; }

int32_t container_get_size(const T_Container* c) { return c->size; }

void container_deinit(T_Container* c) {
    c->size = 0;
    c->event = nullptr;
}
