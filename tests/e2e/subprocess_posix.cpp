/*
 * Starts a child with fork and exec on pipes and offers two ways to follow it. A Subprocess keeps
 * the child running: a reader thread appends what arrives to output_ under mu_ and wakes waiting
 * callers through cv_, while the caller writes, signals and at last waits or destroys. runToEnd
 * stays on the calling thread and polls two separate streams up to a deadline. In both, the parent
 * closes its copies of the child's pipe ends right after the start, since a pipe reports end of
 * file only when no writer is left.
 */
#include "e2e/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace varnok::e2e {

namespace {

// Starts `command` in `workdir` with the current environment plus `env`, its
// standard streams on the given descriptors; returns its process id.
pid_t spawn(const std::vector<std::string>& command, const std::string& workdir,
            const std::map<std::string, std::string>& env, int in, int out, int err) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  // These pointers lead into envStrings, which must be complete before they are taken and must
  // outlive the exec; argv and args are tied in the same way. All of it is built before fork,
  // because in the child a heap lock may belong to a thread that no longer exists.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // The copies dup2 makes do not inherit close-on-exec, so they survive the exec while the
    // O_CLOEXEC originals go.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(workdir.c_str()) != 0) _exit(127);
    // The test runner may have blocked signals; the program expects defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (argv[0] != nullptr) execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& command, const std::string& workdir,
                       const std::map<std::string, std::string>& env) {
  // Close-on-exec, so that no other program started meanwhile holds them.
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  // Output and error share one pipe, so output_ holds both in the order they were written.
  pid_ = spawn(command, workdir, env, in[0], out[1], out[1]);
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  // Writing to a child that has already ended must fail, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(static_cast<int>(stdout_), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Locked after read returns, so a silent child does not block output() or waitForOutput.
      std::scoped_lock lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  });
}

// The child is killed and reaped before the join, as the reader ends only on end of file or a read
// error; stdout_ is closed last because the reader uses it.
Subprocess::~Subprocess() {
  if (pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
  closeInput();
  if (reader_.joinable()) reader_.join();
  close(static_cast<int>(stdout_));
}

void Subprocess::write(const std::string& text) {
  size_t done = 0;
  // A write may take just part of the text, so the loop goes on from `done`; a failure, such as a
  // child that has ended, drops the rest silently.
  while (done < text.size()) {
    ssize_t n = ::write(static_cast<int>(stdin_), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Subprocess::closeInput() {
  if (stdin_ >= 0) close(static_cast<int>(stdin_));
  stdin_ = -1;
}

void Subprocess::sendSignal(int sig) {
  if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), sig);
}

void Subprocess::kill() { sendSignal(SIGKILL); }

int Subprocess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(static_cast<pid_t>(pid_), SIGKILL);
      waitpid(static_cast<pid_t>(pid_), &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the id may be given to another process; -1 keeps the destructor and sendSignal
  // away from it.
  pid_ = -1;
  {
    // The exit can be seen before the reader has taken the last bytes, so wait for eof_ too;
    // bounded, as another process may still hold the pipe.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
  }
  // Death by signal becomes 128 plus its number: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Finished runToEnd(const std::vector<std::string>& command, const std::string& workdir,
                  std::chrono::milliseconds timeout) {
  int in[2];
  int out[2];
  int err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    std::abort();
  }
  pid_t pid = spawn(command, workdir, {}, in[0], out[1], err[1]);
  for (int fd : {in[0], in[1], out[1], err[1]}) close(fd);

  Finished finished;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // poll skips entries with a negative fd, which is how an ended stream is retired below.
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&finished.out, &finished.err};
  bool killed = false;
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // Once killed, a stream that stays silent for a second is left: another
    // process may still hold it.
    int ready = poll(streams, 2, killed ? 1000 : static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (ready == 0 && killed)) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(streams[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(streams[i].fd);
        streams[i].fd = -1;
      }
    }
  }
  for (pollfd& p : streams) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!killed) finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return finished;
}

}  // namespace varnok::e2e
