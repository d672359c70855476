#include "platform/console.h"
#include "platform/console_win32_internal.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>

#include "platform/unicode_win32.h"

namespace varnok::platform {
namespace {

bool isConsole(DWORD stdHandle) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(stdHandle), &mode) != 0;
}

// Length of the longest prefix of `text` that ends on a whole UTF-8 sequence:
// a sequence cut by a flush is kept for the next write.
size_t completeUtf8Prefix(const std::string& text) {
  size_t n = text.size();
  size_t back = 0;
  while (back < 4 && back < n && (static_cast<unsigned char>(text[n - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back == n) return n;  // only continuation bytes: let the converter replace them
  auto lead = static_cast<unsigned char>(text[n - 1 - back]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > back + 1 ? n - 1 - back : n;
}

// Standard output or error on a console: the program writes UTF-8, the console shows
// UTF-16 through WriteConsoleW, whatever its code page. Text is passed on at
// each line end and at each flush, as a line-buffered terminal would.
// Thread safety: writes from several threads are serialized by mutex_.
class ConsoleOutBuf final : public std::streambuf {
 public:
  explicit ConsoleOutBuf(HANDLE out) : out_(out) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    xsputn(&c, 1);
    return ch;
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override {
    std::scoped_lock lock(mutex_);
    pending_.append(data, static_cast<size_t>(size));
    if (std::string_view(data, static_cast<size_t>(size)).find('\n') != std::string_view::npos ||
        pending_.size() >= kFlushBytes) {
      flushLocked();
    }
    return size;
  }

  int sync() override {
    std::scoped_lock lock(mutex_);
    flushLocked();
    return 0;
  }

 private:
  static constexpr size_t kFlushBytes = 8192;

  // Write errors are ignored, as for any console output.
  void flushLocked() {
    size_t n = completeUtf8Prefix(pending_);
    if (n == 0) return;
    std::wstring wide = widen(std::string_view(pending_).substr(0, n));
    pending_.erase(0, n);
    const wchar_t* at = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD piece = static_cast<DWORD>(left < 16384 ? left : 16384);
      DWORD written = 0;
      if (!WriteConsoleW(out_, at, piece, &written, nullptr) || written == 0) return;
      at += written;
      left -= written;
    }
  }

  HANDLE out_;
  std::mutex mutex_;
  std::string pending_;  // guarded by mutex_
};

// Standard input on a console: ReadConsoleW gives UTF-16 whatever the code
// page, handed on as UTF-8. A line of its own starting with Ctrl-Z is the end
// of input, as Windows programs treat it.
class ConsoleInBuf final : public std::streambuf {
 public:
  explicit ConsoleInBuf(HANDLE in) : in_(in) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ended_) return traits_type::eof();
    for (;;) {
      wchar_t wide[1024];
      size_t start = 0;
      if (highSurrogate_ != 0) {
        wide[0] = highSurrogate_;
        highSurrogate_ = 0;
        start = 1;
      }
      DWORD got = 0;
      SetLastError(ERROR_SUCCESS);
      BOOL ok = ReadConsoleW(in_, wide + start, static_cast<DWORD>(std::size(wide) - start), &got,
                             nullptr);
      // Ctrl-C ends the read in progress (with or without a failure, by
      // Windows version); the control handler reports the interrupt, and the
      // read goes on as it does on other systems.
      if (got == 0 && GetLastError() == ERROR_OPERATION_ABORTED) continue;
      if (!ok || (got == 0 && start == 0)) {
        ended_ = true;
        return traits_type::eof();
      }
      size_t count = start + got;
      if (start == 0 && got > 0 && wide[0] == 0x1A) {
        ended_ = true;
        return traits_type::eof();
      }
      // A surrogate pair cut by the buffer's end waits for its second half.
      if (count > 0 && wide[count - 1] >= 0xD800 && wide[count - 1] <= 0xDBFF) {
        highSurrogate_ = wide[--count];
        if (count == 0) continue;
      }
      buffer_ = narrow(std::wstring_view(wide, count));
      if (buffer_.empty()) continue;
      setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  HANDLE in_;
  std::string buffer_;
  wchar_t highSurrogate_ = 0;
  bool ended_ = false;
};

// On a console, std::cout, std::cerr and std::cin go through the wide
// console calls. Otherwise the C streams are put in binary mode, so redirected
// output keeps its line feeds (no "\r\n") and input reaches the line reader
// byte for byte (no end of file at Ctrl-Z).
struct StandardStreams {
  StandardStreams() {
    if (isConsole(STD_OUTPUT_HANDLE)) {
      out.emplace(GetStdHandle(STD_OUTPUT_HANDLE));
      std::cout.rdbuf(&*out);
    } else {
      _setmode(_fileno(stdout), _O_BINARY);
    }
    if (isConsole(STD_ERROR_HANDLE)) {
      err.emplace(GetStdHandle(STD_ERROR_HANDLE));
      std::cerr.rdbuf(&*err);
    } else {
      _setmode(_fileno(stderr), _O_BINARY);
    }
    if (isConsole(STD_INPUT_HANDLE)) {
      in.emplace(GetStdHandle(STD_INPUT_HANDLE));
      std::cin.rdbuf(&*in);
    } else {
      _setmode(_fileno(stdin), _O_BINARY);
    }
  }
  std::optional<ConsoleOutBuf> out;
  std::optional<ConsoleOutBuf> err;
  std::optional<ConsoleInBuf> in;
};

// The input mode before the first change; see restoreTerminal.
struct SavedMode {
  std::mutex mutex;
  DWORD mode = 0;
  std::atomic<bool> saved{false};
};

SavedMode& savedMode() {
  static SavedMode instance;
  return instance;
}

}  // namespace

void initConsoleStreams() {
  // Never destroyed, so the streams stay usable during exit; the static's
  // initialisation makes later calls, from any thread, do nothing.
  static StandardStreams* const streams = new StandardStreams();
  (void)streams;
}

bool stdinIsTerminal() {
  static const bool terminal = isConsole(STD_INPUT_HANDLE);
  return terminal;
}

bool stdoutIsTerminal() {
  static const bool terminal = isConsole(STD_OUTPUT_HANDLE);
  return terminal;
}

void clearConsole() {
  std::cout.flush();
  std::fflush(stdout);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (stdoutIsTerminal() && GetConsoleScreenBufferInfo(out, &info)) {
    // What "cls" does on a console, without starting a process for it: blank
    // the whole buffer (scroll-back included) and put the cursor home.
    DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    COORD home{0, 0};
    DWORD written = 0;
    FillConsoleOutputCharacterW(out, L' ', cells, home, &written);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &written);
    SetConsoleCursorPosition(out, home);
    return;
  }
  // Redirected output: "cls" writes a single form feed there, and so do we.
  std::fputc('\f', stdout);
  std::fflush(stdout);
}

void setInputEcho(bool enabled) {
  if (!stdinIsTerminal()) return;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD current = 0;
  if (!GetConsoleMode(in, &current)) return;
  auto& saved = savedMode();
  {
    std::scoped_lock lock(saved.mutex);
    if (!saved.saved.load()) {
      saved.mode = current;
      saved.saved.store(true);
    }
  }
  if (enabled) {
    current |= ENABLE_ECHO_INPUT;
  } else {
    current &= ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
  }
  SetConsoleMode(in, current);
}

void restoreTerminal() {
  auto& saved = savedMode();
  if (!saved.saved.load()) return;
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved.mode);
}

bool shouldHoldConsole(const ConsoleFacts& facts, ExitCause cause) {
  if (facts.consoleProcesses != 1 || !facts.inputIsConsole || !facts.outputIsConsole) return false;
  switch (cause) {
    case ExitCause::Finished:
    case ExitCause::Interrupted:
      return true;
    case ExitCause::InterruptedPastGrace:
    case ExitCause::Terminated:
      break;
  }
  return false;
}

namespace {

// Key events waiting on a console: true once Enter was pressed; `ended` when
// the console cannot be read.
bool enterPressed(HANDLE console, bool& ended) {
  DWORD count = 0;
  while (GetNumberOfConsoleInputEvents(console, &count) && count > 0) {
    INPUT_RECORD records[16];
    DWORD got = 0;
    if (!ReadConsoleInputW(console, records, static_cast<DWORD>(std::size(records)), &got) ||
        got == 0) {
      ended = true;
      return false;
    }
    for (DWORD i = 0; i < got; ++i) {
      const auto& record = records[i];
      if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
          record.Event.KeyEvent.wVirtualKeyCode == VK_RETURN) {
        return true;
      }
    }
  }
  return false;
}

// Bytes waiting in a pipe: true once a line feed came; `ended` at its end.
bool lineFeedArrived(HANDLE pipe, bool& ended) {
  DWORD waiting = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
    ended = true;  // the writer closed it, or it is no pipe
    return false;
  }
  while (waiting > 0) {
    char bytes[256];
    DWORD got = 0;
    if (!ReadFile(pipe, bytes, std::min<DWORD>(waiting, sizeof bytes), &got, nullptr) || got == 0) {
      ended = true;
      return false;
    }
    if (std::memchr(bytes, '\n', got) != nullptr) return true;
    waiting -= got;
  }
  return false;
}

}  // namespace

WaitEnd waitForEnter(void* input, const std::function<bool()>& stopWaiting) {
  HANDLE in = static_cast<HANDLE>(input);
  DWORD mode = 0;
  const bool console = GetConsoleMode(in, &mode) != 0;
  // An Enter typed during the download is no answer to this question.
  if (console) FlushConsoleInputBuffer(in);
  for (;;) {
    bool ended = false;
    if (console ? enterPressed(in, ended) : lineFeedArrived(in, ended)) return WaitEnd::Enter;
    if (ended) return WaitEnd::EndOfInput;
    if (stopWaiting()) return WaitEnd::Stopped;
  }
}

bool holdsConsoleBeforeExit(ExitCause cause) {
  ConsoleFacts facts;
  DWORD processes[4];
  facts.consoleProcesses =
      GetConsoleProcessList(processes, static_cast<DWORD>(std::size(processes)));
  facts.inputIsConsole = stdinIsTerminal();
  facts.outputIsConsole = stdoutIsTerminal();
  return shouldHoldConsole(facts, cause);
}

void holdConsoleBeforeExit(ExitCause cause, std::string_view prompt,
                           const std::function<bool()>& stopWaiting) {
  if (!holdsConsoleBeforeExit(cause)) return;
  std::cout << "\n" << prompt << std::flush;
  waitForEnter(GetStdHandle(STD_INPUT_HANDLE), stopWaiting);
}

}  // namespace varnok::platform
