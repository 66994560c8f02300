// The page's files (HTML, CSS, JavaScript from view/assets/), built into the binary by
// embed_assets.cmake, so the viewer needs nothing at run time. Serving them: server.cpp.
#pragma once

#include <cstddef>
#include <string>

namespace pnghost::view {

struct Asset {
    const char* name;  // file name in view/assets/
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

// Null when there is no such file.
const Asset* FindAsset(const std::string& name);

}  // namespace pnghost::view
