#ifndef P11_FUNCTIONS_H
#define P11_FUNCTIONS_H

#include <string>

#include "pkcs11.h"
#include "ws_params.h"

struct p11_function_t;

// Carries out one entry: reads the parameters, calls the module's function at `address` once
// (twice for C_GetAttributeValue) and returns the reply text. Raises param_error before calling
// anything when a parameter is unusable.
using p11_handler_t = std::string (*)(const p11_function_t& entry, void* address, const ws_params_t& params);

// One PKCS#11 function as pages call it. Most entries share a call shape: the handler is the shape,
// and the other members say which parameter feeds it and which reply member carries its output.
struct p11_function_t {
    const char* name;
    p11_handler_t run;
    const char* input = nullptr;   // request parameter read by the shape
    const char* output = nullptr;  // reply member written by the shape
    size_t out_size = 0;           // output buffer in bytes, or one of the two sizings below
};

// The output size is asked of the module first (a call with a null output buffer), as PKCS#11
// lets every single-part operation do.
constexpr size_t module_sized = 0;
// Three times the length of the input's Base64 text.
constexpr size_t input_sized = static_cast<size_t>(-1);

// The entry for a PKCS#11 function name, or null when the table does not hold it.
const p11_function_t* find_p11_function(const std::string& name);

// The function `name` in a module's function list (the member of CK_FUNCTION_LIST of that name),
// or null when the list has no such member, the module left it null, or there is no list.
void* list_function(CK_FUNCTION_LIST_PTR list, const std::string& name);

#endif
