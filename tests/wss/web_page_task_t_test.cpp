#include "web_page_task_t.h"

#include "web_assets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

http_header_t request(const std::string& method, const std::string& line)
{
    return http_header_t{{method, line}, {"host", "127.0.0.1:11223"}};
}

bool has_header(const http_reply_t& reply, const std::string& line)
{
    return reply.headers.find(line + "\r\n") != std::string::npos;
}

TEST(web_page_task, request_path_drops_the_version_query_and_fragment)
{
    const struct {
        const char* line;
        const char* path;
    } cases[] = {
        {"/HTTP/1.1", "/"},
        {"/tokenbridge.jsHTTP/1.1", "/tokenbridge.js"},
        {"/?pin=1HTTP/1.1", "/"},
        {"/page.js#topHTTP/1.0", "/page.js"},
        {"/a/HTTP/b/HTTP/1.1", "/a/HTTP/b/"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_page_task_t::request_path(c.line), c.path) << c.line;
}

TEST(web_page_task, every_asset_is_served_with_its_type_and_other_paths_get_404)
{
    const struct {
        const char* line;
        int status;
        const char* type;
    } cases[] = {
        {"/HTTP/1.1", 200, "text/html; charset=utf-8"},
        {"/?x=1HTTP/1.1", 200, "text/html; charset=utf-8"},
        {"/page.jsHTTP/1.1", 200, "text/javascript; charset=utf-8"},
        {"/page.cssHTTP/1.1", 200, "text/css; charset=utf-8"},
        {"/tokenbridge.jsHTTP/1.1", 200, "text/javascript; charset=utf-8"},
        {"/tokenbridge.classic.jsHTTP/1.1", 200, "text/javascript; charset=utf-8"},
        {"/tokenbridge.d.tsHTTP/1.1", 200, "text/plain; charset=utf-8"},
        {"/favicon.svgHTTP/1.1", 200, "image/svg+xml; charset=utf-8"},
        {"/favicon.icoHTTP/1.1", 200, "image/svg+xml; charset=utf-8"},
        {"/index.htmlHTTP/1.1", 404, "text/plain; charset=utf-8"},
        {"/../etc/passwdHTTP/1.1", 404, "text/plain; charset=utf-8"},
        {"//tokenbridge.jsHTTP/1.1", 404, "text/plain; charset=utf-8"},
        {"/tokenbridge.js%00HTTP/1.1", 404, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const http_reply_t reply = web_page_task_t::reply_for(request("get", c.line));
        EXPECT_EQ(reply.status, c.status) << c.line;
        EXPECT_EQ(reply.content_type, c.type) << c.line;
        EXPECT_FALSE(reply.body.empty()) << c.line;
        EXPECT_TRUE(has_header(reply, "X-Content-Type-Options: nosniff")) << c.line;
    }
}

TEST(web_page_task, the_page_names_the_version_and_cannot_be_framed_while_the_library_is_for_every_site)
{
    const http_reply_t page = web_page_task_t::reply_for(request("get", "/HTTP/1.1"));
    EXPECT_NE(page.body.find("tokenbridge " TOKENBRIDGE_VERSION " is running."), std::string::npos);
    EXPECT_NE(page.headers.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(page.headers.find("script-src 'self'"), std::string::npos);
    EXPECT_FALSE(has_header(page, "Access-Control-Allow-Origin: *"));

    const http_reply_t library = web_page_task_t::reply_for(request("get", "/tokenbridge.jsHTTP/1.1"));
    EXPECT_TRUE(has_header(library, "Access-Control-Allow-Origin: *"));
    EXPECT_NE(library.body.find("const VERSION = '" TOKENBRIDGE_VERSION "'"), std::string::npos);
}

TEST(web_page_task, head_announces_the_body_without_it_and_other_methods_are_refused)
{
    const http_reply_t head = web_page_task_t::reply_for(request("head", "/tokenbridge.jsHTTP/1.1"));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.head_only);
    EXPECT_EQ(head.body.size(), find_web_asset("/tokenbridge.js")->size);

    for (const char* method : {"post", "put", "options", "delete"}) {
        const http_reply_t reply = web_page_task_t::reply_for(request(method, "/HTTP/1.1"));
        EXPECT_EQ(reply.status, 405) << method;
        EXPECT_TRUE(has_header(reply, "Allow: GET, HEAD")) << method;
    }
    EXPECT_EQ(web_page_task_t::reply_for(http_header_t{}).status, 405);
}

}  // namespace
