// cmd_compile.cpp: `tavril compile SRC... -o FILE`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "commands.h"
#include "input.h"

namespace tavril::tool {

namespace {

struct CompileArgs {
    std::vector<std::string> sources;
    std::string output;
};

void write_all(int fd, const policy::Bytes &bytes, const std::string &what) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot write " + what + ": " + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

// The file appears whole or not at all: the bytes go to a temporary file
// beside it, which is renamed over the target only once it is complete.
void write_whole(const std::string &path, const policy::Bytes &bytes) {
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        throw std::runtime_error(
            "cannot write " + path +
            ": cannot create a temporary file beside it: " + std::strerror(errno));
    const auto discard = [&](const std::string &why) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw std::runtime_error(why);
    };
    // mkstemp makes the file private; a policy file is for every reader.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) discard("cannot set the mode of " + temp);
    try {
        write_all(fd, bytes, temp);
    } catch (const std::exception &e) {
        discard(e.what());
    }
    if (::fsync(fd) != 0) discard("cannot write " + temp + ": " + std::strerror(errno));
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write " + temp + ": " + std::strerror(errno));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
}

void run_compile(const CompileArgs &args) {
    std::vector<policy::SourceFile> sources;
    for (const std::string &path : args.sources) {
        const policy::Bytes bytes = read_input(path);
        sources.push_back({path, std::string(bytes.begin(), bytes.end())});
    }
    const policy::CompileResult result = compile_and_report(std::move(sources));
    if (!result.canonical) exit_with(kExitNo);
    const policy::Bytes bytes = policy::encode_canonical(*result.canonical);
    try {
        if (args.output == "-")
            write_all(STDOUT_FILENO, bytes, "to stdout");
        else
            write_whole(args.output, bytes);
    } catch (const std::exception &e) {
        std::cerr << "tavril: " << e.what() << "\n";
        exit_with(kExitError);
    }
}

}  // namespace

void add_compile(CLI::App &app) {
    auto args = std::make_shared<CompileArgs>();
    CLI::App *cmd = app.add_subcommand(
        "compile",
        "Compile policy source files (merged, in any order) into one policy file.\n"
        "Exit codes: 0 compiled; 1 the sources have errors (each reported on stderr "
        "with its place); 2 usage error or unreadable input.");
    cmd->add_option("sources", args->sources, "policy source files (TOML)")
        ->required()
        ->check(CLI::ExistingFile);
    cmd->add_option("-o,--output", args->output,
                    "policy file to write ('-': standard output); written whole or not at all")
        ->required();
    cmd->callback([args] { run_compile(*args); });
}

}  // namespace tavril::tool
