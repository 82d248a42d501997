#pragma once
// Reparse points: what a handle opened on one (FILE_FLAG_OPEN_REPARSE_POINT) stands for.
#include <windows.h>

namespace kest_platform::detail {

enum class Reparse {
  None,
  // It names another path (a symbolic link, a junction: the name surrogates), or its tag is
  // not told, which counts the same.
  Link,
  // It keeps the data elsewhere (a cloud placeholder, a deduplicated file): the file itself.
  Data,
};

inline Reparse reparse_of(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return Reparse::Link;
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return Reparse::None;
  if (info.ReparseTag == 0 || IsReparseTagNameSurrogate(info.ReparseTag)) return Reparse::Link;
  return Reparse::Data;
}

}  // namespace kest_platform::detail
