#pragma once
// Setting a file's (or folder's) last-write time in tests, links not followed.

#include <cstdint>
#include <filesystem>

namespace kest_test {

// Sets the last-write time to a whole Unix second; false when the system refuses.
bool set_modified(const std::filesystem::path& path, std::int64_t unix_secs);

}  // namespace kest_test
