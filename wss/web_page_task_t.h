#ifndef WEB_PAGE_TASK_T_H
#define WEB_PAGE_TASK_T_H

#include <string>

#include "pub_http_request_handler_t.h"

// Answers a request without an upgrade header from the files built into the binary (the
// service's page at "/", the client library beside it); any other path gets 404. Each reply
// ends its connection.
class web_page_task_t : public task_t {
public:
    bool run(void* p) override;

    // The reply to a request whose header block was parsed into `headers`.
    static http_reply_t reply_for(const http_header_t& headers);
    // The URL path of a request line's value as the reader keeps it ("/x?yHTTP/1.1" -> "/x").
    static std::string request_path(const std::string& request_line);
};

#endif
