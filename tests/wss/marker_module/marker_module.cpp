// A shared library whose constructor creates the file named by TB_MARKER_FILE: the sign that a
// process loaded it, which is all a hostile "module" needs to run its code there.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void leave_marker()
{
    const char* path = std::getenv("TB_MARKER_FILE");
    if (path == nullptr)
        return;
    if (std::FILE* marker = std::fopen(path, "w"))
        std::fclose(marker);
}
