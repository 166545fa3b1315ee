#ifndef WEB_ASSETS_H
#define WEB_ASSETS_H

#include <cstddef>
#include <string>

// One file of web/, built into the binary by cmake/embed_web.cmake.
struct web_asset_t {
    const char* path;          // URL path it is served at
    const char* content_type;  // Content-Type header value
    const unsigned char* data;
    size_t size;
};

// The generated table.
extern const web_asset_t web_assets[];
extern const size_t web_asset_count;

// The asset served at `path` (no query), or null.
const web_asset_t* find_web_asset(const std::string& path);

#endif
