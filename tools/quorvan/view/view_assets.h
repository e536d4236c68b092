// The viewer's page, its script and its style sheet, embedded in the tool at
// build time (view_page/, turned into a table by embed_assets.cmake), so
// that `quorvan view` needs no files beside it and serves nothing else.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvan::view {

struct Asset {
    const char *path;        // as requested, e.g. "/view.js"
    const char *contentType; // e.g. "text/javascript; charset=utf-8"
    const unsigned char *data;
    size_t size;
};

// The asset served at `path` ("/" is the page), or null.
const Asset *FindAsset(std::string_view path);

} // namespace quorvan::view
