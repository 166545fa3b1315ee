// Feeds request texts to the dispatcher with the fault-injecting module loaded: whatever the text,
// the reply is one valid JSON text (UTF-8, one object) whose first member is "result". No value of a
// template attribute (CKA_WRAP_TEMPLATE and the other array types but CKA_ALLOWED_MECHANISMS)
// reaches the module as a page's bytes: the module aborts on one that is no whole CK_ATTRIBUTE array
// or nests another, and reads every inner value, so a page's made-up address faults.
// Requests that would load another module are left out: a fuzzer must not dlopen what it finds.
// A path the module rules refuse is sent, since nothing loads it, and must leave the loaded modules as they were.

#include "module_policy.h"
#include "ws_params.h"
#include "ws_task_t.h"
#include "utf8_checker_t.h"

#include "fuzz_check.h"

#include <cstring>
#include <string>

namespace {

ws_task_t* task = nullptr;

std::string fault_module_real;

// The path the dispatcher would read from the request, found the way it finds it.
bool names_another_module(const std::string& text, std::string& path)
{
    std::string copy = text.substr(0, text.find('\0'));
    json_value request;
    bool other = false;
    if (request.set_json(copy.c_str()) == JSON_OK) {
        json_value* params = request.find_first_val("params");
        if (params != nullptr && params->type == JSON_OBJECT) {
            try {
                path = ws_params_t(params).text("path");
                other = !path.empty() && path != FUZZ_FAULT_MODULE;
            } catch (const param_error&) {
            }
        }
    }
    request.free_all();
    return other;
}

bool loadable(const std::string& path)
{
    std::string resolved;
    return module_path_allowed(path, task->_module_places, resolved);
}

void check_reply(const std::string& reply)
{
    FUZZ_CHECK(utf8_checker_t::valid(reply.data(), reply.size()));
    std::string copy = reply;
    json_t* root = nullptr;
    FUZZ_CHECK(json_parse_document(&root, copy.data()) == JSON_OK);
    FUZZ_CHECK(root != nullptr && root->type == JSON_OBJECT);
    FUZZ_CHECK(root->child != nullptr && std::strcmp(root->child->text, "result") == 0);
    json_free_value(&root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A certificate command with an empty path uses the default module.
    settings_t settings;
    std::string error;
    FUZZ_CHECK(settings.set(setting_id::module, FUZZ_FAULT_MODULE, error));
    task = new ws_task_t(settings);
    const ws_reply_t loaded =
        task->handle_request(std::string("{\"method\":\"loadPKCS11\",\"params\":{\"path\":\"") + FUZZ_FAULT_MODULE + "\"}}");
    FUZZ_CHECK(loaded.text == "{\"result\":0}");
    fault_module_real = task->_p11._path;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string path;
    bool refused = names_another_module(text, path) && !loadable(path);
    if (!path.empty() && path != FUZZ_FAULT_MODULE && !refused)
        return 0;
    check_reply(task->handle_request(text).text);
    FUZZ_CHECK(task->_p11._path == fault_module_real);
    FUZZ_CHECK(task->_p11_tmp._path.empty() || task->_p11_tmp._path == fault_module_real);
    return 0;
}
