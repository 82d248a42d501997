// Windows side of the roaming folder. RegOverridePredefKey maps this process's HKEY_CURRENT_USER
// onto a volatile key of the test's own, in which the user's shell folders name the test's
// folder as "AppData" (an empty name makes the lookup fail). The key goes when the scope ends.
#include "support/roaming.hpp"

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "kest_platform/fatal.hpp"
#include "kest_platform/paths.hpp"

namespace kest_test {

namespace {

constexpr const wchar_t* SHELL_FOLDERS[] = {
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"};

// The keys in force, innermost last (scopes end in the reverse order of their start).
std::vector<HKEY>& overrides() {
  static std::vector<HKEY> keys;
  return keys;
}

}  // namespace

struct ScopedRoaming::State {
  HKEY parent = nullptr;  // the key the test's key was made in (the outer scope's, or the user's)
  std::wstring name;
  HKEY key = nullptr;
};

ScopedRoaming::ScopedRoaming(const std::optional<std::filesystem::path>& dir)
    : state_(std::make_unique<State>()) {
  if (dir) std::filesystem::create_directories(*dir);
  static std::atomic<unsigned> counter{0};
  state_->parent = overrides().empty() ? HKEY_CURRENT_USER : overrides().back();
  state_->name = L"Software\\kest-test-roaming-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(counter++);
  KEST_CHECK(
      ::RegCreateKeyExW(state_->parent, state_->name.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &state_->key, nullptr) == ERROR_SUCCESS,
      "test roaming folder: no registry key");
  const std::wstring folder = dir ? dir->native() : std::wstring();
  for (const wchar_t* sub : SHELL_FOLDERS) {
    HKEY folders = nullptr;
    KEST_CHECK(::RegCreateKeyExW(state_->key, sub, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                 nullptr, &folders, nullptr) == ERROR_SUCCESS,
               "test roaming folder: no shell folders key");
    const auto bytes = static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t));
    KEST_CHECK(
        ::RegSetValueExW(folders, L"AppData", 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(folder.c_str()), bytes) == ERROR_SUCCESS,
        "test roaming folder: the folder cannot be named");
    ::RegCloseKey(folders);
  }
  KEST_CHECK(::RegOverridePredefKey(HKEY_CURRENT_USER, state_->key) == ERROR_SUCCESS,
             "test roaming folder: the user's key cannot be overridden");
  overrides().push_back(state_->key);
  KEST_CHECK(kest_platform::roaming_app_data_dir() == dir.value_or("."),
             "test roaming folder: the lookup does not give the test's folder");
}

ScopedRoaming::~ScopedRoaming() {
  overrides().pop_back();
  ::RegOverridePredefKey(HKEY_CURRENT_USER, overrides().empty() ? nullptr : overrides().back());
  ::RegCloseKey(state_->key);
  ::RegDeleteTreeW(state_->parent, state_->name.c_str());
}

}  // namespace kest_test
