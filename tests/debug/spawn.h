// A simulator run in the background for the debugger tests: started with its standard error
// read on a thread, so that the test can wait for the line that names GDB's port while the
// run goes on, then wait for the run's end.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class Spawned {
public:
    // Runs argv in `dir` (its standard output into dir/stdout.txt).
    Spawned(const std::vector<std::string>& argv, const std::string& dir) {
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 1, "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(err[1]);
        reader_ = std::thread([this, fd = err[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> l(m_);
                stderr_.append(buf, size_t(n));
                cv_.notify_all();
            }
            close(fd);
            std::lock_guard<std::mutex> l(m_);
            closed_ = true;
            cv_.notify_all();
        });
    }
    ~Spawned() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (reader_.joinable()) reader_.join();
    }

    // The port of "waiting for GDB on 127.0.0.1:PORT", or 0 if the run ends or 60 s pass.
    int gdbPort() {
        std::unique_lock<std::mutex> l(m_);
        std::smatch m;
        static const std::regex re(R"(waiting for GDB on 127\.0\.0\.1:(\d+))");
        cv_.wait_for(l, std::chrono::seconds(60), [&] { return closed_ || std::regex_search(stderr_, m, re); });
        return std::regex_search(stderr_, m, re) ? std::stoi(m[1]) : 0;
    }
    // Waits for the run's end: its exit status (-1 if it did not exit normally).
    int wait() {
        int status = 0;
        if (pid_ > 0 && !waited_) waitpid(pid_, &status, 0);
        waited_ = true;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string errors() {
        std::lock_guard<std::mutex> l(m_);
        return stderr_;
    }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string stderr_;
    bool closed_ = false;
};

}  // namespace testing_support
