#pragma once
// The page files carried inside the executable (generated at build time from KEST_PAGE_DIR),
// and the images of the application icon (the PNG files of "icons/").

#include <span>

#include "kest_shell/context.hpp"

namespace kest_launcher_lib {

// Defined by the generated page table.
std::span<const kest_shell::PageFile> embedded_page_files();

// Defined by the generated table of the icon's images.
std::span<const kest_shell::PageFile> window_icon_files();

inline kest_shell::PageTable embedded_page() {
  return kest_shell::PageTable(embedded_page_files());
}

}  // namespace kest_launcher_lib
