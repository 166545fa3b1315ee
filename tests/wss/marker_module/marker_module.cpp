// A shared library whose constructor appends its own file's path to the file named by
// TB_MARKER_FILE: the sign that a process loaded it, which is all a hostile "module" needs to run
// its code there. Built twice: without any PKCS#11 entry point, and (TB_MARKER_FUNCTION_LIST) with
// a C_GetFunctionList that exists but fails, so that only the places it lies in can keep it out.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void leave_marker()
{
    const char* path = std::getenv("TB_MARKER_FILE");
    if (path == nullptr)
        return;
    Dl_info self{};
    dladdr(reinterpret_cast<void*>(&leave_marker), &self);
    if (std::FILE* marker = std::fopen(path, "a")) {
        std::fprintf(marker, "%s\n", self.dli_fname != nullptr ? self.dli_fname : "?");
        std::fclose(marker);
    }
}

#ifdef TB_MARKER_FUNCTION_LIST
extern "C" __attribute__((visibility("default"))) unsigned long C_GetFunctionList(void** list)
{
    if (list != nullptr)
        *list = nullptr;
    return 5;  // CKR_GENERAL_ERROR
}
#endif
