#include "web_page_task_t.h"

#include "web_assets.h"

namespace {

// Every reply: no sniffing, no caching of a page that changes with the binary, no referrer.
const char* const common_headers = "X-Content-Type-Options: nosniff\r\n"
                                   "Cache-Control: no-cache\r\n"
                                   "Referrer-Policy: no-referrer\r\n"
                                   "Connection: close\r\n";

// The service's own page holds the PIN form and approves origins: it runs only its own scripts,
// talks only to its own service, and may not be framed by another site (clickjacking).
const char* const page_headers = "Content-Security-Policy: default-src 'none'; script-src 'self'; "
                                 "style-src 'self'; connect-src 'self'; img-src 'self' data:; "
                                 "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
                                 "X-Frame-Options: DENY\r\n";

// The client library is meant to be loaded by other sites, as a script or a module.
const char* const library_headers = "Access-Control-Allow-Origin: *\r\n"
                                    "Cross-Origin-Resource-Policy: cross-origin\r\n";

bool is_library(const std::string& path)
{
    return path.rfind("/tokenbridge.", 0) == 0;
}

http_reply_t text_reply(int status, const char* reason, const std::string& body)
{
    http_reply_t reply;
    reply.status = status;
    reply.reason = reason;
    reply.content_type = "text/plain; charset=utf-8";
    reply.headers = std::string(common_headers) + page_headers;
    reply.body = body;
    return reply;
}

}  // namespace

const web_asset_t* find_web_asset(const std::string& path)
{
    for (size_t i = 0; i < web_asset_count; ++i)
        if (path == web_assets[i].path)
            return &web_assets[i];
    return nullptr;
}

std::string web_page_task_t::request_path(const std::string& request_line)
{
    std::string path = request_line.substr(0, request_line.rfind("HTTP/"));
    return path.substr(0, path.find_first_of("?#"));
}

http_reply_t web_page_task_t::reply_for(const http_header_t& headers)
{
    // The reader stores the request line under its method, lower-cased.
    const bool head = headers.count("get") == 0 && headers.count("head") != 0;
    const auto line = headers.find(head ? "head" : "get");
    if (line == headers.end()) {
        http_reply_t reply = text_reply(405, "Method Not Allowed", "only GET and HEAD are served here\n");
        reply.headers += "Allow: GET, HEAD\r\n";
        return reply;
    }
    const std::string path = request_path(line->second);
    const web_asset_t* asset = find_web_asset(path);
    http_reply_t reply = asset != nullptr ? http_reply_t() : text_reply(404, "Not Found", "not found\n");
    if (asset != nullptr) {
        reply.content_type = asset->content_type;
        reply.headers = std::string(common_headers) + (is_library(path) ? library_headers : page_headers);
        reply.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
    }
    reply.head_only = head;
    return reply;
}

bool web_page_task_t::run(void* p)
{
    auto* http = static_cast<http_data_t*>(p);
    http->_server->ret_reply(http->_sock, reply_for(http->_headers));
    http->_server->close_connection(http->_sock);
    return true;
}
