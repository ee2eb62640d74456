// A command as a whole process, the way an operator or a script meets it:
//   sign_100B_process   `quor sign` of a 100-byte document with a key file and
//                       its password (start, key directory opened, chain
//                       checked, key loaded, signature, log record, exit)
//                       beside `minisign -S` of the same document with an
//                       unencrypted secret key.
// Each repetition is one process; the summary takes the median of them.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 51;

// Runs argv to its end with no input and its output discarded; its exit status.
int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&files);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A key directory with one user, a password file and the document; a
// minisign key pair beside them.
struct Setup {
    std::string dir;
    bool quorReady = false, minisignReady = false;

    Setup() {
        std::string pattern = (fs::temp_directory_path() / "quor-bench-start-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        dir = pattern;
        if (std::FILE* f = std::fopen(Path("pw").c_str(), "w")) {
            std::fputs("bench password\n", f);
            std::fclose(f);
        }
        if (std::FILE* f = std::fopen(Path("doc").c_str(), "w")) {
            for (int i = 0; i < 100; ++i) std::fputc('a' + i % 26, f);
            std::fclose(f);
        }
        quorReady = Run({QUOR_TOOL, "init", Path("net"), "AB000001", "--test-params", "--password-file", Path("pw")}) == 0;
        minisignReady = Run({"minisign", "-G", "-W", "-p", Path("pk"), "-s", Path("sk")}) == 0;
    }
    ~Setup() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    std::string Path(const char* name) const { return (fs::path(dir) / name).string(); }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void SignQuor(benchmark::State& state) {
    const Setup& s = Shared();
    if (!s.quorReady) return state.SkipWithError("quor init failed");
    const std::vector<std::string> args = {QUOR_TOOL, "sign", s.Path("doc"), "--dir", s.Path("net"),
                                           "--key", "AB000001", "--password-file", s.Path("pw")};
    for (auto _ : state) {
        if (Run(args) != 0) return state.SkipWithError("quor sign failed");
    }
}

void SignMinisign(benchmark::State& state) {
    const Setup& s = Shared();
    if (!s.minisignReady) return state.SkipWithError("minisign is not installed (Debian package minisign)");
    const std::vector<std::string> args = {"minisign", "-S", "-s", s.Path("sk"), "-m", s.Path("doc")};
    for (auto _ : state) {
        if (Run(args) != 0) return state.SkipWithError("minisign -S failed");
    }
}

BENCHMARK(SignQuor)->Name("sign_100B_process/quor")->Iterations(1)->Repetitions(kRuns)->UseRealTime();
BENCHMARK(SignMinisign)->Name("sign_100B_process/ref")->Iterations(1)->Repetitions(kRuns)->UseRealTime();

}  // namespace

QUOR_BENCH_MAIN();
