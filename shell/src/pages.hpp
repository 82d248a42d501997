#pragma once
// The MIME types of the page table's files.

#include <string_view>

namespace kest_shell {

// The MIME type served for a path, by its extension ("application/octet-stream" otherwise).
std::string_view mime_type_for(std::string_view path);

}  // namespace kest_shell
