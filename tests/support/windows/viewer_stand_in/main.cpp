// The stand-in for the system's file viewer ("explorer.exe" beside a test program): writes its
// first argument as UTF-8 into the file that KEST_VIEWER_SEEN names, through a temporary file
// and a rename. Without that variable it does nothing.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* seen = ::_wgetenv(L"KEST_VIEWER_SEEN");
  if (seen == nullptr || *seen == L'\0') return 0;
  const std::wstring arg = argc > 1 ? argv[1] : L"";
  std::string text(
      static_cast<std::size_t>(::WideCharToMultiByte(
          CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), nullptr, 0, nullptr, nullptr)),
      '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), text.data(),
                        static_cast<int>(text.size()), nullptr, nullptr);
  const std::wstring tmp = std::wstring(seen) + L".tmp";
  FILE* out = ::_wfopen(tmp.c_str(), L"wb");
  if (out == nullptr) return 1;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fclose(out) != 0 || !written) return 1;
  return ::MoveFileExW(tmp.c_str(), seen, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
