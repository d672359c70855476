#include "e2e/subprocess.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <functional>
#include <thread>
#include <string_view>
#include <vector>

#include "platform/unicode_win32.h"

namespace varnok::e2e {

namespace {

using platform::widen;

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t fromHandle(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h); }

void closeHandle(intptr_t& h) {
  if (h != -1) ::CloseHandle(handleOf(h));
  h = -1;
}

// One argument quoted as the C runtime splits a command line.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// The current environment plus `env`, as CreateProcessW takes it: sorted
// "NAME=value" texts, each ended by a NUL, then one more NUL. Windows
// compares variable names without regard to case.
std::wstring environmentBlock(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
             return _wcsicmp(a.c_str(), b.c_str()) < 0;
           })>
      merged;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring_view kv(e);
      // Entries such as "=C:=C:\..." name the current folder of a drive.
      size_t eq = kv.find(L'=', 1);
      if (eq != std::wstring_view::npos) merged[std::wstring(kv.substr(0, eq))] = kv.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : env) merged[widen(k)] = widen(v);
  std::wstring out;
  for (const auto& [k, v] : merged) {
    out += k + L"=" + v;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// A pipe whose end `childEnd` (0: read, 1: write) the child inherits.
bool makePipe(intptr_t ends[2], int childEnd) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
  ::SetHandleInformation(childEnd == 0 ? w : r, HANDLE_FLAG_INHERIT, 0);
  ends[0] = fromHandle(r);
  ends[1] = fromHandle(w);
  return true;
}

// Starts `command` in `workdir` with the current environment plus `env`, its
// standard streams on the given handles; returns its process handle.
intptr_t spawn(const std::vector<std::string>& command, const std::string& workdir,
               const std::map<std::string, std::string>& env, intptr_t in, intptr_t out, intptr_t err) {
  if (command.empty()) return -1;
  std::wstring line;
  for (const std::string& arg : command) {
    if (!line.empty()) line.push_back(L' ');
    line += quoted(widen(arg));
  }
  std::wstring block = environmentBlock(env);
  std::wstring dir = widen(workdir);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = handleOf(in);
  startup.hStdOutput = handleOf(out);
  startup.hStdError = handleOf(err);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                        dir.empty() ? nullptr : dir.c_str(), &startup, &process)) {
    return -1;
  }
  ::CloseHandle(process.hThread);
  return fromHandle(process.hProcess);
}

// Everything `pipe` delivers until its writers are gone.
void drain(intptr_t pipe, const std::function<void(const char*, size_t)>& sink) {
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handleOf(pipe), buf, sizeof buf, &n, nullptr) || n == 0) return;
    sink(buf, n);
  }
}

int exitStatus(intptr_t process) {
  DWORD code = 0;
  ::GetExitCodeProcess(handleOf(process), &code);
  return static_cast<int>(code);
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& command, const std::string& workdir,
                       const std::map<std::string, std::string>& env) {
  intptr_t in[2];
  intptr_t out[2];
  if (!makePipe(in, 0) || !makePipe(out, 1)) std::abort();
  pid_ = spawn(command, workdir, env, in[0], out[1], out[1]);
  closeHandle(in[0]);
  closeHandle(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  reader_ = std::thread([this] {
    drain(stdout_, [this](const char* data, size_t size) {
      std::scoped_lock lock(mu_);
      output_.append(data, size);
      cv_.notify_all();
    });
    std::scoped_lock lock(mu_);
    eof_ = true;
    cv_.notify_all();
  });
}

Subprocess::~Subprocess() {
  if (pid_ != -1) {
    ::TerminateProcess(handleOf(pid_), 137);
    ::WaitForSingleObject(handleOf(pid_), INFINITE);
    closeHandle(pid_);
  }
  closeInput();
  if (reader_.joinable()) reader_.join();
  closeHandle(stdout_);
}

void Subprocess::write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!::WriteFile(handleOf(stdin_), text.data() + done, static_cast<DWORD>(text.size() - done), &n,
                     nullptr) ||
        n == 0) {
      return;
    }
    done += n;
  }
}

void Subprocess::closeInput() { closeHandle(stdin_); }

void Subprocess::sendSignal(int signal) {
  // No signal reaches a console program whose streams are pipes; it ends.
  if (pid_ != -1) ::TerminateProcess(handleOf(pid_), static_cast<UINT>(128 + signal));
}

void Subprocess::kill() {
  if (pid_ != -1) ::TerminateProcess(handleOf(pid_), 137);
}

int Subprocess::wait(std::chrono::milliseconds timeout) {
  if (pid_ == -1) return -1;
  int status = -1;
  if (::WaitForSingleObject(handleOf(pid_), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0) {
    status = exitStatus(pid_);
  } else {
    ::TerminateProcess(handleOf(pid_), 137);
    ::WaitForSingleObject(handleOf(pid_), INFINITE);
  }
  closeHandle(pid_);
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
  }
  return status;
}

Finished runToEnd(const std::vector<std::string>& command, const std::string& workdir,
                  std::chrono::milliseconds timeout) {
  intptr_t in[2];
  intptr_t out[2];
  intptr_t err[2];
  if (!makePipe(in, 0) || !makePipe(out, 1) || !makePipe(err, 1)) std::abort();
  intptr_t process = spawn(command, workdir, {}, in[0], out[1], err[1]);
  for (intptr_t* h : {&in[0], &in[1], &out[1], &err[1]}) closeHandle(*h);

  Finished finished;
  std::thread outReader([&] { drain(out[0], [&](const char* d, size_t n) { finished.out.append(d, n); }); });
  std::thread errReader([&] { drain(err[0], [&](const char* d, size_t n) { finished.err.append(d, n); }); });
  bool killed = false;
  if (process != -1 &&
      ::WaitForSingleObject(handleOf(process), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(handleOf(process), 137);
    ::WaitForSingleObject(handleOf(process), INFINITE);
    killed = true;
  }
  // The readers end once every writer of the pipes is gone (the program, and
  // any program it started that still holds them).
  outReader.join();
  errReader.join();
  closeHandle(out[0]);
  closeHandle(err[0]);
  if (process != -1) {
    if (!killed) finished.status = exitStatus(process);
    closeHandle(process);
  }
  return finished;
}

}  // namespace varnok::e2e
