#ifndef FAILING_ALLOCATOR_H
#define FAILING_ALLOCATOR_H

// Every malloc, calloc and realloc of a program linked with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc goes through failing_allocator.cpp.
// While g_allowed is not negative, the allocation after g_allowed more successes fails, once.
extern long g_allowed;

#endif
