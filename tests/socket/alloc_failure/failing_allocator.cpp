#include "failing_allocator.h"

#include <cstddef>

long g_allowed = -1;

namespace {

bool fail_this_allocation()
{
    if (g_allowed < 0)
        return false;
    return g_allowed-- == 0;
}

}  // namespace

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);

void* __wrap_malloc(size_t size) { return fail_this_allocation() ? nullptr : __real_malloc(size); }
void* __wrap_calloc(size_t count, size_t size) { return fail_this_allocation() ? nullptr : __real_calloc(count, size); }
void* __wrap_realloc(void* block, size_t size) { return fail_this_allocation() ? nullptr : __real_realloc(block, size); }
}
