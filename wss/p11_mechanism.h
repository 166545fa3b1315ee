#ifndef P11_MECHANISM_H
#define P11_MECHANISM_H

// The structured parameters pages send: a mechanism and a one-attribute template.

#include <vector>

#include "ws_params.h"

// Longest mechanism parameter a page may announce in "ulParameterLen".
constexpr size_t max_mechanism_parameter = 40960;

// "mechanism", "ulParameterLen" and "pParameter" of a request. The parameter buffer holds three
// times the announced length, zero-filled, so the module never reads past it.
struct p11_mechanism_t {
    explicit p11_mechanism_t(const ws_params_t& params);
    p11_mechanism_t(const p11_mechanism_t&) = delete;
    p11_mechanism_t& operator=(const p11_mechanism_t&) = delete;

    CK_MECHANISM mechanism{};
    std::vector<unsigned char> parameter;
};

// "pTemplate" holding "type" and "pValue": exactly one attribute.
struct p11_template_t {
    explicit p11_template_t(const ws_params_t& params);
    p11_template_t(const p11_template_t&) = delete;
    p11_template_t& operator=(const p11_template_t&) = delete;

    bool present = false;
    CK_ATTRIBUTE attribute{};
    std::vector<unsigned char> value;
};

#endif
