// Windows processes with CreateProcessW: the command line is built with the standard quoting
// (each argument comes back whole from the C runtime's parser and CommandLineToArgvW), the
// environment is a UTF-16 block, and the child inherits exactly the handles of its standard
// streams through PROC_THREAD_ATTRIBUTE_HANDLE_LIST, never any other inheritable handle.
#include "kest_platform/process.hpp"

#include <process.h>

// <windows.h> comes first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <limits>
#include <memory>

#include "../nul_check.hpp"
#include "kest_platform/try.hpp"
#include "wide.hpp"

namespace kest_platform {

const char* const FILE_VIEWER = "explorer";

namespace {

using detail::widen;

// Appends one argument, quoted when it is empty or holds blanks or quotes: backslashes are
// doubled where they precede a quote (also the closing one) and quotes are escaped.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The inherited environment with the extra variables set (names compared without regard to
// case, as Windows does), as a block of NUL-terminated entries ending in an empty one.
std::wstring build_env(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> wide_extra;
  for (const auto& [k, v] : extra) {
    const std::wstring name = widen(k);
    std::erase_if(wide_extra, [&](const auto& e) { return same_name(e.first, name); });
    wide_extra.emplace_back(name, widen(v));
  }
  std::wstring block;
  wchar_t* inherited = ::GetEnvironmentStringsW();
  for (const wchar_t* e = inherited; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Entries such as "=C:=C:\dir" begin with '='; their name runs to the second one.
    const std::size_t eq = entry.find(L'=', 1);
    const std::wstring_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : wide_extra) replaced = replaced || same_name(k, name);
    if (!replaced) block.append(entry).push_back(L'\0');
  }
  if (inherited != nullptr) ::FreeEnvironmentStringsW(inherited);
  for (const auto& [k, v] : wide_extra) block.append(k).append(L"=").append(v).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// An inheritable duplicate of the handle, for one of the child's standard streams.
std::expected<void, IoError> inheritable_copy(HANDLE source, OwnedHandle& out) {
  HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, source, self, &out.h, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    out.h = nullptr;
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> open_null(bool write, OwnedHandle& out) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  out.h = ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (out.h == INVALID_HANDLE_VALUE) {
    out.h = nullptr;
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> prepare(const Stdio& stdio, DWORD std_id, bool write,
                                     OwnedHandle& out) {
  switch (stdio.kind) {
    case Stdio::Kind::Inherit: {
      // Best effort: a parent without that stream (or with one that cannot be passed on) gives
      // the child none, as a parent without a console would.
      HANDLE own = ::GetStdHandle(std_id);
      if (own != nullptr && own != INVALID_HANDLE_VALUE) (void)inheritable_copy(own, out);
      return {};
    }
    case Stdio::Kind::Null:
      return open_null(write, out);
    case Stdio::Kind::File:
      if (stdio.file == nullptr || !stdio.file->is_open()) {
        return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
      }
      return inheritable_copy(reinterpret_cast<HANDLE>(stdio.file->native()), out);
  }
  return {};
}

}  // namespace

Child::Child(Child&& other) noexcept : pid_(other.pid_), handle_(other.handle_) {
  other.pid_ = 0;
  other.handle_ = 0;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    handle_ = other.handle_;
    other.pid_ = 0;
    other.handle_ = 0;
  }
  return *this;
}

Child::~Child() {
  release();
}

// Closing the handle lets the system forget the process once it ends; it keeps running.
void Child::release() noexcept {
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = 0;
  pid_ = 0;
}

std::expected<std::optional<std::int32_t>, IoError> Child::wait() {
  if (handle_ == 0) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  const auto process = reinterpret_cast<HANDLE>(handle_);
  if (::WaitForSingleObject(process, INFINITE) == WAIT_FAILED) {
    return std::unexpected(IoError::last_os_error());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return std::unexpected(IoError::last_os_error());
  release();
  return std::optional<std::int32_t>(static_cast<std::int32_t>(code));
}

std::expected<Child, IoError> spawn(const SpawnOptions& options) {
  if (auto refused = detail::refuse_nul_in(options)) return std::unexpected(*refused);
  const bool redirect = options.in.kind != Stdio::Kind::Inherit ||
                        options.out.kind != Stdio::Kind::Inherit ||
                        options.err.kind != Stdio::Kind::Inherit;
  OwnedHandle in, out, err;
  if (redirect) {
    KEST_TRY(prepare(options.in, STD_INPUT_HANDLE, false, in));
    KEST_TRY(prepare(options.out, STD_OUTPUT_HANDLE, true, out));
    KEST_TRY(prepare(options.err, STD_ERROR_HANDLE, true, err));
  }

  std::filesystem::path program = options.program;
  const bool by_name = options.search_path && !program.has_parent_path();
  if (!by_name && program.is_relative()) {
    // As on Linux: a relative program is found from the parent's folder, not the child's.
    std::error_code ec;
    program = std::filesystem::absolute(program, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
  }
  std::wstring line;
  append_quoted(line, options.program.native());
  for (const auto& a : options.args) append_quoted(line, widen(a));
  std::wstring env = build_env(options.env);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<HANDLE> inherited;
  std::unique_ptr<std::uint8_t[]> attr_storage;
  if (redirect) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.h;
    si.StartupInfo.hStdOutput = out.h;
    si.StartupInfo.hStdError = err.h;
    for (HANDLE h : {in.h, out.h, err.h}) {
      if (h != nullptr) inherited.push_back(h);
    }
  }
  if (!inherited.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_storage = std::make_unique<std::uint8_t[]>(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.get());
    if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
      return std::unexpected(IoError::last_os_error());
    }
    if (!::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                     nullptr)) {
      const IoError error = IoError::last_os_error();
      ::DeleteProcThreadAttributeList(si.lpAttributeList);
      return std::unexpected(error);
    }
  }

  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(
      by_name ? nullptr : program.c_str(), line.data(), nullptr, nullptr,
      inherited.empty() ? FALSE : TRUE, CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
      env.data(), options.working_dir ? options.working_dir->c_str() : nullptr, &si.StartupInfo,
      &pi);
  const IoError error = IoError::last_os_error();
  if (si.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return std::unexpected(error);
  ::CloseHandle(pi.hThread);
  Child child(static_cast<std::int64_t>(pi.dwProcessId));
  child.handle_ = reinterpret_cast<std::uintptr_t>(pi.hProcess);
  return child;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(detail::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

// --- StackThread ---

namespace {

unsigned __stdcall thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

std::expected<StackThread, IoError> StackThread::start(std::size_t stack_size,
                                                       std::function<void()> body) {
  // The runtime takes the size as a 32-bit number: a larger one would be cut, not refused.
  if (stack_size > std::numeric_limits<unsigned>::max()) {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  auto boxed = std::make_unique<std::function<void()>>(std::move(body));
  // The size is the whole reserved stack, not only its first committed part.
  const std::uintptr_t handle =
      ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_main, boxed.get(),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return std::unexpected(IoError::from_errno(errno));
  boxed.release();  // owned by the new thread now
  StackThread out;
  out.handle_ = handle;
  out.started_ = true;
  return out;
}

void StackThread::join() {
  if (!started_) return;
  const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle_));
  ::WaitForSingleObject(h, INFINITE);
  ::CloseHandle(h);
  started_ = false;
}

void StackThread::detach() {
  if (!started_) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle_)));
  started_ = false;
}

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up so older systems still start.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (set != nullptr) set(::GetCurrentThread(), detail::widen(name).c_str());
}

}  // namespace kest_platform
