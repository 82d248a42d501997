#pragma once
// The page files carried inside the executable (generated at build time from KEST_PAGE_DIR).

#include <span>

#include "kest_shell/shell.hpp"

namespace kest_launcher_lib {

// Defined by the generated page table.
std::span<const kest_shell::PageFile> embedded_page_files();

inline kest_shell::PageTable embedded_page() {
  return kest_shell::PageTable(embedded_page_files());
}

}  // namespace kest_launcher_lib
