#include "pub_require.h"

#include <cstdio>
#include <cstdlib>

void pub_precondition_failed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, condition);
    std::abort();
}
