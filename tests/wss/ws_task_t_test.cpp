// The dispatcher without a socket: every branch of a request's way, run in-process so that the
// sanitizer build checks each one for leaks, including texts that fail after the parser built nodes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stdout_capture.h"
#include "test_settings.h"
#include "ws_task_t.h"

namespace {

struct request_case {
    const char* request;
    const char* reply;
    reply_trace_t trace;
};

const char* const not_json = "{\"result\": -1 , \"error\":\"request is not a json!\"}";

TEST(ws_task_t, answers_every_branch_once)
{
    const std::string load = std::string(R"({"method":"loadPKCS11","params":{"path":")") + TB_FAULT_MODULE + "\"}}";
    const request_case cases[] = {
        {R"({"method":"C_GetInfo","params":{"a":1,)", not_json, reply_trace_t::none},
        {R"({"method":"C_GetInfo","params":{"a")", not_json, reply_trace_t::none},
        {R"({"method":"C_GetInfo"} [)", not_json, reply_trace_t::none},
        {R"({"params":{"x":[1,2,{"y":"z"}]}})", R"({"result":-1,"error":"not found method!"})", reply_trace_t::output},
        {R"({"method":"C_GetInfo"})", R"({"result":-1,"error":"please call loadPKCS11 first!"})",
         reply_trace_t::output},
        {load.c_str(), R"({"result":0})", reply_trace_t::output},
        {R"({"method":"C_Nothing"})", R"({"result":-1,"error":"dlsym get method error!"})", reply_trace_t::output},
        {R"({"method":"C_OpenSession","params":{"slotID":[]}})",
         R"({"result":-1,"error":"bad parameter: slotID must be an unsigned integer!"})", reply_trace_t::output},
        {R"({"method":"C_OpenSession","params":{"slotID":1}})", R"({"result":0,"phSession":1})",
         reply_trace_t::output},
        {R"({"method":"C_Login","params":{"hSession":1,"userType":1,"pPin":"1234"}})", R"({"result":0})",
         reply_trace_t::output},
        // Unsupported by this module: the untouched, zero-filled buffer is still answered.
        {R"({"method":"C_GenerateRandom","params":{"hSession":1,"ulRandomLen":3}})",
         R"({"result":84,"RandomData":"AAAA"})", reply_trace_t::output},
        {R"({"method":"C_CloseSession","params":{"hSession":1}})", R"({"result":0})", reply_trace_t::output},
    };

    // The fault module loads from its build folder, made a module directory here.
    const std::string fault_module_dir = std::filesystem::path(TB_FAULT_MODULE).parent_path();
    ws_task_t task(settings_with({{setting_id::module_dirs, fault_module_dir.c_str()}}));
    for (const request_case& c : cases) {
        stdout_capture reports;  // the module wrapper's and the parser's
        ws_reply_t reply = task.handle_request(c.request);
        reports.take();
        EXPECT_EQ(reply.text, c.reply) << c.request;
        EXPECT_EQ(reply.trace, c.trace) << c.request;
    }
}

}  // namespace
