#include "p11_mechanism.h"

#include <algorithm>

p11_mechanism_t::p11_mechanism_t(const ws_params_t& params)
{
    mechanism.mechanism = params.ulong("mechanism");
    size_t announced = params.length("ulParameterLen", max_mechanism_parameter);
    std::vector<unsigned char> decoded = params.bytes("pParameter");
    parameter.assign(announced * 3, 0);
    std::copy_n(decoded.begin(), std::min(decoded.size(), parameter.size()), parameter.begin());
    mechanism.pParameter = announced > 0 ? parameter.data() : nullptr;
    mechanism.ulParameterLen = announced;
}

p11_template_t::p11_template_t(const ws_params_t& params)
{
    ws_params_t object = params.object("pTemplate", &present);
    if (!present)
        return;
    attribute.type = object.ulong("type");
    value = p11_buffer_t(object.bytes("pValue"));
    attribute.pValue = value.data();
    attribute.ulValueLen = value.size();
}
